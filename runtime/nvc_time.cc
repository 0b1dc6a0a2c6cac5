/*
 * Computes what is left of a time budget measured from a start in whole seconds, and formats
 * counts of seconds, milliseconds, microseconds or nanoseconds since the epoch as UTC ISO-8601
 * text with a fixed-width fraction and a trailing 'Z'. kUnits, indexed by nvc_time_unit, gives
 * each unit its divisor, fraction format and width.
 */
#include "runtime/nvc_time.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

// Past this many seconds the elapsed milliseconds no longer fit 32 bits.
constexpr uint64_t kMaxElapsedSeconds = 4294967;

// strftime's %Y adds 1900 to tm_year in an int; above this it would overflow.
constexpr int kMaxStrftimeYearField = 2147481747;

struct unit_format {
  int64_t divisor;
  const char *fraction_format;
  size_t fraction_length;  // with the leading '.'
};

constexpr unit_format kUnits[] = {
    {1, "", 0},
    {1000, ".%03lld", 4},
    {1000000, ".%06lld", 7},
    {1000000000, ".%09lld", 10},
};

}  // namespace

uint32_t nvc_time_remaining_ms_at(int64_t now_seconds, int64_t start_seconds,
                                  uint32_t budget_ms) {
  // Unsigned arithmetic on purpose: a clock that went back gives a huge
  // elapsed count and so an empty budget.
  uint64_t elapsed = static_cast<uint64_t>(now_seconds) - static_cast<uint64_t>(start_seconds);
  // 4294967 seconds times 1000 is 4294967000, still inside 32 bits; from that elapsed time on, 0
  // is returned.
  if (elapsed >= kMaxElapsedSeconds) return 0;
  uint32_t used = static_cast<uint32_t>(elapsed * 1000);
  // now 105, start 100 and budget 8000 give elapsed 5, used 5000 and a result of 3000.
  return used < budget_ms ? budget_ms - used : 0;
}

uint32_t nvc_time_remaining_ms(int64_t start_seconds, uint32_t budget_ms) {
  return nvc_time_remaining_ms_at(static_cast<int64_t>(time(nullptr)), start_seconds, budget_ms);
}

int nvc_time_format_iso8601(int64_t value, uint32_t unit, char *buffer, size_t size) {
  // The buffer is cleared first, so every failure after this point leaves an empty text; a bad
  // unit is checked before the buffer and wins.
  if (buffer && size) buffer[0] = '\0';
  if (unit > NVC_TIME_UNIT_NANOSECONDS) return EINVAL;
  if (!buffer || size == 0) return ENOMEM;
  const unit_format &format = kUnits[unit];

  int64_t seconds = value / format.divisor;
  int64_t fraction = value % format.divisor;
  // Floor division for negative values: -500 ms gives seconds -1 and fraction 500, i.e.
  // "1969-12-31T23:59:59.500Z".
  if (fraction < 0) {
    seconds -= 1;
    fraction += format.divisor;
  }

  time_t whole = static_cast<time_t>(seconds);
  struct tm broken = {};
  // gmtime_r fails when the year does not fit in tm_year.
  if (!gmtime_r(&whole, &broken)) return ERANGE;

  size_t length;
  if (broken.tm_year > kMaxStrftimeYearField) {
    int written = snprintf(buffer, size, "%04lld-%2.2d-%2.2dT%2.2d:%2.2d:%2.2d",
                           static_cast<long long>(broken.tm_year) + 1900, broken.tm_mon + 1,
                           broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec);
    // A truncated or failed snprintf counts as length 0, which then reports ENOMEM.
    length = written > 0 && static_cast<size_t>(written) < size ? static_cast<size_t>(written) : 0;
  } else {
    length = strftime(buffer, size, "%Y-%m-%dT%H:%M:%S", &broken);
  }
  // Room is needed for the fraction, the 'Z' and the terminator: milliseconds take 19 + 4 + 2 = 25
  // bytes.
  if (length == 0 || size < length + format.fraction_length + 2) {
    buffer[0] = '\0';
    return ENOMEM;
  }

  if (format.fraction_length) {
    // The fraction is zero-padded to the unit's width, so 5 ms gives ".005".
    snprintf(buffer + length, size - length, format.fraction_format,
             static_cast<long long>(fraction));
    length += format.fraction_length;
  }
  buffer[length] = 'Z';
  buffer[length + 1] = '\0';
  return 0;
}

int nvc_time_get_time_of_day(struct timeval *time_value, struct timezone *zone) {
  return gettimeofday(time_value, zone);
}
