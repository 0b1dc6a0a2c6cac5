#include "lifecycle/nvc_outgoing.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lifecycle/nvc_main.h"
#include "lifecycle/nvc_requests.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_sysinfo.h"
#include "transport/nvc_config.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_socket_request.h"
#include "transport/nvc_stored_config.h"

namespace {

// A pending repetition is summarised into the ring at least once a day.
constexpr int64_t kRepeatFlushSeconds = 86400;

// Monotonic, so that a wall clock set back cannot stretch an idle wait.
int64_t monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}

struct nvc_outgoing_state {
  nvc_outgoing_clock_fn clock = monotonic_seconds;
  nvc_outgoing_sleep_fn sleep = nvc_system_sleep;
  uint8_t flush_time_set = 0;
  int64_t last_repeat_flush = 0;
};

nvc_outgoing_state g_outgoing;

struct fd_owner {
  int fd;
  explicit fd_owner(int descriptor) : fd(descriptor) {}
  ~fd_owner() {
    if (fd >= 0) close(fd);
  }
  fd_owner(const fd_owner &) = delete;
  fd_owner &operator=(const fd_owner &) = delete;
};

// The health report while the status is not OK. False only when a report
// that should travel could not be added to the packet.
bool append_health_section() {
  nvc_system_lock();
  nvc_health::status_update *update = nvc_health_get_status_update();
  bool added = true;
  if (update->status() != nvc_health::STATUS_OK) {
    update->set_timestamp(static_cast<uint64_t>(time(nullptr)));
    added = nvc_proto_append_section(NVC_SECTION_HEALTH, *update);
  }
  nvc_system_unlock();
  return added;
}

// The ring's undelivered records, older segment first; the ring is locked
// between begin and end so no line enters it meanwhile. False only when
// records were there and could not all be added.
bool append_log_sections() {
  const uint8_t *first = nullptr;
  const uint8_t *second = nullptr;
  uint64_t first_len = 0;
  uint64_t second_len = 0;
  bool added = true;
  if (nvc_log_ring_read_begin(&first, &first_len, &second, &second_len)) {
    added = nvc_proto_append_raw_section(NVC_SECTION_LOGS, first, static_cast<int32_t>(first_len));
    if (added && second_len != 0) {
      added = nvc_proto_append_raw_section(NVC_SECTION_LOGS, second,
                                           static_cast<int32_t>(second_len));
    }
  }
  nvc_log_ring_read_end();
  return added;
}

// The kernel writes the core into world-writable /tmp, where anyone can put
// a link, a FIFO or someone else's file at that name: only a regular file
// owned by root with a single link is read. O_NONBLOCK keeps a FIFO from
// holding up the open.
int open_core_file(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || info.st_nlink != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class core_outcome { sent, not_sent, foreign };

// The kernel names the process after its program file: every program of the
// agent is called nv-<name>, with or without a suffix.
const char kAgentProgramPrefix[] = "nv-";

// The whole core file as one "nvc_coredump" message; not_sent logs why.
// The capture pattern is system-wide: the core of any crashed process may
// lie there, and only those of the agent's own programs go to the
// controller (foreign).
core_outcome send_core_file(nvc_socket_session *session, const char *path) {
  static const char routine[] = "nvc_send_coredump";
  fd_owner core(open_core_file(path));
  if (core.fd < 0) {
    nvc_log_write(routine, nvc_log_level::debug, "NVC0000", 0, 0,
                  "Failed to open coredump file %s for sending.", path);
    return core_outcome::not_sent;
  }
  char process[32];
  bool named = nvc_system_core_process_name(core.fd, process, sizeof(process));
  if (!named || strncmp(process, kAgentProgramPrefix, sizeof(kAgentProgramPrefix) - 1) != 0) {
    nvc_log_write(routine, nvc_log_level::warning, "NVC00096", 0, 0,
                  "Coredump file \"%s\" is not the core of an agent program (process '%s'), "
                  "removing it",
                  path, named ? process : "unknown");
    return core_outcome::foreign;
  }
  uint8_t chunk[NVC_COREDUMP_CHUNK_SIZE];
  if (!make_complex_message("nvc_coredump")) {
    nvc_log_write(routine, nvc_log_level::debug, "NVC0000", 0, 0,
                  "Failed to make nvc_coredump message.");
    return core_outcome::not_sent;
  }
  for (;;) {
    ssize_t got = read(core.fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    // A file that cannot be read to its end is not sent, so it is not
    // deleted either.
    if (got < 0) {
      nvc_log_write(routine, nvc_log_level::debug, "NVC0000", 0, 0, "Failed to send coredump");
      return core_outcome::not_sent;
    }
    if (got == 0) break;
    if (!nvc_proto_append_raw_section(NVC_SECTION_COREDUMP_CHUNK, chunk,
                                      static_cast<int32_t>(got))) {
      nvc_log_write(routine, nvc_log_level::debug, "NVC0000", 0, 0,
                    "Failed to append coredump chunk to the message.");
      nvc_log_write(routine, nvc_log_level::debug, "NVC0000", 0, 0, "Failed to send coredump");
      return core_outcome::not_sent;
    }
  }
  if (!nvc_main_send(session, NVC_COREDUMP_SEND_TIMEOUT_MS)) {
    nvc_log_write(routine, nvc_log_level::debug, "NVC0000", 0, 0, "Failed to send coredump");
    return core_outcome::not_sent;
  }
  return core_outcome::sent;
}

}  // namespace

void nvc_outgoing_set_time_seam(nvc_outgoing_clock_fn clock, nvc_outgoing_sleep_fn sleep) {
  g_outgoing.clock = clock ? clock : monotonic_seconds;
  g_outgoing.sleep = sleep ? sleep : nvc_system_sleep;
  g_outgoing.flush_time_set = 0;
}

bool nvc_main_send(nvc_socket_session *session, uint32_t timeout_ms) {
  int64_t now = g_outgoing.clock();
  if (!g_outgoing.flush_time_set) {
    g_outgoing.flush_time_set = 1;
    g_outgoing.last_repeat_flush = now;
  }
  // Neither append decides whether the packet goes: it is sent regardless.
  bool health_added = append_health_section();
  if (g_outgoing.last_repeat_flush + kRepeatFlushSeconds < now) {
    g_outgoing.last_repeat_flush = now;
    nvc_log_flush_repeated();
  }
  bool logs_added = append_log_sections();

  bool ok = nvc_proto_send_packet(session, timeout_ms);
  if (!ok) {
    // Kept: the records and the report go again with the next packet.
    nvc_log_ring_read_cancel();
    return false;
  }
  // What did not make it into the packet is not dropped with what did.
  if (health_added) nvc_health_clear();
  if (logs_added) {
    nvc_log_ring_read_commit();
  } else {
    nvc_log_ring_read_cancel();
  }
  uint16_t port = 0;
  const char *host = nvc_socket_get_redirect(session, &port);
  if (host) nvc_config_process_redirect_url(host, port);
  return true;
}

void nvc_send_coredump(nvc_socket_session *session) {
  if (nvc_config_get_compression_level() == 0) return;
  char path[4096];
  if (!nvc_system_get_nv_coredump(path)) return;
  static const char routine[] = "nvc_main_start_loop";
  nvc_log_write(routine, nvc_log_level::debug, "NVC00073", 0, 0, "Coredump file \"%s\" was found.",
                path);
  core_outcome outcome = send_core_file(session, path);
  if (outcome == core_outcome::foreign) {
    if (unlink(path) != 0) {
      nvc_log_write("nvc_send_coredump", nvc_log_level::error, "NVC00097", 1, errno,
                    "Unable to remove coredump file \"%s\"", path);
    }
    return;
  }
  if (outcome == core_outcome::not_sent) {
    nvc_log_write(routine, nvc_log_level::debug, "NVC00075", 0, 0,
                  "Error sending the coredump \"%s\".", path);
    return;
  }
  if (unlink(path) != 0) {
    nvc_log_write(routine, nvc_log_level::debug, "NVC00074", 0, 0,
                  "Coredump %s was not deleted. Probably it will be sent one more time", path);
  }
}

int32_t handle_idle(int32_t seconds, bool no_credentials, uint8_t shutdown_at_entry) {
  if (seconds < 1) return 0;
  nvc_on_idle_fn on_idle = nvc_main_get_state()->on_idle;
  int32_t result = 0;
  while (seconds > 0) {
    int64_t start = g_outgoing.clock();
    bool early = false;
    if (on_idle) {
      result = on_idle(1);
      // Without credentials there is no connection to send a message on.
      early = result != 0 && !no_credentials;
    } else {
      result = 0;
    }
    int64_t spent = g_outgoing.clock() - start;
    if (spent < 0) spent = 0;
    nvc_log_write("handle_idle", nvc_log_level::debug, "NVC00093", 0, 0,
                  "Spent in idle_handler: %d s, status: %d", static_cast<int32_t>(spent), result);
    if (early || static_cast<uint32_t>(result) > 1 || nvc_system_is_shutdown() != shutdown_at_entry)
      return result;
    if (spent < 1) {
      g_outgoing.sleep(1);
      spent = g_outgoing.clock() - start;
      if (spent < 0) spent = 0;
    }
    seconds -= static_cast<int32_t>(spent > seconds ? seconds : spent);
  }
  return result;
}
