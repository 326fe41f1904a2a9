/*
 * Applies one record in the value form, read from start up to the payload's end.
 */
#include "UpdateNameTagValue.h"

namespace RTU_PROTOCOL {

uint8_t CUpdateNameTagValue::ApplyRecord(const uint8_t* start) {
  CNameTagParser parser(m_pDevice, start, PayloadEnd(), NAMETAG_VALUE, m_readAt);
  return parser.UpdateTag();
}

}  // namespace RTU_PROTOCOL
