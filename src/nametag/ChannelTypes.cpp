/*
 * Maps a channel type code to its tag-name prefix, tag-number base and digital flag, through one
 * constant table indexed directly by the code. Both lookups check the code against the table size
 * first and log a code outside it.
 */
#include "ChannelTypes.h"

#include "base/Log.h"

namespace RTU_PROTOCOL {

namespace {

struct ChannelTypeRow {
  const char* name;
  int base;
  bool digital;
};

// By code 0 .. 15.
constexpr ChannelTypeRow kChannelTypes[] = {
    {"DI", 1000, true},         // 0
    {"DO", 2000, true},         // 1
    {"DI", 3000, false},        // 2
    {"DO", 4000, true},         // 3
    {"AI", 5000, false},        // 4
    {"AO", 6000, false},        // 5
    {"IR", 8700, false},        // 6
    {"Float IR", 8700, false},  // 7
    {"TC", 7000, false},        // 8
    {"RTD", 8000, false},       // 9
    {"S-Ch", 8500, false},      // 10
    {"System", 8700, false},    // 11
    {"Comm-Slot", 9000, true},  // 12
    {"V-Ch", 8700, false},      // 13
    {"RLY", 2000, true},        // 14
    {"RLY", 2000, true},        // 15
};
// Derived from the table, so it is 16 and follows any row added or removed.
constexpr int kChannelTypeCount = static_cast<int>(sizeof kChannelTypes / sizeof kChannelTypes[0]);

}  // namespace

HRESULT GetChannelTypeInfo(int code, std::string& name, int& base) {
  // Rejects negative codes as well as codes from 16 up before indexing.
  if (code < 0 || code >= kChannelTypeCount) {
    ShowLog("[Error][GetChannelTypeInfo] fail", 1);
    return E_FAIL;
  }
  name = kChannelTypes[code].name;
  base = kChannelTypes[code].base;
  return S_OK;
}

bool IsDigitalChannelType(int code) {
  if (code < 0 || code >= kChannelTypeCount) {
    ShowLog("[Error][IsDigitalChannelType] fail - The wrong channel type", 1);
    return true;
  }
  return kChannelTypes[code].digital;
}

}  // namespace RTU_PROTOCOL
