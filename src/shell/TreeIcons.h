#pragma once

// The pictures of the device tree (a small set of our own, shipped as a Qt
// resource), the tree entries and the online/offline rule of their
// pictures. The indexes are fixed by the core: 0 the host, 1 the device
// list, 2 a connection with an address, 3 any other connection, 4 to 7
// devices and modules, 10 to 13 their offline twins, 15 a type heading.

#include <QIcon>
#include <QTreeWidgetItem>
#include <memory>

#include "tree/Node.h"

constexpr int kTreeIconCount = 16;
constexpr int kHostIcon = 0;
// Device and module icons are 4 to 7; their offline twins lie 6 above.
constexpr int kLastOnlineIcon = 7;
constexpr int kOfflineShift = 6;

// The picture of an index; an empty icon outside 0..15.
QIcon TreeIcon(int index);

// An index moved to its online or offline picture: online lowers an index
// above 7 by 6, offline raises an index of 7 or less by 6.
int IconForState(int index, bool online);

// The order of the tree's entries: alphabetical, case-insensitive first.
bool TreeTextLess(const QString& a, const QString& b);

// The tree entry of a node. It holds the node only weakly: a device that
// another thread deletes between two rebuilds of the tree is then seen as
// gone instead of being used after it was freed.
class CNodeTreeItem : public QTreeWidgetItem {
 public:
  CNodeTreeItem(const QString& text, int imageIndex, int selectedIndex, CNODEBASE* node);

  // The node's address, for comparisons only: never dereference it.
  CNODEBASE* Node() const { return m_pNode; }
  // The node while it lives; null when it is gone, and for nodes that are
  // not shared (the device list itself, which the window owns).
  std::shared_ptr<CNODEBASE> Pin() const { return m_weak.lock(); }
  bool IsShared() const { return m_bShared; }

  int ImageIndex() const { return m_nImage; }
  int SelectedIndex() const { return m_nSelected; }
  void SetImages(int imageIndex, int selectedIndex);

  // TreeTextLess.
  bool operator<(const QTreeWidgetItem& other) const override;

 private:
  CNODEBASE* m_pNode;
  std::weak_ptr<CNODEBASE> m_weak;
  bool m_bShared;
  int m_nImage;
  int m_nSelected;
};

// Moves the pictures of every child entry that has a node, and of their
// children, to the online or offline picture. A child without a node is
// skipped with its subtree.
void SetTreeIconsOnline(QTreeWidgetItem* item, bool online);
