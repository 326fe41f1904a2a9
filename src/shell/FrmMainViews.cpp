// The views of the main window: the device tree, the tag list with its
// once-a-second refresh, the log panel's buttons and the messages that
// redraw them (1054, 1055).

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <fstream>
#include <unordered_map>

#include "base/Globals.h"
#include "base/RegSettings.h"
#include "commands/TreeCommands.h"
#include "devices/Device.h"
#include "shell/FrmMain.h"
#include "shell/TagRow.h"
#include "shell/TreeIcons.h"
#include "tree/Tag.h"

namespace {

// Column 0 of each tag row stores the tag's address as a quintptr under this role, used only as a
// lookup key.
constexpr int kTagRole = Qt::UserRole;

// Expands the item and, recursively, every item below it.
void ExpandAllBelow(QTreeWidgetItem* item) {
  item->setExpanded(true);
  for (int i = 0; i < item->childCount(); ++i) ExpandAllBelow(item->child(i));
}

// Sets a flag for the life of the scope.
class FlagScope {
 public:
  // The destructor always writes false, not the value the flag had before, and it runs on every
  // exit from the scope, exceptions included.
  explicit FlagScope(bool& flag) : m_flag(flag) { m_flag = true; }
  ~FlagScope() { m_flag = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& m_flag;
};

// Reads back the address stored by tvDACChange; UITimer1Timer only uses it to look up the live
// tag.
CTAG* RowTag(const QTreeWidgetItem* row) { return reinterpret_cast<CTAG*>(row->data(0, kTagRole).value<quintptr>()); }

}  // namespace

// ---- Log panel ----

void TfrmMain::BuildLogPanel(QWidget* parent) {
  // The debug widgets (btnLogEnable and pnlP1 with its counter) start hidden; ApplyDebugView shows
  // them when gDebugView is set.
  auto* clear = new QPushButton("Clear Log");
  auto* save = new QPushButton("Save Log");
  btnLogEnable = new QPushButton("Log Disable");
  pnlP1 = new QWidget();
  lblTest1 = new QLabel();
  lblCount = new QLabel("0");
  auto* reset = new QPushButton("Reset");
  auto* debugRow = new QHBoxLayout(pnlP1);
  debugRow->setContentsMargins(0, 0, 0, 0);
  debugRow->addWidget(lblTest1);
  debugRow->addWidget(new QLabel("Count :"));
  debugRow->addWidget(lblCount);
  debugRow->addWidget(reset);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(clear);
  buttons->addWidget(save);
  buttons->addWidget(btnLogEnable);
  buttons->addWidget(pnlP1);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(moLog);
  layout->addLayout(buttons);
  btnLogEnable->hide();
  pnlP1->hide();
  connect(clear, &QPushButton::clicked, this, [this] { btnClearLogClick(); });
  connect(save, &QPushButton::clicked, this, [this] { btnSaveClick(); });
  connect(btnLogEnable, &QPushButton::clicked, this, [this] { btnLogEnableClick(); });
  connect(reset, &QPushButton::clicked, this, [this] { btnResetCntClick(); });
}

void TfrmMain::btnClearLogClick() { moLog->clear(); }

void TfrmMain::btnSaveClick() {
  int filter = 0;
  // A name without a suffix gets ".log": "today" becomes "today.log", while "today.txt" is kept as
  // it is.
  QString file = ChooseFile(true, "Save Logs", "Log files (*.log)", filter);
  if (file.isEmpty()) return;
  if (QFileInfo(file).suffix().isEmpty()) file += ".log";
  // The file is truncated and written in binary mode as the log's full text plus one newline. A
  // failure is only logged.
  std::ofstream out(file.toStdString(), std::ios::binary | std::ios::trunc);
  out << moLog->toPlainText().toStdString() << '\n';
  if (!out) ShowLog("Save Log: " + file.toStdString() + " could not be written", 1);
}

void TfrmMain::btnLogEnableClick() {
  // Toggles gLogActive. The button names the next action, so it reads "Log Disable" while logging
  // is on.
  const bool active = gLogActive.load() == 0;
  gLogActive = active ? 1 : 0;
  btnLogEnable->setText(active ? "Log Disable" : "Log Enable");
}

void TfrmMain::btnResetCntClick() {
  // Resets the device list's counter and shows 0 at once, without waiting for the next timer tick.
  if (m_pDevList) m_pDevList->ResetMsgCount();
  lblCount->setText("0");
}

// ---- Tree ----

void TfrmMain::RefreshDeviceTree() { RebuildDeviceTree(m_nSortType); }

void TfrmMain::RebuildDeviceTree(int sortType) {
  // The sort type is stored in the registry under "Sort Type", and only the matching sort action
  // is checked.
  m_nSortType = sortType;
  RegWriteInt(gRegKeySystem, "Sort Type", sortType);
  if (muByConnection != nullptr) muByConnection->setChecked(sortType == TREE_ORDER_BY_CONNECTION);
  if (muByModule != nullptr) muByModule->setChecked(sortType == TREE_ORDER_BY_TYPE);

  {
    // m_bRebuilding blocks tvDACChange during the layout and selection, so the tag list is filled
    // once, after the scope ends.
    FlagScope rebuilding(m_bRebuilding);
    LayOutDeviceTree();
    // The first device in tree order, else the device list itself.
    QTreeWidgetItem* first = nullptr;
    QTreeWidgetItem* list = nullptr;
    // Stops at the first device in tree order. The device list's own item is only remembered, the
    // first time it is met, as the fallback.
    for (QTreeWidgetItemIterator it(tvDAC); *it != nullptr && first == nullptr; ++it) {
      auto* entry = dynamic_cast<CNodeTreeItem*>(*it);
      if (entry == nullptr || entry->Node() == nullptr) continue;
      if (entry->Node() == m_pDevList.get()) {
        if (list == nullptr) list = entry;
        continue;
      }
      auto node = entry->Pin();
      if (node && node->m_nKind == NODE_KIND_DEVICE) first = entry;
    }
    tvDAC->setCurrentItem(first != nullptr ? first : list);
  }
  tvDACChange();
  // The console's device list follows at once, not on the next timer.
  RefreshConsoleDevices();
}

void TfrmMain::LayOutDeviceTree() {
  // The host item is the layout's single root and the device list adds its entries below it. The
  // layout is applied to the widget and then cleared, and the first top-level item becomes
  // m_pRootNode.
  m_treeLayout.Clear();
  TreeItemHandle host = AddItem(nullptr, gHostName, kHostIcon, kHostIcon, nullptr);
  if (m_pDevList) m_pDevList->BuildDeviceTree(m_nSortType, this, host);
  m_treeLayout.Apply(tvDAC);
  m_treeLayout.Clear();
  m_pRootNode = tvDAC->topLevelItem(0);
}

QTreeWidgetItem* TfrmMain::FindNodeItem(const CNODEBASE* node) const {
  // A linear walk over every item; it returns the first entry whose node matches, and null for a
  // null node or no match.
  if (node == nullptr) return nullptr;
  for (QTreeWidgetItemIterator it(tvDAC); *it != nullptr; ++it) {
    auto* entry = dynamic_cast<CNodeTreeItem*>(*it);
    if (entry != nullptr && entry->Node() == node) return entry;
  }
  return nullptr;
}

std::shared_ptr<CNODE> TfrmMain::PinItemNode(QTreeWidgetItem* item) const {
  // Returns null for items that are not node entries, entries not backed by a shared node, and
  // pins that are not a CNODE.
  auto* entry = dynamic_cast<CNodeTreeItem*>(item);
  if (entry == nullptr || !entry->IsShared()) return nullptr;
  return std::dynamic_pointer_cast<CNODE>(entry->Pin());
}

void TfrmMain::SelectDeviceNode(const CNODEBASE* node) {
  // Does nothing when the node is no longer in the tree; otherwise it selects the item and expands
  // its whole subtree.
  QTreeWidgetItem* item = FindNodeItem(node);
  if (item == nullptr) return;
  tvDAC->setCurrentItem(item);
  ExpandAllBelow(item);
}

void TfrmMain::muByConnectionClick() {
  // Sorting goes through the command, which reaches RebuildDeviceTree through SetSortType.
  commands::SortTree(m_commands, commands::Actor::Window(), TREE_ORDER_BY_CONNECTION);
}
void TfrmMain::muByModuleClick() { commands::SortTree(m_commands, commands::Actor::Window(), TREE_ORDER_BY_TYPE); }
// Expand and collapse only change the widget; the sort type and the selection stay as they are.
void TfrmMain::muExpandClick() { tvDAC->expandAll(); }
void TfrmMain::muCollapseClick() { tvDAC->collapseAll(); }

void TfrmMain::WMDeviceState(std::weak_ptr<CDEVICE> device) {
  // Skipped during shutdown or when the device is already gone.
  if (gShuttingDown.load() != 0) return;
  auto shown = device.lock();
  if (!shown) return;
  for (QTreeWidgetItemIterator it(tvDAC); *it != nullptr; ++it) {
    auto* entry = dynamic_cast<CNodeTreeItem*>(*it);
    if (entry == nullptr || !entry->IsShared()) continue;
    auto node = std::dynamic_pointer_cast<CNODE>(entry->Pin());
    if (!node || node->m_pDevice != shown.get()) continue;
    // Online needs both bits of 0xC0 set: a quality of 0xC0 gives online, 0x40 gives 0x40 and so
    // offline. Only the first matching entry is updated.
    const bool online = (node->m_nQuality.load() & 0xC0) == 0xC0;
    entry->SetImages(IconForState(entry->ImageIndex(), online), IconForState(entry->SelectedIndex(), online));
    SetTreeIconsOnline(entry, online);
    break;
  }
  // The console's device events follow the state at once.
  RefreshConsoleDevices();
}

// ---- Tag list ----

void TfrmMain::tvDACChange() {
  if (m_bReloading || m_bRebuilding) return;
  // The timer is stopped during the fill and restarted only after m_bInitDone. Updates and sorting
  // are off, so rows are not re-sorted on each insert.
  UITimer1.stop();
  lvTag->setUpdatesEnabled(false);
  lvTag->setSortingEnabled(false);
  lvTag->clear();
  if (auto node = PinItemNode(tvDAC->currentItem())) {
    // The copy keeps every tag alive while its row is filled.
    for (const auto& tag : node->GetTags()) {
      // Null tags get no row. Each row stores its tag's address before it is formatted.
      if (!tag) continue;
      auto* row = new QTreeWidgetItem(lvTag);
      row->setData(0, kTagRole, QVariant::fromValue(reinterpret_cast<quintptr>(tag.get())));
      try {
        // Mode 1 writes every column and sets the alignments.
        FormatTagRow(row, *tag, 1);
      } catch (...) {
        // One row that cannot be filled does not stop the others.
      }
    }
  }
  lvTag->setSortingEnabled(true);
  lvTag->setUpdatesEnabled(true);
  if (m_bInitDone) UITimer1.start();
}

void TfrmMain::FormatTagRow(QTreeWidgetItem* row, CTAG& tag, int mode) {
  // In mode 2 the channel column is left alone when the tag has no channel text. A cell is written
  // only when its text differs, so unchanged rows cause no redraw.
  const TagRowTexts texts = FormatTagRowTexts(tag);
  for (int column = 0; column < TAG_COLUMN_COUNT; ++column) {
    if (mode == 2 && column == COL_CHANNEL && !texts.hasChannel) continue;
    const QString text = QString::fromStdString(texts.cells[column]);
    if (row->text(column) != text) row->setText(column, text);
  }
  if (mode == 1) {
    row->setTextAlignment(COL_VALUE, Qt::AlignRight | Qt::AlignVCenter);
    row->setTextAlignment(COL_CHANNEL, Qt::AlignRight | Qt::AlignVCenter);
    row->setTextAlignment(COL_ACTIVE_TAG, Qt::AlignCenter);
  }
}

void TfrmMain::WMRefreshTags() { tvDACChange(); }

void TfrmMain::UITimer1Timer() {
  // During a reload this returns before touching the timer or the views.
  if (m_bReloading) return;
  UITimer1.stop();
  try {
    if (m_pDevList && m_pDevList->TakeTreeChanged()) {
      // In place: the entries that stay keep their state. The selected one
      // stays selected when it stays; else the entry of the same node is
      // selected again with the expand state it had, else the first entry.
      // The tag list is filled again only when the selection moved.
      QTreeWidgetItem* selected = tvDAC->currentItem();
      // The persistent index becomes invalid if the layout deletes the selected item. That is how
      // "the selection stayed" is told apart from "it moved".
      const QPersistentModelIndex stays(tvDAC->currentIndex());
      const CNODEBASE* object = selected != nullptr ? GetItemData(selected) : nullptr;
      const bool expanded = selected != nullptr && selected->isExpanded();
      {
        FlagScope rebuilding(m_bRebuilding);
        try {
          // One failed layout is retried once; a second failure goes to the outer catch.
          LayOutDeviceTree();
        } catch (...) {
          LayOutDeviceTree();
        }
        if (!stays.isValid()) {
          QTreeWidgetItem* again = FindNodeItem(object);
          tvDAC->setCurrentItem(again != nullptr ? again : tvDAC->topLevelItem(0));
          if (again != nullptr) again->setExpanded(expanded);
        }
      }
      // The tag list is refilled only when the selection moved; otherwise the rows are updated in
      // place below.
      if (!stays.isValid()) tvDACChange();
    }

    // Every row is looked up again in its node's list, under the node's
    // lock: a tag that another thread removed is never touched.
    auto node = PinItemNode(tvDAC->currentItem());
    // Skipped while the node reports an update in progress; the rows stay as they are until a
    // later tick.
    if (node && node->m_bUpdating.load() == 0) {
      const auto tags = node->GetTags();
      std::unordered_map<const CTAG*, CTAG*> live;
      live.reserve(tags.size());
      for (const auto& tag : tags)
        if (tag) live.emplace(tag.get(), tag.get());
      // A different count already means rows were added or removed; missing tags set the same flag
      // in the loop.
      bool stale = live.size() != static_cast<size_t>(lvTag->topLevelItemCount());
      // A caption that changes must not move rows under the loop.
      lvTag->setSortingEnabled(false);
      for (int i = 0; i < lvTag->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = lvTag->topLevelItem(i);
        // Rows whose tag is no longer in the node's list are skipped and mark the list stale.
        auto found = live.find(RowTag(row));
        if (found == live.end()) {
          stale = true;
          continue;
        }
        try {
          FormatTagRow(row, *found->second, 2);
        } catch (...) {
        }
      }
      lvTag->setSortingEnabled(true);
      // The node's tags changed since the list was filled: fill it again.
      if (stale) tvDACChange();
    }
    // The message counter label is refreshed on every tick while a device list exists.
    if (m_pDevList) lblCount->setText(QString::number(m_pDevList->GetMsgCount()));
  } catch (...) {
    // Any exception resets the selection to the root item, and the timer is still restarted below.
    tvDAC->setCurrentItem(tvDAC->topLevelItem(0));
  }
  UITimer1.start();
}
