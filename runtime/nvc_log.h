// The process-wide log writer: standard error, a local file, and either the
// embedded ring (sent to the controller) or a syslog peer over UDP.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace nvc_log_level {
enum : int32_t { disabled = 0, critical = 1, error = 2, warning = 3, info = 4, trace = 5, debug = 6 };
}
enum nvc_log_mode : int32_t { log_mode_stderr = 0, log_mode_embed = 1, log_mode_syslog = 2 };

struct log_config {
  int32_t level;
  uint8_t level_set;
  uint8_t stderr_too;
  int32_t mode;
  uint8_t mode_set;
  uint64_t max_buffer_size;
  uint8_t max_buffer_size_set;
  const char *syslog_host;
  uint16_t syslog_port;
  const char *log_file_path;
  uint32_t log_file_mbytes;
  uint8_t log_file_mbytes_set;
};

void nvc_log_write(const char *routine, int32_t level, const char *code, uint8_t os_error_flag,
                   int32_t error_number, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
void nvc_log_write_v(const char *routine, int32_t level, const char *code, uint8_t os_error_flag,
                     int32_t error_number, const char *format, va_list args);

void nvc_log_configure(const log_config *config);
int32_t nvc_log_get_level();
void nvc_log_set_level(int32_t level);
void nvc_log_flush_repeated();
void nvc_log_close_initial_file();

// The program name printed in every line and used for fatal messages and the pid file.
const char *nvc_log_get_program_name();
void nvc_log_set_program_name(const char *name);

// Read-out for upload: begin (takes the global mutex), copy, end (releases it),
// then commit after a successful send or cancel after a failed one.
bool nvc_log_ring_read_begin(const uint8_t **first, uint64_t *first_len, const uint8_t **second,
                             uint64_t *second_len);
void nvc_log_ring_read_end();
void nvc_log_ring_read_commit();
void nvc_log_ring_read_cancel();
