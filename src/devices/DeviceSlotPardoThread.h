#pragma once

// The worker of one slot-series device (CDEVICESLOTPARDO): the queue,
// heartbeat supervision, online state and address follow-up of every series
// (CSeriesWorker), with its own framings; a message is applied through the
// device's UpdateConfig (the slot table of 'PowerOn', 'Update configuration'
// and 'Update System') and UpdateStatus (the changed channels of one slot).

#include <cstdint>

#include "activetag/TagOpcWork.h"
#include "devices/DeviceWorker.h"
#include "devtypes.h"

class CDEVICESLOTPARDO;

class COBJDEVSLOTPARDOThread : public CSeriesWorker {
 public:
  COBJDEVSLOTPARDOThread(CIODEVLIST* devList, CDEVICESLOTPARDO* device);
  ~COBJDEVSLOTPARDOThread() override;

 protected:
  // The plain, 0xFF and both "DAC?" framings; any other protocol word drops
  // the message.
  bool ReadWork(const QueuedMessage& entry, TAG_OPC_WORK& work) override;
  // Follows the source address, then traces the message kind.
  void CheckMessageSource(const TAG_OPC_WORK& work) override;
  // The slot table or the changed channels of one slot; a heartbeat nothing.
  void ApplyMessage(const TAG_OPC_WORK& work, uint8_t msgType) override;
  void ReleaseMessageConnection() override;

 private:
  void ProcessSlotMessage(const TAG_OPC_WORK& work, uint8_t msgType);
  bool HandleConfigMessage(uint8_t msgType, const TAG_OPC_WORK& work, SYSTEMTIME* time, uint8_t* changed);
  bool HandleStatusMessage(const TAG_OPC_WORK& work, SYSTEMTIME* time, uint8_t* changed);

  CDEVICESLOTPARDO* Device() const;

  // A configuration was applied during the current message.
  bool m_bConfigApplied = false;
};
