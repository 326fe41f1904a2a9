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

class COBJDEVJOLTAThread : public CSeriesWorker {
 public:
  COBJDEVJOLTAThread(CIODEVLIST* devList, CDEVICEJOLTA* device);
  ~COBJDEVJOLTAThread() override;

 protected:
  // Marks the device as reached through the gateway when its framing says
  // so, then reads the header.
  bool ReadWork(const QueuedMessage& entry, TAG_OPC_WORK& work) override;
  // The channel block of the plain and 0xFF framings.
  void ProcessChannelMessage(const TAG_OPC_WORK& work, uint8_t msgType) override;
  // A "DAC?" 'Update Status': the changed channels only.
  void ApplyStatusChange(const TAG_OPC_WORK& work) override;

 private:
  // Sets the value of a tag from a raw channel value (scaled through the
  // plug-in when the channel type says so) and publishes it, unless the tag
  // holds a word newer than the report read at readAt; false then.
  bool SetTagRawValue(CTAG& tag, const DEV_CHTYPEINFO& info, uint8_t channelType, uint32_t raw, const FILETIME& time,
                      LearnedAt readAt);

  CDEVICEJOLTA* Device() const;
};
