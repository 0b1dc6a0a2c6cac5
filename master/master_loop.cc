#include "master/master_loop.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "lifecycle/nvc_client.h"
#include "master/master_clients.h"
#include "master/master_identity.h"
#include "master/master_instances.h"
#include "master/master_update.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_config.h"

volatile sig_atomic_t child_restart_need = 0;

namespace {

const char kWaitRoutine[] = "wait_for_signal";

int64_t monotonic_ms() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void on_sigchld(int signal_number, siginfo_t *, void *) { linux_on_sigchld(signal_number); }

// Sleeps until the monotonic time `end_ms`; SIGCHLD, SIGINT and SIGTERM cut
// the sleep short. It does not begin when a shutdown is requested, nor when
// `for_child` and the child flag is set. The three signals stay blocked from
// the flag test until the sleep has unblocked them atomically, so a signal
// that arrives in between still ends the sleep instead of being missed.
void pause_until(int64_t end_ms, bool for_child) {
  sigset_t watched, saved;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &watched, &saved);
  int64_t left = end_ms - monotonic_ms();
  if (left > 0 && !nvc_system_is_shutdown() && !(for_child && child_restart_need)) {
    struct timespec timeout = {static_cast<time_t>(left / 1000),
                               static_cast<long>(left % 1000) * 1000000L};
    ppoll(nullptr, 0, &timeout, &saved);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Clears the flag before the reap, so that a child exiting meanwhile raises
// it again. A failed restart raises it too, to be retried in the next slice.
// False when there was nothing to reap: the flag came from a command that
// the master ran and waited for itself (the container and package queries
// of a client-loop pass), which must not use up the slice's one reap pass.
bool reap_flagged_children() {
  child_restart_need = 0;
  if (!master_commands_children_to_reap()) return false;
  if (!master_commands_reap_children()) child_restart_need = 1;
  return true;
}

}  // namespace

void linux_on_sigchld(int signal_number) {
  if (signal_number == SIGCHLD) child_restart_need = 1;
}

void master_set_process_name(const char *argv0) {
  if (!argv0) return;
  const char *slash = strrchr(argv0, '/');
  const char *base = slash ? slash + 1 : argv0;
  const char *current = strstr(base, ".current");
  if (!current) return;
  // The kernel keeps 15 characters and the terminating NUL.
  char name[16] = {};
  size_t length = static_cast<size_t>(current - base);
  memcpy(name, base, length < sizeof name - 1 ? length : sizeof name - 1);
  prctl(PR_SET_NAME, name, 0, 0, 0);
}

void wait_for_signal(int32_t seconds) {
  for (int32_t n = seconds; n > 0; n -= MASTER_WAIT_SLICE_SECONDS) {
    int32_t d = n <= MASTER_WAIT_SLICE_SECONDS ? n : MASTER_WAIT_SLICE_SECONDS;
    nvc_log_write(kWaitRoutine, nvc_log_level::debug, "NMD00241", 0, 0, "Sleeping for %d seconds",
                  d);
    const int64_t end_ms = monotonic_ms() + static_cast<int64_t>(d) * 1000;
    // A flag left over from the previous slice (a child that exited after
    // its reap, or a failed restart) skips the sleep: it is reaped first.
    pause_until(end_ms, true);
    int64_t left_ms = end_ms - monotonic_ms();
    nvc_log_write(kWaitRoutine, nvc_log_level::debug, "NMD00242", 0, 0,
                  "Remaining sleep: %d, child_restart_need: %d",
                  left_ms > 0 ? static_cast<int32_t>((left_ms + 500) / 1000) : 0,
                  static_cast<int>(child_restart_need));
    // One reap pass per slice: the first exit of a slice is restarted at
    // once, while a program that exits as soon as it starts, or a restart
    // that fails, waits for the next slice instead of spinning.
    bool reaped = false;
    for (;;) {
      if (nvc_system_is_shutdown()) {
        // The next pass of the client loop performs the shutdown.
        nvc_log_write(kWaitRoutine, nvc_log_level::trace, "NMD00243", 0, 0,
                      "Received shutdown signal");
        master_commands_check_reset_id();
        return;
      }
      if (!reaped && child_restart_need) reaped = reap_flagged_children();
      if (monotonic_ms() >= end_ms) break;
      pause_until(end_ms, !reaped);
    }
  }
  master_commands_check_reset_id();
}

void master_start(int argc, char **argv) { linux_master_start(argc, argv); }

void linux_master_start(int argc, char **argv) {
  static const char routine[] = "linux_master_start";
  const char *argv0 = argc > 0 ? argv[0] : nullptr;
  master_set_process_name(argv0);

  struct sigaction action = {};
  action.sa_sigaction = on_sigchld;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGCHLD, &action, nullptr) != 0) {
    nvc_log_write(routine, nvc_log_level::error, "NMD00227", 1, errno,
                  "Unable to set SIGCHLD sigaction");
    return;
  }

  // A master executed by its own update runs whatever else is installed, for
  // its whole life; the library clears its own flag once it answered the
  // update, so it is taken here.
  const bool self_update = nvc_config_get_self_update() != 0;
  if (self_update || master_commands_is_primary(argv0)) {
    master_commands_update_ca_certs(master_ca_bundle, master_ca_bundle_size);
    master_commands_load_stored_config();
  } else {
    nvc_log_write(routine, nvc_log_level::info, "NMD00239", 0, 0,
                  "Current master is not primary; skipping restoring saved master config");
  }

  for (;;) {
    int32_t idle_seconds = 0;
    if (!self_update && !nvc_system_is_shutdown() &&
        !master_commands_is_primary(argv0)) {
      nvc_log_write(routine, nvc_log_level::info, "NMD00240", 0, 0,
                    "Current master is not primary; disabling NVC loop and all clients");
      master_commands_disable();
      idle_seconds = MASTER_NOT_PRIMARY_WAIT_SECONDS;
    } else {
      // A shutdown ends the process inside the step.
      nvc_main_loop_step(&idle_seconds);
    }
    wait_for_signal(idle_seconds);
  }
}
