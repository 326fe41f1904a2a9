/*
 * Collects slot numbers with AddSlot, writes them as the request, and stores the names from the
 * acknowledgement in the matching entries. GetSlotName reads those names back.
 */
#include "GetSlotNameMsg.h"

#include "base/Log.h"

namespace RTU_PROTOCOL {

void CGetSlotNameMsg::AddSlot(uint8_t slot) { m_Slots.push_back({slot, std::string()}); }

std::string CGetSlotNameMsg::GetSlotName(uint8_t slot) const {
  for (const auto& s : m_Slots)
    if (s.slot == slot) return s.name;
  return std::string();
}

HRESULT CGetSlotNameMsg::Parse(std::vector<uint8_t>& payload) {
  // The count must be nonzero and fit the one-byte count field.
  if (m_Slots.empty() || m_Slots.size() > 255) return E_FAIL;
  CByteWriter w;
  w.U8(static_cast<uint8_t>(m_Slots.size()));
  for (const auto& s : m_Slots) w.U8(s.slot);
  payload = std::move(w.bytes());
  return S_OK;
}

HRESULT CGetSlotNameMsg::ReceiveAck(const uint8_t* data, const uint8_t* end) {
  CByteReader r(data, end);
  uint8_t count = 0;
  if (!r.U8(count)) return E_FAIL;
  for (int i = 0; i < count; ++i) {
    uint8_t slot = 0;
    std::string name;
    // A truncated entry fails the whole acknowledgement, but names already stored stay.
    if (!r.U8(slot) || !r.Text(name)) return E_FAIL;
    bool found = false;
    for (auto& s : m_Slots) {
      if (s.slot != slot) continue;
      s.name = name;
      found = true;
      break;
    }
    // An unrequested slot is logged and its name dropped.
    if (!found) ShowLog("[Error][CGetSlotNameMsg::ReceiveAckImp] fail - Can't find the slot", 1);
  }
  return S_OK;
}

}  // namespace RTU_PROTOCOL
