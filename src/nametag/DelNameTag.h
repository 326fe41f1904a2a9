#pragma once

// Delete Tag (10002): a count of tag names; each named tag of the device node goes.

#include "NameTagListMsg.h"

namespace RTU_PROTOCOL {

class CDelNameTag : public CNameTagListMsg {
 public:
  CDelNameTag(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
      : CNameTagListMsg(std::move(connection), device, frame, length, readAt, FC_DEL_NAME_TAG,
                        "[CDelNameTag::Execute]") {}

 protected:
  bool RecordSize(const uint8_t* start, size_t& size) override;
  uint8_t ApplyRecord(const uint8_t* start) override;
  bool RefreshesTree() const override { return true; }
};

}  // namespace RTU_PROTOCOL
