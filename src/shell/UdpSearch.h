#pragma once

// The UDP search responder (port 4800): configuration tools on the network
// send an 8-byte request (1, 0, two free bytes, four zeros) and every
// well-formed request is answered with 24 bytes: the request's first 8
// bytes, "Vexo", 0xA09C (little-endian), the chosen host interface's MAC and
// IPv4 address (network byte order).
//
// The socket is bound to the port on every address, so that broadcasts are
// received too (a socket bound to a unicast address does not receive them);
// only requests that arrived on the chosen interface, at its address or at
// its broadcast address are answered. Main thread.

#include <QObject>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class QUdpSocket;

namespace udpsearch {

constexpr int kPort = 4800;
constexpr size_t kRequestLength = 8;
constexpr size_t kReplyLength = 24;

enum class RequestCheck { kOk, kTooShort, kBadContent };
RequestCheck CheckSearchRequest(const uint8_t* data, size_t length);

// The reply to a well-formed request; nicIp is dotted IPv4 text.
std::array<uint8_t, kReplyLength> BuildSearchReply(const uint8_t* request, const std::string& nicIp,
                                                   const uint8_t mac[6]);

}  // namespace udpsearch

class CUdpSearchResponder : public QObject {
 public:
  explicit CUdpSearchResponder(QObject* parent = nullptr);
  ~CUdpSearchResponder() override;

  // The port the next Open binds (4800; 0 takes a free one, for tests).
  void SetPort(int port) { m_nPort = port; }
  // Closes, then binds the port and starts answering for the interface
  // chosen now (gNicIp). false with the reason when the bind failed.
  bool Open(std::string& error);
  void Close();
  bool IsOpen() const;
  int LocalPort() const;

 private:
  void OnReadyRead();
  // The request arrived where the chosen interface receives.
  bool ArrivedOnChosenInterface(const std::string& destination, int interfaceIndex) const;

  QUdpSocket* m_pSocket = nullptr;
  int m_nPort = udpsearch::kPort;
  bool m_bNoAddressLogged = false;
};
