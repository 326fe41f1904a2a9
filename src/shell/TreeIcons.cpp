/*
 * Loads the tree pictures once from the Qt resource and maps picture indexes between their online
 * and offline forms. It also provides tree items that hold their node weakly and sort
 * case-insensitively. SetTreeIconsOnline walks a subtree and repaints every child that has a node
 * through IconForState and SetImages.
 */
#include "shell/TreeIcons.h"

#include <array>

// The resource lives in this static library: it is registered by hand.
static void InitTreeIconResource() { Q_INIT_RESOURCE(icons); }

namespace {

// Built once on the main thread; the pixmaps need the application.
const std::array<QIcon, kTreeIconCount>& Icons() {
  // The function-local static is built on the first call. The files are named node00 to node15,
  // padded to two digits.
  static const std::array<QIcon, kTreeIconCount> icons = [] {
    InitTreeIconResource();
    std::array<QIcon, kTreeIconCount> made;
    for (int i = 0; i < kTreeIconCount; ++i) made[i] = QIcon(QString(":/tree/icons/node%1.png").arg(i, 2, 10, QChar('0')));
    return made;
  }();
  return icons;
}

}  // namespace

QIcon TreeIcon(int index) { return index >= 0 && index < kTreeIconCount ? Icons()[index] : QIcon(); }

int IconForState(int index, bool online) {
  // Online turns 10 into 4, offline turns 5 into 11, and offline leaves 12 as 12.
  if (online) return index > kLastOnlineIcon ? index - kOfflineShift : index;
  return index <= kLastOnlineIcon ? index + kOfflineShift : index;
}

CNodeTreeItem::CNodeTreeItem(const QString& text, int imageIndex, int selectedIndex, CNODEBASE* node)
    : m_pNode(node), m_nImage(imageIndex), m_nSelected(selectedIndex) {
  // A node not owned by a shared_ptr leaves m_weak empty, so m_bShared is false.
  if (node != nullptr) m_weak = node->weak_from_this();
  m_bShared = !m_weak.expired();
  setText(0, text);
  setIcon(0, TreeIcon(imageIndex));
}

void CNodeTreeItem::SetImages(int imageIndex, int selectedIndex) {
  m_nImage = imageIndex;
  m_nSelected = selectedIndex;
  setIcon(0, TreeIcon(imageIndex));
}

bool TreeTextLess(const QString& a, const QString& b) {
  const int c = a.compare(b, Qt::CaseInsensitive);
  // Names that are equal apart from case fall back to a case-sensitive comparison, so "abc" and
  // "ABC" keep a fixed order.
  return c != 0 ? c < 0 : a < b;
}

bool CNodeTreeItem::operator<(const QTreeWidgetItem& other) const { return TreeTextLess(text(0), other.text(0)); }

void SetTreeIconsOnline(QTreeWidgetItem* item, bool online) {
  if (item == nullptr) return;
  for (int i = 0; i < item->childCount(); ++i) {
    // Items that are not CNodeTreeItem, or that have no node, are skipped along with their
    // subtree.
    auto* child = dynamic_cast<CNodeTreeItem*>(item->child(i));
    if (child == nullptr || child->Node() == nullptr) continue;
    child->SetImages(IconForState(child->ImageIndex(), online), IconForState(child->SelectedIndex(), online));
    SetTreeIconsOnline(child, online);
  }
}
