// Saves a generated tree as a new OPC.mdb, for the test that kills a save
// in its middle. Arguments: the file, the number of devices, and after how
// many devices to announce "SAVING" and wait to be killed (-1: never).

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ConfigTestSupport.h"
#include "config/DbControl.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  QCoreApplication app(argc, argv);
  config_test::FakeTree tree;
  tree.devices = config_test::MakeTree(std::atoi(argv[2]));
  tree.SetConfigLoaded(true);
  const long pauseAfter = std::atol(argv[3]);
  tree.afterDevice = [pauseAfter](size_t index) {
    if (static_cast<long>(index) + 1 != pauseAfter) return;
    std::printf("SAVING\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
  };
  TDMOD dm;
  CDBCONTROL db(&dm, &tree, nullptr, argv[1], CDBCONTROL::MODE_CREATE);
  bool ok = db.IsOpened() && db.SaveAll(CDBCONTROL::SaveOrigin::Automatic);
  std::printf(ok ? "SAVED\n" : "FAILED\n");
  return ok ? 0 : 1;
}
