#pragma once

// CSockEIO: the transport under one plug-in connection. Direct mode owns a
// TCP socket to the device (or to the gateway, with the request prefix in
// front of each request); relay mode hands each request to the host's
// callback and waits for the host's response event.

#include <cstdint>

#include "devplugin.h"

namespace corvel::plugin {

constexpr int kIpTextSize = 20;  // 19 characters and the terminator

class CSockEIO {
 public:
  // Direct mode: not connected until Connect.
  CSockEIO(const char* szIP, uint16_t wPort, uint32_t dwTimeOut);
  // Relay mode: the callback comes later (DEV_SetCallbackRWModbusCmd).
  CSockEIO(DEV_HOSTCONTEXT dwHandle, uint32_t dwTimeOut);
  virtual ~CSockEIO();
  CSockEIO(const CSockEIO&) = delete;
  CSockEIO& operator=(const CSockEIO&) = delete;

  // Opens the connection (closing an open one first). Raises 2007 for a bad
  // address, 2003 when no socket can be made, 2001 when the connection is not
  // made in time and 2008 when it is refused.
  void Connect(const char* szIP, uint16_t wPort, uint32_t dwTimeOut);
  void OpenSockets() { Connect(m_IPAddr, m_wPort, m_dwTimeOut); }
  void CloseSockets();

  // Sends one request (prefix included) and returns the checked response's
  // payload (the bytes after the function code) in payload, which holds
  // kFrameBufferSize bytes; returns the payload length. Raises on failure.
  int SendCommand(const uint8_t* request, int requestLength, int prefixLength, uint8_t* payload);

  // Liveness test: 0, or 2008.
  int CheckConnect();
  void SetResStopEvent();

  bool IsConnected() const { return m_bConnected; }
  void SetConnected(bool connected) { m_bConnected = connected; }
  bool IsRelay() const { return m_bRelay; }
  bool HasSocket() const { return m_socket >= 0; }

  uint32_t TimeOut() const { return m_dwTimeOut; }
  void SetTimeOut(uint32_t ms) { m_dwTimeOut = ms; }
  uint16_t Port() const { return m_wPort; }
  void SetPort(uint16_t port) { m_wPort = port; }
  const char* Address() const { return m_IPAddr; }

  void SetRelayCallback(DEV_RELAYPROC callback) { m_pfnRelay = callback; }
  void SetResponseEvents(DEV_EVENT* response, DEV_EVENT* responseDone) {
    m_pResponseEvent = response;
    m_pResponseDoneEvent = responseDone;
  }

 private:
  int SocketCommand(const uint8_t* request, int requestLength, int prefixLength, uint8_t* payload);
  int OPCInternalSocketCommand(const uint8_t* request, int requestLength, int prefixLength, uint8_t* payload);
  void DiscardStaleInput();
  void SetAddress(const char* szIP);

  int m_socket = -1;
  uint32_t m_dwTimeOut;
  char m_IPAddr[kIpTextSize] = {};
  uint16_t m_wPort = 0;
  bool m_bConnected = false;
  DEV_RELAYPROC m_pfnRelay = nullptr;
  DEV_HOSTCONTEXT m_dwHandle = 0;
  bool m_bRelay = false;
  DEV_EVENT* m_pResponseEvent = nullptr;
  DEV_EVENT* m_pResponseDoneEvent = nullptr;
};

// True when text is a dotted IPv4 address that fits the connection's field.
bool IsValidIpText(const char* text);

}  // namespace corvel::plugin
