#pragma once

// Get Slot Name (11002): asks the device for the names of the slots whose
// group is new or holds another module. Request: slot count, slot numbers.
// Acknowledgement: entry count, then slot number and prefixed name each.
// Does not wait: the acknowledgement continues the add-tag exchange.

#include <string>
#include <vector>

#include "BaseMsg.h"

namespace RTU_PROTOCOL {

class CGetSlotNameMsg : public CWriteMsg {
 public:
  struct SlotName {
    uint8_t slot;
    std::string name;
  };

  CGetSlotNameMsg(ConnectionPtr connection, IRtuDevice* device)
      : CWriteMsg(std::move(connection), device, FC_GET_SLOT_NAME, false) {}

  HRESULT Parse(std::vector<uint8_t>& payload) override;
  HRESULT ReceiveAck(const uint8_t* data, const uint8_t* end) override;

  void AddSlot(uint8_t slot);
  size_t GetSlotCount() const { return m_Slots.size(); }
  // The received name, "" when the slot has no entry or no name arrived.
  std::string GetSlotName(uint8_t slot) const;

 private:
  std::vector<SlotName> m_Slots;
};

}  // namespace RTU_PROTOCOL
