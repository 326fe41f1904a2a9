#pragma once

// The worker of one slot-series device (CDEVICESLOTPARDO): the same queue,
// heartbeat supervision, online state and address follow-up as the
// active-tag series worker, but a message is applied through the device's
// UpdateConfig (the slot table of 'PowerOn', 'Update configuration' and
// 'Update System') and UpdateStatus (the changed channels of one slot).

#include <cstdint>

#include "activetag/TagOpcWork.h"
#include "devices/DeviceWorker.h"
#include "devtypes.h"

class CDEVICESLOTPARDO;

class COBJDEVSLOTPARDOThread : public CDeviceWorker {
 public:
  static constexpr std::chrono::milliseconds kConfiguredPoll{500};
  static constexpr std::chrono::milliseconds kIdleWait{30000};
  static constexpr std::chrono::milliseconds kMessagePause{30};

  COBJDEVSLOTPARDOThread(CIODEVLIST* devList, CDEVICESLOTPARDO* device);
  ~COBJDEVSLOTPARDOThread() override;

 protected:
  void Execute() override;

 private:
  bool ProcessEntry(const QueuedMessage& entry);
  void OnPowerOn(const TAG_OPC_WORK& work);
  void OnHeartbeat(const TAG_OPC_WORK& work);
  void OnUpdateConfiguration(const TAG_OPC_WORK& work);
  void OnUpdateStatus(const TAG_OPC_WORK& work);
  void OnUpdateSystem(const TAG_OPC_WORK& work);
  void ProcessSlotMessage(const TAG_OPC_WORK& work, uint8_t msgType);
  bool HandleConfigMessage(uint8_t msgType, const TAG_OPC_WORK& work, SYSTEMTIME* time, uint8_t* changed);
  bool HandleStatusMessage(const TAG_OPC_WORK& work, SYSTEMTIME* time, uint8_t* changed);
  void CheckPeerAddress(const TAG_OPC_WORK& work);

  void OnConnectFail();
  void SyncSaveDevice();
  void SyncDropConnection();
  void SyncHeartbeatTimeout();
  void SetDeviceOnline();
  void SetDeviceOffline();

  CDEVICESLOTPARDO* Device() const;
  bool IsStopping() const;

  // A configuration was applied during the current message.
  bool m_bConfigApplied = false;
};
