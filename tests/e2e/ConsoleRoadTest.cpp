// The web console of the program itself: the CORVELOPC executable with its
// console on a free port, a simulated JoltaA whose name holds markup, a
// node-opcua client, and the console's clients: scripts (HTTPS with the
// session cookie and HTTP Basic) and a person in Debian's chromium. Binds
// the fixed ports 9500 and 9300: runs one at a time with the other program
// tests (or in a network of its own).

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrowserClient.h"
#include "ConsoleClient.h"
#include "DeviceAddress.h"
#include "ProgramRoadFixture.h"
#include "SimProcess.h"
#include "opcua/UserStore.h"

namespace corvel_test {
namespace {

using namespace std::chrono_literals;

// A name as a device may give itself: markup that must stay text (the
// server makes brackets of parentheses in a name, so the script is called
// with backquotes).
constexpr const char* kDevice = "Press-1<img/src=x/onerror=alert`1`>";
constexpr size_t kItems = 21;
constexpr const char* kPassword = "anna-Passw0rd";

// "2024-05-17T14:00:01.0370000Z" in ms since 1970, with its fraction.
double IsoMs(const std::string& text) {
  std::tm t{};
  int fraction = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%7dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec, &fraction) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<double>(::timegm(&t)) * 1000.0 + fraction / 10000.0;
}

// One item as the API answers it, and as the node client reads it.
struct Seen {
  std::string value;  // JSON text
  std::string status;
  double time = -1;        // ms; -1: none
  double serverTime = -1;  // ms
  bool operator==(const Seen&) const = default;
};

std::string JsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  value.Accept(w);
  return buffer.GetString();
}

class ConsoleRoadTest : public ProgramRoadTest {
 protected:
  ConsoleRoadTest() : ProgramRoadTest(RoadOptions{.console = true}) {}

  void SetUp() override {
    ProgramRoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    opcua::UserStore users(opcua::UserStore::PathIn(home.Path()));
    std::string error;
    ASSERT_TRUE(users.Add("anna", opcua::Role::Operator, kPassword, error)) << error;
  }

  // The program with the simulator's JoltaA connected and built; false when
  // the test is skipped or has failed.
  bool StartWithJoltaA() {
    std::string reason;
    const std::string address = FreeLoopbackAddress(502, reason);
    if (address.empty()) {
      if (MaySkipForPrivilegedPort())
        Skip(reason);
      else
        ADD_FAILURE() << reason;
      return false;
    }
    sim = std::make_unique<SimProcess>("JoltaA", "", address, 502);
    sim->Command("servername " + SimProcess::Hex(std::string(kDevice)));
    StartServer();
    if (HasFatalFailure()) return false;
    sim->Command("at device JoltaA 000DE0A00021");
    sim->Command("at connect 127.0.0.1 " + std::to_string(tagPort) + " plain");
    sim->Command("at send config sub=0 time=" + NextDeviceTime());
    if (!Ask(std::string("folder ") + kDevice + " 30000").value("ok").toBool()) {
      const std::string cookie = Login();
      auto devices = Client()->Get("/api/devices", {{"Cookie", cookie}});
      ADD_FAILURE() << kDevice << " was not built; the console's devices: " << (devices ? devices->body : "none")
                    << "\n"
                    << server->Output();
      return false;
    }
    return ItemsWhenComplete(kDevice, kItems).size() == kItems;
  }

  std::string NextDeviceTime() {
    const int n = ++m_messages;
    char text[48];
    std::snprintf(text, sizeof text, "2024,5,17,14,%d,%d,%d", n / 60, n % 60, (n * 37) % 1000);
    return text;
  }

  std::string CertificateFile() const { return home.File("pki/console/cert.pem"); }
  std::unique_ptr<httplib::SSLClient> Client() {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", consolePort);
    client->set_ca_cert_path(CertificateFile().c_str());
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(60, 0);
    return client;
  }
  std::string Login() {
    auto result = Client()->Post("/api/login", std::string("{\"user\":\"anna\",\"password\":\"") + kPassword + "\"}",
                                 "application/json");
    if (!result || result->status != 200) return "";
    const std::string cookie = result->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  // The device's items as the API answers them.
  std::map<std::string, Seen> ApiItems(const std::string& cookie) {
    std::map<std::string, Seen> items;
    auto result = Client()->Get("/api/items", {{"Cookie", cookie}});
    if (!result || result->status != 200) return items;
    const auto list = ParseJson(result->body);
    for (const auto& item : list.GetArray()) {
      const std::string id = item["id"].GetString();
      if (id.rfind(std::string(kDevice) + ".", 0) != 0) continue;
      Seen seen;
      seen.value = JsonText(item["value"]);
      seen.status = item["status"].GetString();
      seen.time = item["sourceTimestamp"].IsString() ? IsoMs(item["sourceTimestamp"].GetString()) : -1;
      // The client keeps whole milliseconds of a server time.
      seen.serverTime =
          item["serverTimestamp"].IsString() ? std::floor(IsoMs(item["serverTimestamp"].GetString())) : -1;
      items[id.substr(std::string(kDevice).size() + 1)] = seen;
    }
    return items;
  }

  // The item as an OPC UA Read from the cache gives it.
  Seen ReadItem(const std::string& name) {
    const QJsonObject read = Ask(std::string("read ") + kDevice + "." + name);
    Seen seen;
    const QJsonValue value = read.value("value");
    seen.value = value.isBool() ? (value.toBool() ? "true" : "false")
                 : value.isNull()
                     ? "null"
                     : QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1).toStdString();
    seen.status = read.value("status").toString().toStdString();
    seen.time = read.value("time").isDouble() ? read.value("time").toDouble() : -1;
    seen.serverTime = read.value("serverTime").isDouble() ? read.value("serverTime").toDouble() : -1;
    return seen;
  }

  std::unique_ptr<SimProcess> sim;

 private:
  static void Skip(const std::string& reason) { GTEST_SKIP() << reason; }
  int m_messages = 0;
};

TEST_F(ConsoleRoadTest, ScriptsReadTheItemsAsAnOpcUaReadGivesThemAndFollowEveryChange) {
  if (!StartWithJoltaA()) return;
  const std::string cookie = Login();
  ASSERT_NE(cookie, "") << server->Output();
  // The API's answer before and after the client's Reads: an item that
  // stood still between the two must read the same.
  size_t compared = 0;
  for (int attempt = 0; attempt < 10 && compared < kItems; ++attempt) {
    const auto before = ApiItems(cookie);
    std::map<std::string, Seen> read;
    for (const auto& [name, seen] : before) read[name] = ReadItem(name);
    const auto after = ApiItems(cookie);
    ASSERT_EQ(before.size(), kItems);
    compared = 0;
    for (const auto& [name, seen] : before) {
      if (after.at(name) != seen) continue;
      ++compared;
      SCOPED_TRACE(name);
      EXPECT_EQ(seen.value, read[name].value);
      EXPECT_EQ(seen.status, read[name].status);
      EXPECT_NEAR(seen.time, read[name].time, 0.001);
      EXPECT_EQ(seen.serverTime, read[name].serverTime);
    }
  }
  EXPECT_EQ(compared, kItems);

  // Every change the client is told of reaches the event stream, in order.
  StreamReader stream(consolePort, CertificateFile(), cookie);
  ASSERT_TRUE(stream.WaitFor("event: ready"));
  const std::string item = std::string(kDevice) + ".DI-00";
  ASSERT_TRUE(Ask("subscribe " + item).value("ok").toBool());
  const char* values[] = {"1", "0", "1", "0", "1"};
  for (const char* value : values) {
    sim->Command(std::string("at channel 0 value=") + value);
    sim->Command("at send status time=" + NextDeviceTime());
    WaitFor(item, std::string(value) == "1" ? "true" : "false", "good");
  }
  // The stream's events go out in batches of their own clock: wait for the
  // event of the last change, not for the first event with its value.
  const std::string itemEvent = "\"id\":\"" + item + "\",\"value\":";
  ASSERT_TRUE(stream.WaitUntil([&](const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find(itemEvent); at != std::string::npos; at = text.find(itemEvent, at + 1)) ++count;
    return count >= std::size(values) && text.compare(text.rfind(itemEvent) + itemEvent.size(), 4, "true") == 0;
  })) << stream.Text();
  std::vector<std::string> streamed;
  for (const auto& event : stream.Events()) {
    if (event.name != "item") continue;
    const auto data = ParseJson(event.data);
    if (data["id"].GetString() == item) streamed.push_back(JsonText(data["value"]));
  }
  std::vector<std::string> notified;
  for (const auto& n : Ask("history " + item).value("notifications").toArray())
    notified.push_back(n.toObject().value("value").toBool() ? "true" : "false");
  ASSERT_GE(notified.size(), streamed.size());
  notified.erase(notified.begin(), notified.end() - static_cast<long>(streamed.size()));
  EXPECT_EQ(streamed, notified);
  EXPECT_GE(streamed.size(), std::size(values));

  // The device as the window shows it; the metrics for a scraper.
  const auto devices = ParseJson(Client()->Get("/api/devices", {{"Cookie", cookie}})->body);
  ASSERT_TRUE(devices.IsArray());
  bool found = false;
  for (const auto& d : devices.GetArray()) {
    if (d["name"].GetString() != std::string(kDevice)) continue;
    found = true;
    EXPECT_STREQ(d["model"].GetString(), "JoltaA");
    EXPECT_STREQ(d["state"].GetString(), "connected");
    EXPECT_EQ(d["items"].GetUint(), kItems);
    EXPECT_TRUE(d["since"].IsString());
  }
  EXPECT_TRUE(found) << Client()->Get("/api/devices", {{"Cookie", cookie}})->body;
  auto metrics = Client()->Get("/metrics", {httplib::make_basic_authentication_header("anna", kPassword)});
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("corvelopc_devices{state=\"connected\"} 1\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("corvelopc_opcua_sessions{state=\"activated\"} 1\n"), std::string::npos)
      << metrics->body;
  // The program's own log, with the certificate's fingerprint at the start.
  auto log = ParseJson(Client()->Get("/api/log?search=fingerprint", {{"Cookie", cookie}})->body);
  ASSERT_TRUE(log.IsArray());
  ASSERT_EQ(log.Size(), 1u);
  EXPECT_NE(std::string(log[0]["text"].GetString()).find("SHA-256 fingerprint"), std::string::npos);
}

TEST_F(ConsoleRoadTest, APersonLogsInSeesTheDevicesItemsLiveAndLogsOut) {
  if (std::system("test -x /usr/bin/chromium") != 0) GTEST_SKIP() << "chromium is not installed";
  if (!StartWithJoltaA()) return;
  BrowserClient browser;
  std::string error;
  ASSERT_TRUE(browser.Start("https://127.0.0.1:" + std::to_string(consolePort) + "/", CertificateFile(), error))
      << error;
  QJsonObject login = browser.Command({{"do", "login"}, {"user", "anna"}, {"password", kPassword}});
  ASSERT_TRUE(login.value("ok").toBool()) << NodeClient::ToText(login) << server->Output();
  EXPECT_EQ(login.value("who").toString().toStdString(), "anna (operator)");

  // Every item of the device, with the value the API gives.
  const std::string cookie = Login();
  const auto api = ApiItems(cookie);
  QJsonObject device = browser.Command({{"do", "device"}, {"name", kDevice}});
  const QJsonArray rows = device.value("rows").toArray();
  ASSERT_EQ(rows.size(), static_cast<int>(kItems)) << NodeClient::ToText(device);
  for (const auto& row : rows) {
    const std::string id = row.toObject().value("id").toString().toStdString();
    const std::string name = id.substr(std::string(kDevice).size() + 1);
    SCOPED_TRACE(name);
    ASSERT_EQ(api.count(name), 1u);
    const std::string value = api.at(name).value;
    EXPECT_EQ(row.toObject().value("value").toString().toStdString(), value == "null" ? "" : value);
    EXPECT_EQ(row.toObject().value("status").toString().toStdString(), api.at(name).status);
  }

  // A change shows without a reload.
  const std::string item = std::string(kDevice) + ".DI-03";
  sim->Command("at channel 3 value=1");
  sim->Command("at send status time=" + NextDeviceTime());
  QJsonObject changed = browser.Command({{"do", "wait"}, {"id", QString::fromStdString(item)}, {"value", "true"}});
  EXPECT_TRUE(changed.value("ok").toBool()) << NodeClient::ToText(changed);
  sim->Command("at channel 3 value=0");
  sim->Command("at send status time=" + NextDeviceTime());
  changed = browser.Command({{"do", "wait"}, {"id", QString::fromStdString(item)}, {"value", "false"}});
  EXPECT_TRUE(changed.value("ok").toBool()) << NodeClient::ToText(changed);

  // The device's name is text: no image was made of it, no script of it ran.
  const QJsonObject tree = browser.Command({{"do", "tree"}});
  EXPECT_TRUE(tree.value("nodes").toArray().contains(QString(kDevice) + " (21)")) << NodeClient::ToText(tree);
  const QJsonObject probe = browser.Command({{"do", "probe"}});
  EXPECT_EQ(probe.value("images").toInt(-1), 0) << NodeClient::ToText(probe);
  EXPECT_FALSE(probe.value("alerted").toBool(true)) << NodeClient::ToText(probe);

  // Every other view of the window, in the page.
  const QJsonObject views = browser.Command({{"do", "views"}});
  ASSERT_TRUE(views.value("views").isObject()) << NodeClient::ToText(views);
  const QJsonObject shown = views.value("views").toObject();
  auto holds = [&](const char* view, const std::string& text) {
    for (const auto& row : shown.value(view).toArray())
      if (row.toString().toStdString().find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(holds("devices", std::string(kDevice) + "JoltaA")) << NodeClient::ToText(views);
  EXPECT_TRUE(holds("devices", "connected")) << NodeClient::ToText(views);
  EXPECT_TRUE(holds("clients", "anonymous")) << NodeClient::ToText(views);
  EXPECT_TRUE(holds("publisher", "No publisher runs")) << NodeClient::ToText(views);
  EXPECT_TRUE(holds("gateway", "Connections: 0")) << NodeClient::ToText(views);
  EXPECT_TRUE(holds("log", "SHA-256 fingerprint")) << NodeClient::ToText(views);
  EXPECT_TRUE(holds("settings", "Web Console Port" + std::to_string(consolePort))) << NodeClient::ToText(views);
  EXPECT_TRUE(holds("certificates", "SHA-256 fingerprint")) << NodeClient::ToText(views);
  EXPECT_TRUE(views.value("errors").toArray().isEmpty()) << NodeClient::ToText(views);

  const std::string artifacts = std::string(CORVEL_ARTIFACTS_DIR);
  std::filesystem::create_directories(artifacts);
  const QJsonObject shot =
      browser.Command({{"do", "screenshot"}, {"path", QString::fromStdString(artifacts + "/web-console.png")}});
  EXPECT_TRUE(shot.value("ok").toBool()) << NodeClient::ToText(shot);

  const QJsonObject logout = browser.Command({{"do", "logout"}});
  EXPECT_TRUE(logout.value("ok").toBool()) << NodeClient::ToText(logout);
  EXPECT_FALSE(logout.value("views").toBool(true));
}

// An operator in the browser: renames a tag (an OPC UA client's browse shows
// the new name), exports the plant, deletes the device after the question
// (the client's folder goes), and imports the exported .xlsx (the device
// and its renamed tag come back).
TEST_F(ConsoleRoadTest, AnOperatorRenamesATagDeletesADeviceAndImportsThePlantInTheBrowser) {
  if (std::system("test -x /usr/bin/chromium") != 0) GTEST_SKIP() << "chromium is not installed";
  if (!StartWithJoltaA()) return;
  BrowserClient browser;
  std::string error;
  ASSERT_TRUE(browser.Start("https://127.0.0.1:" + std::to_string(consolePort) + "/", CertificateFile(), error))
      << error;
  QJsonObject login = browser.Command({{"do", "login"}, {"user", "anna"}, {"password", kPassword}});
  ASSERT_TRUE(login.value("ok").toBool()) << NodeClient::ToText(login) << server->Output();

  // A name that is taken is refused beside the field; a good one is cleaned
  // as the window cleans it.
  const QString device = QString(kDevice);
  QJsonObject renamed =
      browser.Command({{"do", "renameTag"}, {"device", device}, {"id", device + ".DI-00"}, {"name", "DI-01"}});
  EXPECT_EQ(renamed.value("refusal").toString().toStdString(), "Duplicate name!") << NodeClient::ToText(renamed);
  renamed =
      browser.Command({{"do", "renameTag"}, {"device", device}, {"id", device + ".DI-00"}, {"name", "Door.Contact"}});
  ASSERT_TRUE(renamed.value("ok").toBool()) << NodeClient::ToText(renamed) << server->Output();
  auto items = ItemsWhenComplete(kDevice, kItems);
  EXPECT_EQ(items.count("Door_Contact"), 1u);
  EXPECT_EQ(items.count("DI-00"), 0u);
  EXPECT_TRUE(browser.Command({{"do", "device"}, {"name", device}}).value("rows").toArray().size() == kItems);

  // The plant as a script exports it.
  const std::string cookie = Login();
  auto exported = Client()->Get("/api/config/export?format=xlsx", {{"Cookie", cookie}});
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  home.Write("plant.xlsx", exported->body);

  const QJsonObject deleted = browser.Command({{"do", "deleteDevice"}, {"name", device}});
  ASSERT_TRUE(deleted.value("ok").toBool()) << NodeClient::ToText(deleted);
  EXPECT_EQ(deleted.value("questions").toArray(), QJsonArray{"Are you sure want to delete the device?"});
  EXPECT_TRUE(Ask(std::string("gone ") + kDevice + " 30000").value("ok").toBool());

  const QJsonObject imported =
      browser.Command({{"do", "import"}, {"file", QString::fromStdString(home.File("plant.xlsx"))}});
  ASSERT_TRUE(imported.value("ok").toBool()) << NodeClient::ToText(imported) << server->Output();
  EXPECT_EQ(imported.value("message").toString().toStdString(), "Imported plant.xlsx");
  ASSERT_TRUE(Ask(std::string("folder ") + kDevice + " 30000").value("ok").toBool());
  items = ItemsWhenComplete(kDevice, kItems);
  EXPECT_EQ(items.count("Door_Contact"), 1u);

  // Each change in the log once, with who made it (the export too).
  auto log = ParseJson(Client()->Get("/api/log?search=web%20console:%20anna", {{"Cookie", cookie}})->body);
  ASSERT_TRUE(log.IsArray());
  std::vector<std::string> lines;
  for (const auto& line : log.GetArray()) lines.push_back(line["text"].GetString());
  ASSERT_EQ(lines.size(), 4u) << server->Output();
  EXPECT_NE(lines[0].find("renamed " + std::string(kDevice) + ".DI-00 to " + kDevice + ".Door_Contact"),
            std::string::npos);
  EXPECT_NE(lines[1].find("exported the configuration as OPC.xlsx"), std::string::npos);
  EXPECT_NE(lines[2].find(std::string("deleted the device ") + kDevice), std::string::npos);
  EXPECT_NE(lines[3].find("imported plant.xlsx (1 device)"), std::string::npos);
}

}  // namespace
}  // namespace corvel_test
