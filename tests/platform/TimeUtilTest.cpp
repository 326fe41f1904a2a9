/*
 * Tests the conversions between the calendar struct and the tick-count file time, their refusal of
 * impossible calendar fields, and the two text forms used for log lines and for file-name stamps.
 */
#include "platform/TimeUtil.h"

#include <gtest/gtest.h>

using namespace platform;

// Each case must convert to its tick count and back to the same fields. The weekday field goes in
// as 0, and the back conversion fills it in.
TEST(TimeUtil, FileTimeRoundTripsThroughTheCalendar) {
  struct Case {
    SYSTEMTIME st;
    uint64_t ticks;
    int dayOfWeek;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0ULL, 1},                         // a Monday
      {{1970, 1, 0, 1, 0, 0, 0, 0}, 116444736000000000ULL, 4},        // Thursday
      {{2000, 2, 0, 29, 23, 59, 59, 999}, 125963423999990000ULL, 2},  // leap day, Tuesday
  };
  for (const auto& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(c.st, ft));
    EXPECT_EQ(FileTimeToTicks(ft), c.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(ft, back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek);
  }
}

TEST(TimeUtil, InvalidCalendarFieldsAreRefused) {
  SYSTEMTIME bad[] = {
      {2023, 2, 0, 29, 0, 0, 0, 0},  // no leap day
      {2023, 13, 0, 1, 0, 0, 0, 0},
      {0, 1, 0, 1, 0, 0, 0, 0},
      {2023, 1, 0, 1, 24, 0, 0, 0},
  };
  for (const auto& st : bad) {
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(st, ft));
  }
}

TEST(TimeUtil, LogTimeTexts) {
  // Fields run year, month, weekday, day, hour, minute, second, millisecond. Single digits come
  // out zero-padded to two.
  SYSTEMTIME st{2026, 3, 0, 7, 5, 4, 9, 0};
  EXPECT_EQ(FormatLogTime(st), "2026/03/07 05:04:09");
  EXPECT_EQ(FormatFileStamp(st), "20260307050409");
}
