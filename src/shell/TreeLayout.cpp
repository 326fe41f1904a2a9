#include "shell/TreeLayout.h"

#include <QHash>
#include <QTreeWidget>
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "shell/TreeIcons.h"

namespace {

// The item stands for node: the same node, still alive (an address that a
// new node reuses after the old one was freed does not count).
bool ShowsNode(const CNodeTreeItem& item, const CNODEBASE* node) {
  if (item.Node() != node) return false;
  return !item.IsShared() || item.Pin().get() == node;
}

// The expand state of an item and everything below it, to be put back after
// the item was taken out and inserted again (the view forgets it).
void SaveExpanded(QTreeWidgetItem* item, std::vector<std::pair<QTreeWidgetItem*, bool>>& out) {
  out.emplace_back(item, item->isExpanded());
  for (int i = 0; i < item->childCount(); ++i) SaveExpanded(item->child(i), out);
}

}  // namespace

void CTreeLayout::Clear() {
  m_entries.clear();
  m_top.clear();
}

TreeItemHandle CTreeLayout::Add(TreeItemHandle parent, const std::string& text, int imageIndex, int selectedIndex,
                                CNODEBASE* node) {
  Entry& entry = m_entries.emplace_back();
  entry.text = QString::fromStdString(text);
  entry.image = imageIndex;
  entry.selectedImage = selectedIndex;
  entry.node = node;
  (parent != nullptr ? static_cast<Entry*>(parent)->children : m_top).push_back(&entry);
  return &entry;
}

void CTreeLayout::Sort(std::vector<Entry*>& level) {
  std::stable_sort(level.begin(), level.end(),
                   [](const Entry* a, const Entry* b) { return TreeTextLess(a->text, b->text); });
  for (Entry* entry : level) Sort(entry->children);
}

void CTreeLayout::Apply(QTreeWidget* tree) {
  Sort(m_top);
  std::vector<QTreeWidgetItem*> made;
  SyncLevel(tree->invisibleRootItem(), m_top, made);
  // Only now are they in the view, which keeps the expand state.
  for (QTreeWidgetItem* item : made) item->setExpanded(true);
}

void CTreeLayout::SyncLevel(QTreeWidgetItem* parent, const std::vector<Entry*>& want,
                            std::vector<QTreeWidgetItem*>& made) {
  const int count = parent->childCount();
  std::unordered_map<const CNODEBASE*, int> byNode;
  QMultiHash<QString, int> byText;
  for (int i = 0; i < count; ++i) {
    auto* item = dynamic_cast<CNodeTreeItem*>(parent->child(i));
    if (item == nullptr) continue;
    if (item->Node() != nullptr)
      byNode.emplace(item->Node(), i);
    else
      byText.insert(item->text(0), i);
  }

  // The item of every wanted entry: a matching child, or a new subtree.
  std::vector<bool> kept(static_cast<size_t>(count), false);
  std::vector<QTreeWidgetItem*> target(want.size(), nullptr);
  std::vector<bool> isNew(want.size(), false);
  for (size_t k = 0; k < want.size(); ++k) {
    const Entry& entry = *want[k];
    int found = -1;
    if (entry.node != nullptr) {
      auto it = byNode.find(entry.node);
      if (it != byNode.end() && !kept[it->second] &&
          ShowsNode(static_cast<CNodeTreeItem&>(*parent->child(it->second)), entry.node))
        found = it->second;
    } else {
      for (auto it = byText.find(entry.text); it != byText.end() && it.key() == entry.text; ++it)
        if (!kept[it.value()]) {
          found = it.value();
          break;
        }
    }
    if (found < 0) {
      target[k] = MakeSubtree(entry, made);
      isNew[k] = true;
      continue;
    }
    kept[found] = true;
    auto* item = static_cast<CNodeTreeItem*>(parent->child(found));
    if (item->text(0) != entry.text) item->setText(0, entry.text);
    if (item->ImageIndex() != entry.image || item->SelectedIndex() != entry.selectedImage)
      item->SetImages(entry.image, entry.selectedImage);
    target[k] = item;
  }

  // Gone entries leave, the last first so that the indexes stay right.
  if (std::none_of(kept.begin(), kept.end(), [](bool k) { return k; })) {
    qDeleteAll(parent->takeChildren());
  } else {
    for (int i = count - 1; i >= 0; --i)
      if (!kept[static_cast<size_t>(i)]) delete parent->takeChild(i);
  }

  // Kept items stay in their old order; new runs go in at their place, an
  // item whose text moved it is taken out and put back.
  for (size_t k = 0; k < want.size();) {
    const int at = static_cast<int>(k);
    if (isNew[k]) {
      QList<QTreeWidgetItem*> run;
      while (k < want.size() && isNew[k]) run.append(target[k++]);
      parent->insertChildren(at, run);
      continue;
    }
    if (parent->child(at) != target[k]) {
      std::vector<std::pair<QTreeWidgetItem*, bool>> states;
      SaveExpanded(target[k], states);
      parent->insertChild(at, parent->takeChild(parent->indexOfChild(target[k])));
      for (auto& [item, expanded] : states) item->setExpanded(expanded);
    }
    ++k;
  }

  for (size_t k = 0; k < want.size(); ++k)
    if (!isNew[k]) SyncLevel(target[k], want[k]->children, made);
}

QTreeWidgetItem* CTreeLayout::MakeSubtree(const Entry& entry, std::vector<QTreeWidgetItem*>& made) {
  auto* item = new CNodeTreeItem(entry.text, entry.image, entry.selectedImage, entry.node);
  made.push_back(item);
  for (const Entry* child : entry.children) item->addChild(MakeSubtree(*child, made));
  return item;
}
