#pragma once

// The worker of one active-tag series device (CDEVICEJOLTA). It takes the
// device's messages off its queue and applies them to the device's tags:
// it creates and deletes channel tags as the device enables and disables
// channels, retypes them when a channel changes type, converts raw values
// (through the plug-in where a channel is scaled) and publishes each changed
// value with the device's time. It supervises the device's heartbeat, keeps
// its online state and follows a change of its address.
//
// Main-thread work (saving rows, dropping connections) goes through the
// synchronous call to the main thread; the tag-list view is only asked to
// refresh.

#include <cstdint>
#include <string>

#include "activetag/ChannelPayload.h"
#include "devices/DeviceWorker.h"
#include "activetag/TagOpcWork.h"
#include "devplugin.h"
#include "devtypes.h"

class CDEVICEJOLTA;
class CTAG;

class COBJDEVJOLTAThread : public CDeviceWorker {
 public:
  // Pause of the configured-state check.
  static constexpr std::chrono::milliseconds kConfiguredPoll{500};
  // Wake-up period without heartbeat supervision.
  static constexpr std::chrono::milliseconds kIdleWait{30000};
  // Pause after each message.
  static constexpr std::chrono::milliseconds kMessagePause{30};

  COBJDEVJOLTAThread(CIODEVLIST* devList, CDEVICEJOLTA* device);
  ~COBJDEVJOLTAThread() override;

 protected:
  void Execute() override;

 private:
  // Applies one queued message; false when the thread is to end.
  bool ProcessEntry(const QueuedMessage& entry);
  void OnPowerOn(const TAG_OPC_WORK& work);
  void OnHeartbeat(const TAG_OPC_WORK& work);
  void OnUpdateConfiguration(const TAG_OPC_WORK& work);
  void OnUpdateStatus(const TAG_OPC_WORK& work);
  void OnUpdateSystem(const TAG_OPC_WORK& work);

  // The channel block of the plain and 0xFF framings.
  void ProcessChannelMessage(const TAG_OPC_WORK& work, uint8_t msgType);
  // A "DAC?" 'Update Status': the changed channels only.
  void ApplyStatusChange(const TAG_OPC_WORK& work);
  // The message's time as UTC: stored as the device time, returned as a
  // time stamp; bias in minutes (UTC = local + bias).
  FILETIME MessageTime(const TAG_OPC_WORK& work, uint8_t msgType, int& bias);
  // Sets the value of a tag from a raw channel value (scaled through the
  // plug-in when the channel type says so) and publishes it.
  void SetTagRawValue(CTAG& tag, const DEV_CHTYPEINFO& info, uint8_t channelType, uint32_t raw, const FILETIME& time);
  CTAG* CreateChannelTag(int index, int tagNumber, const char* channelName, const char* modeName, int accessRight,
                         int chIOIndex, int dataType, int slot);
  // A message from another address: the device follows it.
  void CheckPeerAddress(const TAG_OPC_WORK& work);

  void OnConnectFail();
  void SyncSaveDevice();
  void SyncDropConnection();
  void SyncHeartbeatTimeout();
  void SetDeviceOnline();
  void SetDeviceOffline();

  CDEVICEJOLTA* Device() const;
  bool IsStopping() const;
};
