#pragma once

// The device tree as the core lays it out on a refresh (the entries the
// device list adds through ITreeView::AddItem), and the step that lays it
// over the tree widget in place. An entry that is still there keeps its
// widget item, and with it its selection and expand state; only new, gone,
// re-labelled and re-ordered entries are touched, so a refresh costs what
// changed rather than the size of the fleet.

#include <QString>
#include <deque>
#include <string>
#include <vector>

#include "tree/TreeView.h"

class CNODEBASE;
class QTreeWidget;
class QTreeWidgetItem;

class CTreeLayout {
 public:
  // Forgets the last layout; the next Add starts a new one.
  void Clear();
  // Appends an entry under parent (a handle Add returned; null: top level)
  // and returns its handle.
  TreeItemHandle Add(TreeItemHandle parent, const std::string& text, int imageIndex, int selectedIndex,
                     CNODEBASE* node);

  // Sorts every level alphabetically (TreeTextLess, stable) and makes the
  // widget's entries equal to the layout. An item matches an entry of the
  // same level by its node (a node that still lives), or, for an entry
  // without a node, by its text. New entries start expanded (the tree is
  // shown open); the others keep their state, also when they move within
  // their level.
  void Apply(QTreeWidget* tree);

 private:
  struct Entry {
    QString text;
    int image = 0;
    int selectedImage = 0;
    CNODEBASE* node = nullptr;
    std::vector<Entry*> children;
  };

  void Sort(std::vector<Entry*>& level);
  void SyncLevel(QTreeWidgetItem* parent, const std::vector<Entry*>& want, std::vector<QTreeWidgetItem*>& made);
  // A new item with its children, not yet in the tree; every item made is
  // added to made.
  static QTreeWidgetItem* MakeSubtree(const Entry& entry, std::vector<QTreeWidgetItem*>& made);

  // A deque keeps the handles valid while entries are appended.
  std::deque<Entry> m_entries;
  std::vector<Entry*> m_top;
};
