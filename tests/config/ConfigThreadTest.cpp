#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "config/ConfigThread.h"
#include "DbTestUtil.h"
#include "config/DbThread.h"
#include "base/Globals.h"
#include "TempHome.h"
#include "platform/Event.h"

using namespace config_test;
using namespace std::chrono_literals;

namespace {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Holds the loader inside its first device until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  void Enter() {
    std::unique_lock lock(m);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [this] { return released; });
  }
  bool WaitEntered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [this] { return entered; });
  }
  void Release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

class ConfigThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { gExeFolder.clear(); }
  corvel_test::TempHome home;
  TDMOD dm;
  FakeTree tree;
};

}  // namespace

TEST_F(ConfigThreadTest, StartupWithoutFileCreatesItEmptyAndGoesOn) {
  CCONFIGThread loader(&tree, &dm, &tree);
  loader.Start();
  ASSERT_TRUE(WaitUntil([&] { return loader.Finished(); }));
  const std::string mdb = home.File("OPC.mdb");
  EXPECT_EQ(QueryRows(mdb, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"OPCDEVICE", "OPCGROUP", "OPCTAG", "SYSTEMINFO"}));
  EXPECT_EQ(QueryRows(mdb, "SELECT * FROM SYSTEMINFO"), std::vector<std::string>{"1|16|0"});
  EXPECT_TRUE(tree.IsConfigLoaded());
  EXPECT_TRUE(tree.built.empty());
  EXPECT_EQ(tree.treeLoadedCalls.load(), 1);
  EXPECT_FALSE(tree.lastRebuildView.load());
  EXPECT_EQ(tree.startupEndedCalls.load(), 1);
  EXPECT_FALSE(dm.ADOConn1.Connected());
}

TEST_F(ConfigThreadTest, StartupLoadsTheFileOrEndsWithTheTreeNotLoaded) {
  FakeTree saved;
  saved.SetConfigLoaded(true);
  saved.devices = MakeTree(2);
  ASSERT_TRUE(SaveTree(saved, home.File("OPC.mdb"), CDBCONTROL::MODE_CREATE));
  {
    CCONFIGThread loader(&tree, &dm, &tree);
    loader.Start();
    ASSERT_TRUE(WaitUntil([&] { return loader.Finished(); }));
  }
  EXPECT_EQ(CompareTrees(saved.devices, tree.built), "");
  EXPECT_TRUE(tree.IsConfigLoaded());

  // A file that is no database: start-up goes on, the file stays as it is.
  home.Write("OPC.mdb", std::string(2048, 'j'));
  FakeTree other;
  other.SetConfigLoaded(true);
  {
    CCONFIGThread loader(&other, &dm, &other);
    loader.Start();
    ASSERT_TRUE(WaitUntil([&] { return loader.Finished(); }));
  }
  EXPECT_FALSE(other.IsConfigLoaded());
  EXPECT_EQ(other.startupEndedCalls.load(), 1);
  EXPECT_EQ(home.Read("OPC.mdb"), std::string(2048, 'j'));
}

TEST_F(ConfigThreadTest, StoppedStartupLoadEndsBetweenDevicesNotLoaded) {
  FakeTree saved;
  saved.SetConfigLoaded(true);
  saved.devices = MakeTree(5);
  ASSERT_TRUE(SaveTree(saved, home.File("OPC.mdb"), CDBCONTROL::MODE_CREATE));
  Gate gate;
  tree.onDevice = [&](const DeviceStruct&) { gate.Enter(); };
  CCONFIGThread loader(&tree, &dm, &tree);
  loader.Start();
  ASSERT_TRUE(gate.WaitEntered());
  loader.RequestStop();
  gate.Release();
  loader.Stop();
  EXPECT_TRUE(loader.Finished());
  EXPECT_EQ(tree.built.size(), 1u);
  EXPECT_FALSE(tree.IsConfigLoaded());
  EXPECT_EQ(tree.startupEndedCalls.load(), 1);
}

TEST_F(ConfigThreadTest, ImportWaitsForTheListToEmptyThenLoads) {
  FakeTree saved;
  saved.SetConfigLoaded(true);
  saved.devices = MakeTree(2);
  const std::string path = home.File("import.xlsx");
  ASSERT_TRUE(SaveTree(saved, path, CDBCONTROL::MODE_EXPORT));

  tree.deviceCount = 2;  // still being deleted
  platform::Event done;
  uint8_t result = 7;
  CDBThread import(&tree, &result, path, &dm, &tree);
  import.SetDoneEvent(&done);
  import.Start();
  EXPECT_FALSE(done.Wait(200ms));
  EXPECT_EQ(tree.clearStoppingCalls.load(), 0);
  tree.deviceCount = 0;
  ASSERT_TRUE(done.Wait(30s));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(tree.clearStoppingCalls.load(), 1);
  EXPECT_EQ(tree.redrawCalls.load(), 1);
  EXPECT_EQ(tree.treeLoadedCalls.load(), 1);
  EXPECT_TRUE(tree.lastRebuildView.load());
  EXPECT_EQ(CompareTrees(saved.devices, tree.built), "");
  EXPECT_TRUE(tree.IsConfigLoaded());
}

TEST_F(ConfigThreadTest, FailedOrStoppedImportReportsZero) {
  home.Write("bad.xls", "not a workbook");
  {
    platform::Event done;
    uint8_t result = 7;
    CDBThread import(&tree, &result, home.File("bad.xls"), &dm, &tree);
    import.SetDoneEvent(&done);
    import.Start();
    ASSERT_TRUE(done.Wait(30s));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tree.treeLoadedCalls.load(), 1);  // the tree is redrawn with whatever was built
    EXPECT_FALSE(tree.IsConfigLoaded());
  }
  // The list never empties: the thread ends when asked.
  FakeTree busy;
  busy.deviceCount = 1;
  platform::Event done;
  uint8_t result = 7;
  {
    CDBThread import(&busy, &result, home.File("bad.xls"), &dm, &busy);
    import.SetDoneEvent(&done);
    import.Start();
  }
  EXPECT_TRUE(done.IsSet());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(busy.clearStoppingCalls.load(), 0);
}
