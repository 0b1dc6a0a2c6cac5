/*
 * Formats log lines under the global mutex and sends each to stderr, to an optional size-capped
 * file and to the sink of the current mode. In embed mode lines become length-prefixed records in
 * an in-memory ring, and an eight-line window folds repeated sequences into one summary line; in
 * syslog mode each line goes out as a UDP datagram. nvc_log_configure switches mode, level and
 * file with storage suspended. A reader calls nvc_log_ring_read_begin, which keeps the mutex held,
 * then nvc_log_ring_read_end, and later nvc_log_ring_read_commit to drop what it read or
 * nvc_log_ring_read_cancel to keep it.
 */
#include "runtime/nvc_log.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "runtime/nvc_buffer.h"
#include "runtime/nvc_system.h"

namespace {

// A line holds at most 1015 bytes of text, so a full record is 8 + 1016 = 1024 bytes, the smallest
// ring size; one record therefore always fits.
const size_t nvc_log_line_size = 1016;  // text and its NUL
const size_t nvc_log_line_max = nvc_log_line_size - 1;
// Record header: a big-endian length covering header and padded text, then a big-endian time in
// seconds.
const size_t nvc_log_header_size = 8;
const size_t nvc_log_record_max = nvc_log_header_size + nvc_log_line_size;
const uint64_t nvc_log_ring_min = 1024;
const uint32_t nvc_log_window_max = 8;
const uint64_t nvc_log_default_cap = 8388608;
const char nvc_log_time_format[] = "%b %d %H:%M:%S %Y ";
const char nvc_log_default_program[] = "libnvc";

// Everything below is guarded by nvc_system_global_mutex, except the level
// and the file cap, which are read before the mutex is taken.
struct nvc_log_state_record {
  char *program_name = nullptr;  // null: the built-in name
  std::atomic<int32_t> level{nvc_log_level::info};
  uint8_t stderr_too = 1;
  int32_t mode = log_mode_stderr;

  uint64_t ring_size = 0;
  nvc_buffer ring = {};  // len stays 0: the records live in the capacity
  uint64_t head = 0;
  uint64_t tail = 0;
  uint64_t count = 0;
  uint8_t pending = 0;
  // pending_count is how many of the oldest records the current read-out may drop on commit.
  uint64_t pending_count = 0;
  // While set, lines skip the ring and syslog but still reach stderr and the file.
  uint8_t suspended = 0;

  int syslog_fd = -1;
  char *syslog_host = nullptr;
  uint16_t syslog_port = 0;

  FILE *file = nullptr;
  char *file_path = nullptr;
  std::atomic<uint32_t> file_mbytes{0};
  uint64_t file_bytes = 0;  // over the life of the process

  // Repeat window: slots[0] is the oldest line, each naming a fold buffer.
  uint8_t slots[nvc_log_window_max] = {};
  // While cycles is non-zero a repeat run is active: pos is the window slot the next line must
  // match, and cycles - 1 is the number of full repeats seen.
  uint32_t slot_count = 0;
  uint32_t fold_next = 0;
  uint32_t cycles = 0;
  uint32_t pos = 0;
  uint8_t fold[nvc_log_window_max][nvc_log_record_max] = {};

  // The line is built right after room for its ring header, so that it
  // becomes a record without a copy.
  uint8_t record[nvc_log_record_max] = {};
  uint8_t summary[nvc_log_record_max] = {};
};

nvc_log_state_record nvc_log_state;

struct nvc_log_addrinfo_deleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

uint32_t nvc_log_get_u32_be(const uint8_t *at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

void nvc_log_put_u32_be(uint8_t *at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

uint64_t nvc_log_file_cap(uint32_t mbytes) {
  return mbytes == 0 ? nvc_log_default_cap : static_cast<uint64_t>(mbytes) * 1048576;
}

// Levels 1 to 6 take the letters in order, 1 giving C and 6 giving D; any other level gives U.
char nvc_log_level_letter(int32_t level) {
  static const char letters[] = "CEWITD";
  return level >= 1 && level <= 6 ? letters[level - 1] : 'U';
}

int nvc_log_syslog_priority(int32_t level) {
  switch (level) {
    case nvc_log_level::critical: return 26;
    case nvc_log_level::error: return 27;
    case nvc_log_level::warning: return 28;
    case nvc_log_level::info: return 30;
    default: return 31;
  }
}

// Appends one piece to the line, cut to the room left.
void nvc_log_add_v(char *line, size_t *used, const char *format, va_list args) {
  // A piece longer than the room left advances used to 1015, which is what vsnprintf kept.
  if (*used >= nvc_log_line_max) return;
  size_t room = nvc_log_line_size - *used;
  int n = nvc_system_vsnprintf(line + *used, room, format, args);
  if (n < 0) {
    line[*used] = '\0';
    return;
  }
  *used += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

void nvc_log_add(char *line, size_t *used, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void nvc_log_add(char *line, size_t *used, const char *format, ...) {
  va_list args;
  va_start(args, format);
  nvc_log_add_v(line, used, format, args);
  va_end(args);
}

// The local time as every stamped line shows it; empty when it cannot be had.
void nvc_log_format_time(time_t now, char *stamp, size_t size) {
  struct tm local;
  size_t n = 0;
  if (localtime_r(&now, &local) != nullptr) n = strftime(stamp, size, nvc_log_time_format, &local);
  stamp[n] = '\0';
}

// Marks a cut line and keeps only printable ASCII.
void nvc_log_finish_text(char *line, size_t used) {
  // A line at the 1015-byte limit ends in dots. Codes 9 to 13, such as tab and newline, become
  // blanks and other bytes outside printable ASCII become '?', so each record is one printable
  // line.
  if (used >= nvc_log_line_max) memcpy(line + nvc_log_line_max - 3, "...", 3);
  for (size_t i = 0; i < used; i++) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c <= 0x7E) continue;
    line[i] = (c >= 9 && c <= 13) ? ' ' : '?';
  }
}

// Pads the text that follows the header and fills the header; the record length.
uint32_t nvc_log_make_record(uint8_t *record, size_t text_len, uint32_t when) {
  // At least one NUL follows the text and the total rounds up to 4: 10 text bytes pad to 12, 12 to
  // 16, and the longest text of 1015 to 1016, a 1024-byte record.
  size_t padded = (text_len + 1 + 3) & ~static_cast<size_t>(3);
  memset(record + nvc_log_header_size + text_len, 0, padded - text_len);
  uint32_t length = static_cast<uint32_t>(nvc_log_header_size + padded);
  nvc_log_put_u32_be(record, length);
  nvc_log_put_u32_be(record + 4, when);
  return length;
}

uint64_t nvc_log_ring_used() {
  const nvc_log_state_record &s = nvc_log_state;
  // head equal to tail means empty when count is 0 and full otherwise, so count decides.
  if (s.count == 0) return 0;
  if (s.head < s.tail) return s.tail - s.head;
  return s.tail + s.ring_size - s.head;
}

void nvc_log_ring_drop_oldest() {
  nvc_log_state_record &s = nvc_log_state;
  uint8_t field[4];
  // A header may straddle the ring's end, so its length is read byte by byte modulo the ring size.
  for (uint64_t i = 0; i < 4; i++) field[i] = s.ring.data[(s.head + i) % s.ring_size];
  s.head = (s.head + nvc_log_get_u32_be(field)) % s.ring_size;
  s.count--;
  // A commit must never drop lines that were not part of the read-out.
  if (s.pending && s.pending_count != 0) s.pending_count--;
}

void nvc_log_ring_append(const uint8_t *record, uint32_t length) {
  nvc_log_state_record &s = nvc_log_state;
  uint64_t room_to_end = s.ring_size - s.tail;
  // need is the offset the part before the wrap reaches; a record that wraps makes it the full
  // ring size, so the wrapped rest at offset 0 also fits.
  uint64_t need = s.tail + (length < room_to_end ? length : room_to_end);
  if (s.ring.capacity < need) {
    // Double towards the ring size rather than grow line by line.
    uint64_t target = s.ring.capacity * 2;
    if (target > s.ring_size) target = s.ring_size;
    nvc_buffer_reserve(&s.ring, target > need ? target : need);
  }
  while (s.ring_size - nvc_log_ring_used() < length) nvc_log_ring_drop_oldest();

  // Example: ring size 1024, tail 1000, length 40: 24 bytes go to 1000..1023, 16 to 0..15, and
  // tail becomes 16.
  uint64_t first = length < room_to_end ? length : room_to_end;
  memcpy(s.ring.data + s.tail, record, first);
  if (first < length) memcpy(s.ring.data, record + first, length - first);
  s.tail = (s.tail + length) % s.ring_size;
  s.count++;
}

// Only the length and the text after the header are compared, so the same line at another time
// still matches.
bool nvc_log_same_line(const uint8_t *a, const uint8_t *b) {
  uint32_t length = nvc_log_get_u32_be(a);
  return length == nvc_log_get_u32_be(b) &&
         memcmp(a + nvc_log_header_size, b + nvc_log_header_size, length - nvc_log_header_size) == 0;
}

// Window positions map to fold buffers through slots, so trimming the window moves one-byte
// indices instead of records.
uint8_t *nvc_log_slot(uint32_t index) { return nvc_log_state.fold[nvc_log_state.slots[index]]; }

void nvc_log_flush_repeated_locked() {
  nvc_log_state_record &s = nvc_log_state;
  // Nothing may move in the ring while a read-out hands out its bytes.
  if (s.mode != log_mode_embed || s.suspended) return;
  if (s.cycles > 1) {
    char *text = reinterpret_cast<char *>(s.summary + nvc_log_header_size);
    size_t used = 0;
    nvc_log_add(text, &used, "%s[%d]: NVC00900I [%s] Last %u messages repeated %u more times",
                nvc_log_get_program_name(), static_cast<int>(nvc_system_getpid()),
                "nvc_log_flush_repeated", s.slot_count, s.cycles - 1);
    nvc_log_finish_text(text, used);
    // The summary takes the time of the newest window line, which matching lines keep refreshing.
    uint32_t when = nvc_log_get_u32_be(nvc_log_slot(s.slot_count - 1) + 4);
    nvc_log_ring_append(s.summary, nvc_log_make_record(s.summary, used, when));
  }
  // Lines of an unfinished repeat were held back, so they now go to the ring and the window
  // shrinks to them. Example: A, B, A, B, A, C stores A and B, holds the rest, and on C writes a
  // summary of 2 messages repeated 1 more time, then A, then C.
  if (s.cycles > 0) {
    s.cycles = 0;
    for (uint32_t i = 0; i < s.pos; i++) {
      const uint8_t *record = nvc_log_slot(i);
      nvc_log_ring_append(record, nvc_log_get_u32_be(record));
    }
    s.slot_count = s.pos;
    if (s.pos > 0) s.fold_next = (s.slots[s.pos - 1] + 1) % nvc_log_window_max;
  }
}

void nvc_log_ring_store_folded(const uint8_t *record, uint32_t length, uint32_t when) {
  nvc_log_state_record &s = nvc_log_state;
  // Inside a run a matching line only refreshes its slot's time and is not stored, and each wrap
  // of pos to 0 adds a cycle; any other line ends the run first.
  if (s.cycles != 0) {
    uint8_t *expected = nvc_log_slot(s.pos);
    if (nvc_log_same_line(expected, record)) {
      nvc_log_put_u32_be(expected + 4, when);
      s.pos = (s.pos + 1) % s.slot_count;
      if (s.pos == 0) s.cycles++;
      return;
    }
    nvc_log_flush_repeated_locked();
  }

  // The search runs newest first; a match at i drops the older slots, so the run covers that line
  // through the newest, and the matched line is slot 0 of a repeat under way.
  for (uint32_t i = s.slot_count; i-- > 0;) {
    uint8_t *slot = nvc_log_slot(i);
    if (!nvc_log_same_line(slot, record)) continue;
    nvc_log_put_u32_be(slot + 4, when);
    memmove(s.slots, s.slots + i, s.slot_count - i);
    s.slot_count -= i;
    s.cycles = 1;
    s.pos = 1 % s.slot_count;
    if (s.pos == 0) s.cycles = 2;  // a run of one line repeats with every copy
    return;
  }

  if (s.slot_count == nvc_log_window_max) {
    memmove(s.slots, s.slots + 1, nvc_log_window_max - 1);
    s.slot_count--;
  }
  memcpy(s.fold[s.fold_next], record, length);
  s.slots[s.slot_count++] = static_cast<uint8_t>(s.fold_next);
  s.fold_next = (s.fold_next + 1) % nvc_log_window_max;
  // Only a line that matched nothing in the window reaches the ring at once.
  nvc_log_ring_append(record, length);
}

void nvc_log_syslog_send(const char *text, size_t length) {
  // A peer with a small datagram limit still gets the start of the line.
  while (send(nvc_log_state.syslog_fd, text, length, 0) < 0 && errno == EMSGSIZE) {
    // Example: a 1000-byte line rejected as too large is tried at 500 and 250, and halving to 125
    // stops without sending. Any other error, or success, ends the loop.
    length /= 2;
    if (length < 128) break;
  }
}

int nvc_log_syslog_open(const char *host, uint16_t port) {
  if (host == nullptr || host[0] == '\0' || port == 0) return -1;
  char service[8];
  nvc_system_snprintf(service, sizeof service, "%hu", port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;

  // A resolver that keeps failing temporarily must not hold the logger (and
  // the global mutex) for long: a few short retries, then give up.
  addrinfo *found = nullptr;
  int rc = EAI_AGAIN;
  for (int attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0) nvc_system_sleep_ms(200);
    rc = getaddrinfo(host, service, &hints, &found);
    if (rc != EAI_AGAIN) break;
  }
  if (rc != 0) return -1;
  std::unique_ptr<addrinfo, nvc_log_addrinfo_deleter> list(found);

  for (addrinfo *r = found; r != nullptr; r = r->ai_next) {
    // Only the first IPv4 or IPv6 result is tried; a socket or connect failure on it gives -1.
    // connect fixes the peer, so send needs no address.
    if (r->ai_family != AF_INET && r->ai_family != AF_INET6) continue;
    int fd = socket(r->ai_family, r->ai_socktype, r->ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, r->ai_addr, r->ai_addrlen) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

void nvc_log_close_file() {
  nvc_log_state_record &s = nvc_log_state;
  if (s.file == nullptr) return;
  static const char farewell[] = "Local file logging disabled.\n";
  fwrite(farewell, 1, sizeof farewell - 1, s.file);
  fclose(s.file);
  s.file = nullptr;
}

void nvc_log_reset_ring() {
  nvc_log_state_record &s = nvc_log_state;
  nvc_buffer_free(&s.ring);
  s.ring_size = 0;
  s.head = s.tail = s.count = 0;
  s.pending = 0;
  s.pending_count = 0;
  s.slot_count = 0;
  s.fold_next = 0;
  s.cycles = 0;
  s.pos = 0;
}

void nvc_log_resize_ring(uint64_t size) {
  nvc_log_state_record &s = nvc_log_state;
  if (size == s.ring_size) return;
  while (nvc_log_ring_used() > size) nvc_log_ring_drop_oldest();
  // The surviving records are copied in order to offset 0 of a fresh buffer, so head is 0 and tail
  // is the used length, or 0 when they fill the new ring exactly.
  uint64_t used = nvc_log_ring_used();
  nvc_buffer fresh;
  nvc_buffer_init(&fresh, nvc_log_ring_min);
  nvc_buffer_reserve(&fresh, used);
  uint64_t first = s.ring_size - s.head < used ? s.ring_size - s.head : used;
  if (first != 0) memcpy(fresh.data, s.ring.data + s.head, first);
  if (first < used) memcpy(fresh.data + first, s.ring.data, used - first);
  nvc_buffer_free(&s.ring);
  s.ring = fresh;
  s.ring_size = size;
  s.head = 0;
  s.tail = used % size;
}

void nvc_log_teardown_mode() {
  nvc_log_state_record &s = nvc_log_state;
  // Embed mode loses its stored records here.
  if (s.mode == log_mode_embed) {
    nvc_log_reset_ring();
  } else if (s.mode == log_mode_syslog) {
    if (s.syslog_fd >= 0) close(s.syslog_fd);
    s.syslog_fd = -1;
    free(s.syslog_host);
    s.syslog_host = nullptr;
    s.syslog_port = 0;
  }
  nvc_log_close_file();
  free(s.file_path);
  s.file_path = nullptr;
  s.mode = log_mode_stderr;
}

void nvc_log_setup_mode(const log_config *config) {
  nvc_log_state_record &s = nvc_log_state;
  if (config->mode == log_mode_embed) {
    nvc_log_reset_ring();
    nvc_buffer_init(&s.ring, nvc_log_ring_min);
    // A requested size below 1024 is raised to 1024; the buffer starts at 1024 bytes and grows in
    // nvc_log_ring_append.
    s.ring_size = config->max_buffer_size > nvc_log_ring_min ? config->max_buffer_size : nvc_log_ring_min;
    s.mode = log_mode_embed;
  } else if (config->mode == log_mode_syslog) {
    int fd = nvc_log_syslog_open(config->syslog_host, config->syslog_port);
    // An unreachable syslog target leaves the mode at stderr, as nvc_log_teardown_mode set it.
    if (fd < 0) return;
    s.syslog_fd = fd;
    s.syslog_host = nvc_mem_strdup(config->syslog_host);
    s.syslog_port = config->syslog_port;
    s.mode = log_mode_syslog;
  }
}

void nvc_log_apply_file(const log_config *config, uint32_t old_mbytes) {
  nvc_log_state_record &s = nvc_log_state;
  const char *path = config->log_file_path;
  if (s.file_path == nullptr && path == nullptr) return;
  // The same path keeps the open file and its contents; a new path is opened with "w", which
  // truncates it.
  if (s.file_path != nullptr && path != nullptr && strcmp(s.file_path, path) == 0) return;
  nvc_log_close_file();
  free(s.file_path);
  s.file_path = nullptr;
  if (path == nullptr) return;
  // file_bytes is not reset, so a new file shares the budget already used.
  s.file_path = nvc_mem_strdup(path);
  // A file closed at its cap stays closed unless an earlier call raised the cap.
  if (s.file_bytes <= nvc_log_file_cap(old_mbytes)) s.file = fopen(s.file_path, "w");
}

}  // namespace

const char *nvc_log_get_program_name() {
  const char *name = nvc_log_state.program_name;
  return name != nullptr ? name : nvc_log_default_program;
}

void nvc_log_set_program_name(const char *name) {
  // The copy is made before locking, so only the swap and the free of the old name happen under
  // the lock.
  char *copy = nvc_mem_strdup(name);
  nvc_system_lock();
  free(nvc_log_state.program_name);
  nvc_log_state.program_name = copy;
  nvc_system_unlock();
}

int32_t nvc_log_get_level() { return nvc_log_state.level.load(std::memory_order_relaxed); }

void nvc_log_set_level(int32_t level) { nvc_log_state.level.store(level, std::memory_order_relaxed); }

void nvc_log_write(const char *routine, int32_t level, const char *code, uint8_t os_error_flag,
                   int32_t error_number, const char *format, ...) {
  va_list args;
  va_start(args, format);
  nvc_log_write_v(routine, level, code, os_error_flag, error_number, format, args);
  va_end(args);
}

void nvc_log_write_v(const char *routine, int32_t level, const char *code, uint8_t os_error_flag,
                     int32_t error_number, const char *format, va_list args) {
  // A level numerically above the current one is dropped without touching the mutex.
  if (level > nvc_log_state.level.load(std::memory_order_relaxed)) return;
  nvc_system_lock();
  nvc_log_state_record &s = nvc_log_state;
  time_t now = time(nullptr);
  char *line = reinterpret_cast<char *>(s.record + nvc_log_header_size);
  size_t used = 0;
  line[0] = '\0';
  char stamp[64];
  stamp[0] = '\0';

  if (s.mode == log_mode_syslog) {
    nvc_log_format_time(now, stamp, sizeof stamp);
    // Syslog lines start with the priority in angle brackets and the local time, and stderr and
    // the file get that same text.
    nvc_log_add(line, &used, "<%d>%s", nvc_log_syslog_priority(level), stamp);
    stamp[0] = '\0';  // the line carries its own time
  }
  nvc_log_add(line, &used, "%s[%d]: %s%c [%s] ", nvc_log_get_program_name(),
              static_cast<int>(nvc_system_getpid()), code, nvc_log_level_letter(level), routine);
  nvc_log_add_v(line, &used, format, args);
  if (error_number != 0)
    nvc_log_add(line, &used, ": %s",
                os_error_flag ? nvc_system_strerror_os(error_number) : nvc_system_strerror(error_number));
  nvc_log_finish_text(line, used);

  bool to_stderr = s.stderr_too || s.mode == log_mode_stderr;
  if (to_stderr || s.file != nullptr) {
    if (s.mode != log_mode_syslog) nvc_log_format_time(now, stamp, sizeof stamp);
    if (to_stderr) {
      fprintf(stderr, "%s%s\n", stamp, line);
      fflush(stderr);
    }
    if (s.file != nullptr) {
      int written = fprintf(s.file, "%s%s\n", stamp, line);
      fflush(s.file);
      s.file_bytes += written > 0 ? static_cast<uint64_t>(written) : 0;
      // The cap is read on every write, so a new cap applies at once; once passed, nothing goes to
      // a file until a configure opens one.
      if (s.file_bytes > nvc_log_file_cap(s.file_mbytes.load(std::memory_order_relaxed))) nvc_log_close_file();
    }
  }

  if (!s.suspended) {
    if (s.mode == log_mode_embed) {
      uint32_t when = static_cast<uint32_t>(now);
      nvc_log_ring_store_folded(s.record, nvc_log_make_record(s.record, used, when), when);
    } else if (s.mode == log_mode_syslog) {
      nvc_log_syslog_send(line, used);
    }
  }
  nvc_system_unlock();
}

void nvc_log_flush_repeated() {
  nvc_system_lock();
  nvc_log_flush_repeated_locked();
  nvc_system_unlock();
}

void nvc_log_configure(const log_config *config) {
  nvc_system_lock();
  nvc_log_state_record &s = nvc_log_state;
  s.suspended = 1;

  // Staying in embed mode keeps the stored records and only resizes the ring; any other change
  // tears the old mode down.
  if (config->mode == log_mode_embed && s.mode == log_mode_embed) {
    nvc_log_resize_ring(config->max_buffer_size > nvc_log_ring_min ? config->max_buffer_size : nvc_log_ring_min);
  } else {
    nvc_log_teardown_mode();
    nvc_log_setup_mode(config);
  }
  s.level.store(config->level, std::memory_order_relaxed);
  s.stderr_too = config->stderr_too;
  // The file is checked against the cap in force before this call; the new cap is stored only
  // afterwards.
  uint32_t old_mbytes = s.file_mbytes.load(std::memory_order_relaxed);
  nvc_log_apply_file(config, old_mbytes);
  s.file_mbytes.store(config->log_file_mbytes, std::memory_order_relaxed);

  s.suspended = 0;
  nvc_system_unlock();
}

void nvc_log_close_initial_file() {
  // Closes the file only when no cap is configured; the unlocked check skips the lock when a cap
  // is set, and it is repeated under the lock.
  if (nvc_log_state.file_mbytes.load(std::memory_order_relaxed) != 0) return;
  nvc_system_lock();
  if (nvc_log_state.file_mbytes.load(std::memory_order_relaxed) == 0) nvc_log_close_file();
  nvc_system_unlock();
}

bool nvc_log_ring_read_begin(const uint8_t **first, uint64_t *first_len, const uint8_t **second,
                             uint64_t *second_len) {
  nvc_system_lock();  // held until nvc_log_ring_read_end
  nvc_log_state_record &s = nvc_log_state;
  *first = *second = nullptr;
  *first_len = *second_len = 0;
  // The lock stays held on every return, false ones included, so each read_begin must be followed
  // by nvc_log_ring_read_end.
  if (s.mode != log_mode_embed) return false;
  s.pending = 1;
  // Lines written after the read-out are not counted, so commit leaves them in place.
  s.pending_count = s.count;
  s.suspended = 1;
  if (s.count == 0) return false;
  *first = s.ring.data + s.head;
  // A wrapped or full ring is handed out as two spans: ring size 2048, head 1500, tail 300 give
  // 548 bytes at 1500 and 300 bytes at 0.
  if (s.head < s.tail) {
    *first_len = s.tail - s.head;
  } else {
    *first_len = s.ring_size - s.head;
    *second = s.ring.data;
    *second_len = s.tail;
  }
  return true;
}

void nvc_log_ring_read_end() {
  // read_begin sets suspended only in embed mode, so only that mode clears it.
  if (nvc_log_state.mode == log_mode_embed) nvc_log_state.suspended = 0;
  nvc_system_unlock();
}

void nvc_log_ring_read_commit() {
  nvc_system_lock();
  nvc_log_state_record &s = nvc_log_state;
  if (s.mode == log_mode_embed) {
    s.pending = 0;
    uint64_t sent = s.pending_count;
    s.pending_count = 0;
    // Drops the records counted at read_begin, less any evicted since, never more than remain.
    for (; sent != 0 && s.count != 0; sent--) nvc_log_ring_drop_oldest();
    if (s.count == 0) {
      s.head = s.tail = 0;
      nvc_buffer_clear(&s.ring);
    }
  }
  nvc_system_unlock();
}

void nvc_log_ring_read_cancel() {
  nvc_system_lock();
  // The records stay in the ring, so the next read-out hands them out again.
  nvc_log_state.pending = 0;
  nvc_log_state.pending_count = 0;
  nvc_system_unlock();
}
