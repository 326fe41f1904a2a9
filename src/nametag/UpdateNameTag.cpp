/*
 * Applies one record in the full form, read from start up to the payload's end.
 */
#include "UpdateNameTag.h"

namespace RTU_PROTOCOL {

uint8_t CUpdateNameTag::ApplyRecord(const uint8_t* start) {
  CNameTagParser parser(m_pDevice, start, PayloadEnd(), NAMETAG_FULL, m_readAt);
  return parser.UpdateTag();
}

}  // namespace RTU_PROTOCOL
