#pragma once

// The worker of one modular controller (CDEVICEMIRRA). A power-on,
// configuration or system message carries the controller's whole block: the
// worker rescans the modules through the plug-in and reconciles the slot
// groups and their channel tags with it (a changed module id rebuilds the
// slot's group; everything after the first empty slot is taken as empty;
// channels are created, deleted and retyped as the block enables, disables
// and retypes them). A heartbeat or status message carries the values of
// one slot ("DAC?" status: its changed channels). Scaled values convert
// through the plug-in keyed by module id (analog channels) or channel type.
// It supervises the heartbeat, keeps the online state and follows a change
// of the device's address.
//
// Main-thread work (saving rows, dropping connections) goes through the
// synchronous call to the main thread; the tag-list view is only asked to
// refresh.

#include <cstdint>
#include <optional>
#include <string>

#include "devices/DeviceWorker.h"
#include "activetag/TagOpcWork.h"
#include "devplugin.h"
#include "devtypes.h"

class CDEVICEMIRRA;
class CGROUP;
struct MirraConfigBlock;
class CTAG;

class COBJDEVMIRRAThread : public CSeriesWorker {
 public:
  COBJDEVMIRRAThread(CIODEVLIST* devList, CDEVICEMIRRA* device);
  ~COBJDEVMIRRAThread() override;

 protected:
  // Types 1, 3, 5: the configuration block; types 2, 4: one slot's values.
  void ProcessChannelMessage(const TAG_OPC_WORK& work, uint8_t msgType) override;
  // A "DAC?" 'Update Status': the changed channels of one slot.
  void ApplyStatusChange(const TAG_OPC_WORK& work) override;
  void ReleaseMessageConnection() override;

 private:
  void ApplyConfiguration(const TAG_OPC_WORK& work, uint8_t msgType);
  void ApplySlotValues(const TAG_OPC_WORK& work, uint8_t msgType);
  // Sets the value of a tag from a raw channel value (scaled through the
  // plug-in when the channel type says so, keyed by module id or channel
  // type) and publishes it, unless the tag holds a word newer than the
  // report read at readAt; false then.
  // storedRaw: the raw value the tag keeps instead of raw (a retyped
  // channel keeps its old one).
  bool SetTagRawValue(CTAG& tag, const DEV_CHTYPEINFO& info, uint16_t moduleId, uint8_t channelType, uint32_t raw,
                      const FILETIME& time, LearnedAt readAt, std::optional<int32_t> storedRaw = std::nullopt);

  CDEVICEMIRRA* Device() const;

  // The own plug-in handle was connected for the message in work.
  bool m_bPluginConnected = false;
};
