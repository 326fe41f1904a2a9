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

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// "yyyy/mm/dd hh:nn:ss" and "yyyymmddhhnnss" of a local time.
std::string FormatLogTime(const SYSTEMTIME& st);
std::string FormatFileStamp(const SYSTEMTIME& st);

}  // namespace platform
