// The registration calls write the class keys where the program and the
// service host read them back (SharedDefs), in the settings store of the
// home folder.

#include <gtest/gtest.h>

#include "base/SharedDefs.h"
#include "TempHome.h"
#include "opcua/Toolkit.h"
#include "platform/SettingsStore.h"

namespace {

// Each test gets a fresh TempHome for the test's duration, and SetUp sets the server options'
// class id before the test body runs, so the registration calls have a class id to work with
// unless a test clears it.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    opcua::ServerOptions options;
    options.classId = kServerClsid;  // the settings store of the home folder
    opcua::SetServerOptions(options);
  }
  // Reads the key's value under the empty name; a key that is absent yields "<missing>", so a
  // failed write shows up as a readable mismatch rather than an empty string.
  std::string DefaultOf(const std::string& key) {
    auto v = platform::SettingsStore::Default().Read(key, "");
    return v ? v->text : std::string("<missing>");
  }
  corvel_test::TempHome m_home;
};

// A full round trip: register, read back each written value, add the service keys, then unregister
// and check that both registrations and the ProgID key are gone.
TEST_F(Registration, RegisterAndUnregisterTheServer) {
  EXPECT_FALSE(IsOpcServerRegistered());
  ASSERT_TRUE(
      UpdateRegistry(kServerClsid, "VANDREL_CORVEL_OPC_SERVER", "VANDREL CORVEL OPC SERVER", "/opt/corvel/CORVELOPC"));
  EXPECT_TRUE(IsOpcServerRegistered());
  EXPECT_EQ(DefaultOf(ServerLocalServerKey()), "/opt/corvel/CORVELOPC");
  EXPECT_EQ(DefaultOf(ServerClassKey()), "VANDREL CORVEL OPC SERVER");
  EXPECT_EQ(DefaultOf(ServerClassKey() + "\\ProgID"), "VANDREL_CORVEL_OPC_SERVER");
  EXPECT_EQ(DefaultOf("HKEY_CLASSES_ROOT\\VANDREL_CORVEL_OPC_SERVER\\CLSID"), kServerClsid);

  // The service keys are checked on their own, before and after being added, apart from the
  // server's class keys.
  EXPECT_FALSE(IsLocalServiceRegistered());
  ASSERT_TRUE(AddLocalServiceKeysToRegistry(kServiceName));
  EXPECT_TRUE(IsLocalServiceRegistered());

  ASSERT_TRUE(UnregisterServer(kServerClsid, "VANDREL_CORVEL_OPC_SERVER"));
  EXPECT_FALSE(IsOpcServerRegistered());
  EXPECT_FALSE(IsLocalServiceRegistered());
  EXPECT_FALSE(platform::SettingsStore::Default().KeyExists("HKEY_CLASSES_ROOT\\VANDREL_CORVEL_OPC_SERVER"));
  EXPECT_TRUE(UnregisterServer(kServerClsid, "VANDREL_CORVEL_OPC_SERVER")) << "nothing left to remove is fine";
}

// Each call is refused without writing anything: a class id or ProgID containing a backslash, an
// empty program path, a null class id, an empty service name, and a service name given while no
// class id is set; the last check shows no HKEY_CLASSES_ROOT key was made.
TEST_F(Registration, NamesThatWouldLeaveTheirKeyAreRefused) {
  EXPECT_FALSE(UpdateRegistry("{x}\\..\\Other", "p", "d", "/bin/x"));
  EXPECT_FALSE(UpdateRegistry(kServerClsid, "a\\b", "d", "/bin/x"));
  EXPECT_FALSE(UpdateRegistry(kServerClsid, "p", "d", ""));
  EXPECT_FALSE(UpdateRegistry(nullptr, "p", "d", "/bin/x"));
  EXPECT_FALSE(AddLocalServiceKeysToRegistry(""));
  opcua::SetServerOptions(opcua::ServerOptions{});  // no class id known
  EXPECT_FALSE(AddLocalServiceKeysToRegistry(kServiceName));
  EXPECT_FALSE(platform::SettingsStore::Default().KeyExists("HKEY_CLASSES_ROOT"));
}

}  // namespace
