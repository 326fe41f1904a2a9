// The headless security options of the executable, called as main calls them.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TempHome.h"
#include "opcua/CertificateStore.h"
#include "opcua/UserStore.h"
#include "shell/SecurityCommands.h"

namespace {

struct Outcome {
  int code;
  std::string out, err;
};

Outcome Command(const std::vector<std::string>& args, const std::string& input, const std::string& home) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = RunSecurityCommand(args, in, out, err, home);
  return {code, out.str(), err.str()};
}

TEST(SecurityCommands, AddAndRemoveUsersWithThePasswordFromStandardInput) {
  corvel_test::TempHome home;
  EXPECT_EQ(Command({"--service"}, "", home.Path()).code, -1) << "not a security option";
  EXPECT_EQ(Command({}, "", home.Path()).code, -1);

  Outcome added = Command({"--user-add", "anna", "operator"}, "s3cret\n", home.Path());
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out.find("s3cret"), std::string::npos);
  opcua::UserStore users(opcua::UserStore::PathIn(home.Path()));
  EXPECT_EQ(users.Check("anna", "s3cret"), opcua::Role::Operator);

  const struct {
    std::vector<std::string> args;
    std::string input;
    int code;
  } kRefused[] = {
      {{"--user-add", "anna"}, "pw\n", 2},
      {{"--user-add", "anna", "admin"}, "pw\n", 2},
      {{"--user-add", "bad name", "observer"}, "pw\n", 1},
      {{"--user-add", "bert", "observer"}, "", 1},  // no password
      {{"--user-remove", "nobody"}, "", 1},
      {{"--user-remove"}, "", 2},
      {{"--trust"}, "", 2},
  };
  for (const auto& c : kRefused) {
    Outcome r = Command(c.args, c.input, home.Path());
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(Command({"--user-remove", "anna"}, "", home.Path()).code, 0);
  EXPECT_EQ(users.Check("anna", "s3cret"), opcua::Role::None);
}

TEST(SecurityCommands, TrustTakesCertificatesOnly) {
  corvel_test::TempHome home;
  auto key = opcua::crypto::GenerateRsaKey(2048);
  opcua::crypto::CertificateRequest request;
  request.commonName = "plant client";
  request.applicationUri = "urn:plant:client";
  std::string der = opcua::crypto::MakeSelfSignedDer(key, request);
  std::ofstream(home.File("client.der"), std::ios::binary) << der;
  std::ofstream(home.File("notes.txt")) << "no certificate";

  Outcome trusted = Command({"--trust", home.File("client.der")}, "", home.Path());
  EXPECT_EQ(trusted.code, 0) << trusted.err;
  opcua::CertificateStore store(opcua::CertificateStore::PkiFolder(home.Path()));
  auto entries = store.Entries(opcua::CertificateStore::List::Trusted);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].applicationUri, "urn:plant:client");
  EXPECT_EQ(Command({"--trust", home.File("notes.txt")}, "", home.Path()).code, 1);
  EXPECT_EQ(Command({"--trust", home.File("missing.der")}, "", home.Path()).code, 1);
  EXPECT_EQ(store.Entries(opcua::CertificateStore::List::Trusted).size(), 1u);
}

}  // namespace
