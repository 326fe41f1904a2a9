#pragma once

// Channel-type rows (DEV_CHTYPEINFO) written the way the model tables read:
// ChType(from, to, "AI", "AI", 5000, "4/0/0/1/0/1/1"), the flags being data
// type / writable / output / enable flag / disabled / scaled / float raw.

#include <cstdint>
#include <span>

#include "devplugin.h"

namespace corvel::plugin {

template <size_t N, size_t M>
consteval DEV_CHTYPEINFO ChType(uint16_t from, uint16_t to, const char (&channel)[N], const char (&mode)[M],
                                uint16_t tagIdBase, const char (&flags)[14]) {
  static_assert(N <= sizeof(DEV_CHTYPEINFO::szChName) && M <= sizeof(DEV_CHTYPEINFO::szModeName));
  DEV_CHTYPEINFO row{};
  row.wTypeFrom = from;
  row.wTypeTo = to;
  for (size_t i = 0; i < N; ++i) row.szChName[i] = channel[i];
  for (size_t i = 0; i < M; ++i) row.szModeName[i] = mode[i];
  row.wTagIDBase = tagIdBase;
  uint8_t values[7] = {};
  for (int i = 0; i < 7; ++i) {
    char digit = flags[2 * i];
    if (digit < '0' || digit > '9' || (i < 6 && flags[2 * i + 1] != '/')) throw "flags are seven digits split by '/'";
    values[i] = static_cast<uint8_t>(digit - '0');
  }
  row.bytDataType = values[0];
  row.bytWritable = values[1];
  row.bytOutput = values[2];
  row.bytHasEnableBit = values[3];
  row.bytDisabledMode = values[4];
  row.bytScaled = values[5];
  row.bytFloatRaw = values[6];
  return row;
}

// The standard digital rows, types 0 to 5.
inline constexpr DEV_CHTYPEINFO kChTypeDI = ChType(0, 0, "DI", "DI", 1000, "0/0/0/1/0/0/0");
inline constexpr DEV_CHTYPEINFO kChTypeDO = ChType(1, 1, "DO", "DO", 2000, "0/1/1/1/0/0/0");
inline constexpr DEV_CHTYPEINFO kChTypeCNT = ChType(2, 2, "DI", "CNT", 3000, "7/0/0/1/0/0/0");
inline constexpr DEV_CHTYPEINFO kChTypePULSE = ChType(3, 3, "DO", "PULSE", 4000, "0/1/1/1/0/0/0");
inline constexpr DEV_CHTYPEINFO kChTypeDIDisabled = ChType(4, 4, "DI", "DI", 1000, "0/0/0/1/1/0/0");
inline constexpr DEV_CHTYPEINFO kChTypeDODisabled = ChType(5, 5, "DO", "DO", 2000, "0/1/1/1/1/0/0");

// The rows of the models with just the standard digital channels.
inline constexpr DEV_CHTYPEINFO kStandardChTypes[] = {
    kChTypeDI, kChTypeDO, kChTypeCNT, kChTypePULSE, kChTypeDIDisabled, kChTypeDODisabled,
};

// The first row whose type range holds type, or null.
const DEV_CHTYPEINFO* FindChType(std::span<const DEV_CHTYPEINFO> rows, uint8_t type);

}  // namespace corvel::plugin
