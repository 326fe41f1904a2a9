#pragma once

// Update Tag Value (10004): values of existing tags, published with the record's time.

#include "NameTagListMsg.h"

namespace RTU_PROTOCOL {

class CUpdateNameTagValue : public CNameTagListMsg {
 public:
  CUpdateNameTagValue(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt)
      : CNameTagListMsg(std::move(connection), device, frame, length, readAt, FC_UPDATE_NAME_TAG_VALUE,
                        "[CUpdateNameTagValue::Execute]") {}

 protected:
  uint8_t ApplyRecord(const uint8_t* start) override;
  uint8_t Form() const override { return NAMETAG_VALUE; }
};

}  // namespace RTU_PROTOCOL
