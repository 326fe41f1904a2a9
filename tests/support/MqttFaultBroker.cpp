#include "MqttFaultBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvel_test {

namespace {

constexpr uint8_t kConnect = 1;
constexpr uint8_t kPublish = 3;
constexpr uint8_t kPingreq = 12;
constexpr uint8_t kDisconnect = 14;
constexpr uint8_t kConnack = 0x20;
constexpr uint8_t kPuback = 0x40;
constexpr uint8_t kPingresp = 0xD0;
constexpr uint8_t kReasonStringProperty = 0x1F;
constexpr uint8_t kUnacceptableProtocolVersion = 1;

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// The length of the whole packet at the start of bytes: 0 while it is not
// all there, -1 when its length is malformed.
long PacketLength(const std::string& bytes) {
  size_t remaining = 0;
  size_t multiplier = 1;
  for (size_t i = 1; i < bytes.size(); ++i) {
    if (i > 4) return -1;
    const auto byte = static_cast<uint8_t>(bytes[i]);
    remaining += (byte & 0x7F) * multiplier;
    multiplier *= 128;
    if ((byte & 0x80) == 0) {
      const size_t whole = i + 1 + remaining;
      return bytes.size() >= whole ? static_cast<long>(whole) : 0;
    }
  }
  return 0;
}

// The protocol level of a CONNECT packet (4: 3.1.1, 5: MQTT 5), -1 when it
// is too short to say.
int ProtocolLevel(const std::string& packet) {
  size_t at = 1;
  while (at < packet.size() && (static_cast<uint8_t>(packet[at]) & 0x80) != 0) ++at;
  ++at;  // the variable header: the protocol's name, then its level
  if (at + 2 > packet.size()) return -1;
  const size_t nameLength = (static_cast<uint8_t>(packet[at]) << 8) | static_cast<uint8_t>(packet[at + 1]);
  const size_t level = at + 2 + nameLength;
  return level < packet.size() ? static_cast<uint8_t>(packet[level]) : -1;
}

int ConnectUpstream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Verdict { Keep, End, Cut };

// The packet identifier of a PUBLISH of QoS 1 or 2; -1 for QoS 0 or a
// packet too short to hold one.
long PublishPacketId(const std::string& packet) {
  if (((static_cast<uint8_t>(packet[0]) >> 1) & 3) == 0) return -1;
  size_t at = 1;
  while (at < packet.size() && (static_cast<uint8_t>(packet[at]) & 0x80) != 0) ++at;
  ++at;  // the variable header: the topic, then the packet identifier
  if (at + 2 > packet.size()) return -1;
  const size_t topicLength = (static_cast<uint8_t>(packet[at]) << 8) | static_cast<uint8_t>(packet[at + 1]);
  const size_t id = at + 2 + topicLength;
  if (id + 2 > packet.size()) return -1;
  return (static_cast<uint8_t>(packet[id]) << 8) | static_cast<uint8_t>(packet[id + 1]);
}

// AnswerPublishes: the answer to a packet of a connected client.
Verdict AnswerPacket(int client, int level, const std::string& packet, uint8_t code) {
  const uint8_t type = static_cast<uint8_t>(packet[0]) >> 4;
  if (type == kDisconnect) return Verdict::End;
  std::string answer;
  if (type == kPingreq) {
    answer = {static_cast<char>(kPingresp), 0};
  } else if (type == kPublish) {
    const long id = PublishPacketId(packet);
    if (id < 0) return Verdict::Keep;
    answer = {static_cast<char>(kPuback), 2, static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
    if (level == 5) {
      // The reason code, then the properties: the reason string alone.
      const std::string text = MqttFaultBroker::kPubackReasonString;
      answer += static_cast<char>(code);
      answer += static_cast<char>(3 + text.size());
      answer += static_cast<char>(kReasonStringProperty);
      answer += static_cast<char>(text.size() >> 8);
      answer += static_cast<char>(text.size() & 0xFF);
      answer += text;
      answer[1] = static_cast<char>(answer.size() - 2);
    }
  } else {
    return Verdict::Keep;
  }
  return SendAll(client, answer.data(), answer.size()) ? Verdict::Keep : Verdict::End;
}

}  // namespace

struct MqttFaultBroker::Link {
  int client = -1;
  int upstream = -1;
  std::string pending;  // the client's bytes that are not yet a whole packet
  bool connected = false;
  int level = 0;  // the CONNECT's protocol level
};

MqttFaultBroker::MqttFaultBroker(Mode mode, int upstreamPort, uint8_t code)
    : m_mode(mode), m_upstreamPort(upstreamPort), m_code(code) {
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_listenFd < 0 || m_wakeFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(m_listenFd, SOMAXCONN) != 0 ||
      ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    m_error = std::string("cannot listen: ") + std::strerror(errno);
    return;
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Run(); });
}

MqttFaultBroker::~MqttFaultBroker() {
  m_stop = true;
  Wake();
  if (m_thread.joinable()) m_thread.join();
  for (auto& [fd, link] : m_links) {
    if (link->upstream >= 0) ::close(link->upstream);
    ::close(fd);
  }
  m_links.clear();
  if (m_listenFd >= 0) ::close(m_listenFd);
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

std::string MqttFaultBroker::Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }

size_t MqttFaultBroker::Accepted() const {
  std::lock_guard lock(m_mutex);
  return m_accepted;
}

size_t MqttFaultBroker::Connects(int protocolLevel) const {
  std::lock_guard lock(m_mutex);
  const auto found = m_connects.find(protocolLevel);
  return found == m_connects.end() ? 0 : found->second;
}

size_t MqttFaultBroker::Cuts() const {
  std::lock_guard lock(m_mutex);
  return m_cuts;
}

bool MqttFaultBroker::WaitFor(const std::function<bool()>& check, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, check);
}

bool MqttFaultBroker::WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return m_accepted >= count; }, timeout);
}

void MqttFaultBroker::CutConnections() {
  std::unique_lock lock(m_mutex);
  const int request = ++m_cutRequests;
  lock.unlock();
  Wake();
  lock.lock();
  m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_cutsDone >= request; });
}

void MqttFaultBroker::Wake() {
  const uint64_t one = 1;
  if (m_wakeFd >= 0) [[maybe_unused]]
    ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void MqttFaultBroker::Run() {
  while (!m_stop) {
    std::vector<pollfd> fds = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (const auto& [fd, link] : m_links) {
      fds.push_back({fd, POLLIN, 0});
      if (link->upstream >= 0) fds.push_back({link->upstream, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      uint64_t count;
      while (::read(m_wakeFd, &count, sizeof count) > 0) {
      }
      std::unique_lock lock(m_mutex);
      const int requested = m_cutRequests;
      lock.unlock();
      if (requested > m_cutsDone) {
        std::vector<int> clients;
        for (const auto& [fd, link] : m_links) clients.push_back(fd);
        for (int fd : clients) Close(fd, true);
        lock.lock();
        m_cutsDone = requested;
        m_changed.notify_all();
      }
    }
    if (fds[0].revents != 0) Accept();
    // Each link once a round, by its client's descriptor (a link may end
    // while its upstream's event is still in the list).
    std::vector<std::pair<int, bool>> ready;  // client descriptor, from the client
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (const auto& [fd, link] : m_links) {
        if (fds[i].fd == fd) ready.emplace_back(fd, true);
        if (fds[i].fd == link->upstream) ready.emplace_back(fd, false);
      }
    }
    for (const auto& [fd, fromClient] : ready) {
      const auto found = m_links.find(fd);
      if (found == m_links.end()) continue;
      Link& link = *found->second;
      Verdict verdict = Verdict::Keep;
      char buffer[16384];
      const int from = fromClient ? link.client : link.upstream;
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got <= 0) {
        verdict = Verdict::End;
      } else if (!fromClient) {
        if (!SendAll(link.client, buffer, static_cast<size_t>(got))) verdict = Verdict::End;
      } else if (m_mode != Mode::AcceptAndStaySilent) {
        link.pending.append(buffer, static_cast<size_t>(got));
        while (verdict == Verdict::Keep) {
          const long length = PacketLength(link.pending);
          if (length < 0) verdict = Verdict::End;
          if (length <= 0) break;
          const std::string packet = link.pending.substr(0, static_cast<size_t>(length));
          link.pending.erase(0, static_cast<size_t>(length));
          const uint8_t type = static_cast<uint8_t>(packet[0]) >> 4;
          if (!link.connected) {
            if (type != kConnect) {
              verdict = Verdict::End;
              break;
            }
            const int level = ProtocolLevel(packet);
            {
              std::lock_guard lock(m_mutex);
              ++m_connects[level];
              m_changed.notify_all();
            }
            if (m_mode == Mode::RefuseConnect || (m_mode == Mode::RefuseMqtt5 && level == 5)) {
              const uint8_t code = m_mode == Mode::RefuseConnect ? m_code : kUnacceptableProtocolVersion;
              // MQTT 5 has a properties length after the code.
              const bool mqtt5 = m_mode == Mode::RefuseConnect && level == 5;
              const char answer[] = {static_cast<char>(kConnack), static_cast<char>(mqtt5 ? 3 : 2), 0,
                                     static_cast<char>(code), 0};
              SendAll(link.client, answer, mqtt5 ? 5 : 4);
              verdict = Verdict::End;
              break;
            }
            link.level = level;
            if (m_mode == Mode::AnswerPublishes) {
              // Success; MQTT 5 has a properties length after the code.
              const char answer[] = {static_cast<char>(kConnack), static_cast<char>(level == 5 ? 3 : 2), 0, 0, 0};
              link.connected = true;
              if (!SendAll(link.client, answer, level == 5 ? 5 : 4)) verdict = Verdict::End;
              continue;
            }
            link.upstream = ConnectUpstream(m_upstreamPort);
            if (link.upstream < 0) {
              verdict = Verdict::End;
              break;
            }
            link.connected = true;
          } else if (m_mode == Mode::AnswerPublishes) {
            verdict = AnswerPacket(link.client, link.level, packet, m_code);
            continue;
          } else if (type == kPublish && m_mode == Mode::CloseAtEveryPublish) {
            verdict = Verdict::Cut;
            break;
          }
          if (!SendAll(link.upstream, packet.data(), packet.size())) verdict = Verdict::End;
        }
      }
      if (verdict != Verdict::Keep) Close(fd, verdict == Verdict::Cut);
    }
  }
}

void MqttFaultBroker::Accept() {
  const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  auto link = std::make_unique<Link>();
  link->client = fd;
  m_links[fd] = std::move(link);
  std::lock_guard lock(m_mutex);
  ++m_accepted;
  m_changed.notify_all();
}

void MqttFaultBroker::Close(int clientFd, bool cut) {
  const auto found = m_links.find(clientFd);
  if (found == m_links.end()) return;
  Link* link = found->second.get();
  if (cut) {
    // Counted before the close: a client that saw its connection end finds
    // the cut counted.
    {
      std::lock_guard lock(m_mutex);
      ++m_cuts;
      m_changed.notify_all();
    }
    // A reset, as a broker's machine that went away would leave it.
    const linger reset{1, 0};
    ::setsockopt(link->client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  } else {
    ::shutdown(link->client, SHUT_WR);
  }
  ::close(link->client);
  // Without DISCONNECT: the real broker sends the will.
  if (link->upstream >= 0) ::close(link->upstream);
  m_links.erase(found);
}

}  // namespace corvel_test
