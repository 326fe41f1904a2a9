#pragma once

// Update Tag (10003): description, unit, access right and value of existing tags.

#include "NameTagListMsg.h"

namespace RTU_PROTOCOL {

class CUpdateNameTag : public CNameTagListMsg {
 public:
  CUpdateNameTag(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
      : CNameTagListMsg(std::move(connection), device, frame, length, readAt, FC_UPDATE_NAME_TAG,
                        "[CUpdateNameTag::Execute]") {}

 protected:
  uint8_t ApplyRecord(const uint8_t* start) override;
};

}  // namespace RTU_PROTOCOL
