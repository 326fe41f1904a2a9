/*
 * Builds a tag-name request grouped by slot, writes it, and fills each requested id with the four
 * texts from the acknowledgement. FindTagName then reads them back. The ids come from
 * AddTagNameRequest, which the channel parser calls for channels without a tag.
 */
#include "GetTagNameMsg.h"

#include "base/Log.h"
#include "base/SharedDefs.h"

namespace RTU_PROTOCOL {

// Appends to the slot's existing entry, or creates the entry with this first id. A duplicate id is
// added again, not merged.
void CGetTagNameMsg::AddTagNameRequest(uint8_t slot, uint16_t uniqueId) {
  for (auto& s : m_Slots) {
    if (s.slot != slot) continue;
    s.tags.push_back({uniqueId, {}, {}, {}, {}});
    return;
  }
  m_Slots.push_back({slot, {{uniqueId, {}, {}, {}, {}}}});
}

HRESULT CGetTagNameMsg::FindTagName(uint8_t slot, uint16_t uniqueId, std::string& desc, std::string& logicOn,
                                    std::string& logicOff, std::string& unit) const {
  for (const auto& s : m_Slots) {
    if (s.slot != slot) continue;
    for (const auto& t : s.tags) {
      if (t.uniqueId != uniqueId) continue;
      desc = t.Desc;
      logicOn = t.LogicOn;
      logicOff = t.LogicOff;
      unit = t.Unit;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT CGetTagNameMsg::Parse(std::vector<uint8_t>& payload) {
  // The slot count must be nonzero and fit one byte.
  if (m_Slots.empty() || m_Slots.size() > 255) return E_FAIL;
  CByteWriter w;
  w.U8(static_cast<uint8_t>(m_Slots.size()));
  for (const auto& s : m_Slots) {
    w.U8(s.slot);
    // The tag count is written as a u16.
    w.U16(static_cast<uint16_t>(s.tags.size()));
    for (const auto& t : s.tags) w.U16(t.uniqueId);
  }
  payload = std::move(w.bytes());
  return S_OK;
}

HRESULT CGetTagNameMsg::ReceiveAck(const uint8_t* data, const uint8_t* end) {
  CByteReader r(data, end);
  uint8_t slotCount = 0;
  if (!r.U8(slotCount)) return E_FAIL;
  for (int i = 0; i < slotCount; ++i) {
    uint8_t slot = 0;
    uint16_t tagCount = 0;
    if (!r.U8(slot) || !r.U16(tagCount)) return E_FAIL;
    SlotNameRequest* entry = nullptr;
    // Without a break, the last entry with that slot number is kept.
    for (auto& s : m_Slots)
      if (s.slot == slot) entry = &s;
    if (entry == nullptr) ShowLog("[Error][CGetTagNameMsg::ReceiveAckImp] fail - Can't find the slot", 1);
    for (int t = 0; t < tagCount; ++t) {
      uint16_t id = 0;
      std::string desc, on, off, unit;
      // Any short read fails the whole acknowledgement, and texts already stored stay.
      if (!r.U16(id) || !r.Text(desc) || !r.Text(on) || !r.Text(off) || !r.Text(unit)) return E_FAIL;
      // The texts are still read for an unknown slot, so the reader stays on the next id.
      if (entry == nullptr) continue;
      TagNameRequest* tag = nullptr;
      for (auto& req : entry->tags)
        if (req.uniqueId == id) tag = &req;
      if (tag == nullptr) {
        ShowLog("[Error][CGetTagNameMsg::ReceiveAckImp] fail - Can't find the tag", 1);
        continue;
      }
      tag->Desc = desc;
      tag->LogicOn = on;
      tag->LogicOff = off;
      tag->Unit = unit;
      ShowLog(StringFormat("%s Unique ID:%d Desc:%s LogicOn:%s LogicOff:%s Unit:%s", DeviceDescription().c_str(), id,
                           desc.c_str(), on.c_str(), off.c_str(), unit.c_str()),
              0);
    }
  }
  return S_OK;
}

}  // namespace RTU_PROTOCOL
