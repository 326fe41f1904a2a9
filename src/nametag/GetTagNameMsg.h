#pragma once

// Get Tag Name (11003): asks the device for the texts of channels that have
// no tag yet (description, on text, off text, unit). Request: slot entry
// count; per entry slot number, u16 tag count, u16 unique ids. The
// acknowledgement repeats that layout with the four prefixed texts after
// each id. The add-tag exchange sends it without waiting; the tag dialog's
// query waits.

#include <string>
#include <vector>

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CGetTagNameMsg : public CWriteMsg {
 public:
  struct TagNameRequest {
    uint16_t uniqueId;
    std::string Desc, LogicOn, LogicOff, Unit;
  };
  struct SlotNameRequest {
    uint8_t slot;
    std::vector<TagNameRequest> tags;
  };

  CGetTagNameMsg(ConnectionPtr connection, IRtuDevice* device, bool wait)
      : CWriteMsg(std::move(connection), device, FC_GET_TAG_NAME, wait) {}

  HRESULT Parse(std::vector<uint8_t>& payload) override;
  HRESULT ReceiveAck(const uint8_t* data, const uint8_t* end) override;

  void AddTagNameRequest(uint8_t slot, uint16_t uniqueId);
  size_t GetSlotRequestCount() const { return m_Slots.size(); }
  // 0 with the texts; E_FAIL (outputs unchanged) when slot or id has no entry.
  HRESULT FindTagName(uint8_t slot, uint16_t uniqueId, std::string& desc, std::string& logicOn, std::string& logicOff,
                      std::string& unit) const;

 private:
  std::vector<SlotNameRequest> m_Slots;
};

}  // namespace RTU_PROTOCOL
