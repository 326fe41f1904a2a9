/*
 * Keeps one connection's creation values next to its CIOFUNC base. Each setter updates the stored
 * copy and forwards the new value to the socket.
 */
#include "cmodule.h"

#include <cstring>

namespace corvel::plugin {

CMODULE::CMODULE(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus, DEV_HOSTCONTEXT dwHandle,
                 const char* szIP, uint16_t wPort, uint32_t dwTimeOut, uint16_t value, uint8_t unitId)
    : CIOFUNC(model, std::move(modbus)),
      m_dwHandle(dwHandle),
      m_wValue(value),
      m_bytUnitId(unitId),
      m_dwTimeOut(dwTimeOut),
      m_wPort(wPort) {
  // m_szIP starts zeroed and its last byte is never written, so a long address is cut short but
  // stays terminated.
  if (szIP != nullptr) std::strncpy(m_szIP, szIP, sizeof(m_szIP) - 1);
}

void CMODULE::SetConnectTimer(uint32_t dwTimeOut, uint16_t value) {
  m_dwTimeOut = dwTimeOut;
  m_wValue = value;
  Modbus().Socket().SetTimeOut(dwTimeOut);
}

void CMODULE::SetTCPPort(uint16_t wPort) {
  m_wPort = wPort;
  Modbus().Socket().SetPort(wPort);
}

void CMODULE::SetRelayCallback(DEV_RELAYPROC callback) {
  m_pfnRelay = callback;
  Modbus().Socket().SetRelayCallback(callback);
}

}  // namespace corvel::plugin
