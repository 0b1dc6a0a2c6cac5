// The process health report: an overall status and the items that explain
// it, sent to the controller while the status is not OK.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "proto/nvc_health.pb.h"

// Report types as callers pass them.
enum : int32_t { nvc_health_type_error = 1, nvc_health_type_warning = 2, nvc_health_type_info = 3 };

// Logs the event, raises the overall status and adds an item. type: 1 error,
// 2 warning, anything else info; the other arguments are those of nvc_log_write.
void nvc_health_report(const char *routine, int32_t type, const char *code, uint8_t os_error_flag,
                       int32_t error_number, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// The process-wide report; the sender sets its timestamp and serialises it.
nvc_health::status_update *nvc_health_get_status_update();
// Drops the items and the timestamp and sets the status to OK.
void nvc_health_clear();
// Sets the status to OK and keeps the items.
void nvc_health_reset_status();
// The newest item's details, or ""; valid until the report next changes.
const char *nvc_health_get_last_details();

// The item details text in one static buffer, valid until the next call:
// the code cut to 8 characters, a blank, the message and the error text.
const char *nvc_health_format_details(const char *code, uint8_t os_error_flag,
                                      int32_t error_number, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
const char *nvc_health_format_details_v(const char *code, uint8_t os_error_flag,
                                        int32_t error_number, const char *format, va_list args);
