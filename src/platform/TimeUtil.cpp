#include "platform/TimeUtil.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace platform {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

SYSTEMTIME FromTm(const std::tm& tm, int ms) {
  SYSTEMTIME st{};
  st.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.wDay = static_cast<uint16_t>(tm.tm_mday);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  st.wSecond = static_cast<uint16_t>(tm.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(ms);
  return st;
}

}  // namespace

uint64_t FileTimeToTicks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME TicksToFileTime(uint64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32_t>(ticks);
  ft.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  return ft;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& out) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999)
    return false;
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  int64_t seconds = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond + kEpochDelta;
  out = TicksToFileTime(static_cast<uint64_t>(seconds * kTicksPerSecond + st.wMilliseconds * 10000LL));
  return true;
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& out) {
  uint64_t ticks = FileTimeToTicks(ft);
  if (ticks > 0x7FFFFFFFFFFFFFFFULL) return false;
  int64_t total = static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDelta;
  int ms = static_cast<int>((ticks % kTicksPerSecond) / 10000);
  int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
  int64_t rem = total - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y < 1601 || y > 30827) return false;
  out.wYear = static_cast<uint16_t>(y);
  out.wMonth = static_cast<uint16_t>(m);
  out.wDay = static_cast<uint16_t>(d);
  out.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  out.wHour = static_cast<uint16_t>(rem / 3600);
  out.wMinute = static_cast<uint16_t>(rem / 60 % 60);
  out.wSecond = static_cast<uint16_t>(rem % 60);
  out.wMilliseconds = static_cast<uint16_t>(ms);
  return true;
}

SYSTEMTIME GetSystemTimeUtc() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  gmtime_r(&secs, &tm);
  return FromTm(tm, static_cast<int>(tv.tv_usec / 1000));
}

SYSTEMTIME GetLocalTimeNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  return FromTm(tm, static_cast<int>(tv.tv_usec / 1000));
}

FILETIME GetSystemTimeAsFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t ticks = static_cast<uint64_t>(ts.tv_sec + kEpochDelta) * kTicksPerSecond + ts.tv_nsec / 100;
  return TicksToFileTime(ticks);
}

FILETIME FileTimeAt(std::chrono::steady_clock::time_point at) {
  const auto steadyNow = std::chrono::steady_clock::now();
  const uint64_t now = FileTimeToTicks(GetSystemTimeAsFileTime());
  if (at == std::chrono::steady_clock::time_point{}) return TicksToFileTime(now);
  const int64_t ago = std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow - at).count() / 100;
  if (ago <= 0) return TicksToFileTime(now);
  return TicksToFileTime(static_cast<uint64_t>(ago) < now ? now - static_cast<uint64_t>(ago) : 0);
}

int HostTimeZoneBiasMinutes() {
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<int>(-tm.tm_gmtoff / 60);
}

std::string FormatLogTime(const SYSTEMTIME& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

std::string FormatFileStamp(const SYSTEMTIME& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

}  // namespace platform
