#pragma once

// The device list as the name-tag protocol sees it (RTU_PROTOCOL::
// IRtuDeviceList), bound to the connection one frame came from, and the
// dispatcher's entry to the protocol (INameTagHandler): frames of a
// connection that no device is bound to yet run at once on the main thread;
// once Device Info has bound the connection, its frames are queued on that
// device's worker.

#include <memory>
#include <string>

#include "activetag/NameTagHandler.h"
#include "nametag/RtuDevice.h"

class CIODEVLIST;
class CSOCKETMSG;
class IConnectionSender;

class CRtuDevListView : public RTU_PROTOCOL::IRtuDeviceList {
 public:
  // connection: the list's key of the frame's connection (may be null);
  // sender: the same connection for replies.
  CRtuDevListView(CIODEVLIST* devList, CSOCKETMSG* connection, std::shared_ptr<IConnectionSender> sender);

  // A device of another series with that MAC is deleted (with its tags and
  // rows), so that the name-tag device that now speaks for the MAC is made
  // anew.
  RTU_PROTOCOL::IRtuDevice* FindDeviceByMac(const uint8_t mac[6]) override;
  void AttachSocket(RTU_PROTOCOL::IRtuDevice* device) override;
  std::string GetModuleName(uint16_t modelId) override;
  int GetDeviceCount() override;
  bool IsDeviceNameUsed(const std::string& name) override;
  int NextDeviceNameCounter() override;
  RTU_PROTOCOL::IRtuDevice* CreateDevice(const RTU_PROTOCOL::NewRtuDevice& spec) override;
  int GetHeartbeatTolerance() override;

 private:
  CIODEVLIST* m_pDevList;
  CSOCKETMSG* m_pConnection;
  std::shared_ptr<IConnectionSender> m_pSender;
  // Keeps the device Device Info found or made alive for the frame.
  std::shared_ptr<class CDEVICE> m_pHeld;
};

class CRtuNameTagHandler : public INameTagHandler {
 public:
  int ExecuteRtuCommand(CIODEVLIST* devList, CSOCKETMSG* connection, ActiveTagMessage message) override;
  void QueueMessage(const std::shared_ptr<CDEVICE>& device, ActiveTagMessage message) override;

  // The one handler of the process (it keeps no state).
  static CRtuNameTagHandler& Instance();
};
