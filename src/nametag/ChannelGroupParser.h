#pragma once

// The channel group of a group record: digital (u16 channel count c, enable
// and value bitmaps of ceil(c / 8) bytes each, then in the add form one
// metadata entry per set enable bit) or analog (u16 channel count, then the
// channels). CreateTag makes or refreshes the tags of a slot node from the
// add form; UpdateTag stores the values of the update form.

#include <memory>
#include <vector>

#include "ChannelInfoMgr.h"
#include "ChannelParser.h"

namespace RTU_PROTOCOL {

class CChannelGroupParser {
 public:
  CChannelGroupParser(IRtuDevice* device, uint8_t mode) : m_pDevice(device), m_byMode(mode) {}
  virtual ~CChannelGroupParser() = default;
  virtual bool ParseBuffer(CByteReader& r, CTreeContext& ctx) = 0;
  virtual void CreateTag(RtuNode slotNode, CTreeContext& ctx) = 0;
  virtual void UpdateTag(RtuNode slotNode, CTreeContext& ctx) = 0;

  size_t m_nRecordSize = 0;

 protected:
  // The catalogue group of a subtype; the neutral defaults when the
  // catalogue has none.
  static const CChannelInfoMgr::ChannelGroup& GroupOf(const CTreeContext& ctx, uint16_t subtypeId);
  static std::string UnitOf(const CTreeContext& ctx, uint16_t subtypeId);
  void LogCapacity();
  // Gives the tag the message's word about its channel: the add form stores
  // the value and sets the tag's quality (bad: the catalogue's Quality 0),
  // the update form stores and publishes it with the message's time. A tag
  // that holds a newer word keeps it and its quality, and is noted in
  // ctx.refused.
  void StoreWord(RtuTag tag, const VARIANT& value, CTreeContext& ctx, bool add, bool bad);

  IRtuDevice* m_pDevice;
  uint8_t m_byMode;
};

class CDigitalChannelGroupParser : public CChannelGroupParser {
 public:
  using CChannelGroupParser::CChannelGroupParser;
  bool ParseBuffer(CByteReader& r, CTreeContext& ctx) override;
  void CreateTag(RtuNode slotNode, CTreeContext& ctx) override;
  void UpdateTag(RtuNode slotNode, CTreeContext& ctx) override;
  HRESULT SetBoolValue(RtuTag tag, bool bit, CTreeContext& ctx, bool add, bool bad);

  bool EnableBit(int i) const { return (m_Enable[static_cast<size_t>(i / 8)] >> (i % 8)) & 1; }
  bool ValueBit(int i) const { return (m_Value[static_cast<size_t>(i / 8)] >> (i % 8)) & 1; }

  uint16_t m_wChannelCount = 0;
  std::vector<uint8_t> m_Enable;
  std::vector<uint8_t> m_Value;
  int m_nBitmapLength = 0;
  std::vector<CDigitalChannelMetaData> m_MetaData;

 private:
  bool TagExists(uint16_t uniqueId, const CTreeContext& ctx) const;
  // The tag of channel on the slot node, named from the channel-type prefix
  // and the channel's number; null when none.
  RtuTag FindChannelTag(RtuNode slotNode, const std::string& prefix, int channel) const;
};

class CAnalogChannelGroupParser : public CChannelGroupParser {
 public:
  using CChannelGroupParser::CChannelGroupParser;
  bool ParseBuffer(CByteReader& r, CTreeContext& ctx) override;
  void CreateTag(RtuNode slotNode, CTreeContext& ctx) override;
  void UpdateTag(RtuNode slotNode, CTreeContext& ctx) override;
  HRESULT SetTagValue(const CAnalogChannelParser& channel, RtuTag tag, CTreeContext& ctx, bool add, bool bad);

  uint16_t m_wChannelCount = 0;
  std::vector<std::unique_ptr<CAnalogChannelParser>> m_Channels;
};

}  // namespace RTU_PROTOCOL
