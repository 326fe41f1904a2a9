#pragma once

// A stand-in for an MQTT broker that misbehaves on purpose: a small TCP
// server on a free port of 127.0.0.1 with a thread of its own. In the
// forwarding modes it hands each client connection on to a real broker
// (upstreamPort, usually a MosquittoBroker) byte for byte, looking only at
// the packets the client sends:
//
//   AcceptAndStaySilent  accepts, reads and never answers (no CONNACK).
//   RefuseMqtt5          answers an MQTT 5 CONNECT as a broker of 3.1.1
//                        does (a 3.1.1 CONNACK "unacceptable protocol
//                        version") and closes; forwards the other versions.
//   CloseAtEveryPublish  forwards, and cuts both connections as soon as the
//                        client sends a PUBLISH (the first included): the
//                        real broker sees a connection end without
//                        DISCONNECT and sends the client's will.
//   Forward              forwards until CutConnections.
//   RefuseConnect        answers a CONNECT with a CONNACK of code (in the
//                        client's protocol version) and closes.
//   AnswerPublishes      forwards nothing: takes the CONNECT itself
//                        (CONNACK success), answers every QoS 1 PUBLISH
//                        with a PUBACK of code (in MQTT 5 with the reason
//                        string kPubackReasonString) and every PINGREQ.
//
// Cutting a connection resets the client's side (RST) and ends the
// upstream one without DISCONNECT.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvel_test {

class MqttFaultBroker {
 public:
  enum class Mode { AcceptAndStaySilent, RefuseMqtt5, CloseAtEveryPublish, Forward, RefuseConnect, AnswerPublishes };

  // The reason string of AnswerPublishes' PUBACKs.
  static constexpr const char* kPubackReasonString = "said by the stand-in";

  // Listens at once; Error() says why when it could not (Port() is 0).
  // code: the reason code of RefuseConnect's CONNACK and of AnswerPublishes'
  // PUBACKs.
  explicit MqttFaultBroker(Mode mode, int upstreamPort = 0, uint8_t code = 0x88);
  ~MqttFaultBroker();
  MqttFaultBroker(const MqttFaultBroker&) = delete;
  MqttFaultBroker& operator=(const MqttFaultBroker&) = delete;

  int Port() const { return m_port; }
  // "mqtt://127.0.0.1:<port>"
  std::string Url() const;
  const std::string& Error() const { return m_error; }

  // Connections accepted so far.
  size_t Accepted() const;
  // CONNECT packets seen of a protocol level (4: 3.1.1, 5: MQTT 5).
  size_t Connects(int protocolLevel) const;
  // Connections cut (CloseAtEveryPublish, CutConnections).
  size_t Cuts() const;
  // Waits until check() holds (under the counters' lock: call no member).
  bool WaitFor(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool WaitForAccepted(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // Cuts every open connection now; returns once they are closed.
  void CutConnections();

 private:
  struct Link;
  void Run();
  void Accept();
  // Reads what the client sent; false when the link is to end.
  bool FromClient(Link& link);
  bool FromUpstream(Link& link);
  bool OnClientPacket(Link& link, const std::string& packet);
  void Close(int clientFd, bool cut);
  void Wake();

  const Mode m_mode;
  const int m_upstreamPort;
  const uint8_t m_code;
  int m_listenFd = -1;
  int m_wakeFd = -1;
  int m_port = 0;
  std::string m_error;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};

  std::map<int, std::unique_ptr<Link>> m_links;  // by the client's descriptor; the thread's own

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  size_t m_accepted = 0;
  size_t m_cuts = 0;
  std::map<int, size_t> m_connects;
  int m_cutRequests = 0;  // asked for
  int m_cutsDone = 0;     // carried out
};

}  // namespace corvel_test
