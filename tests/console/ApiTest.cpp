// The API's answers: the items as an OPC UA Read from the cache gives them,
// the security headers on every answer, HTTPS only (TLS 1.2 or later; a
// plain HTTP request gets no page), the page's own files and nothing else,
// the metrics in Prometheus' text format, the settings store and the
// certificate stores.

#include <fstream>
#include <memory>

#include "ConsoleTestKit.h"
#include "console/Json.h"
#include "opcua/Server.h"
#include "opcua/Toolkit.h"
#include "platform/SettingsStore.h"
#include "pubsub/Encoding.h"
#include "pubsub/RapidJson.h"

namespace corvel_test {
namespace {

using ApiTest = ConsoleTest;

// What a Read from the cache answers for the item, as the API writes it.
std::string ReadAsJson(const std::string& itemId) {
  auto& server = opcua::Server::Instance();
  std::lock_guard<std::mutex> lock(server.Mutex());
  opcua::Item* item = server.Space().FindItem(itemId);
  if (!item) return "";
  const opcua::DataValue value = opcua::AddressSpace::ReadItemValue(*item);
  console::JsonBuffer buffer;
  console::JsonWriter w(buffer);
  w.StartObject();
  w.Key("value");
  console::WriteValue(w, value);
  w.Key("status");
  w.String(console::StatusText(value.status).c_str());
  w.Key("sourceTimestamp");
  console::WriteTime(w, value.sourceTimestamp);
  w.Key("serverTimestamp");
  console::WriteTime(w, value.serverTimestamp);
  w.EndObject();
  return console::TextOf(buffer);
}

std::string FieldsOf(const rapidjson::Value& item) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  for (const char* field : {"value", "status", "sourceTimestamp", "serverTimestamp"}) {
    w.Key(field);
    item[field].Accept(w);
  }
  w.EndObject();
  return buffer.GetString();
}

TEST_F(ApiTest, TheItemsAreWhatAnOpcUaReadFromTheCacheGives) {
  auto confirmed = std::make_shared<ConfirmedClock>(0);
  const ItemOwner owner{0, "api"};
  struct Case {
    const char* id;
    VARTYPE type;
    double number;
    const char* text;
    uint16_t quality;
    bool writable;
    const char* dataType;
  };
  const Case cases[] = {
      {"api.AI.good", VT_R8, 12.5, nullptr, 0xC0, true, "Double"},
      {"api.AI.float", VT_R4, 0.1, nullptr, 0xC0, false, "Float"},
      {"api.AI.uncertain", VT_I4, -7, nullptr, 0x40, false, "Int32"},
      {"api.AI.lost", VT_I2, 3, nullptr, 0x08, false, "Int16"},
      {"api.DI.on", VT_BOOL, 1, nullptr, 0xC0, true, "Boolean"},
      {"api.name", VT_BSTR, 0, "<img src=x onerror=alert(1)> \"quoted\" \xff", 0xC0, false, "String"},
  };
  std::vector<OpcItemHandle> handles;
  for (const Case& c : cases) {
    VARIANT v;
    VariantInit(&v);
    v.vt = c.type;
    if (c.type == VT_R8) v.dblVal = c.number;
    if (c.type == VT_R4) v.fltVal = static_cast<float>(c.number);
    if (c.type == VT_I4) v.lVal = static_cast<int32_t>(c.number);
    if (c.type == VT_I2) v.iVal = static_cast<int16_t>(c.number);
    if (c.type == VT_BOOL) v.boolVal = c.number != 0 ? -1 : 0;
    if (c.type == VT_BSTR) VariantSetString(&v, c.text);
    const FILETIME noTime{0, 0};
    handles.push_back(
        CreateTag(c.id, v, c.quality, c.writable, confirmed, c.type == VT_R4 ? &noTime : nullptr, &owner));
    VariantClear(&v);
    ASSERT_NE(handles.back(), 0u) << c.id;
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  // The device confirms its values after their changes: a Good item's
  // server time moves on, a Bad one's does not.
  std::this_thread::sleep_for(2ms);
  confirmed->store(opcua::Now());
  const std::string cookie = Login("otto", kOttoPassword);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  rapidjson::Document items;
  do {
    items = ParseJson(Client()->Get("/api/items", {{"Cookie", cookie}})->body);
  } while (items.IsArray() && items.Size() < std::size(cases) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(items.IsArray());
  std::map<std::string, const rapidjson::Value*> byId;
  for (const auto& item : items.GetArray()) byId[item["id"].GetString()] = &item;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(byId.count(c.id), 1u);
    const rapidjson::Value& item = *byId[c.id];
    EXPECT_EQ(FieldsOf(item), ReadAsJson(c.id));
    EXPECT_EQ(item["writable"].GetBool(), c.writable);
    EXPECT_STREQ(item["dataType"].GetString(), c.dataType);
  }
  EXPECT_EQ((*byId["api.AI.good"])["serverTimestamp"].GetString(), pubsub::DateTimeText(confirmed->load()));
  EXPECT_TRUE((*byId["api.AI.lost"])["value"].IsNull());
  EXPECT_STREQ((*byId["api.AI.lost"])["status"].GetString(), "BadNotConnected");
  EXPECT_TRUE((*byId["api.AI.float"])["sourceTimestamp"].IsNull());
  // The item text is Latin-1, as the devices send it; it goes out as UTF-8.
  EXPECT_STREQ((*byId["api.name"])["value"].GetString(), "<img src=x onerror=alert(1)> \"quoted\" \xC3\xBF");
  for (OpcItemHandle h : handles) RemoveTag(h);
}

TEST_F(ApiTest, EveryAnswerCarriesTheSecurityHeaders) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string cookie = Login("anna", kAnnaPassword);
  struct Case {
    const char* path;
    bool loggedIn;
    int status;
  };
  const Case cases[] = {
      {"/", false, 200},         {"/js/main.js", false, 200}, {"/console.css", false, 200}, {"/api/items", false, 401},
      {"/api/items", true, 200}, {"/api/nothing", true, 404}, {"/metrics", true, 200},      {"/api/events", true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httplib::Headers headers;
    if (c.loggedIn) headers.emplace("Cookie", cookie);
    if (std::string(c.path) == "/api/events") {
      // Only the head of the stream: its headers come before any event.
      httplib::Headers seen;
      auto result = Client()->Get(
          c.path, headers,
          [&](const httplib::Response& response) {
            seen = response.headers;
            return false;
          },
          [](const char*, size_t) { return false; });
      EXPECT_EQ(seen.find("Content-Security-Policy")->second.rfind("default-src 'self'", 0), 0u);
      EXPECT_EQ(seen.find("Cache-Control")->second, "no-store");
      continue;
    }
    auto result = Client()->Get(c.path, headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer");
  }
}

TEST_F(ApiTest, OnlyTheConsolesOwnPageFilesAreServedWithTheirTypes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/js/items.js", 200, "text/javascript; charset=utf-8"},
      {"/console.css", 200, "text/css; charset=utf-8"},
      {"/../CMakeLists.txt", 404, nullptr},
      {"/%2e%2e/WebConsole.cpp", 404, nullptr},
      {"/js/../../CMakeLists.txt", 404, nullptr},
      {"/etc/passwd", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = Client()->Get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.type) EXPECT_EQ(result->get_header_value("Content-Type"), c.type);
  }
  std::ifstream main(std::string(CORVEL_CONSOLE_PAGE) + "/js/main.js", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(main)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Client()->Get("/js/main.js")->body, text);
}

TEST_F(ApiTest, APlainHttpRequestGetsNoPageAndAnOldTlsNoConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  RawTls plain;
  ASSERT_TRUE(plain.Connect(Port()));
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(plain.Socket(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(plain.Socket(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the connection was not closed";
  EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("<html"), std::string::npos) << answer;

  struct Case {
    const char* what;
    int version;
    bool connects;
  };
  const Case cases[] = {
      {"TLS 1.0", TLS1_VERSION, false},
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawTls client;
    ASSERT_TRUE(client.Connect(Port()));
    EXPECT_EQ(client.Handshake(c.version), c.connects);
  }
}

TEST_F(ApiTest, TheMetricsAreInPrometheusTextFormat) {
  auto config = Config();
  ASSERT_NO_FATAL_FAILURE(Start(config));
  console->AddLogLine("one", 1);
  console->AddLogLine("two", 0);
  console->SetDevices({{"d1", "JoltaA", "10.0.0.1", "", true},
                       {"d2", "JoltaA", "10.0.0.2", "", false},
                       {"d3", "JoltaA", "10.0.0.3", "", false}});
  auto result = Client()->Get("/metrics", {httplib::make_basic_authentication_header("otto", kOttoPassword)});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = result->body;
  for (const char* line : {"corvelopc_devices{state=\"connected\"} 1\n", "corvelopc_devices{state=\"lost\"} 2\n",
                           "corvelopc_log_lines_total{level=\"0\"} 1\n", "corvelopc_log_lines_total{level=\"1\"} 1\n",
                           "# TYPE corvelopc_opcua_notifications_sent_total counter\n",
                           "# TYPE corvelopc_items gauge\n", "corvelopc_opcua_sessions{state=\"activated\"} 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Every metric has its help and type before its samples, and every line
  // is a comment or "name[{labels}] value".
  std::istringstream lines(text);
  std::string line, declared;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      declared = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, declared) << line;
    EXPECT_EQ(name.rfind("corvelopc_", 0), 0u) << line;
    const std::string value = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << line;
  }
}

TEST_F(ApiTest, TheSettingsStoreAndTheCertificateStoresAreShown) {
  const std::string key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\VANDREL\\CorvelOPC\\System";
  platform::SettingsStore store(home.File("Registry.ini"));
  ASSERT_TRUE(store.WriteString(key, "MQTT Password File", "/etc/corvelopc/mqtt.pw"));
  ASSERT_TRUE(store.WriteDWord(key, "Web Console Port", 8443));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string cookie = Login("otto", kOttoPassword);
  auto settings = ParseJson(Client()->Get("/api/settings", {{"Cookie", cookie}})->body);
  ASSERT_TRUE(settings.IsObject());
  EXPECT_EQ(settings["key"].GetString(), key);
  std::map<std::string, std::string> values;
  for (const auto& v : settings["values"].GetArray())
    values[v["name"].GetString()] =
        v["value"].IsString() ? v["value"].GetString() : std::to_string(v["value"].GetUint());
  EXPECT_EQ(values["MQTT Password File"], "/etc/corvelopc/mqtt.pw");
  EXPECT_EQ(values["Web Console Port"], "8443");

  auto certificates = ParseJson(Client()->Get("/api/certificates", {{"Cookie", cookie}})->body);
  ASSERT_TRUE(certificates.IsObject());
  EXPECT_EQ(certificates["console"]["sha256"].GetString(), console->Identity().fingerprint);
  EXPECT_TRUE(certificates["console"]["own"].GetBool());
  for (const char* list : {"trusted", "issuers", "rejected", "revocationLists"})
    EXPECT_TRUE(certificates[list].IsArray()) << list;
  auto sessions = ParseJson(Client()->Get("/api/sessions", {{"Cookie", cookie}})->body);
  EXPECT_EQ(sessions["clients"].GetUint(), 0u);
  EXPECT_TRUE(sessions["sessions"].IsArray());
}

}  // namespace
}  // namespace corvel_test
