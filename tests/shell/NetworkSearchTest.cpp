// The UDP search responder and the host interface choice: request checks
// and the reply's bytes, the choice from "NIC_IP" as a table of host
// interface lists, the responder answering over real UDP on 127.0.0.1, and
// the "Select Host Network Interface" dialog.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <chrono>
#include <cstring>
#include <memory>

#include "LogCapture.h"
#include "TempHome.h"
#include "base/Globals.h"
#include "base/RegSettings.h"
#include "shell/FmNic.h"
#include "shell/HostNic.h"
#include "shell/UdpSearch.h"

namespace {

using namespace udpsearch;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class AppEnvironment : public ::testing::Environment {
 public:
  // One QApplication serves every test in this binary, as the dialog and the event-loop polling
  // need it; it is made before the first test and deleted after the last.
  void SetUp() override {
    // Static, because QApplication keeps references to argc and argv, which must stay valid as
    // long as the application exists.
    static int argc = 1;
    static char name[] = "shell_network_tests";
    static char* argv[] = {name, nullptr};
    m_app = new QApplication(argc, argv);
  }
  void TearDown() override { delete m_app; }

 private:
  QApplication* m_app = nullptr;
};
// Registered at namespace scope, before main runs, so gtest sets the environment up before any
// test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

const std::string kSystemKey = "SOFTWARE\\VANDREL\\CorvelOPC\\System";

// Only the last MAC byte is set, which is the byte the tests compare.
tIPNODE Nic(const char* ip, const char* name, bool loopback, bool up, uint8_t lastMac) {
  tIPNODE node;
  node.IP = ip;
  node.Description = name;
  // Type 24 marks the loopback, the value the system-list test expects for its last entry; other
  // interfaces get 6.
  node.Type = loopback ? 24 : 6;
  // OperStatus 1 is up; an entry with 0 is passed over by the choice, as the down-interface case
  // shows.
  node.OperStatus = up ? 1 : 0;
  node.MAC[5] = lastMac;
  return node;
}

TEST(UdpSearchRequest, Checks) {
  struct Case {
    Bytes request;
    RequestCheck expected;
  };
  // Eight bytes are required and any after them are ignored; a first byte other than 1, a second
  // other than 0, or a nonzero byte 5 or 7 is refused, while bytes 2 and 3 may be anything, as
  // 0x1234 and 0xFFFF show.
  const Case cases[] = {
      {{1, 0, 0x12, 0x34, 0, 0, 0, 0}, RequestCheck::kOk},
      {{1, 0, 0xFF, 0xFF, 0, 0, 0, 0, 9, 9}, RequestCheck::kOk},  // longer: the first 8 bytes count
      {{1, 0, 0, 0, 0, 0, 0}, RequestCheck::kTooShort},
      {{}, RequestCheck::kTooShort},
      {{2, 0, 0, 0, 0, 0, 0, 0}, RequestCheck::kBadContent},
      {{1, 1, 0, 0, 0, 0, 0, 0}, RequestCheck::kBadContent},
      {{1, 0, 0, 0, 0, 1, 0, 0}, RequestCheck::kBadContent},
      {{1, 0, 0, 0, 0, 0, 0, 0x80}, RequestCheck::kBadContent},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckSearchRequest(c.request.data(), c.request.size()), c.expected);
}

TEST(UdpSearchRequest, ReplyBytes) {
  const uint8_t request[8] = {1, 0, 0x12, 0x34, 0, 0, 0, 0};
  const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x11, 0x22, 0x33};
  const auto reply = BuildSearchReply(request, "192.168.1.20", mac);
  EXPECT_EQ(Bytes(reply.begin(), reply.end()),
            (Bytes{1, 0, 0x12, 0x34, 0, 0, 0, 0, 'V', 'e', 'x', 'o', 0x9C, 0xA0, 0x00, 0x0D, 0xE0, 0x11, 0x22, 0x33,
                   192, 168, 1, 20}));
}

TEST(HostNicChoice, FromTheSettingOrTheFirstUsableInterface) {
  struct Case {
    const char* name;
    std::vector<tIPNODE> list;
    const char* saved;  // null: no setting
    const char* chosen;
    uint8_t mac;
    const char* stored;  // the setting afterwards
  };
  // Two up, non-loopback interfaces and the loopback last, so the first usable entry is 10.0.0.5.
  const std::vector<tIPNODE> two = {Nic("10.0.0.5", "eth0", false, true, 5), Nic("10.1.0.7", "eth1", false, true, 7),
                                    Nic("127.0.0.1", "lo", true, true, 0)};
  // A saved address that names a usable entry wins; otherwise the first up, non-loopback entry is
  // taken; the loopback only when the setting names it; and the chosen address is written back to
  // NIC_IP, an empty string when nothing is usable.
  const Case cases[] = {
      {"a saved usable address stays", two, "10.1.0.7", "10.1.0.7", 7, "10.1.0.7"},
      {"an unknown saved address is replaced", two, "10.9.9.9", "10.0.0.5", 5, "10.0.0.5"},
      {"no setting takes the first usable", two, nullptr, "10.0.0.5", 5, "10.0.0.5"},
      {"the loopback only when named", two, "127.0.0.1", "127.0.0.1", 0, "127.0.0.1"},
      {"a down interface is passed over",
       {Nic("10.0.0.5", "eth0", false, false, 5), Nic("10.1.0.7", "eth1", false, true, 7)},
       "10.0.0.5",
       "10.1.0.7",
       7,
       "10.1.0.7"},
      {"nothing usable leaves it empty",
       {Nic("127.0.0.1", "lo", true, true, 0), Nic("10.0.0.5", "eth0", false, false, 5)},
       nullptr,
       "",
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home per case, so one case's NIC_IP never reaches the next.
    corvel_test::TempHome home;
    if (c.saved != nullptr) RegWriteString(kSystemKey, "NIC_IP", c.saved);
    SelectHostNicFrom(c.list);
    EXPECT_EQ(gNicIp, c.chosen);
    EXPECT_EQ(gNicMac[5], c.mac);
    EXPECT_EQ(RegReadString(kSystemKey, "NIC_IP", "<none>"), c.stored);
  }
  // Frees the lists the selections built.
  FreeNicLists();
}

// A list in the form getifaddrs gives: link entries (with the MAC) and
// IPv4 entries, an address with a label under the label's name.
class FakeInterfaces {
 public:
  // The first five MAC bytes are fixed and the last is lastMac, so the tests tell interfaces apart
  // by that byte.
  void Link(const char* name, uint8_t lastMac) {
    Entry& e = Add(name, IFF_UP | IFF_RUNNING);
    e.link.sll_family = AF_PACKET;
    e.link.sll_halen = 6;
    const uint8_t mac[6] = {0x00, 0x0D, 0xE0, 0x11, 0x22, lastMac};
    std::memcpy(e.link.sll_addr, mac, 6);
    e.node.ifa_addr = reinterpret_cast<sockaddr*>(&e.link);
  }
  void Address(const char* name, const char* ip, bool loopback = false) {
    // Every entry is up and running; the loopback addresses also carry IFF_LOOPBACK.
    Entry& e = Add(name, IFF_UP | IFF_RUNNING | (loopback ? IFF_LOOPBACK : 0));
    e.address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &e.address.sin_addr);
    e.node.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
  }
  const ifaddrs* List() {
    // The chain is linked only when the list is asked for, after all entries exist; the last
    // entry's ifa_next is null to end it.
    for (size_t i = 0; i < m_entries.size(); ++i)
      m_entries[i]->node.ifa_next = i + 1 < m_entries.size() ? &m_entries[i + 1]->node : nullptr;
    return m_entries.empty() ? nullptr : &m_entries.front()->node;
  }

 private:
  struct Entry {
    ifaddrs node{};
    std::string name;
    sockaddr_in address{};
    sockaddr_ll link{};
  };
  Entry& Add(const char* name, unsigned flags) {
    m_entries.push_back(std::make_unique<Entry>());
    Entry& e = *m_entries.back();
    e.name = name;
    // ifa_name points into the entry's own string, which lives as long as the entry.
    e.node.ifa_name = e.name.data();
    e.node.ifa_flags = flags;
    return e;
  }
  // Entries sit behind unique_ptr so their addresses stay fixed while the vector grows; ifa_name,
  // ifa_addr and ifa_next all point into them.
  std::vector<std::unique_ptr<Entry>> m_entries;
};

TEST(HostNicChoice, AnAddressWithALabelIsItsInterfacesNotAnotherInterface) {
  FakeInterfaces system;
  system.Link("lo", 0);
  system.Link("eth7", 0x33);
  system.Link("eth8", 0x44);
  system.Address("lo", "127.0.0.1", true);
  // A labelled loopback address: it merges into lo, which keeps its first address, 127.0.0.1.
  system.Address("lo:5", "127.0.0.5", true);
  system.Address("eth7", "192.168.5.10");
  // eth7's labelled address does not replace its first one, 192.168.5.10.
  system.Address("eth7:1", "192.168.5.20");
  system.Address("eth8:0", "10.0.0.9");  // only an address with a label
  const std::vector<tIPNODE> list = NicListFrom(system.List());
  // Three interfaces, one per link name, however many addresses and labels each has.
  ASSERT_EQ(list.size(), 3u);
  const struct {
    const char* name;
    const char* ip;
    uint8_t mac;
  } rows[] = {{"eth7", "192.168.5.10", 0x33}, {"eth8", "10.0.0.9", 0x44}, {"lo", "127.0.0.1", 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(list[i].Description, rows[i].name);
    EXPECT_EQ(list[i].IP, rows[i].ip);
    EXPECT_EQ(list[i].MAC[5], rows[i].mac);
  }
  // The index is the real system's for the name lo, so this check needs a loopback named lo on the
  // host.
  EXPECT_EQ(list[2].Index, if_nametoindex("lo"));

  // Chosen by its address, the interface answers the search with its MAC.
  corvel_test::TempHome home;
  RegWriteString(kSystemKey, "NIC_IP", "10.0.0.9");
  // The setting names eth8's labelled address, and the chosen MAC is eth8's, 0x44.
  SelectHostNicFrom(list);
  EXPECT_EQ(gNicIp, "10.0.0.9");
  EXPECT_EQ(gNicMac[5], 0x44);
  FreeNicLists();
}

TEST(HostNicChoice, TheSystemListPutsTheLoopbackLast) {
  const auto list = GetNicList();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back().Type, 24u);
  EXPECT_EQ(list.back().IP, "127.0.0.1");
}

// A UDP client on 127.0.0.1.
class UdpClient {
 public:
  UdpClient() {
    // Bound to the loopback with port 0, so the system picks a free port that receives the
    // replies.
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  ~UdpClient() { ::close(m_fd); }
  void Send(int port, const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // A reply within the time, handling the responder's events meanwhile.
  Bytes Receive(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    uint8_t buffer[64];
    // Polls instead of blocking: each pass processes events for up to 20 ms, so the responder's
    // events are handled on this thread, then reads without waiting.
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // Only the first datagram is returned, and 64 bytes holds the 24-byte reply; an empty result
      // means nothing arrived in time.
      if (n > 0) return Bytes(buffer, buffer + n);
    }
    return {};
  }

 private:
  int m_fd = -1;
};

class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written into the fixture's home, which exists before SetUp runs; naming the loopback is the
    // only way the choice takes it.
    RegWriteString(kSystemKey, "NIC_IP", "127.0.0.1");
    SelectHostNic();
    // Port 0 lets the system pick a free port, read back with LocalPort after Open.
    responder.SetPort(0);
    std::string error;
    ASSERT_TRUE(responder.Open(error)) << error;
    port = responder.LocalPort();
  }
  // Frees the lists SelectHostNic built.
  void TearDown() override { FreeNicLists(); }

  // Declared first, so the home outlives the responder and client, which are destroyed before it.
  corvel_test::TempHome home;
  corvel_test::LogCapture log;
  CUdpSearchResponder responder;
  UdpClient client;
  int port = 0;
};

TEST_F(ResponderTest, AnswersWellFormedRequestsWithTheLoopbackChosen) {
  ASSERT_EQ(gNicIp, "127.0.0.1");
  client.Send(port, {1, 0, 0x12, 0x34, 0, 0, 0, 0});
  const Bytes reply = client.Receive(5s);
  ASSERT_EQ(reply.size(), 24u);
  // Bytes 8 to 13 are the fixed marker, and the last four are the chosen address, 127.0.0.1.
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 14), (Bytes{'V', 'e', 'x', 'o', 0x9C, 0xA0}));
  EXPECT_EQ(Bytes(reply.begin() + 20, reply.end()), (Bytes{127, 0, 0, 1}));

  // A request longer than 8 bytes is answered too.
  client.Send(port, {1, 0, 0, 0, 0, 0, 0, 0, 0xAA});  // 9 bytes
  EXPECT_EQ(client.Receive(5s).size(), 24u);
}

TEST_F(ResponderTest, RefusedRequestsGetNoReplyAndALogLine) {
  struct Case {
    Bytes request;
    const char* line;
  };
  // Too short a request gets the length error line; a bad first byte or a nonzero byte 5 gets the
  // content error line.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0}, "(127.0.0.1)UDP receive data length error"},
      {{2, 0, 0, 0, 0, 0, 0, 0}, "(127.0.0.1)UDP receive data error"},
      {{1, 0, 0, 0, 0, 7, 0, 0}, "(127.0.0.1)UDP receive data error"},
  };
  for (const Case& c : cases) {
    client.Send(port, c.request);
    // 500 ms without a datagram counts as no reply.
    EXPECT_TRUE(client.Receive(500ms).empty());
    EXPECT_TRUE(log.WaitForLine(c.line, 2s)) << c.line;
  }
}

TEST_F(ResponderTest, WithoutAChosenAddressNothingIsAnsweredAndThatIsLoggedOnce) {
  // Clearing the chosen address after Open leaves the responder open but with no address to answer
  // with.
  gNicIp.clear();
  client.Send(port, {1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(client.Receive(500ms).empty());
  client.Send(port, {1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(client.Receive(500ms).empty());
  int lines = 0;
  for (const auto& line : log.Texts())
    if (line.find("no host network interface is chosen") != std::string::npos) ++lines;
  // Two unanswered requests give a single log line.
  EXPECT_EQ(lines, 1);
}

TEST_F(ResponderTest, TheDialogChangesTheInterfaceAndRebindsTheResponder) {
  // Added to the list SetUp's selection built, so the dialog offers it.
  gNicList.push_back(Nic("10.20.30.40", "eth7", false, true, 0x77));
  int rebinds = 0;
  // The callback only counts how often the dialog asks for a rebind.
  TfmNIC dialog(nullptr, [&] { ++rebinds; });
  // The usable interfaces by description, and the chosen one (named by the
  // setting) selected.
  QStringList texts;
  for (int i = 0; i < dialog.cbNIC->count(); ++i) texts << dialog.cbNIC->itemText(i);
  EXPECT_TRUE(texts.contains("eth7"));
  // Items show the description and carry the address as data; the current item is the address
  // named by NIC_IP.
  EXPECT_EQ(dialog.cbNIC->currentData().toString(), "127.0.0.1");

  dialog.cbNIC->setCurrentIndex(dialog.cbNIC->findText("eth7"));
  // OK sets gNicIp, gNicMac and the setting from the chosen item, asks for one rebind and accepts
  // the dialog.
  dialog.btnOKClick();
  EXPECT_EQ(gNicIp, "10.20.30.40");
  EXPECT_EQ(gNicMac[5], 0x77);
  EXPECT_EQ(RegReadString(kSystemKey, "NIC_IP", ""), "10.20.30.40");
  EXPECT_EQ(rebinds, 1);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  // Requests to 127.0.0.1 no longer arrive where the chosen interface
  // receives: not answered.
  client.Send(port, {1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(client.Receive(500ms).empty());
}

TEST_F(ResponderTest, CancelChangesNothing) {
  // Any rebind request fails the test.
  TfmNIC dialog(nullptr, [] { FAIL() << "no rebind on cancel"; });
  // BitBtn1 closes the dialog rejected and leaves the choice at 127.0.0.1.
  dialog.BitBtn1->click();
  EXPECT_EQ(gNicIp, "127.0.0.1");
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
