// Which host of a client's endpoint URL the server names its endpoints by.

#include <gtest/gtest.h>

#include <string>

#include "opcua/Server.h"

namespace opcua {
namespace {

TEST(EndpointUrlTest, TheHostAsWrittenOrNoneWhenItCannotBeUsed) {
  // A label of 63 characters is accepted inside longName, while a lone 64-character host is among
  // the unusable cases.
  const std::string longLabel(63, 'a');
  // Three 63-character labels and a 61-character one, joined by three dots, make 63*3 + 61 + 3 =
  // 253 characters; that name is expected back whole, while the case that appends one more
  // character (254) expects an empty host.
  const std::string longName = longLabel + "." + longLabel + "." + longLabel + "." + std::string(61, 'b');  // 253
  // Each case pairs an endpoint URL with the host expected back; an empty host means the URL
  // cannot be used.
  struct Case {
    std::string url;
    std::string host;
  } cases[] = {
      {"opc.tcp://127.0.0.1:4840", "127.0.0.1"},
      {"opc.tcp://10.1.2.3", "10.1.2.3"},
      {"opc.tcp://Plant-GW.example.com:48010/UA/Server", "Plant-GW.example.com"},
      {"OPC.TCP://scada1:4840", "scada1"},
      {"opc.tcp://[::1]:4840", "[::1]"},
      {"opc.tcp://[fd00:1::20]/path", "[fd00:1::20]"},
      {"opc.tcp://[::ffff:192.168.0.7]", "[::ffff:192.168.0.7]"},
      {"opc.tcp://" + longName + ":4840", longName},
      // Unusable: the fallback applies.
      {"", ""},
      {"opc.tcp://", ""},
      {"opc.tcp://:4840", ""},
      {"http://127.0.0.1:4840", ""},
      {"opc.https://127.0.0.1:4840", ""},
      {"127.0.0.1:4840", ""},
      {"opc.tcp://host:port", ""},
      {"opc.tcp://host:", ""},
      {"opc.tcp://host:65536", ""},
      {"opc.tcp://user@host:4840", ""},
      {"opc.tcp://bad_host:4840", ""},
      {"opc.tcp://-host:4840", ""},
      {"opc.tcp://host-.lan:4840", ""},
      {"opc.tcp://host..lan:4840", ""},
      {"opc.tcp://host.lan.:4840", ""},
      {"opc.tcp://ho st:4840", ""},
      {"opc.tcp://h\"><script>:4840", ""},
      {std::string("opc.tcp://ho\0st:4840", 20), ""},
      {"opc.tcp://h\xc3\xa9te:4840", ""},
      {"opc.tcp://999.1.1.1:4840", ""},
      {"opc.tcp://1.2.3:4840", ""},
      {"opc.tcp://::1:4840", ""},
      {"opc.tcp://[::1:4840", ""},
      {"opc.tcp://[::1]x:4840", ""},
      {"opc.tcp://[not:an:address]:4840", ""},
      {"opc.tcp://[fe80::1%25eth0]:4840", ""},
      {"opc.tcp://[127.0.0.1]:4840", ""},
      {"opc.tcp://" + std::string(64, 'a') + ":4840", ""},
      {"opc.tcp://" + longName + "c:4840", ""},
      {"opc.tcp://host:4840/" + std::string(5000, 'p'), ""},
  };
  // Only the first 80 characters name a failing case, which keeps the 5000-character path
  // readable, and EXPECT_EQ goes on so every failing case is reported.
  for (const Case& c : cases) EXPECT_EQ(EndpointUrlHost(c.url), c.host) << c.url.substr(0, 80);
}

}  // namespace
}  // namespace opcua
