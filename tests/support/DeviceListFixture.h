/*
 * A gtest fixture that gives each test a fresh device list in a temporary home directory. SetUp
 * resets the fake toolkit and plug-in script, saves the system-log flag, sets the globals and
 * writes the INI before MakeList builds the list. MakeList registers the Jolta and slot-Pardo test
 * series. TearDown destroys the list, the tag process thread instance and the log capture in that
 * order, then restores the globals. AddTestDevice adds a device the way the loader does.
 */
#pragma once

// A device list in a temporary home, with a CORVELOPC.ini that names the
// test plug-ins and a small module table, the test series registered as
// series 0 and 2, a fake window, system logging captured, and the OPC layer
// and publication thread cleaned up after each test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeToolkit.h"
#include "base/Globals.h"
#include "devices/IODevList.h"
#include "base/Log.h"
#include "tree/TagProcessThread.h"
#include "TempHome.h"
#include "TestPluginScript.h"
#include "TestSeries.h"
#include "TreeTestKit.h"

namespace corvel_test {

// Module code 30 names a section the file does not contain, and NamelessModel has no Name key. The
// two HWID values are written without and with a 0x prefix.
inline const char* const kTestIni =
    "[SYSTEM]\n"
    "Test=0\n"
    "[MODULE]\n"
    "10=JoltaTest\n"
    "21=PardoTest\n"
    "30=MissingSection\n"
    "[JoltaTest]\n"
    "DataLength=64\n"
    "HWID=D535\n"
    "Name=JoltaT\n"
    "[PardoTest]\n"
    "DataLength=80\n"
    "HWID=0x9104\n"
    "Name=PardoT\n"
    "[TestModel]\n"
    "Name=Test\n"
    "DLLFile=libcorvel_test_plugin.so\n"
    "[PartialModel]\n"
    "Name=Partial\n"
    "DLLFile=libcorvel_test_plugin_partial.so\n"
    "[MissingModel]\n"
    "Name=Missing\n"
    "DLLFile=libcorvel_not_there.so\n"
    "[NamelessModel]\n"
    "DLLFile=libcorvel_test_plugin.so\n";

// True when any captured line contains text as a substring, not only when a line matches it
// exactly.
inline bool HasLine(const std::vector<CLog::LogItem>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.text.find(text) != std::string::npos) return true;
  return false;
}

// Counts the lines that contain text, each line at most once however often the text occurs in it.
inline size_t CountLines(const std::vector<CLog::LogItem>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& line : lines) n += line.text.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeToolkit::Instance().Reset();
    PluginScript().Reset();
    // The previous value is restored in TearDown, so a test that changes system logging does not
    // affect the next one.
    m_oldSystemLog = gEnableSystemLog.load();
    gEnableSystemLog = 1;
    gTestMode = 0;
    gAutoSave = 0;
    gMasterPort = 502;
    home.Write("CORVELOPC.ini", kTestIni);
    log = std::make_unique<LogCapture>();
    // The INI is written first, so the list reads this module table when it is built.
    MakeList();
  }

  void TearDown() override {
    // The list is destroyed while the log capture still exists, so lines logged during its
    // destruction are still captured.
    list.reset();
    CTagProcessThread::DeleteInstance();
    log.reset();
    gEnableSystemLog = m_oldSystemLog;
    gTestMode = 0;
    gAutoSave = 0;
    gMasterPort = 502;
  }

  void MakeList() {
    list.reset();
    // The old list is reset before the new one is made, so two lists never exist at once.
    list = std::make_unique<CIODEVLIST>(&window);
    RegisterTestSeries(*list, SERIES_JOLTA);
    RegisterTestSeries(*list, SERIES_SLOTPARDO);
  }

  // A device of the test series, as the loader makes one.
  std::shared_ptr<CTestSeriesDevice> AddTestDevice(const std::string& name, const std::string& model = "TestModel",
                                                   const uint8_t* mac = nullptr, uint8_t useOpcGw = 0) {
    // Static, because AddDevice receives a pointer to these six bytes.
    static const uint8_t kDefaultMac[6] = {0x00, 0x0D, 0xE0, 0x00, 0x00, 0x01};
    auto device =
        list->AddDevice(name, model, "10.0.0.5", mac != nullptr ? mac : kDefaultMac, nullptr, useOpcGw, SERIES_JOLTA);
    auto test = std::dynamic_pointer_cast<CTestSeriesDevice>(device);
    // EXPECT rather than ASSERT because the function returns a value; a failed cast returns null
    // after the failure is recorded.
    EXPECT_TRUE(test != nullptr);
    if (test) {
      test->m_nPort = 502;
      test->m_nTimeout = 3000;
      test->m_wRefresh = 100;
    }
    return test;
  }

  TempHome home;
  FakeDeviceListWindow window;
  std::unique_ptr<LogCapture> log;
  std::unique_ptr<CIODEVLIST> list;

 private:
  int m_oldSystemLog = 0;
};

}  // namespace corvel_test
