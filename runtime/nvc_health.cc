/*
 * Keeps one process-wide health report. Each nvc_health_report takes the global lock, raises the
 * overall status to the worst type reported so far, logs the event at the level of that status and
 * adds an item whose details are built in a static buffer. Once 100 items are held, later reports
 * only rewrite the last item as a count of skipped reports. nvc_health_get_status_update and
 * nvc_health_get_last_details return pointers into the report without taking the lock.
 */
#include "runtime/nvc_health.h"

#include <string.h>

#include <algorithm>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"

namespace {

// Item cap; the item at index 99 becomes the skipped-reports note once a report arrives past the
// cap.
constexpr int kMaxItems = 100;
// Details text plus its NUL, so the text holds at most 1023 bytes.
constexpr size_t kDetailsSize = 1024;

// The process-wide report, guarded by nvc_system_global_mutex. It is built by
// static initialisation so that a report made before main() finds it.
struct nvc_health_state {
  nvc_health::status_update update;
  int32_t skipped = 0;
  char details[kDetailsSize] = {};
};

nvc_health_state g_health;

struct global_lock {
  global_lock() { nvc_system_lock(); }
  ~global_lock() { nvc_system_unlock(); }
  global_lock(const global_lock &) = delete;
  global_lock &operator=(const global_lock &) = delete;
};

// Types other than error and warning give OK, so an info report never raises the overall status.
nvc_health::status report_status(int32_t type) {
  if (type == nvc_health_type_error) return nvc_health::STATUS_ERROR;
  if (type == nvc_health_type_warning) return nvc_health::STATUS_WARNING;
  return nvc_health::STATUS_OK;
}

nvc_health::status_update_item_type item_type(int32_t type) {
  if (type == nvc_health_type_error) return nvc_health::ERROR_UPDATE;
  if (type == nvc_health_type_warning) return nvc_health::WARNING_UPDATE;
  return nvc_health::INFO_UPDATE;
}

// The log level follows the overall status, not the report's own type.
int32_t log_level(nvc_health::status status) {
  if (status == nvc_health::STATUS_WARNING) return nvc_log_level::warning;
  if (status == nvc_health::STATUS_ERROR) return nvc_log_level::error;
  return nvc_log_level::info;
}

// Appends one formatted piece, cut to the room left; returns the new length.
size_t append_piece(char *buffer, size_t length, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A full buffer (length 1023) takes nothing more. vsnprintf returns the length it wanted, so the
// result is clamped: at length 1000 a 50-byte piece writes 23 bytes and the NUL and returns 1023.
// A formatting error leaves the text as it was.
size_t append_piece_v(char *buffer, size_t length, const char *format, va_list args) {
  if (length + 1 >= kDetailsSize) return length;
  int written = nvc_system_vsnprintf(buffer + length, kDetailsSize - length, format, args);
  if (written < 0) {
    buffer[length] = '\0';
    return length;
  }
  return std::min(length + static_cast<size_t>(written), kDetailsSize - 1);
}
size_t append_piece(char *buffer, size_t length, const char *format, ...) {
  va_list args;
  va_start(args, format);
  length = append_piece_v(buffer, length, format, args);
  va_end(args);
  return length;
}

// Bytes of the form 10xxxxxx continue a multi-byte UTF-8 character; bytes of the form 11xxxxxx
// start one.
bool utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
bool utf8_lead(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0xC0; }

}  // namespace

const char *nvc_health_format_details_v(const char *code, uint8_t os_error_flag,
                                        int32_t error_number, const char *format, va_list args) {
  // Every call overwrites the same buffer, so callers copy the text, as set_details does, before
  // the next call.
  char *buffer = g_health.details;
  size_t length = append_piece(buffer, 0, "%.8s ", code);
  length = append_piece_v(buffer, length, format, args);
  if (error_number != 0) {
    length = append_piece(buffer, length, ": %s",
                          os_error_flag ? nvc_system_strerror_os(error_number)
                                        : nvc_system_strerror(error_number));
  }
  // True only when the text filled the buffer (length 1023). The dots start at 1020; if
  // buffer[1019] is a continuation byte whose lead is at 1018, dots steps back to 1018 and the
  // dots plus NUL replace that whole character.
  if (kDetailsSize - length < 2) {
    // Step the dots back over a character cut short, so that the text
    // never ends in half of a UTF-8 sequence.
    size_t dots = length - 3;
    while (dots > 0 && utf8_continuation(buffer[dots - 1])) --dots;
    while (dots > 0 && utf8_lead(buffer[dots - 1])) --dots;
    memcpy(buffer + dots, "...", 4);
  }
  return buffer;
}

const char *nvc_health_format_details(const char *code, uint8_t os_error_flag,
                                      int32_t error_number, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const char *details =
      nvc_health_format_details_v(code, os_error_flag, error_number, format, args);
  va_end(args);
  return details;
}

void nvc_health_report(const char *routine, int32_t type, const char *code, uint8_t os_error_flag,
                       int32_t error_number, const char *format, ...) {
  global_lock lock;
  nvc_health::status_update &update = g_health.update;
  nvc_health::status raised = report_status(type);
  // The status only rises, by the numeric order of the status enum; only nvc_health_clear and
  // nvc_health_reset_status lower it.
  if (update.status() < raised) update.set_status(raised);

  va_list args;
  va_start(args, format);
  va_list details_args;
  // The arguments are walked twice, by the log write and by the details format, and a va_list can
  // be walked only once, so the second walk uses this copy.
  va_copy(details_args, args);
  // An info report made while the status is already error is logged at error level.
  nvc_log_write_v(routine, log_level(update.status()), code, os_error_flag, error_number, format,
                  args);
  va_end(args);

  if (update.item_size() < kMaxItems) {
    const char *details =
        nvc_health_format_details_v(code, os_error_flag, error_number, format, details_args);
    nvc_health::status_update_item *item = update.add_item();
    item->set_type(item_type(type));
    item->set_details(details);
    // Below the cap again only after nvc_health_clear emptied the items, so a later overflow
    // counts from one.
    g_health.skipped = 0;
  } else {
    // The list is full: count the report and let the last item say how many were lost.
    ++g_health.skipped;
    // Example: three reports past the cap leave item 99 as an info item reading "NVC00601 skipped
    // 3 nvc_health status updates".
    nvc_health::status_update_item *item = update.mutable_item(kMaxItems - 1);
    item->set_type(nvc_health::INFO_UPDATE);
    item->set_details(nvc_health_format_details("NVC00601", 0, 0,
                                                 "skipped %d nvc_health status updates",
                                                 g_health.skipped));
  }
  va_end(details_args);
}

// No lock is taken, so the caller must keep reports on other threads from changing the report
// while it reads or serialises it.
nvc_health::status_update *nvc_health_get_status_update() { return &g_health.update; }

void nvc_health_clear() {
  global_lock lock;
  g_health.update.Clear();
  g_health.update.set_status(nvc_health::STATUS_OK);
}

void nvc_health_reset_status() {
  global_lock lock;
  g_health.update.set_status(nvc_health::STATUS_OK);
}

const char *nvc_health_get_last_details() {
  const nvc_health::status_update &update = g_health.update;
  // An empty report gives the literal "", never null.
  if (update.item_size() == 0) return "";
  return update.item(update.item_size() - 1).details().c_str();
}
