#pragma once

// The common body of the name-tag messages 10001 to 10004: a u16 count,
// then that many records; the acknowledgement is the echoed code, the count
// and one status byte per record.

#include <vector>

#include "BaseMsg.h"
#include "NameTagParser.h"

namespace RTU_PROTOCOL {

class CNameTagListMsg : public CReadMsg {
 public:
  CNameTagListMsg(ConnectionPtr connection, IRtuDevice* device, const uint8_t* frame, int length, LearnedAt readAt,
                  uint16_t code, const char* traceName);

  HRESULT CheckBufferSize() override;
  HRESULT Execute() override;
  HRESULT SendAck(std::vector<uint8_t>& payload) override;
  using CReadMsg::SendAck;

  const std::vector<uint8_t>& GetStatus() const { return m_Status; }

 protected:
  // The size of the record at start; false when it does not fit.
  virtual bool RecordSize(const uint8_t* start, size_t& size);
  // Applies one record (a device is bound).
  virtual uint8_t ApplyRecord(const uint8_t* start) = 0;
  virtual bool RefreshesTree() const { return false; }
  virtual uint8_t Form() const { return NAMETAG_FULL; }

  uint16_t m_wCount = 0;
  std::vector<uint8_t> m_Status;
  std::vector<const uint8_t*> m_Records;
  const char* m_pTraceName;
};

}  // namespace RTU_PROTOCOL
