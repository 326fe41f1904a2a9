/*
 * Shows the gateway's live connections in trees: masters, slaves and admin command links, each
 * listed from its port map and refreshed every five seconds. The connection selected in a tree has
 * its message dump sent to a memo through CMemoLines. CConnectionTree keeps each row's connection
 * as a weak pointer, indexed by a number stored on the item. Its Follow moves the memo's line sink
 * from the old selection to the new one. Closing, through done or the destructor, runs FormClose
 * once: it stops the timer and detaches the sink from every connection still using it.
 */
#include "shell/GatewayMonitors.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>

#include "base/Globals.h"
#include "base/SharedDefs.h"
#include "gateway/GatewayPorts.h"
#include "platform/MainThread.h"

namespace {

// Tree refresh interval in milliseconds.
constexpr int kRefreshMs = 5000;
// Child items store a 1-based index into m_rows; the root has none, reads 0 and maps to no
// connection.
constexpr int kRowRole = Qt::UserRole + 1;
// Dialog result code returned when Clear Msg closes the command monitor.
constexpr int kClearLogResult = 4;

// The trees sort ascending by text, so rows do not keep the port map's order.
QTreeWidget* MakeTree(QWidget* parent) {
  auto* tree = new QTreeWidget(parent);
  tree->setHeaderHidden(true);
  tree->setColumnCount(1);
  tree->setSortingEnabled(true);
  tree->sortByColumn(0, Qt::AscendingOrder);
  return tree;
}

QPlainTextEdit* MakeMemo(QWidget* parent) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setReadOnly(true);
  return memo;
}

// Detaches lines from every connection of the map that still shows them.
void DetachAll(const PortMap& map, IMessageLines* lines) {
  // A connection is detached only if its sink is this window's lines; sinks set by other windows
  // are left in place.
  map.ForEach([lines](int, IConnectionSender*, IPortConnection* object) {
    if (object == nullptr) return true;
    CMessageDump* dump = nullptr;
    if (auto* master = dynamic_cast<CMasterPortObject*>(object))
      dump = master->Master().get();
    else if (auto* slave = dynamic_cast<CSlavePortObject*>(object))
      dump = slave->Slave().get();
    else if (auto* command = dynamic_cast<CAdminPortObject*>(object))
      dump = command->Command().get();
    if (dump != nullptr && dump->GetMsgLines() == lines) dump->SetMsgLines(nullptr);
    return true;
  });
}

}  // namespace

// ---------------------------------------------------------------------------

CMemoLines::CMemoLines(QPlainTextEdit* memo) : m_pMemo(memo) {}

void CMemoLines::AddLine(const std::string& text) {
  // Called while attached only: the window detaches before its memo goes.
  platform::PostToMainThread([memo = QPointer<QPlainTextEdit>(m_pMemo), text] {
    if (!memo) return;
    memo->appendPlainText(QString::fromStdString(text));
    if (memo->document()->blockCount() > kMaxLines) memo->clear();
  });
}

// ---------------------------------------------------------------------------

CConnectionTree::CConnectionTree(QTreeWidget* tree, const char* rootText) : m_pTree(tree), m_rootText(rootText) {}

std::shared_ptr<CMessageDump> CConnectionTree::ConnectionOf(QTreeWidgetItem* item) const {
  if (item == nullptr) return nullptr;
  // Example: row 3 reads m_rows[2]. A row of 0, one out of range, or an expired connection all
  // give null.
  const int row = item->data(0, kRowRole).toInt();
  if (row <= 0 || row > static_cast<int>(m_rows.size())) return nullptr;
  return m_rows[static_cast<size_t>(row - 1)].lock();
}

std::shared_ptr<CMessageDump> CConnectionTree::Selected() const { return ConnectionOf(m_pTree->currentItem()); }

void CConnectionTree::Rebuild(const std::vector<Row>& rows, bool distinct, bool keepSelection) {
  // The selected connection is captured before the clear. Signals are blocked, so the rebuild
  // never calls Follow or moves the sink.
  const std::shared_ptr<CMessageDump> selected = keepSelection ? Selected() : nullptr;
  const QSignalBlocker block(m_pTree);
  m_pTree->clear();
  m_rows.clear();
  auto* root = new QTreeWidgetItem(m_pTree, QStringList(QString::fromLatin1(m_rootText)));
  QTreeWidgetItem* select = root;
  std::set<std::string> added;
  for (const Row& row : rows) {
    // With distinct set, only the first row of each text is added. m_rows has entries only for
    // added rows, so the stored indices stay in step.
    if (distinct && !added.insert(row.text).second) continue;
    auto* child = new QTreeWidgetItem(root, QStringList(QString::fromStdString(row.text)));
    m_rows.push_back(row.connection);
    child->setData(0, kRowRole, static_cast<int>(m_rows.size()));
    // The selection returns to the row of the same connection; otherwise the root is selected.
    if (selected && row.connection.lock() == selected) select = child;
  }
  m_pTree->expandAll();
  m_pTree->setCurrentItem(select);
}

void CConnectionTree::Follow(QTreeWidgetItem* previous, QTreeWidgetItem* current, QPlainTextEdit* memo,
                             CMemoLines& lines) {
  // Does nothing without a previous item, or when both items map to the same connection.
  if (previous == nullptr) return;
  auto before = ConnectionOf(previous);
  auto after = ConnectionOf(current);
  if (before == after) return;
  // The memo is emptied. The old connection is detached only if it still feeds these lines, then
  // the new one is attached.
  memo->clear();
  if (before && before->GetMsgLines() == &lines) before->SetMsgLines(nullptr);
  if (after) after->SetMsgLines(&lines);
}

std::vector<CConnectionTree::Row> MasterRows(const PortMap& masters) {
  std::vector<CConnectionTree::Row> rows;
  masters.ForEach([&rows](int, IConnectionSender*, IPortConnection* object) {
    auto* port = dynamic_cast<CMasterPortObject*>(object);
    // Skips objects of other kinds and connections without a socket; a row's text is the remote
    // address.
    if (port == nullptr) return true;
    const auto& master = port->Master();
    auto socket = master->GetSocket();
    if (!socket) return true;
    rows.push_back({socket->RemoteAddress(), master});
    return true;
  });
  return rows;
}

std::vector<CConnectionTree::Row> SlaveRows(const PortMap& slaves) {
  std::vector<CConnectionTree::Row> rows;
  slaves.ForEach([&rows](int, IConnectionSender*, IPortConnection* object) {
    auto* port = dynamic_cast<CSlavePortObject*>(object);
    if (port == nullptr) return true;
    const auto& slave = port->Slave();
    auto socket = slave->GetSocket();
    if (!socket || !slave->IsRegistered()) return true;
    uint8_t mac[6];
    slave->GetMac(mac);
    rows.push_back({StringFormat("%s-%.2X%.2X%.2X%.2X%.2X%.2X", socket->RemoteAddress().c_str(), mac[0], mac[1],
                                 mac[2], mac[3], mac[4], mac[5]),
                    slave});
    return true;
  });
  return rows;
}

std::vector<CConnectionTree::Row> CommandRows(const PortMap& commands) {
  std::vector<CConnectionTree::Row> rows;
  commands.ForEach([&rows](int, IConnectionSender*, IPortConnection* object) {
    auto* port = dynamic_cast<CAdminPortObject*>(object);
    if (port == nullptr) return true;
    const auto& command = port->Command();
    auto socket = command->GetSocket();
    if (!socket) return true;
    // The remote host is named by its address: a name lookup would block
    // the window.
    const std::string address = socket->RemoteAddress();
    rows.push_back({address + ":" + address, command});
    return true;
  });
  return rows;
}

// ---------------------------------------------------------------------------
// "ModbusGW"

TfrmModbusGW::TfrmModbusGW(QWidget* owner, const PortMap& slaves, const PortMap& masters)
    : QDialog(owner), m_slaves(slaves), m_masters(masters) {
  // The upper splitter pairs the master tree with its memo and the lower one the slave tree with
  // its memo. Each tree feeds only its own memo.
  setWindowTitle("ModbusGW");
  resize(640, 480);
  auto* layout = new QVBoxLayout(this);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  auto* upper = new QSplitter(Qt::Horizontal, splitter);
  tvMaster = MakeTree(upper);
  moMaster = MakeMemo(upper);
  auto* lower = new QSplitter(Qt::Horizontal, splitter);
  tvSlave = MakeTree(lower);
  moSlave = MakeMemo(lower);
  layout->addWidget(splitter, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  BitBtn1 = new QPushButton("Close", this);
  bottom->addWidget(BitBtn1);
  layout->addLayout(bottom);

  m_masterTree = std::make_unique<CConnectionTree>(tvMaster, "Master");
  m_slaveTree = std::make_unique<CConnectionTree>(tvSlave, "Slave");
  m_masterLines = std::make_unique<CMemoLines>(moMaster);
  m_slaveLines = std::make_unique<CMemoLines>(moSlave);
  connect(tvMaster, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    m_masterTree->Follow(previous, current, moMaster, *m_masterLines);
  });
  connect(tvSlave, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    m_slaveTree->Follow(previous, current, moSlave, *m_slaveLines);
  });
  connect(BitBtn1, &QPushButton::clicked, this, [this] {
    // Close detaches the two selected connections first; accept then reaches done, which detaches
    // any others.
    if (auto master = m_masterTree->Selected()) master->SetMsgLines(nullptr);
    if (auto slave = m_slaveTree->Selected()) slave->SetMsgLines(nullptr);
    accept();
  });
  Timer1.setInterval(kRefreshMs);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  // Both trees are filled once before the timer starts, so the window does not open empty.
  RefreshTree(1);
  RefreshTree(2);
  Timer1.start();
}

// m_bClosed makes this a no-op when done already ran FormClose.
TfrmModbusGW::~TfrmModbusGW() { FormClose(); }

void TfrmModbusGW::RefreshTree(int which) {
  // The selection is kept, so the followed connection stays attached.
  if (which == 1) {
    const QSignalBlocker block(tvMaster);
    m_masterTree->Rebuild(MasterRows(m_masters), false, true);
  } else {
    const QSignalBlocker block(tvSlave);
    m_slaveTree->Rebuild(SlaveRows(m_slaves), false, true);
  }
}

void TfrmModbusGW::Timer1Timer() {
  // The timer is stopped during the refresh, so the next interval counts from its end.
  Timer1.stop();
  RefreshTree(1);
  RefreshTree(2);
  Timer1.start();
}

void TfrmModbusGW::FormClose() {
  // Runs once. It stops the timer, then detaches this window's lines from every master and slave
  // connection.
  if (m_bClosed) return;
  m_bClosed = true;
  Timer1.stop();
  DetachAll(m_masters, m_masterLines.get());
  DetachAll(m_slaves, m_slaveLines.get());
}

void TfrmModbusGW::done(int result) {
  // Overriding done detaches the lines on every way the dialog closes: accept, reject or a custom
  // result.
  FormClose();
  QDialog::done(result);
}

// ---------------------------------------------------------------------------
// "Tulmar Command"

TfrmAdminCmd::TfrmAdminCmd(QWidget* owner, const PortMap& commands) : QDialog(owner), m_commands(commands) {
  // Same pattern as ModbusGW with a single tree of admin command connections and one memo.
  setWindowTitle("Tulmar Command");
  resize(560, 360);
  auto* layout = new QVBoxLayout(this);
  auto* splitter = new QSplitter(Qt::Horizontal, this);
  tvMaster = MakeTree(splitter);
  moMaster = MakeMemo(splitter);
  layout->addWidget(splitter, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  btnClearLog = new QPushButton("Clear Msg", this);
  btnClose = new QPushButton("Close", this);
  bottom->addWidget(btnClearLog);
  bottom->addWidget(btnClose);
  layout->addLayout(bottom);

  m_tree = std::make_unique<CConnectionTree>(tvMaster, "Tulmar_Cmd");
  m_lines = std::make_unique<CMemoLines>(moMaster);
  connect(tvMaster, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
    m_tree->Follow(previous, current, moMaster, *m_lines);
  });
  // The button's result also closes the window.
  connect(btnClearLog, &QPushButton::clicked, this, [this] {
    // The memo is cleared, then the dialog closes with kClearLogResult, which also runs FormClose.
    btnClearLogClick();
    done(kClearLogResult);
  });
  connect(btnClose, &QPushButton::clicked, this, [this] {
    // Close detaches the selected connection before accept.
    if (auto selected = m_tree->Selected()) selected->SetMsgLines(nullptr);
    accept();
  });
  Timer1.setInterval(kRefreshMs);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  RefreshTree();
  Timer1.start();
}

TfrmAdminCmd::~TfrmAdminCmd() { FormClose(); }

void TfrmAdminCmd::RefreshTree() {
  // The selection is kept across refreshes, so the followed connection stays attached.
  const QSignalBlocker block(tvMaster);
  m_tree->Rebuild(CommandRows(m_commands), false, true);
}

void TfrmAdminCmd::btnClearLogClick() { moMaster->clear(); }

void TfrmAdminCmd::FormClose() {
  // Runs once; it stops the timer and detaches the lines from every command connection.
  if (m_bClosed) return;
  m_bClosed = true;
  Timer1.stop();
  DetachAll(m_commands, m_lines.get());
}

void TfrmAdminCmd::done(int result) {
  // As in ModbusGW, FormClose runs on every way the dialog closes.
  FormClose();
  QDialog::done(result);
}

// ---------------------------------------------------------------------------
// "Master-Slave List"

TfrmGW::TfrmGW(QWidget* owner, const PortMap& slaves, const PortMap& masters)
    : QDialog(owner), m_slaves(slaves), m_masters(masters) {
  // A list only: no memos and no Follow, so nothing is ever attached and there is no FormClose.
  setWindowTitle("Master-Slave List");
  resize(400, 480);
  auto* layout = new QVBoxLayout(this);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  tvMaster = MakeTree(splitter);
  tvSlave = MakeTree(splitter);
  layout->addWidget(splitter, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  BitBtn1 = new QPushButton("Close", this);
  bottom->addWidget(BitBtn1);
  layout->addLayout(bottom);
  m_masterTree = std::make_unique<CConnectionTree>(tvMaster, "Master");
  m_slaveTree = std::make_unique<CConnectionTree>(tvSlave, "Slave");
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
  Timer1.setInterval(kRefreshMs);
  connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  RefreshTree(1);
  RefreshTree(2);
  Timer1.start();
}

void TfrmGW::RefreshTree(int which) {
  if (which == 1) {
    std::vector<CConnectionTree::Row> rows;
    // The server's own plug-ins (127.0.0.1) only while Debug_VIEW is set.
    for (auto& row : MasterRows(m_masters))
      if (row.text != "127.0.0.1" || gDebugView.load() != 0) rows.push_back(std::move(row));
    // Duplicate texts collapse into one row, and the selection is not kept, so each refresh
    // selects the root again.
    m_masterTree->Rebuild(rows, true, false);
  } else {
    m_slaveTree->Rebuild(SlaveRows(m_slaves), true, false);
  }
}

void TfrmGW::Timer1Timer() {
  // As in the other monitors, the interval counts from the end of the refresh.
  Timer1.stop();
  RefreshTree(1);
  RefreshTree(2);
  Timer1.start();
}
