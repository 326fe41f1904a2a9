/*
 * Checks 8-byte search requests and builds the 24-byte replies. It also runs a Qt UDP socket that
 * answers those requests. Open binds the socket and connects readyRead to OnReadyRead. OnReadyRead
 * drains the pending datagrams, logs and drops malformed ones, and skips requests while no host
 * interface is chosen, logging that once per Open. It then keeps only requests aimed at the chosen
 * interface and sends the reply back to the sender's address and port. gNicIp and gNicMac supply
 * the announced address.
 */
#include "shell/UdpSearch.h"

#include <arpa/inet.h>

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <cstring>

#include "base/Globals.h"
#include "base/Log.h"
#include "base/SharedDefs.h"
#include "shell/HostNic.h"

using namespace udpsearch;

RequestCheck udpsearch::CheckSearchRequest(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kRequestLength) return RequestCheck::kTooShort;
  // Bytes 2 and 3 may hold anything; bytes 4 to 7 must be zero.
  if (data[0] != 1 || data[1] != 0) return RequestCheck::kBadContent;
  for (size_t i = 4; i < kRequestLength; ++i)
    if (data[i] != 0) return RequestCheck::kBadContent;
  return RequestCheck::kOk;
}

std::array<uint8_t, kReplyLength> udpsearch::BuildSearchReply(const uint8_t* request, const std::string& nicIp,
                                                              const uint8_t mac[6]) {
  std::array<uint8_t, kReplyLength> reply{};
  // The request must hold at least kRequestLength bytes, which CheckSearchRequest has confirmed.
  std::memcpy(reply.data(), request, kRequestLength);
  std::memcpy(reply.data() + 8, "Vexo", 4);
  reply[12] = 0x9C;
  reply[13] = 0xA0;
  std::memcpy(reply.data() + 14, mac, 6);
  in_addr address{};
  // If nicIp does not parse, bytes 20 to 23 stay zero from the zero-initialized reply. s_addr is
  // already in network byte order.
  if (inet_pton(AF_INET, nicIp.c_str(), &address) == 1) std::memcpy(reply.data() + 20, &address.s_addr, 4);
  return reply;
}

CUdpSearchResponder::CUdpSearchResponder(QObject* parent) : QObject(parent) {}

CUdpSearchResponder::~CUdpSearchResponder() { Close(); }

bool CUdpSearchResponder::Open(std::string& error) {
  Close();
  // The socket is a child of this object, and Close deletes it.
  m_pSocket = new QUdpSocket(this);
  // Port 0 lets the system pick a port, which LocalPort then reports.
  if (!m_pSocket->bind(QHostAddress::AnyIPv4, static_cast<quint16>(m_nPort))) {
    error = m_pSocket->errorString().toStdString();
    delete m_pSocket;
    m_pSocket = nullptr;
    return false;
  }
  // Reset so that a new Open logs the missing-address notice once again.
  m_bNoAddressLogged = false;
  connect(m_pSocket, &QUdpSocket::readyRead, this, [this] { OnReadyRead(); });
  return true;
}

void CUdpSearchResponder::Close() {
  if (m_pSocket == nullptr) return;
  m_pSocket->close();
  delete m_pSocket;
  m_pSocket = nullptr;
}

bool CUdpSearchResponder::IsOpen() const { return m_pSocket != nullptr; }

int CUdpSearchResponder::LocalPort() const { return m_pSocket != nullptr ? m_pSocket->localPort() : 0; }

bool CUdpSearchResponder::ArrivedOnChosenInterface(const std::string& destination, int interfaceIndex) const {
  // Checked in order: the interface's own address, then its broadcast address, then its interface
  // index. An index of 0 or less never matches.
  if (destination == gNicIp) return true;
  const tIPNODE* nic = FindNic(gNicIp);
  if (nic == nullptr) return false;
  if (!nic->Broadcast.empty() && destination == nic->Broadcast) return true;
  return interfaceIndex > 0 && static_cast<unsigned>(interfaceIndex) == nic->Index;
}

void CUdpSearchResponder::OnReadyRead() {
  // The socket is checked again on each pass, so a Close during the loop ends it.
  while (m_pSocket != nullptr && m_pSocket->hasPendingDatagrams()) {
    const QNetworkDatagram datagram = m_pSocket->receiveDatagram();
    const QByteArray data = datagram.data();
    const std::string sender = datagram.senderAddress().toString().toStdString();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    switch (CheckSearchRequest(bytes, static_cast<size_t>(data.size()))) {
      case RequestCheck::kTooShort:
        ShowLog(StringFormat("(%s)UDP receive data length error", sender.c_str()), 0);
        continue;
      case RequestCheck::kBadContent:
        ShowLog(StringFormat("(%s)UDP receive data error", sender.c_str()), 0);
        continue;
      case RequestCheck::kOk:
        break;
    }
    if (gNicIp.empty()) {
      // Nothing to announce: without an address the reply would name none.
      if (!m_bNoAddressLogged)
        ShowLog(StringFormat("(%s)UDP search not answered: no host network interface is chosen", sender.c_str()), 1);
      m_bNoAddressLogged = true;
      continue;
    }
    QHostAddress destination = datagram.destinationAddress();
    bool ok = false;
    // A destination that is not IPv4 gives empty text. Only the interface index can then match,
    // because gNicIp and any broadcast address compared are not empty.
    const quint32 v4 = destination.toIPv4Address(&ok);
    const std::string destinationText = ok ? QHostAddress(v4).toString().toStdString() : std::string();
    if (!ArrivedOnChosenInterface(destinationText, static_cast<int>(datagram.interfaceIndex()))) continue;
    const auto reply = BuildSearchReply(bytes, gNicIp, gNicMac);
    const qint64 sent = m_pSocket->writeDatagram(reinterpret_cast<const char*>(reply.data()), reply.size(),
                                                 datagram.senderAddress(), static_cast<quint16>(datagram.senderPort()));
    // A short or failed send (-1) is logged, and the loop goes on with the next datagram.
    if (sent != static_cast<qint64>(reply.size())) ShowLog(StringFormat("(%s)UDP send data error", sender.c_str()), 1);
  }
}
