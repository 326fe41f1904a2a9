#pragma once

// The device of the active-tag series (series kind 0): an Ethernet I/O device
// that pushes its channel values to the active-tag port and is bound to its
// model's plug-in, through which the server learns the channel layout and
// the channel texts and writes the outputs.
//
// Channels come in six kinds whose counts the plug-in reports, inputs first
// (kinds 0-2), then outputs (kinds 3-5); channel c of C is numbered across
// the kinds in that order. The device keeps the channel types, values and
// enable and lock masks that the device last sent, and three texts of every
// channel (alias, text for 0, text for a non-zero value) in two groups: the
// inputs (rows 0..I-1) and the outputs (output channel c has row c - I).
//
// The worker (COBJDEVJOLTAThread) reads and writes the channel state; the
// new-device worker fills it at creation; dialogs and the OPC callbacks read
// the texts from their own threads. Both are guarded by locks of their own.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "activetag/ChannelPayload.h"
#include "devices/Device.h"

class CDEVICEJOLTA : public CDEVICE {
 public:
  static constexpr int kChannelKinds = 6;
  static constexpr int kFirstOutputKind = 3;
  // Text groups of LoadAliasNames and the text accessors.
  static constexpr int kInputGroup = 0;
  static constexpr int kOutputGroup = 1;
  // Bytes of one text row: 16 characters and a zero.
  static constexpr size_t kTextRow = 17;
  static constexpr size_t kTextChars = 16;

  // Binds the plug-in of the model's section and asks it for the channel
  // layout. Without a plug-in the device has no channels; a plug-in file
  // that does not load makes the model name "UNKNOWN".
  CDEVICEJOLTA(CIODEVLIST* owner, const std::string& name, const std::string& modelName, uint8_t useOpcGw,
               int8_t series);
  ~CDEVICEJOLTA() override;

  // ---- Series operations ----
  void Start(const std::string& ip, int port, int heartbeat, uint8_t sampling, uint8_t simulate, uint16_t refresh,
             int timeout) override;
  std::shared_ptr<CDEVICE> DeviceCopy(const std::string& ip, const std::string& newName) override;
  int GetTagValue(CTAG* tag, int handle) override;
  // Float and double values are cut to three decimals before they go out.
  int SetTagValue(CTAG* tag, VARIANT& value, int handle) override;
  void SetDeviceStruct(DeviceStruct* record) override;
  void OnReceive(ActiveTagMessage message, uint32_t protocolWord) override;
  void ConfigureFromRow(const DeviceStruct& row) override;
  void ConfigureTagFromRow(TagStruct& row) override;

  // ---- Channel layout (fixed at construction) ----
  // K0..K5; 0 outside.
  int GetKindCount(int kind) const;
  // I: channels of the input kinds.
  int GetInputCount() const { return m_nInputCount; }
  // First channel number of a kind.
  int GetKindStart(int kind) const;

  // ---- Channel state as last received ----
  // Types and values have C entries; masks keep all 64 bits.
  ChannelPayload GetChannelState() const;
  // Takes the types and values of the first C entries and both masks.
  void SetChannelState(const ChannelPayload& state);
  // 0 for a channel out of range.
  uint8_t GetChannelType(int channel) const;
  void SetChannelType(int channel, uint8_t type);
  // 0 for a channel out of range.
  uint32_t GetChannelValue(int channel) const;
  void SetChannelValue(int channel, uint32_t value);
  uint64_t GetEnableMask() const;
  uint64_t GetLockMask() const;

  // ---- Channel texts ----
  // The three texts of a group from the plug-in, through the own handle.
  // Nothing in test mode, while not connected or without plug-in.
  void LoadAliasNames(int group);
  // The three texts of one channel (group 0: channel 0..I-1; group 1:
  // channel I..C-1), through handle (0 = the own one, connected first).
  void LoadChannelAlias(int group, int channel, int handle);
  // A channel's texts; "" when out of range.
  std::string GetAliasName(int group, int channel) override;
  std::string GetAliasLogicOff(int group, int channel);
  std::string GetAliasLogicOn(int group, int channel);
  // Stores an alias, cut to 16 characters.
  void SetAliasName(int group, int channel, const std::string& text);

 private:
  struct TextTables {
    std::vector<char> alias;
    std::vector<char> logicOff;
    std::vector<char> logicOn;
    size_t rows = 0;
  };
  enum class TextKind { kAlias, kLogicOff, kLogicOn };

  // The row of channel in its group's table; false when out of range.
  bool TextRow(int group, int channel, size_t& row) const;
  std::string ReadText(int group, int channel, TextKind kind) const;
  // Asks the plug-in for count texts from first on into fresh tables of the
  // group's size; false when it cannot be asked.
  bool FetchTexts(int group, int first, int count, int handle, TextTables& out);

  std::array<int, kChannelKinds> m_nKindCount{};
  int m_nInputCount = 0;

  mutable std::mutex m_channelMutex;
  std::vector<uint8_t> m_ChannelTypes;
  uint64_t m_nEnableMask = 0;
  std::vector<uint32_t> m_ChannelValues;
  uint64_t m_nLockMask = 0;

  mutable std::mutex m_textTableMutex;
  TextTables m_Texts[2];
};
