#pragma once

// The three monitor windows of the gateway and the command port: "ModbusGW"
// (master and slave connections, each with a memo that follows the selected
// connection's trace lines), "Tulmar Command" (command connections with
// their memo) and "Master-Slave List" (distinct master addresses and
// registered slaves). Each refreshes its lists every 5 s. The maps are the
// listeners' maps (handle -> connection object), read under their locks.

#include <QDialog>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "gateway/MessageDump.h"
#include "net/ConnectionMap.h"
#include "net/IPortConnection.h"

class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

using PortMap = CConnectionMap<IPortConnection>;

// A memo as a connection's message lines: lines arrive on the connection's
// threads and are appended on the main thread; more than 2500 lines clear it.
class CMemoLines : public IMessageLines {
 public:
  explicit CMemoLines(QPlainTextEdit* memo);
  void AddLine(const std::string& text) override;
  static constexpr int kMaxLines = 2500;

 private:
  QPlainTextEdit* m_pMemo;
};

// One tree of connections with the connection of each child remembered
// weakly (a connection may end between two refreshes).
class CConnectionTree {
 public:
  CConnectionTree(QTreeWidget* tree, const char* rootText);
  struct Row {
    std::string text;
    std::weak_ptr<CMessageDump> connection;
  };
  // Rebuilds the tree: root, then one child per row (rows with a text
  // already added are skipped when distinct). The selected connection stays
  // selected when keepSelection and it is still listed, else the root.
  void Rebuild(const std::vector<Row>& rows, bool distinct, bool keepSelection);
  // The connection of an item (null for the root or a gone connection).
  std::shared_ptr<CMessageDump> ConnectionOf(QTreeWidgetItem* item) const;
  std::shared_ptr<CMessageDump> Selected() const;
  QTreeWidget* Tree() const { return m_pTree; }
  // The selection moved from previous to current: the memo follows the new
  // connection (cleared, the old one detached, the new one attached). Nothing
  // when nothing was selected before or the connection is the same.
  void Follow(QTreeWidgetItem* previous, QTreeWidgetItem* current, QPlainTextEdit* memo, CMemoLines& lines);

 private:
  QTreeWidget* m_pTree;
  const char* m_rootText;
  std::vector<std::weak_ptr<CMessageDump>> m_rows;  // item data = index + 1
};

// Rows of the maps as the windows list them.
std::vector<CConnectionTree::Row> MasterRows(const PortMap& masters);
// Registered slave connections: "%s-%.2X%.2X%.2X%.2X%.2X%.2X" (address, MAC).
std::vector<CConnectionTree::Row> SlaveRows(const PortMap& slaves);
std::vector<CConnectionTree::Row> CommandRows(const PortMap& commands);

class TfrmModbusGW : public QDialog {
 public:
  TfrmModbusGW(QWidget* owner, const PortMap& slaves, const PortMap& masters);
  ~TfrmModbusGW() override;

  void RefreshTree(int which);  // 1 masters, 2 slaves
  void Timer1Timer();
  void FormClose();

  QTreeWidget* tvMaster = nullptr;
  QTreeWidget* tvSlave = nullptr;
  QPlainTextEdit* moMaster = nullptr;
  QPlainTextEdit* moSlave = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QTimer Timer1;

 protected:
  void done(int result) override;

 private:
  const PortMap& m_slaves;
  const PortMap& m_masters;
  std::unique_ptr<CConnectionTree> m_masterTree;
  std::unique_ptr<CConnectionTree> m_slaveTree;
  std::unique_ptr<CMemoLines> m_masterLines;
  std::unique_ptr<CMemoLines> m_slaveLines;
  bool m_bClosed = false;
};

class TfrmAdminCmd : public QDialog {
 public:
  TfrmAdminCmd(QWidget* owner, const PortMap& commands);
  ~TfrmAdminCmd() override;

  void RefreshTree();
  void Timer1Timer() { RefreshTree(); }
  void btnClearLogClick();
  void FormClose();

  QTreeWidget* tvMaster = nullptr;
  QPlainTextEdit* moMaster = nullptr;
  QPushButton* btnClearLog = nullptr;
  QPushButton* btnClose = nullptr;
  QTimer Timer1;

 protected:
  void done(int result) override;

 private:
  const PortMap& m_commands;
  std::unique_ptr<CConnectionTree> m_tree;
  std::unique_ptr<CMemoLines> m_lines;
  bool m_bClosed = false;
};

class TfrmGW : public QDialog {
 public:
  TfrmGW(QWidget* owner, const PortMap& slaves, const PortMap& masters);

  void RefreshTree(int which);
  void Timer1Timer();

  QTreeWidget* tvMaster = nullptr;
  QTreeWidget* tvSlave = nullptr;
  QPushButton* BitBtn1 = nullptr;
  QTimer Timer1;

 private:
  const PortMap& m_slaves;
  const PortMap& m_masters;
  std::unique_ptr<CConnectionTree> m_masterTree;
  std::unique_ptr<CConnectionTree> m_slaveTree;
};
