#pragma once

// CMODULE: one plug-in connection as kept in the module list, with the values
// it was created with. The copies are updated together with the socket's own
// values; the socket's are the ones in use.

#include <cstdint>
#include <memory>
#include <mutex>

#include "ciofunc.h"

namespace corvel::plugin {

// What a model keeps per connection beyond the framework's fields; made by
// the model on first use and deleted with the connection.
class ModelState {
 public:
  virtual ~ModelState() = default;
};

class CMODULE : public CIOFUNC {
 public:
  CMODULE(const ModelDescriptor& model, std::unique_ptr<CModbus> modbus, DEV_HOSTCONTEXT dwHandle, const char* szIP,
          uint16_t wPort, uint32_t dwTimeOut, uint16_t value, uint8_t unitId);

  // Serialises the operations on this connection: a host may use one handle
  // from more than one thread.
  std::mutex& OperationLock() { return m_operationLock; }

  void SetSyncHandle(uint32_t value) { m_dwSyncHandle = value; }
  void SetNotifyConn(uint32_t value) { m_dwNotifyConn = value; }
  void SetConnectTimer(uint32_t dwTimeOut, uint16_t value);
  void SetTCPPort(uint16_t wPort);
  void SetRelayCallback(DEV_RELAYPROC callback);

  // The creation values as last set.
  DEV_HOSTCONTEXT HostContext() const { return m_dwHandle; }
  uint8_t UnitId() const { return m_bytUnitId; }
  uint16_t Value() const { return m_wValue; }
  uint32_t SyncHandle() const { return m_dwSyncHandle; }
  uint32_t NotifyConn() const { return m_dwNotifyConn; }

  // The model's own state of this connection (null until the model sets it).
  ModelState* State() { return m_pState.get(); }
  void SetState(std::unique_ptr<ModelState> state) { m_pState = std::move(state); }

 private:
  std::mutex m_operationLock;
  DEV_HOSTCONTEXT m_dwHandle;
  DEV_RELAYPROC m_pfnRelay = nullptr;
  uint32_t m_dwSyncHandle = 0;
  uint32_t m_dwNotifyConn = 0;
  uint16_t m_wValue;
  uint8_t m_bytUnitId;
  uint32_t m_dwTimeOut;
  char m_szIP[kIpTextSize] = {};
  uint16_t m_wPort;
  std::unique_ptr<ModelState> m_pState;
};

}  // namespace corvel::plugin
