#include "shell/HostNic.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "base/RegSettings.h"
#include "base/SharedDefs.h"

namespace {

constexpr uint32_t kTypeLoopback = 24;
constexpr uint32_t kTypeEthernet = 6;

std::string AddressText(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return std::string();
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  return text;
}

}  // namespace

std::vector<tIPNODE> NicListFrom(const ifaddrs* all) {
  std::vector<tIPNODE> list;
  // The MACs by interface name (AF_PACKET entries), then the first IPv4
  // address of each interface in the system's order. An address with a
  // label ("eth0:1") belongs to the interface before the colon.
  std::map<std::string, std::pair<const uint8_t*, int>> macs;
  for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    macs[a->ifa_name] = {link->sll_addr, link->sll_halen};
  }
  for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const std::string label = a->ifa_name;
    const std::string name = label.substr(0, label.find(':'));
    if (std::any_of(list.begin(), list.end(), [&](const tIPNODE& n) { return n.Description == name; })) continue;
    tIPNODE node;
    node.IP = AddressText(a->ifa_addr);
    node.Description = name;
    node.Type = (a->ifa_flags & IFF_LOOPBACK) != 0 ? kTypeLoopback : kTypeEthernet;
    node.OperStatus = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0 ? 1 : 0;
    node.Index = if_nametoindex(name.c_str());
    if ((a->ifa_flags & IFF_BROADCAST) != 0) node.Broadcast = AddressText(a->ifa_broadaddr);
    auto mac = macs.find(name);
    if (mac != macs.end()) {
      const int n = std::min(mac->second.second, 6);
      std::memcpy(node.MAC, mac->second.first, static_cast<size_t>(std::max(n, 0)));
    }
    node.PhysAddr = MacToScreenText(node.MAC);
    list.push_back(node);
  }
  std::stable_partition(list.begin(), list.end(), [](const tIPNODE& n) { return n.Type != kTypeLoopback; });
  return list;
}

std::vector<tIPNODE> GetNicList() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return {};
  std::vector<tIPNODE> list = NicListFrom(all);
  freeifaddrs(all);
  return list;
}

bool IsUsableNic(const tIPNODE& node) { return node.OperStatus != 0 && node.Type != kTypeLoopback; }

void SelectHostNicFrom(std::vector<tIPNODE> list) {
  gNicList = std::move(list);
  const std::string saved = RegReadString(gRegKeySystem, "NIC_IP", "");
  std::memset(gNicMac, 0, sizeof(gNicMac));
  const tIPNODE* first = nullptr;
  for (const tIPNODE& node : gNicList) {
    // The loopback counts only when the setting names it.
    const bool named = !saved.empty() && node.IP == saved;
    if (!IsUsableNic(node) && !(named && node.OperStatus != 0)) continue;
    if (first == nullptr && IsUsableNic(node)) {
      first = &node;
      std::memcpy(gNicMac, node.MAC, 6);
    }
    if (named) {
      gNicIp = saved;
      std::memcpy(gNicMac, node.MAC, 6);
      return;
    }
  }
  gNicIp = first != nullptr ? first->IP : std::string();
  RegWriteString(gRegKeySystem, "NIC_IP", gNicIp);
}

void SelectHostNic() { SelectHostNicFrom(GetNicList()); }

const tIPNODE* FindNic(const std::string& ip) {
  for (const tIPNODE& node : gNicList)
    if (node.IP == ip) return &node;
  return nullptr;
}

void FreeNicLists() { gNicList.clear(); }
