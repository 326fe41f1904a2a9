#pragma once

// One name-tag record of the messages 10001 to 10004, in its full form
// (name, description, value type, value, unit, time, access right, quality)
// or its value form (name, value type, value, time), and how it creates or
// updates a tag of the device node. Every read stays inside the payload.

#include <string>

#include "RtuDevice.h"
#include "RtuFrame.h"

namespace RTU_PROTOCOL {

enum NameTagForm : uint8_t { NAMETAG_FULL = 0, NAMETAG_VALUE = 1 };

// Tag data type of a wire value type, -1 (logged) for another one.
int GetTagValueTypeFromProtocol(uint16_t valueType);
// Wire value type of a tag data type, 0 (logged) for another one.
uint16_t GetTagValueTypeFromTag(int dataType);
// The VARIANT type a wire value type stores into (VT_EMPTY when none).
VARTYPE VarTypeOfWireType(uint16_t valueType);
// "Bool", "Word", "Integer", "DWORD", "Float", "String" ("" for another).
const char* WireTypeWord(uint16_t valueType);

// Names of the name form. A device may name a tag with characters that an
// item id cannot hold; the tag's item is named after the cleaned name
// (SanitizeOpcName), while every request to the device carries the device's
// own name. When the cleaned name is already another tag's (the device also
// has "Temp_PV" beside "Temp.PV", or one tag was there first), the new tag's
// item is named "<cleaned name>~<CRC-16 of the device's name, 4 hex digits>",
// and when that is taken too (two names with the same CRC) "_2", "_3"... is
// added, so two of the device's names never share one item. Every item name
// fits the configuration store's width (kStoredTagNameLength): the cleaned
// part is cut, never the suffix. The first name keeps the cleaned one; since
// a kept-apart item name tells which device name it was made for, tags
// loaded from the configuration (which hold their item names only) are found
// again whatever order the device names them in; names that share the CRC
// as well find theirs again in the order they were made.
//
// The device node's tag that the device calls name: the one the device named
// so; else a tag loaded from the configuration that the device has not named
// yet and whose item name is one that name is given (kept-apart name first,
// then the numbered ones, the plain one last), which takes name from then
// on. Null when none.
RtuTag FindNameTag(IRtuDevice& device, const std::string& name);
// The item name of a new tag the device calls name (logged when it is kept
// apart from another tag's).
std::string NameTagItemName(IRtuDevice& device, const std::string& name);

class CNameTagParser {
 public:
  // readAt: when the server read the record's frame.
  CNameTagParser(IRtuDevice* device, const uint8_t* start, const uint8_t* end, uint8_t mode, LearnedAt readAt);
  ~CNameTagParser();
  CNameTagParser(const CNameTagParser&) = delete;
  CNameTagParser& operator=(const CNameTagParser&) = delete;

  // The record's size without storing anything; false when it does not fit.
  bool ParseBufferSize(size_t& size);
  // Reads the record; false when it does not fit.
  bool ParseBuffer();
  // Status bytes of the acknowledgements.
  uint8_t CreateTag();
  uint8_t UpdateTag();
  HRESULT SetTagAccessRight(RtuTag tag);
  HRESULT SetTagValue(RtuTag tag);

  size_t GetRecordSize() const { return m_nRecordSize; }
  const std::string& GetTagName() const { return m_strTagName; }

 private:
  bool Walk(bool store);

  IRtuDevice* m_pDevice;
  uint8_t m_byMode;
  LearnedAt m_readAt;
  const uint8_t* m_pStart;
  const uint8_t* m_pEnd;
  size_t m_nRecordSize = 0;
  std::string m_strTagName;
  std::string m_strDescription;
  uint16_t m_wValueType = 0;
  int m_nTagDataType = -1;
  VARIANT m_vValue;
  std::string m_strUnit;
  SYSTEMTIME m_Time{};
  uint8_t m_byAccess = 0;
  uint16_t m_wQuality = 0;
};

}  // namespace RTU_PROTOCOL
