#pragma once

// Add Tag (10001): creates tags of the device node, or stores the value of one that exists.

#include "NameTagListMsg.h"

namespace RTU_PROTOCOL {

class CAddNameTag : public CNameTagListMsg {
 public:
  CAddNameTag(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
      : CNameTagListMsg(std::move(connection), device, frame, length, readAt, FC_ADD_NAME_TAG,
                        "[CAddNameTag::Executue]") {}

 protected:
  uint8_t ApplyRecord(const uint8_t* start) override;
  bool RefreshesTree() const override { return true; }
};

}  // namespace RTU_PROTOCOL
