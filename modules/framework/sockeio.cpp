/*
 * Carries Modbus frames for one connection, either over its own non-blocking TCP socket or through
 * a relay callback supplied by the host. In socket mode, Connect opens the socket within the
 * time-out. SocketCommand then clears old bytes, sends the request and reads one whole MBAP-framed
 * answer, all under a single deadline. In relay mode the callback receives the request, the answer
 * is awaited on the response event, and the done event is set once the buffer has been checked.
 * Both paths pass the answer to CheckResponse and copy only its body to payload.
 */
#include "sockeio.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>

#include "DevError.h"
#include "ModbusFrame.h"

namespace corvel::plugin {
namespace {

using Clock = std::chrono::steady_clock;

// The time left of one request, for poll().
class Deadline {
 public:
  // Uses the steady clock so that changes to the wall clock do not shorten or stretch a request.
  explicit Deadline(uint32_t ms) : m_end(Clock::now() + std::chrono::milliseconds(ms)) {}
  // Milliseconds left, rounded up; 0 once the time is over.
  int RemainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_end - Clock::now()).count();
    if (left <= 0) return 0;
    // Rounding up keeps a remaining fraction from becoming a poll time-out of 0; 1500 µs gives 2
    // ms.
    return static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT32_MAX));
  }

 private:
  Clock::time_point m_end;
};

// Waits for events on fd until the deadline: the poll revents, 0 on time-out.
short WaitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int left = deadline.RemainingMs();
    if (left == 0) return 0;
    pollfd p{fd, events, 0};
    // After EINTR the loop polls again with the time recomputed from the deadline, so
    // interruptions never lengthen the total wait.
    int n = ::poll(&p, 1, left);
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) Raise(DEV_EIO_SOCKET_ERROR);
  }
}

// Reads exactly length bytes before the deadline.
void ReceiveExactly(int fd, uint8_t* out, int length, const Deadline& deadline) {
  int got = 0;
  while (got < length) {
    if (WaitFor(fd, POLLIN, deadline) == 0) Raise(DEV_EIO_TIME_OUT);
    // Readiness has been polled first. A non-blocking recv that still finds nothing returns
    // EAGAIN, and the loop waits again.
    ssize_t n = ::recv(fd, out + got, static_cast<size_t>(length - got), MSG_DONTWAIT);
    // Zero bytes means the peer closed the connection. That, or any error other than EAGAIN,
    // EWOULDBLOCK or EINTR, raises a disconnect.
    if (n > 0) {
      got += static_cast<int>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Raise(DEV_EIO_SOCKET_DISCONNECT);
    }
  }
}

}  // namespace

bool IsValidIpText(const char* text) {
  // The text must end within kIpTextSize bytes and be a dotted IPv4 address.
  if (text == nullptr || ::strnlen(text, kIpTextSize) >= kIpTextSize) return false;
  in_addr addr{};
  return ::inet_pton(AF_INET, text, &addr) == 1;
}

CSockEIO::CSockEIO(const char* szIP, uint16_t wPort, uint32_t dwTimeOut) : m_dwTimeOut(dwTimeOut), m_wPort(wPort) {
  SetAddress(szIP);
}

CSockEIO::CSockEIO(DEV_HOSTCONTEXT dwHandle, uint32_t dwTimeOut)
    : m_dwTimeOut(dwTimeOut), m_dwHandle(dwHandle), m_bRelay(true) {}

CSockEIO::~CSockEIO() { CloseSockets(); }

void CSockEIO::SetAddress(const char* szIP) {
  // Passing the stored buffer itself returns here, before the memset would clear it.
  if (szIP == m_IPAddr) return;
  std::memset(m_IPAddr, 0, sizeof(m_IPAddr));
  if (szIP != nullptr) std::strncpy(m_IPAddr, szIP, sizeof(m_IPAddr) - 1);
}

void CSockEIO::Connect(const char* szIP, uint16_t wPort, uint32_t dwTimeOut) {
  if (m_bRelay) {
    m_bConnected = true;
    return;
  }
  // Any earlier socket is closed first, so a reconnect replaces the old descriptor.
  CloseSockets();
  if (!IsValidIpText(szIP)) Raise(DEV_EIO_IP_ADDRESS_ERROR);
  SetAddress(szIP);
  m_wPort = wPort;
  m_dwTimeOut = dwTimeOut;

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(m_wPort);
  ::inet_pton(AF_INET, m_IPAddr, &peer.sin_addr);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Raise(DEV_EIO_CREATING_SOCKET_ERROR);
  // Every failure after the socket is created closes it before raising.
  auto fail = [fd](int code) {
    ::close(fd);
    Raise(code);
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. Completion is awaited with poll for up
    // to the time-out.
    if (errno != EINPROGRESS && errno != EINTR) fail(DEV_EIO_CONNECT_FAIL);
    Deadline deadline(m_dwTimeOut);
    if (WaitFor(fd, POLLOUT, deadline) == 0) fail(DEV_EIO_TIME_OUT);
    // Writable also means "failed": only a zero socket error is a connection.
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) fail(DEV_EIO_CONNECT_FAIL);
  }
  // Reached both on immediate success and once the pending connect has completed.
  m_socket = fd;
  m_bConnected = true;
}

void CSockEIO::CloseSockets() {
  if (m_socket < 0) return;
  ::shutdown(m_socket, SHUT_RDWR);
  ::close(m_socket);
  // -1 marks no socket, so a second call does nothing.
  m_socket = -1;
}

int CSockEIO::SendCommand(const uint8_t* request, int requestLength, int prefixLength, uint8_t* payload) {
  try {
    // Any other exception becomes DEV_EIO_SOCKET_ERROR, so callers only ever see DevError.
    return m_bRelay ? OPCInternalSocketCommand(request, requestLength, prefixLength, payload)
                    : SocketCommand(request, requestLength, prefixLength, payload);
  } catch (const DevError&) {
    throw;
  } catch (...) {
    Raise(DEV_EIO_SOCKET_ERROR);
  }
}

void CSockEIO::DiscardStaleInput() {
  // Bytes of an answer that came after its request had failed would be taken
  // for the next answer and every later exchange would be one frame behind.
  uint8_t scratch[kFrameBufferSize];
  // At most 128 reads of a full buffer, so a peer that keeps sending cannot keep the caller here.
  for (int rounds = 0; rounds < 128; ++rounds) {
    ssize_t n = ::recv(m_socket, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (n <= 0) return;
  }
}

int CSockEIO::SocketCommand(const uint8_t* request, int requestLength, int prefixLength, uint8_t* payload) {
  // A socket that is closed or was never connected fails before any byte is sent.
  if (!m_bConnected || m_socket < 0) Raise(DEV_EIO_CONNECT_FAIL);
  DiscardStaleInput();
  // One deadline covers both sending and receiving, so the time-out bounds the whole exchange.
  Deadline deadline(m_dwTimeOut);

  int sent = 0;
  while (sent < requestLength) {
    if (WaitFor(m_socket, POLLOUT, deadline) == 0) Raise(DEV_EIO_TIME_OUT);
    ssize_t n =
        ::send(m_socket, request + sent, static_cast<size_t>(requestLength - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<int>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Raise(DEV_EIO_SOCKET_DISCONNECT);
    }
  }

  // The whole answer: the MBAP header, then as many bytes as it announces.
  uint8_t response[kFrameBufferSize];
  // These are the header bytes up to and including the length field. The length counts what
  // follows, starting with the unit byte.
  constexpr int kHeader = kMbapLength - 1;
  ReceiveExactly(m_socket, response, kHeader, deadline);
  int rest = ReadBigEndian16(response + kMbapLengthField);
  // At least unit, function and one more byte. A read of one register, for example, answers with
  // length 5.
  if (rest < 3 || kHeader + rest > kFrameBufferSize) Raise(DEV_EIO_RESPONSE_BAD);
  ReceiveExactly(m_socket, response + kHeader, rest, deadline);

  std::span<const uint8_t> body;
  // The answer is checked against the request without its prefix; body is the part the caller
  // gets.
  int rc = CheckResponse({request + prefixLength, static_cast<size_t>(requestLength - prefixLength)},
                         {response, static_cast<size_t>(kHeader + rest)}, body);
  if (rc != DEV_OK) Raise(rc);
  std::memcpy(payload, body.data(), body.size());
  return static_cast<int>(body.size());
}

int CSockEIO::OPCInternalSocketCommand(const uint8_t* request, int requestLength, int prefixLength, uint8_t* payload) {
  if (m_pfnRelay == nullptr) Raise(DEV_EIO_SOCKET_DISCONNECT);
  uint8_t exchange[kFrameBufferSize] = {};
  std::memcpy(exchange, request, static_cast<size_t>(requestLength));
  int length = requestLength;
  // The callback gets the request in exchange and returns the answer in the same buffer with its
  // length. Zeroing the buffer first makes unread bytes 0.
  m_pfnRelay(m_dwHandle, exchange, &length);
  // Without a response event the answer cannot be awaited, and this is treated as a disconnect.
  if (m_pResponseEvent == nullptr) Raise(DEV_EIO_SOCKET_DISCONNECT);

  // The host gets 60 s beyond the socket time-out, with the sum capped to avoid overflow; 3000 ms
  // waits 63000 ms.
  uint32_t wait = m_dwTimeOut > UINT32_MAX - 60000u ? UINT32_MAX : m_dwTimeOut + 60000u;
  if (!DevEventWait(m_pResponseEvent, wait)) {
    DevEventSet(m_pResponseEvent);
    Raise(DEV_EIO_TIME_OUT);
  }
  // Reset so the next request waits for its own answer.
  DevEventReset(m_pResponseEvent);

  // From here on the host learns on every outcome that the buffer is free.
  struct DoneSignal {
    CSockEIO* self;
    ~DoneSignal() { self->SetResStopEvent(); }
  } done{this};

  // A length the host got wrong must not take the check past the buffer.
  if (length <= 8 || length > kFrameBufferSize) Raise(DEV_EIO_RESPONSE_BAD);
  std::span<const uint8_t> body;
  int rc = CheckResponse({request + prefixLength, static_cast<size_t>(requestLength - prefixLength)},
                         {exchange, static_cast<size_t>(length)}, body);
  if (rc != DEV_OK) Raise(rc);
  std::memcpy(payload, body.data(), body.size());
  return static_cast<int>(body.size());
}

int CSockEIO::CheckConnect() {
  // Checks the link: poll waits up to 1 s for writability, then a zero-byte send reports an error
  // on a socket known to be broken. A poll that merely times out still counts as connected.
  if (!m_bConnected || m_socket < 0) return DEV_EIO_CONNECT_FAIL;
  pollfd p{m_socket, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 1000);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return DEV_EIO_CONNECT_FAIL;
  if (::send(m_socket, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return DEV_EIO_CONNECT_FAIL;
  return DEV_OK;
}

void CSockEIO::SetResStopEvent() {
  // Nothing is signalled when the host set no done event.
  if (m_pResponseDoneEvent != nullptr) DevEventSet(m_pResponseDoneEvent);
}

}  // namespace corvel::plugin
