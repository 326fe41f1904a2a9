/*
 * Finds a channel type's row by linear search; the first covering range wins, and no match gives
 * null.
 */
#include "ChannelTypes.h"

namespace corvel::plugin {

const DEV_CHTYPEINFO* FindChType(std::span<const DEV_CHTYPEINFO> rows, uint8_t type) {
  for (const DEV_CHTYPEINFO& row : rows) {
    if (row.wTypeFrom <= type && type <= row.wTypeTo) return &row;
  }
  return nullptr;
}

}  // namespace corvel::plugin
