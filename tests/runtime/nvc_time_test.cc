#include "runtime/nvc_time.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TimeBudget, RemainingMillisecondsAgainstAGivenClock) {
  const int64_t start = 1700000000;
  struct {
    int64_t elapsed;
    uint32_t budget;
    uint32_t expected;
  } cases[] = {
      {0, 0, 0},                  // a budget of 0 is spent at once
      {0, 1500, 1500},            // one-second granularity: nothing used yet
      {1, 1500, 500},
      {2, 1500, 0},
      {-1, 1500, 0},              // start in the future
      {-100000, 4294967295u, 0},  // far in the future
      {4294966, 4294967295u, 1295},
      {4294967, 4294967295u, 0},  // elapsed milliseconds would pass 32 bits
      {INT64_C(1) << 40, 4294967295u, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(nvc_time_remaining_ms_at(start + c.elapsed, start, c.budget), c.expected)
        << "elapsed " << c.elapsed << " budget " << c.budget;
  }
}

TEST(TimeBudget, UsesTheWallClock) {
  int64_t now = time(nullptr);
  EXPECT_GT(nvc_time_remaining_ms(now, 60000), 55000u);
  EXPECT_EQ(nvc_time_remaining_ms(now - 61, 60000), 0u);
  EXPECT_EQ(nvc_time_remaining_ms(now + 5, 60000), 0u);
}

TEST(TimeIso8601, FormatsEveryUnitWithFloorDivision) {
  struct {
    int64_t value;
    uint32_t unit;
    const char *expected;
  } cases[] = {
      {0, NVC_TIME_UNIT_SECONDS, "1970-01-01T00:00:00Z"},
      {1500, NVC_TIME_UNIT_MILLISECONDS, "1970-01-01T00:00:01.500Z"},
      {-1, NVC_TIME_UNIT_MILLISECONDS, "1969-12-31T23:59:59.999Z"},
      {-1000, NVC_TIME_UNIT_MILLISECONDS, "1969-12-31T23:59:59.000Z"},
      {-1, NVC_TIME_UNIT_SECONDS, "1969-12-31T23:59:59Z"},
      {1, NVC_TIME_UNIT_MICROSECONDS, "1970-01-01T00:00:00.000001Z"},
      {-1500001, NVC_TIME_UNIT_MICROSECONDS, "1969-12-31T23:59:58.499999Z"},
      {1700000000123456789, NVC_TIME_UNIT_NANOSECONDS, "2023-11-14T22:13:20.123456789Z"},
      {INT64_MIN, NVC_TIME_UNIT_NANOSECONDS, "1677-09-21T00:12:43.145224192Z"},
      {951782400, NVC_TIME_UNIT_SECONDS, "2000-02-29T00:00:00Z"},
      // The largest time whose year still fits the broken-down field.
      {INT64_C(67768036191676799), NVC_TIME_UNIT_SECONDS, "2147485547-12-31T23:59:59Z"},
  };
  for (const auto &c : cases) {
    char text[64];
    EXPECT_EQ(nvc_time_format_iso8601(c.value, c.unit, text, sizeof(text)), 0) << c.expected;
    EXPECT_STREQ(text, c.expected);
  }
}

TEST(TimeIso8601, FailuresLeaveAnEmptyText) {
  struct {
    int64_t value;
    uint32_t unit;
    size_t size;
    int expected;
  } cases[] = {
      {0, 4, 64, EINVAL},
      {INT64_MAX, NVC_TIME_UNIT_SECONDS, 64, ERANGE},
      {INT64_MIN, NVC_TIME_UNIT_SECONDS, 64, ERANGE},
      {0, NVC_TIME_UNIT_SECONDS, 20, ENOMEM},  // 21 bytes with the NUL
      {0, NVC_TIME_UNIT_NANOSECONDS, 30, ENOMEM},
      {0, NVC_TIME_UNIT_MILLISECONDS, 1, ENOMEM},
  };
  for (const auto &c : cases) {
    char text[64];
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(nvc_time_format_iso8601(c.value, c.unit, text, c.size), c.expected)
        << c.value << " unit " << c.unit << " size " << c.size;
    EXPECT_EQ(text[0], '\0');
  }
}

TEST(TimeIso8601, ExactBufferSizesFit) {
  char text[32];
  EXPECT_EQ(nvc_time_format_iso8601(0, NVC_TIME_UNIT_SECONDS, text, 21), 0);
  EXPECT_EQ(strlen(text), 20u);
  EXPECT_EQ(nvc_time_format_iso8601(0, NVC_TIME_UNIT_NANOSECONDS, text, 31), 0);
  EXPECT_EQ(strlen(text), 30u);
}

TEST(TimeOfDay, ReadsTheClock) {
  struct timeval now = {};
  ASSERT_EQ(nvc_time_get_time_of_day(&now, nullptr), 0);
  EXPECT_NEAR(static_cast<double>(now.tv_sec), static_cast<double>(time(nullptr)), 2.0);
}

}  // namespace
