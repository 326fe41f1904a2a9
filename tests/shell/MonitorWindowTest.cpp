// The gateway monitor windows on the offscreen platform, over listener maps
// holding real master, slave and command connections on fake sockets.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <memory>

#include "ActiveTagFakes.h"
#include "base/Globals.h"
#include "gateway/GatewayPorts.h"
#include "gateway/MonitorSocketSlaveDevice.h"
#include "shell/GatewayMonitors.h"

namespace {

using corvel_test::FakeSender;

// The children's texts of a tree's root.
QStringList Children(QTreeWidget* tree) {
  // Empty when the tree has no root item, since the null check ends the loop before any child is
  // read.
  QStringList texts;
  QTreeWidgetItem* root = tree->topLevelItem(0);
  for (int i = 0; root != nullptr && i < root->childCount(); ++i) texts << root->child(i)->text(0);
  return texts;
}

class MonitorWindowTest : public ::testing::Test {
 protected:
  ~MonitorWindowTest() override {
    // The connections end before the maps' owners go, as the listeners do.
    for (auto& entry : masters.TakeAll()) entry.object.reset();
    for (auto& entry : slaves.TakeAll()) entry.object.reset();
    for (auto& entry : commands.TakeAll()) entry.object.reset();
    // Several tests set the global debug view to 1; putting it back to 0 keeps the next test's
    // lists from showing the loopback master.
    gDebugView = 0;
  }

  std::shared_ptr<CSocketMasterDevice> AddMaster(int handle, const std::string& peer) {
    auto socket = std::make_shared<FakeSender>(peer);
    // The master is given the fixture's slave map, so it works over the same slaves the fixture
    // inserts.
    auto master = CSocketMasterDevice::Create(socket, &slaveMap);
    // Stored under the handle with its socket; the windows read these maps, so each entry shows in
    // any window built after it.
    masters.Insert(handle, socket, std::make_shared<CMasterPortObject>(master));
    return master;
  }

  std::shared_ptr<CSocketSlaveDevice> AddSlave(int handle, const std::string& peer, bool registered, uint8_t lastMac) {
    auto socket = std::make_shared<FakeSender>(peer);
    // Each slave reports to the fixture's monitor and belongs to the shared slave map.
    auto slave = CSocketSlaveDevice::Create(socket, 1, &monitor, &slaveMap);
    slaves.Insert(handle, socket, std::make_shared<CSlavePortObject>(slave));
    if (registered) {
      std::vector<uint8_t> frame = {'D', 'A', 'C', '?', 0, 0, 0x36, 0x95, 0x00, 0x0D, 0xE0, 0x70, 0x00, lastMac,
                                    0, 0, 0, 0, 0};
      corvel_test::SealZeroSum(frame);
      slave->SocketReceiveData(frame.data(), static_cast<int>(frame.size()));
    }
    return slave;
  }

  CConnectionMap<IPortConnection> masters;
  CConnectionMap<IPortConnection> slaves;
  CConnectionMap<IPortConnection> commands;
  CMonitorSocketSlaveDevice monitor;
  // Built over slaves, so it must stay declared after slaves: members are initialized in the order
  // they are declared.
  CPortSlaveMap slaveMap{slaves};
};

TEST_F(MonitorWindowTest, ListsMastersPerConnectionOrPerAddressAndOnlyRegisteredSlaves) {
  AddMaster(10, "10.0.0.8");
  // Same address as handle 10: ModbusGW lists it twice, once per connection, while the
  // Master-Slave List shows the address once.
  AddMaster(11, "10.0.0.8");
  // A loopback master, left out of the Master-Slave List while gDebugView is 0.
  AddMaster(12, "127.0.0.1");
  AddSlave(20, "10.0.0.30", true, 0x01);
  // Never fed the registering frame, so neither window lists it.
  AddSlave(21, "10.0.0.31", false, 0x02);

  TfrmModbusGW modbusGw(nullptr, slaves, masters);
  EXPECT_EQ(modbusGw.windowTitle(), "ModbusGW");
  EXPECT_EQ(modbusGw.tvMaster->topLevelItem(0)->text(0), "Master");
  EXPECT_EQ(Children(modbusGw.tvMaster), (QStringList{"10.0.0.8", "10.0.0.8", "127.0.0.1"}));
  EXPECT_EQ(Children(modbusGw.tvSlave), (QStringList{"10.0.0.30-000DE0700001"}));

  TfrmGW list(nullptr, slaves, masters);
  EXPECT_EQ(list.windowTitle(), "Master-Slave List");
  EXPECT_EQ(Children(list.tvMaster), (QStringList{"10.0.0.8"}));
  EXPECT_EQ(Children(list.tvSlave), (QStringList{"10.0.0.30-000DE0700001"}));
  gDebugView = 1;
  // With gDebugView now 1, this refresh brings the loopback master in.
  list.RefreshTree(1);
  EXPECT_EQ(Children(list.tvMaster), (QStringList{"10.0.0.8", "127.0.0.1"}));
}

TEST_F(MonitorWindowTest, ASelectedConnectionShowsItsTraceLinesUntilTheWindowCloses) {
  gDebugView = 1;
  auto master = AddMaster(10, "10.0.0.8");
  TfrmModbusGW window(nullptr, slaves, masters);
  QTreeWidgetItem* child = window.tvMaster->topLevelItem(0)->child(0);
  // Selecting a connection's item attaches message lines to that master, which the next assertion
  // checks.
  window.tvMaster->setCurrentItem(child);
  ASSERT_NE(master->GetMsgLines(), nullptr);

  // A request with its MAC prefix: traced as it is received.
  const std::vector<uint8_t> frame = {0, 0x0D, 0xE0, 0x70, 0, 1, 0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  master->SocketReceiveData(frame.data(), static_cast<int>(frame.size()));
  // Events are processed in 20 ms slices, at most 50 of them (about a second), until the memo
  // shows text.
  for (int i = 0; i < 50 && window.moMaster->toPlainText().isEmpty(); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(window.moMaster->toPlainText().startsWith("Rx:00 0D E0 70 00 01")) << window.moMaster->toPlainText().toStdString();

  // The selection survives the refresh.
  window.Timer1Timer();
  // The timer's refresh rebuilds the tree yet keeps the same connection selected and its message
  // lines attached.
  EXPECT_EQ(window.tvMaster->currentItem()->text(0), "10.0.0.8");
  EXPECT_NE(master->GetMsgLines(), nullptr);

  // Closing the window detaches the message lines from the master.
  window.BitBtn1->click();
  EXPECT_EQ(master->GetMsgLines(), nullptr);
}

TEST_F(MonitorWindowTest, MasterSlaveListSelectsTheRootAfterEveryRefresh) {
  AddMaster(10, "10.0.0.8");
  TfrmGW list(nullptr, slaves, masters);
  // Unlike ModbusGW, this window does not keep a child selected: after the timer's refresh the
  // root is current again.
  list.tvMaster->setCurrentItem(list.tvMaster->topLevelItem(0)->child(0));
  list.Timer1Timer();
  EXPECT_EQ(list.tvMaster->currentItem(), list.tvMaster->topLevelItem(0));
}

TEST_F(MonitorWindowTest, CommandWindowListsCommandConnectionsAndClearsItsMemo) {
  auto socket = std::make_shared<FakeSender>("10.0.0.40");
  auto command = CSocketAdminCmd::Create(socket, &slaveMap);
  commands.Insert(30, socket, std::make_shared<CAdminPortObject>(command));
  TfrmAdminCmd window(nullptr, commands);
  EXPECT_EQ(window.windowTitle(), "Tulmar Command");
  EXPECT_EQ(window.tvMaster->topLevelItem(0)->text(0), "Tulmar_Cmd");
  // A command connection is listed as its peer address twice, joined by a colon.
  EXPECT_EQ(Children(window.tvMaster), (QStringList{"10.0.0.40:10.0.0.40"}));
  window.moMaster->setPlainText("old");
  window.btnClearLogClick();
  EXPECT_TRUE(window.moMaster->toPlainText().isEmpty());
}

TEST_F(MonitorWindowTest, AMemoPastItsLineLimitIsCleared) {
  QPlainTextEdit memo;
  CMemoLines lines(&memo);
  // Exactly kMaxLines lines fill the memo to its limit without clearing it.
  for (int i = 0; i < CMemoLines::kMaxLines; ++i) lines.AddLine("line");
  // Pending events are processed before the blocks are counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(memo.document()->blockCount(), CMemoLines::kMaxLines);
  lines.AddLine("one more");
  QCoreApplication::processEvents();
  // The one line past the limit clears the memo, so at most the new line remains: one block or
  // fewer.
  EXPECT_LE(memo.document()->blockCount(), 1);
}

}  // namespace
