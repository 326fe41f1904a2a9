#pragma once

// The in-process road of the device tests with real plug-ins: a temporary
// home holding the shipped CORVELOPC.ini (plug-ins named from this program's
// folder), a log, the device list and the OPC callbacks on the fake toolkit.
// Base is ::testing::Test or a ::testing::TestWithParam.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FakeToolkit.h"
#include "TempHome.h"
#include "TreeTestKit.h"
#include "activetag/SocketMsg.h"
#include "base/Globals.h"
#include "devices/IODevList.h"
#include "platform/HomeFolder.h"
#include "tree/OpcProc.h"
#include "tree/TagProcessThread.h"

namespace corvel_test {

// The shipped CORVELOPC.ini with the plug-ins named from this program's folder.
inline std::string ShippedIniWithTestPlugins() {
  std::ifstream in(std::string(CORVEL_SOURCE_DIR) + "/deploy/home/CORVELOPC.ini");
  std::stringstream text;
  text << in.rdbuf();
  const std::string relative = std::filesystem::relative(CORVEL_PROGRAM_DIR, platform::ProgramFolder()).string() + "/";
  std::string ini = text.str();
  const std::string key = "DLLFile=";
  for (size_t at = ini.find(key); at != std::string::npos; at = ini.find(key, at + key.size() + relative.size()))
    ini.insert(at + key.size(), relative);
  return ini;
}

template <class Base>
class DeviceRoadFixture : public Base {
 protected:
  void SetUp() override {
    FakeToolkit::Instance().Reset();
    gTestMode = 0;
    gAutoSave = 0;
    gHeartbeatTolerance = 0;
    gDeviceNameCounter = 0;
    home.Write("CORVELOPC.ini", Ini());
    log = std::make_unique<LogCapture>();
    list = std::make_unique<CIODEVLIST>(nullptr);
    opc = std::make_unique<COPCPROC>(list.get());
    list->SetItemMap(&opc->GetItemMap());
  }
  void TearDown() override {
    connection.reset();
    list.reset();
    opc.reset();
    CTagProcessThread::DeleteInstance();
    log.reset();
    gHeartbeatTolerance = 60;
  }
  // The ini the home holds.
  virtual std::string Ini() { return ShippedIniWithTestPlugins(); }

  TempHome home;
  std::unique_ptr<LogCapture> log;
  std::unique_ptr<CIODEVLIST> list;
  std::unique_ptr<COPCPROC> opc;
  std::unique_ptr<CSOCKETMSG> connection;
};

}  // namespace corvel_test
