#pragma once

// The modular controller (series kind 1): a head unit with up to 16
// expansion modules in slots, each of up to 16 channels of one kind. The
// controller pushes its whole configuration block with every power-on,
// configuration and system message and the values of one slot with its
// heartbeats and status messages; the server reaches it through the Mirra
// plug-in, which numbers the slots from 1 (slot row r is the plug-in's slot
// r + 1).
//
// The device keeps the last configuration block and three texts of every
// slot channel (alias, text for 0, text for a non-zero value). Each slot's
// module is a group ("S03-DI-A") holding the slot's channel tags; the
// device node holds only the connection tag.
//
// The worker (COBJDEVMIRRAThread) reads and writes the block; the
// configuration reading and the group rows read it from other threads; the
// dialogs and the tag code read the texts. Both have locks of their own.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devices/Device.h"

// The configuration block of the controller, slot rows 0..15 (little-endian
// on the wire: 16 channel types, 16 module ids, 16 enable masks, 16 x 16 raw
// values, 16 lock masks).
struct MirraConfigBlock {
  static constexpr int kSlots = 16;
  static constexpr int kChannels = 16;
  static constexpr size_t kBytes = 1136;

  std::array<uint8_t, kSlots> types{};
  std::array<uint16_t, kSlots> moduleIds{};
  std::array<uint16_t, kSlots> enableMasks{};
  std::array<std::array<uint32_t, kChannels>, kSlots> values{};
  std::array<uint16_t, kSlots> lockMasks{};

  // From the first kBytes of data; false (block untouched) when shorter.
  bool Parse(const uint8_t* data, size_t size);
  void Write(uint8_t out[kBytes]) const;
  // Empties a slot's masks and values.
  void ClearSlot(int row);
  static bool IsRow(int row) { return row >= 0 && row < kSlots; }
};

// The values of one slot in a 'Heartbeat' or 'Update Status' of the plain
// and 0xFF framings: slot row, channel type, module id, 16 raw values.
struct MirraSlotValues {
  static constexpr size_t kBytes = 69;
  uint16_t row = 0;
  uint8_t type = 0;
  uint16_t moduleId = 0;
  std::array<uint32_t, MirraConfigBlock::kChannels> values{};

  bool Parse(const uint8_t* data, size_t size);
};

class CDEVICEMIRRA : public CDEVICE {
 public:
  static constexpr size_t kTextRow = 17;
  static constexpr size_t kTextChars = 16;
  static constexpr int kSlots = MirraConfigBlock::kSlots;
  static constexpr int kChannels = MirraConfigBlock::kChannels;
  // What DEV_InitSlot reports in test mode.
  static constexpr int kTestSlotCount = 17;

  // Binds the plug-in of the model's section; a plug-in file that does not
  // load makes the model name "UNKNOWN".
  CDEVICEMIRRA(CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
               int8_t series);
  ~CDEVICEMIRRA() override;

  // ---- Series operations ----
  void Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate, uint16_t refresh,
             int timeout) override;
  std::shared_ptr<CDEVICE> DeviceCopy(const std::string& ip, const std::string& newName) override;
  // Through the tag's slot (row + 1) and number.
  int GetTagValue(CTAG* tag, int handle) override;
  // Float and double values are cut to three decimals before they go out.
  int SetTagValue(CTAG* tag, VARIANT& value, int handle) override;
  void SetDeviceStruct(DeviceStruct* record) override;
  void OnReceive(ActiveTagMessage message, uint32_t protocolWord) override;
  int GetSlotCount() override { return m_nSlotCount.load(); }
  void SetSlotCount(int16_t count) override { m_nSlotCount = static_cast<uint16_t>(count); }
  // DEV_InitSlot on a temporary handle (the count is not kept).
  int InitSlot(int handle) override;
  // DEV_InitSlot on the own handle, connected first; keeps the count.
  int InitSlotConnected();

  // ---- Configuration store ----
  void ConfigureGroupFromRow(CGROUP& group, const GroupStruct& row) override;
  void ConfigureTagFromRow(TagStruct& row) override;
  void GetSlotColumns(int slotIndex, int& slotType, int& enChNumber, int& chLocked) override;

  // ---- The configuration block ----
  MirraConfigBlock GetConfig() const;
  void SetConfig(const MirraConfigBlock& block);
  // One slot's values.
  void SetSlotValues(int row, const std::array<uint32_t, kChannels>& values);
  void SetSlotValue(int row, int channel, uint32_t value);

  // ---- Conversion ----
  // DEV_Raw2Value with a module id or channel type as key.
  bool RawToValue(int key, uint32_t raw, double* out, uint8_t mode);
  // The key of a tag's conversion: the module id for tag numbers 5000..6999
  // (analog inputs and outputs), else the channel type.
  static int ConversionKey(int tagNumber, uint16_t moduleId, uint8_t channelType);

  // ---- Channel texts (slot row, channel 0..15) ----
  // The three texts of every slot from the plug-in through the own handle.
  void LoadAliasNames();
  // The three texts of every channel of one slot row through the own
  // handle, connected first: a new module in the row. The row's old texts
  // go in any case, so the new module never shows the old module's.
  void LoadSlotAliasNames(int row);
  // The three texts of one channel through handle (0 = the own one).
  void LoadChannelAlias(int row, int channel, int handle);
  std::string GetAliasName(int row, int channel) override;
  std::string GetAliasLogicOff(int row, int channel);
  std::string GetAliasLogicOn(int row, int channel);
  // Stores an alias, cut to 16 characters; nothing outside the table.
  void SetAliasName(int row, int channel, const std::string& text);

 private:
  using TextTable = std::array<std::array<std::array<char, kTextRow>, kChannels>, kSlots>;
  // A slot-addressed text export into one slot's rows; false when it could
  // not be asked.
  bool FetchSlotTexts(int row, int first, int count, int handle, TextTable& alias, TextTable& on, TextTable& off);

  mutable std::mutex m_configMutex;
  MirraConfigBlock m_Config;
  mutable std::mutex m_textMutex;
  TextTable m_AliasName{};
  TextTable m_LogicOff{};
  TextTable m_LogicOn{};
  std::atomic<uint16_t> m_nSlotCount{0};
};
