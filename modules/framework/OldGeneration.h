#pragma once

// Register map entries that every old-generation model shares.

#include <cstdint>

namespace corvel::plugin {

constexpr uint16_t kOldServerNameAddress = 0x8115;
constexpr uint16_t kOldCreateTagOkAddress = 0x80F6;
constexpr uint16_t kOldHeartTimeUnitAddress = 0x7002;

}  // namespace corvel::plugin
