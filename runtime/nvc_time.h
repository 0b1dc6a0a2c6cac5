// Time helpers: the time budget that bounds network operations, ISO-8601
// text for container times, and the time of day.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

// Units of nvc_time_format_iso8601.
enum nvc_time_unit : uint32_t {
  NVC_TIME_UNIT_SECONDS = 0,
  NVC_TIME_UNIT_MILLISECONDS = 1,
  NVC_TIME_UNIT_MICROSECONDS = 2,
  NVC_TIME_UNIT_NANOSECONDS = 3,
};

// A budget is a start time in whole seconds (time()) and a length in
// milliseconds; the result is what is left of it, 0 once spent. The
// granularity is one second.
uint32_t nvc_time_remaining_ms(int64_t start_seconds, uint32_t budget_ms);
// The same against a given current time, for callers with their own clock.
uint32_t nvc_time_remaining_ms_at(int64_t now_seconds, int64_t start_seconds, uint32_t budget_ms);

// Writes value (a count of unit since the epoch) as UTC text such as
// "1970-01-01T00:00:01.500Z". Returns 0, EINVAL (bad unit), ERANGE (no
// calendar time) or ENOMEM (buffer too small); on failure the buffer holds an
// empty text when size is not 0.
int nvc_time_format_iso8601(int64_t value, uint32_t unit, char *buffer, size_t size);

int nvc_time_get_time_of_day(struct timeval *time_value, struct timezone *zone);
