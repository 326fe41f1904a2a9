/*
 * Checks the registry-style settings helpers inside a corvel_test::TempHome. A read of an absent
 * value returns the caller's default. Only a write creates the key in the default settings store.
 * A value stored as one type is read back as the other when it converts.
 */
#include "base/RegSettings.h"

#include <gtest/gtest.h>

#include "base/Globals.h"
#include "TempHome.h"
#include "platform/SettingsStore.h"

TEST(RegSettings, MissingValuesGiveTheDefaultWithoutCreatingTheKey) {
  corvel_test::TempHome home;
  EXPECT_EQ(RegReadInt(gRegKeySystem, "Active Tag Port", 9900), 9900);
  EXPECT_EQ(RegReadString(gRegKeySystem, "Log Path", "dflt"), "dflt");
  // A read alone must leave the key absent. The store sees it under an "HKEY_LOCAL_MACHINE\\"
  // prefix, and only the writes below make KeyExists true.
  EXPECT_FALSE(platform::SettingsStore::Default().KeyExists("HKEY_LOCAL_MACHINE\\" + gRegKeySystem));

  RegWriteInt(gRegKeySystem, "Active Tag Port", 9911);
  RegWriteString(gRegKeySystem, "Log Path", "/var/log/corvel/");
  EXPECT_EQ(RegReadInt(gRegKeySystem, "Active Tag Port", 9900), 9911);
  EXPECT_EQ(RegReadString(gRegKeySystem, "Log Path", ""), "/var/log/corvel/");
  EXPECT_TRUE(platform::SettingsStore::Default().KeyExists("HKEY_LOCAL_MACHINE\\" + gRegKeySystem));
}

TEST(RegSettings, ValuesOfTheOtherTypeConvertWhenTheyCan) {
  corvel_test::TempHome home;
  RegWriteString(gRegKeySystem, "Socket Timeout", "45000");
  RegWriteString(gRegKeySystem, "Modbus Timeout", "soon");
  RegWriteInt(gRegKeySystem, "Server_Alias", -5);
  EXPECT_EQ(RegReadInt(gRegKeySystem, "Socket Timeout", 1), 45000);
  // "soon" has no integer reading, so the default 30000 comes back, while "45000" converts and -5
  // reads back as the text "-5".
  EXPECT_EQ(RegReadInt(gRegKeySystem, "Modbus Timeout", 30000), 30000);
  EXPECT_EQ(RegReadString(gRegKeySystem, "Server_Alias", ""), "-5");
}
