#pragma once

// The gateway's side of the master and slave listeners: the protocol object
// the listener keeps per connection, and the slave port's map as the gateway
// searches it.
//
// The listener's object owns the connection's part in the program: when the
// listener lets it go (on the deferred-delete thread, or at once during the
// teardown), the connection is shut down there, even while a device still
// holds the slave connection itself (the device keeps an inert object).

#include <memory>

#include "net/ConnectionMap.h"
#include "net/IPortConnection.h"
#include "gateway/SlaveMap.h"
#include "gateway/SocketAdminCmd.h"
#include "gateway/SocketMasterDevice.h"
#include "gateway/SocketSlaveDevice.h"

class CSlavePortObject : public IPortConnection {
 public:
  explicit CSlavePortObject(std::shared_ptr<CSocketSlaveDevice> slave) : m_pSlave(std::move(slave)) {}
  ~CSlavePortObject() override { m_pSlave->Shutdown(); }
  CSlavePortObject(const CSlavePortObject&) = delete;
  CSlavePortObject& operator=(const CSlavePortObject&) = delete;

  bool SocketReceiveData(const uint8_t* bytes, int count) override { return m_pSlave->SocketReceiveData(bytes, count); }
  void DetachMessageSink() override { m_pSlave->SetMsgLines(nullptr); }
  void ClearSocket() override { m_pSlave->ClearSocket(); }

  const std::shared_ptr<CSocketSlaveDevice>& Slave() const { return m_pSlave; }

 private:
  std::shared_ptr<CSocketSlaveDevice> m_pSlave;
};

class CMasterPortObject : public IPortConnection {
 public:
  explicit CMasterPortObject(std::shared_ptr<CSocketMasterDevice> master) : m_pMaster(std::move(master)) {}
  ~CMasterPortObject() override { m_pMaster->Shutdown(); }
  CMasterPortObject(const CMasterPortObject&) = delete;
  CMasterPortObject& operator=(const CMasterPortObject&) = delete;

  bool SocketReceiveData(const uint8_t* bytes, int count) override {
    return m_pMaster->SocketReceiveData(bytes, count);
  }
  void DetachMessageSink() override { m_pMaster->SetMsgLines(nullptr); }
  void ClearSocket() override { m_pMaster->ClearSocket(); }

  const std::shared_ptr<CSocketMasterDevice>& Master() const { return m_pMaster; }

 private:
  std::shared_ptr<CSocketMasterDevice> m_pMaster;
};

class CAdminPortObject : public IPortConnection {
 public:
  explicit CAdminPortObject(std::shared_ptr<CSocketAdminCmd> command) : m_pCommand(std::move(command)) {}
  ~CAdminPortObject() override { m_pCommand->Shutdown(); }
  CAdminPortObject(const CAdminPortObject&) = delete;
  CAdminPortObject& operator=(const CAdminPortObject&) = delete;

  bool SocketReceiveData(const uint8_t* bytes, int count) override {
    return m_pCommand->SocketReceiveData(bytes, count);
  }
  void DetachMessageSink() override { m_pCommand->SetMsgLines(nullptr); }
  void ClearSocket() override { m_pCommand->ClearSocket(); }

  const std::shared_ptr<CSocketAdminCmd>& Command() const { return m_pCommand; }

 private:
  std::shared_ptr<CSocketAdminCmd> m_pCommand;
};

// The slave port's listener map as a slave map. The search copies the slave
// connection out under the map's lock and never takes a reference to the
// listener's object, so that only the listener ends it.
class CPortSlaveMap : public ISlaveMap {
 public:
  explicit CPortSlaveMap(const CConnectionMap<IPortConnection>& map) : m_map(map) {}

  std::shared_ptr<CSocketSlaveDevice> FindFirst(
      const std::function<bool(const CSocketSlaveDevice&)>& match) const override;

 private:
  const CConnectionMap<IPortConnection>& m_map;
};
