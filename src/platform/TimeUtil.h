#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "devtypes.h"

namespace platform {

// FILETIME ticks (100 ns since 1601-01-01 UTC) as one 64-bit number.
uint64_t FileTimeToTicks(const FILETIME& ft);
FILETIME TicksToFileTime(uint64_t ticks);

// Calendar conversions; SystemTimeToFileTime fails (false) for fields out of
// range. The day of the week is computed on the way back.
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& out);
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& out);

// Current time, UTC and host-local.
SYSTEMTIME GetSystemTimeUtc();
SYSTEMTIME GetLocalTimeNow();
FILETIME GetSystemTimeAsFileTime();
// The system time (UTC) at a moment of the monotonic clock, as it reads now:
// when something happened, on the clock the time stamps use. The epoch of
// the monotonic clock (a moment never taken) reads as now.
FILETIME FileTimeAt(std::chrono::steady_clock::time_point at);

// Minutes to add to local time to get UTC at this moment (UTC = local + bias),
// like the Windows time-zone bias.
int HostTimeZoneBiasMinutes();

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (the
// eras of 400 years that repeat exactly), and back.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// "yyyy/mm/dd hh:nn:ss" and "yyyymmddhhnnss" of a local time.
std::string FormatLogTime(const SYSTEMTIME& st);
std::string FormatFileStamp(const SYSTEMTIME& st);

}  // namespace platform
