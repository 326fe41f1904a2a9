// The CORVELOPC.ini shipped in the run home binds every plain model to its
// plug-in, and its module table agrees with the plug-ins.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "ModelTable.h"
#include "Plugin.h"
#include "platform/IniFile.h"

using namespace corvel_test;

namespace {

std::string ShippedIni() {
  const char* source = std::getenv("CORVEL_SOURCE_DIR");
  return std::string(source != nullptr ? source : CORVEL_SOURCE_DIR) + "/deploy/home/CORVELOPC.ini";
}

// Length of a plain-framed message: 23-byte header, channel types, enable
// mask, 32-bit values, lock mask, checksum.
int PlainMessageLength(int channels) {
  int mask = channels <= 32 ? 4 : channels <= 64 ? 8 : 0;
  return 23 + channels + mask + 4 * channels + mask + 1;
}

bool ReachedThroughTheGateway(uint16_t productId) {
  return (productId >= 0x50 && productId <= 0xFF) || (productId >= 0xD000 && productId <= 0xDFFF) ||
         (productId >= 0x9000 && productId <= 0x9FFF);
}

}  // namespace

TEST(ShippedIni, EveryPlainModelHasASectionBoundToItsPlugin) {
  platform::IniFile ini;
  ASSERT_TRUE(ini.Load(ShippedIni()));
  EXPECT_TRUE(ini.SectionExists("SYSTEM"));
  for (const ModelCase& m : kModels) {
    SCOPED_TRACE(m.name);
    ASSERT_TRUE(ini.SectionExists(m.name));
    EXPECT_EQ(ini.ReadString(m.name, "Name", ""), m.name);
    const std::string file = ini.ReadString(m.name, "DLLFile", "");
    EXPECT_EQ(file, std::string(m.name) + ".so");
    EXPECT_TRUE(std::filesystem::exists(ProgramDir() + "/" + file)) << file;
    int hwid = 0;
    ASSERT_TRUE(platform::ParseIniInteger("0x" + ini.ReadString(m.name, "HWID", ""), hwid));
    EXPECT_EQ(hwid, m.productId);
    int channels = 0;
    for (int c : m.counts) channels += c;
    EXPECT_EQ(ini.ReadInteger(m.name, "DataLength", -1), PlainMessageLength(channels));
  }
}

TEST(ShippedIni, TheModularControllerIsBoundToItsPlugin) {
  platform::IniFile ini;
  ASSERT_TRUE(ini.Load(ShippedIni()));
  EXPECT_EQ(ini.ReadString("Mirra", "DLLFile", ""), "Mirra.so");
  EXPECT_TRUE(std::filesystem::exists(ProgramDir() + "/Mirra.so"));
  EXPECT_EQ(ini.ReadString("Mirra", "Name", ""), "Mirra");
  EXPECT_EQ(ini.ReadString("Mirra", "HWID", ""), "6535");
  // Its messages carry their own length; the configuration message is the longest.
  EXPECT_EQ(ini.ReadInteger("Mirra", "DataLength", -1), 23 + 1136 + 1);
}

TEST(ShippedIni, ModuleTableNamesEveryModelOnceUnderAUsableTypeCode) {
  platform::IniFile ini;
  ASSERT_TRUE(ini.Load(ShippedIni()));
  std::map<std::string, int> codeOf;
  std::set<int> codes;
  for (const auto& [key, section] : ini.SectionValues("MODULE")) {
    int code = -1;
    ASSERT_TRUE(platform::ParseIniInteger(key, code)) << key;
    EXPECT_TRUE(codes.insert(code).second) << "code " << code << " twice";
    EXPECT_TRUE(codeOf.emplace(section, code).second) << section << " twice";
    // A plain message starts with the code (bit 7 ignored); 'D' and 0xFF
    // start the other framings.
    EXPECT_GE(code, 1);
    EXPECT_LE(code, 0x7E);
    EXPECT_NE(code, 0x44);
    // 0x15 is the 0xFF-framing code that needs no gateway connection: the
    // modular controller's.
    EXPECT_EQ(code == 0x15, section == "Mirra") << "code " << code;
  }
  EXPECT_EQ(codeOf.count("Mirra"), 1u);
  for (const ModelCase& m : kModels) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(codeOf.count(m.name), 1u);
    // Codes 1..7 are the devices that reach the server directly; every other
    // code needs the device's gateway connection.
    const int code = codeOf[m.name];
    EXPECT_EQ(code >= 1 && code <= 7, !ReachedThroughTheGateway(m.productId)) << "code " << code;
  }
}
