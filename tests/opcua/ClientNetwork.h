#pragma once

// A client machine on a network of its own, joined to the test's by a cable
// (a pair of virtual Ethernet ends between two network namespaces) that the
// test can pull: the client's sockets stay open, and nothing crosses any
// more, not even the end of a connection. Make moves the calling thread
// into a network namespace of its own, where the server is reached at
// kServerAddress; Remove (and the destructor) deletes the client's network
// and moves the thread back.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace opcua::test {

class ClientNetwork {
 public:
  static constexpr const char* kServerAddress = "198.18.0.1";
  static constexpr const char* kClientAddress = "198.18.0.2";

  ClientNetwork() = default;
  ~ClientNetwork() { Remove(); }
  ClientNetwork(const ClientNetwork&) = delete;
  ClientNetwork& operator=(const ClientNetwork&) = delete;

  // False, with why, when this machine cannot make the two networks (no
  // right to a namespace, no ip command).
  bool Make(const std::string& name, std::string& why) {
    m_ownNet = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_ownNet < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why = "no network namespace of its own here";
      return false;
    }
    m_clientNet = name + "-" + std::to_string(::getpid());
    if (!Ip("link set lo up") || !Ip("netns add " + m_clientNet) ||
        !Ip("link add cable0 type veth peer name cable1 netns " + m_clientNet) ||
        !Ip("addr add " + std::string(kServerAddress) + "/30 dev cable0") || !Ip("link set cable0 up") ||
        !Ip("-n " + m_clientNet + " addr add " + kClientAddress + "/30 dev cable1") ||
        !Ip("-n " + m_clientNet + " link set cable1 up")) {
      why = "the ip command cannot make the client's network here";
      return false;
    }
    return true;
  }

  void Remove() {
    if (!m_clientNet.empty()) Ip("netns del " + m_clientNet);
    m_clientNet.clear();
    if (m_ownNet >= 0) {
      ::setns(m_ownNet, CLONE_NEWNET);
      ::close(m_ownNet);
    }
    m_ownNet = -1;
  }

  // Nothing crosses the cable any more.
  bool Pull() { return Ip("-n " + m_clientNet + " link set cable1 down"); }

  // Runs f on a thread of the client's network.
  void Run(const std::function<void()>& f) const {
    std::thread([&] {
      const int net = ::open(("/run/netns/" + m_clientNet).c_str(), O_RDONLY | O_CLOEXEC);
      const bool joined = net >= 0 && ::setns(net, CLONE_NEWNET) == 0;
      if (net >= 0) ::close(net);
      if (joined) f();
    }).join();
  }

 private:
  static bool Ip(const std::string& words) { return std::system(("ip " + words + " >/dev/null 2>&1").c_str()) == 0; }

  int m_ownNet = -1;
  std::string m_clientNet;
};

}  // namespace opcua::test
