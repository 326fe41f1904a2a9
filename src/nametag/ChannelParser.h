#pragma once

// One analog channel of the slot tree and the metadata of a channel.
//
// Digital metadata (add form, one per enabled channel): u16 unique id, u16
// subtype id. Analog metadata adds one byte, the channel number.
// Analog channel, add form: value type byte, value (1, 2 or 4 bytes), analog
// metadata. Update form: u16 unique id, then the value, whose width follows
// the existing tag's value type.

#include <cstdint>

#include "RtuFrame.h"
#include "TreeContext.h"

namespace RTU_PROTOCOL {

class CChannelMetaData {
 public:
  virtual ~CChannelMetaData() = default;
  virtual bool ParseBuffer(CByteReader& r) = 0;
  size_t m_nRecordSize = 0;
};

class CDigitalChannelMetaData : public CChannelMetaData {
 public:
  bool ParseBuffer(CByteReader& r) override;
  uint16_t m_wUniqueId = 0;
  uint16_t m_wSubtypeId = 0;
};

class CAnalogChannelMetaData : public CDigitalChannelMetaData {
 public:
  bool ParseBuffer(CByteReader& r) override;
  uint8_t m_byChannelNumber = 255;
};

class CChannelParser {
 public:
  CChannelParser(IRtuDevice* device, uint8_t mode) : m_pDevice(device), m_byMode(mode) {}
  virtual ~CChannelParser() = default;
  virtual bool ParseBuffer(CByteReader& r, CTreeContext& ctx) = 0;
  size_t m_nRecordSize = 0;

 protected:
  IRtuDevice* m_pDevice;
  uint8_t m_byMode;
};

class CAnalogChannelParser : public CChannelParser {
 public:
  using CChannelParser::CChannelParser;
  bool ParseBuffer(CByteReader& r, CTreeContext& ctx) override;

  uint8_t m_byValueType = 0;
  uint32_t m_nValue = 0;  // the raw 1, 2 or 4 bytes, little-endian
  CAnalogChannelMetaData m_MetaData;

 private:
  // The wire value type of the slot node's tag with that unique id (0 when
  // there is none).
  uint8_t GetTagValueType(uint16_t uniqueId, const CTreeContext& ctx);
  static bool TagExists(uint16_t uniqueId, const CTreeContext& ctx);
};

// Bytes of a value of a wire value type 1..5, 0 for another type.
int AnalogValueWidth(uint8_t valueType);

}  // namespace RTU_PROTOCOL
