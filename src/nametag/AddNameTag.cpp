/*
 * Each record is parsed in full name-tag mode, and the parser creates or updates its tag.
 */
#include "AddNameTag.h"

namespace RTU_PROTOCOL {

uint8_t CAddNameTag::ApplyRecord(const uint8_t* start) {
  CNameTagParser parser(m_pDevice, start, PayloadEnd(), NAMETAG_FULL, m_readAt);
  return parser.CreateTag();
}

}  // namespace RTU_PROTOCOL
