#pragma once

// The device of the slot series (series kind 2): a cellular unit whose main
// board is slot 0 and whose expansion modules sit in slots 1..S-1, reached
// through the server's gateway and bound to its model's slot-variant
// plug-in. It keeps the slot table the unit last reported (module id per
// slot; type, enable, lock and raw value per channel) and three texts per
// (slot, channel). Slot 0's tags hang on the device, every other slot's on a
// group whose slot index is the slot number.
//
// The worker (COBJDEVSLOTPARDOThread) applies configuration and status
// messages through UpdateConfig and UpdateStatus; the new-device worker
// fills the table at creation; dialogs, the tag list and the OPC callbacks
// read texts and the table from their own threads. Both are locked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "activetag/SlotPardo.h"
#include "devices/Device.h"

class CTAG;
class CGROUP;

class CDEVICESLOTPARDO : public CDEVICE {
 public:
  // The unit and at most 10 expansion slots.
  static constexpr int kMaxSlots = 11;
  static constexpr int kStatusTagFirst = 9000;
  static constexpr int kStatusTagLast = 9998;

  CDEVICESLOTPARDO(CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
                   int8_t series);
  ~CDEVICESLOTPARDO() override;

  // ---- Series operations ----
  void Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate, uint16_t refresh,
             int timeout) override;
  std::shared_ptr<CDEVICE> DeviceCopy(const std::string& ip, const std::string& newName) override;
  int GetTagValue(CTAG* tag, int handle) override;
  int SetTagValue(CTAG* tag, VARIANT& value, int handle) override;
  void SetDeviceStruct(DeviceStruct* record) override;
  void OnReceive(ActiveTagMessage message, uint32_t protocolWord) override;
  // C becomes the sum of the first nine kind counts of the model row; an id
  // without a row keeps C.
  void SetModel(int16_t productId) override;
  int GetSlotServerName(uint8_t slot, std::string& out, int handle) override;
  int GetSlotCount() override { return m_nSlotCount.load(); }
  void SetSlotCount(int16_t count) override { m_nSlotCount = static_cast<uint16_t>(count); }
  int InitSlot(int handle) override;
  int InitSlotV2(int handle) override;
  bool UpdateStatus(uint8_t version, QUILLON_TAG_SETTING* setting, FILETIME* time, LearnedAt readAt,
                    uint8_t* changed) override;
  int UpdateConfig(uint8_t msgType, int heartbeatInterval, DEV_OPCSLOTPARDO* slots, SYSTEMTIME* time, LearnedAt readAt,
                   std::recursive_mutex* treeMutex, uint8_t* changed) override;
  void ConfigureFromRow(const DeviceStruct& row) override;
  void ConfigureGroupFromRow(CGROUP& group, const GroupStruct& row) override;
  void ConfigureTagFromRow(TagStruct& row) override;
  std::string GetAliasName(int slot, int channel) override;

  // ---- Slot set-up on the own handle ----
  // ids holds the module id of every slot of the table it came from; the
  // plug-in gets a copy of at least kMaxSlots entries.
  int InitSlotConnected(const std::vector<uint16_t>& ids);

  // ---- Slot table ----
  DEV_OPCSLOTPARDO GetSlotTable() const;
  void SetSlotTable(const DEV_OPCSLOTPARDO& table);
  // Sizes the table for S slots of C channels; slot 0 takes the product id.
  void AllocateSlotTable(int slots, int channels, uint16_t productId);
  uint16_t GetSlotId(int slot) const;
  void SetSlotId(int slot, uint16_t id);
  // One channel's raw value.
  void SetSlotValue(int slot, int channel, uint32_t value);

  // ---- Channel texts ----
  // Texts of every expansion slot but the serial module's, own handle.
  bool LoadAllAliasNames();
  // The three texts of count channels from first on; false in test mode, for
  // a slot outside the table, handle 0 or no plug-in, or when a text call
  // fails (the texts it did not reach stay as they were).
  bool LoadAliasNames(int handle, int slot, uint16_t first, uint16_t count);
  // One channel's texts; handle 0 = the own one, connected first.
  void LoadChannelAlias(int slot, int channel, int handle);
  std::string GetAliasLogicOff(int slot, int channel);
  std::string GetAliasLogicOn(int slot, int channel);
  // Stores at most 16 characters.
  void SetAliasName(int slot, int channel, const std::string& text);
  // Copies the cells both records hold.
  bool CopyAliasNames(const DEV_OPCSLOTPARDO_ALIASNAME& other);

  // ---- Updates (the worker) ----
  bool ApplyStatusV4(QUILLON_TAG_SETTING& setting, const FILETIME& time, LearnedAt readAt, uint8_t* changed);
  bool ApplyStatusV2(QUILLON_TAG_SETTING& setting, const FILETIME& time, LearnedAt readAt, uint8_t* changed);
  bool ApplyChannelTypes(QUILLON_TAG_SETTING& setting, const FILETIME& at);
  bool SetHeartbeatPeriod(uint8_t msgType, uint16_t interval);
  CTAG* CreateChannelTag(CNODE* node, int nameIndex, int tagNumber, const std::string& channelName,
                         const std::string& modeName, int accessRight, int position, int dataType, int slot);

 private:
  // The text record with the current counts: made when missing, re-made
  // (keeping the cells both hold) when S or C changed. Under m_textMutex.
  DEV_OPCSLOTPARDO_ALIASNAME& TextRecordLocked();
  std::string ReadCell(int slot, int channel, int which);
  // DEV_SetSlotCntAndMaxChannels once the device has a protocol word.
  void SendSlotCounts(CPluginLibrary& plugin, int handle);
  // The worker is stopping: updates end early.
  bool WorkerStopping();
  // A digital channel's bit the tag of slot took from a status: the table
  // holds it, and a status tag of slot 0 gives its slot's state.
  void TakeDigitalValue(int slot, const CTAG& tag, uint32_t bit, uint8_t* changed, const FILETIME& at);
  // Slot states from the status tags 9000 + i.
  void UpdateSlotStates(uint8_t* changed, const FILETIME& at);
  // at: when the slot's state was stated (the frame's time).
  void SetSlotState(int slot, bool present, const FILETIME& at);

  std::atomic<uint16_t> m_nSlotCount{4};
  mutable std::mutex m_slotMutex;
  DEV_OPCSLOTPARDO m_SlotTable;
  mutable std::mutex m_textMutex;
  std::unique_ptr<DEV_OPCSLOTPARDO_ALIASNAME> m_pAliasNames;
};
