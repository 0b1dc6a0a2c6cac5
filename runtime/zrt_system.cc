/*
 * Starts, watches and stops child processes for the runtime, and prepares the process itself:
 * signal handlers, daemon mode and which descriptors a started program inherits. zrt_system_init
 * arms the parent-death signal, installs the SIGUSR2 handler that timed waits rely on, ignores
 * SIGPIPE, clears the saved core-dump state and sets up the semaphore.
 * zrt_system_create_process_with_env builds argv and the environment before forking; the child
 * rewires descriptors 0 to 2, marks every other descriptor close-on-exec, enters its own process
 * group and execs, while the parent keeps the pid in a holder. Status queries and kill_process use
 * waitid with WNOWAIT; in this file only zrt_system_close_process reaps the child and then zeroes
 * the holder. The nvc_ forms at the end forward unchanged.
 */
#include "runtime/zrt_system.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/nvc_config_view.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_url_mask.h"
#include "runtime/zrt_sysinfo.h"

namespace {

// Only the signal number is passed on; the siginfo and context arguments go unused.
void on_shutdown_signal(int signal_number, siginfo_t *, void *) {
  zrt_system_on_shutdown_signal(signal_number);
}

void on_timer_signal(int signal_number, siginfo_t *, void *) {
  zrt_system_on_timer_signal(signal_number);
}

// SA_RESTART is left out, so a blocking call that the signal interrupts fails with EINTR instead
// of resuming; an empty mask blocks no other signal while the handler runs.
void install_handler(int signal_number, void (*handler)(int, siginfo_t *, void *)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// What a child reports when its set-up or exec fails: the parent sees it as
// the child's exit code (253 for a missing program, 242 for one not executable).
[[noreturn]] void exit_child_with_errno(int error) { _exit(255 - (error & 0x7F)); }

// This process's environment without the names that `extra` sets, then the
// entries of `extra`; null-ended, for execvpe. The texts stay borrowed.
std::vector<char *> environment_with(const char *const *extra) {
  // Compares the name part of an environ entry, up to '=' or the whole text, with each extra entry
  // and requires '=' right after it there: entry "PATH=/bin" gives name length 4, so extra
  // "PATH=/opt" matches but "PATHX=1" does not, because its fifth character is 'X'.
  auto named_in_extra = [extra](const char *entry) {
    const char *equals = strchr(entry, '=');
    size_t name = equals ? static_cast<size_t>(equals - entry) : strlen(entry);
    for (const char *const *e = extra; *e; ++e) {
      if (strncmp(*e, entry, name) == 0 && (*e)[name] == '=') return true;
    }
    return false;
  };
  std::vector<char *> out;
  for (char **entry = environ; entry && *entry; ++entry) {
    if (!named_in_extra(*entry)) out.push_back(*entry);
  }
  // The extra entries come after the kept ones, so each replaces the inherited variable of the
  // same name.
  for (const char *const *e = extra; *e; ++e) out.push_back(const_cast<char *>(*e));
  out.push_back(nullptr);
  return out;
}

// Fills the status from what waitid reported for an ended child.
nvc_system_exit_status exit_status_of(const siginfo_t &info) {
  // For CLD_EXITED si_status is the exit code; otherwise it is the signal number, so a child
  // killed by SIGKILL gives 9 with NVC_SYSTEM_EXIT_SIGNALED set.
  uint32_t value = static_cast<uint32_t>(info.si_status);
  return info.si_code == CLD_EXITED ? value : (value | NVC_SYSTEM_EXIT_SIGNALED);
}

// Looks (without waiting or reaping) whether the child has ended.
bool has_ended(pid_t pid) {
  // With WNOHANG a running child leaves si_pid at 0, which is why info is zeroed and si_pid is
  // compared; WNOWAIT leaves the ended child unreaped for later status and close calls. Any error
  // other than EINTR counts as not ended.
  siginfo_t info = {};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 && info.si_pid == pid;
}

// The descriptor number an entry of /proc/self/fd names, or -1 for any other name.
int parse_fd_name(const char *text) {
  if (*text == '\0') return -1;
  int value = 0;
  for (; *text; ++text) {
    // The cap is checked before multiplying, so the largest value reached is 100000000 * 10 + 9 =
    // 1000000009, below the int limit; names such as "." and ".." fail on their first character.
    if (*text < '0' || *text > '9' || value > 100000000) return -1;
    value = value * 10 + (*text - '0');
  }
  return value;
}

// The daemon's standard streams are detached either way; a failure has nowhere to go.
void reopen_on_null(FILE *stream, const char *mode) {
  if (!freopen("/dev/null", mode, stream)) return;
}

// The kernel's directory record; readdir would allocate, which a child forked
// from a threaded parent must not do.
struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  // Length of the whole record including padding; the walk in zrt_system_set_cloexec_all steps by
  // this, not by the name's length.
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Runs in the parent after the fork, with the child's pid. O_TRUNC replaces an older pid, and
// every failure is only logged, so the parent exits regardless.
void write_pid_file(const std::string &run_dir, pid_t child) {
  static const char *const kRoutine = "write_pid_file";
  // Built at full length: a cut path would write the pid file somewhere else.
  std::string path = run_dir + "/" + nvc_log_get_program_name() + ".pid";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT00205", 1, errno,
                  "Failed to create pid file %s\n", path.c_str());
    return;
  }
  FILE *file = fdopen(fd, "w");
  if (!file) {
    int error = errno;
    close(fd);
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT00205", 1, error,
                  "Failed to fdopen pid file %s\n", path.c_str());
    return;
  }
  bool written = fprintf(file, "%d\n", static_cast<int>(child)) > 0;
  // errno is kept before fclose, which may change it.
  int error = errno;
  // fclose flushes the buffered text, so a write failure can first show here; its errno is used
  // only when fprintf had seemed to succeed.
  if (fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT00205", 1, error,
                  "Failed to write pid file %s\n", path.c_str());
  }
}

}  // namespace

bool zrt_system_init() {
  // This process receives SIGKILL when the thread that created it exits.
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  // Without SA_RESTART, so that the timer of a timed status query breaks waitid.
  install_handler(SIGUSR2, on_timer_signal);

  // With SIGPIPE ignored, a write to a closed pipe fails with EPIPE instead of ending the process.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = SA_RESTART;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  zrt_system_clear_coredump_state();

  // The result reflects the semaphore set-up alone; the earlier steps are not checked.
  return zrt_system_semaphore_init();
}

// Both signals only set the shutdown flag, and no SA_RESTART is used, so a blocking call returns
// EINTR when shutdown is requested. Always returns true.
bool zrt_system_set_signal_handlers() {
  install_handler(SIGTERM, on_shutdown_signal);
  install_handler(SIGINT, on_shutdown_signal);
  return true;
}

void zrt_system_on_shutdown_signal(int signal_number) {
  if (signal_number == SIGINT || signal_number == SIGTERM) nvc_system_set_shutdown(1);
}

void zrt_system_on_timer_signal(int) {
  // Nothing to do: the signal's only purpose is to make a blocked waitid return EINTR.
}

int32_t zrt_system_daemonize() {
  static const char *const kRoutine = "zrt_system_daemonize";
  // A parent pid of 1 means the process already runs under init and is taken as daemonized.
  if (getppid() == 1) {
    nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT00200", 0, 0, "Already a daemon");
    return 0;
  }

  std::string run_dir = std::string(nvc_config_get_root_dir()) + "/run";
  zrt_path_make_dirs_a(run_dir.c_str());

  // The parent writes the child's pid file and leaves with _exit, so its atexit handlers and stdio
  // buffers are not run or flushed; the child continues and returns 0, and fork failure returns
  // errno in the original process.
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT00201", 1, error, "Failed to fork");
    return error;
  }
  if (child > 0) {
    write_pid_file(run_dir, child);
    _exit(0);
  }

  reopen_on_null(stdin, "r");
  reopen_on_null(stdout, "w");
  reopen_on_null(stderr, "w");
  // setsid detaches the child from the controlling terminal; umask 027 turns a requested mode 0666
  // into 0640.
  setsid();
  umask(027);
  // A failed chdir is logged but the call still returns 0.
  if (chdir(run_dir.c_str()) != 0) {
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT00202", 1, errno,
                  "Failed to change directory to %s", run_dir.c_str());
  }
  nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT00203", 0, 0, "Entered daemon mode\n");
  return 0;
}

bool zrt_system_create_process(const char *path, int32_t argc, const char *const *argv,
                               const char *work_dir, uint8_t redirect, int32_t stdin_fd,
                               int32_t stdout_fd, int32_t stderr_fd, uint32_t *pid_holder) {
  // With no extra environment the child inherits this process's environment unchanged through
  // execvp.
  return zrt_system_create_process_with_env(path, argc, argv, work_dir, redirect, stdin_fd,
                                            stdout_fd, stderr_fd, nullptr, pid_holder);
}

bool zrt_system_create_process_with_env(const char *path, int32_t argc, const char *const *argv,
                                        const char *work_dir, uint8_t redirect, int32_t stdin_fd,
                                        int32_t stdout_fd, int32_t stderr_fd,
                                        const char *const *extra_env, uint32_t *pid_holder) {
  static const char *const kRoutine = "zrt_system_create_process";
  // The kind is read before the fork, and the holder is zeroed so that it stays 0 on every
  // failure.
  nvc_kind kind = nvc_config_get_kind();
  *pid_holder = 0;

  // A URL's password in the program or an argument is shown masked.
  const std::string shown_path = nvc_url_masked(path);
  nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT00218", 0, 0, "Starting child process '%s'",
                shown_path.c_str());
  for (int32_t i = 1; i <= argc; ++i) {
    nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT00219", 0, 0, "argv[%d]: '%s'", i,
                  nvc_url_masked(argv[i - 1]).c_str());
  }

  // Built before the fork: the child of a threaded parent must not allocate.
  std::vector<char *> child_argv;
  // Room for the program path, argc arguments and the terminating null; a negative argc counts as
  // 0. The child's argv[0] is path itself.
  child_argv.reserve(static_cast<size_t>(argc > 0 ? argc : 0) + 2);
  child_argv.push_back(const_cast<char *>(path));
  for (int32_t i = 0; i < argc; ++i) child_argv.push_back(const_cast<char *>(argv[i]));
  child_argv.push_back(nullptr);
  std::vector<char *> child_env;
  // The entries are borrowed from environ and extra_env, not copied.
  if (extra_env) child_env = environment_with(extra_env);

  // Taken before the fork so the child can tell whether it has already been re-parented.
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT00215", 1, errno,
                  "Cannot fork to execute '%s'", shown_path.c_str());
    return false;
  }
  if (child > 0) {
    // The child makes its own group too; doing it here as well means the group
    // exists before anyone can signal it (EACCES once the child has exec'd is fine).
    setpgid(child, child);
    *pid_holder = static_cast<uint32_t>(child);
    return true;
  }

  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the death signal was armed.
  if (getppid() != parent) _exit(255);

  if (redirect) {
    // A source that sits on another standard slot would be overwritten by an
    // earlier redirection: move it out of the way first.
    int32_t sources[3] = {stdin_fd, stdout_fd, stderr_fd};
    // Example: stdin_fd 1 and stdout_fd 0 are first copied to new descriptors such as 3 and 4
    // before dup2 onto 0 and 1; without this, dup2(1, 0) would overwrite descriptor 0 before
    // stdout could take it. The copies are close-on-exec, and a failed copy becomes -1, which
    // gives /dev/null.
    for (int32_t target = 0; target < 3; ++target) {
      int32_t source = sources[target];
      if (source >= 0 && source <= 2 && source != target) {
        int moved = fcntl(source, F_DUPFD_CLOEXEC, 3);
        sources[target] = moved >= 0 ? moved : -1;
      }
    }
    for (int32_t target = 0; target < 3; ++target) zrt_system_redirect_fd(target, sources[target]);
  } else {
    // Each standard slot is redirected onto itself: an open slot stays and loses close-on-exec,
    // while a closed one makes dup2 fail and gets /dev/null.
    for (int32_t target = 0; target < 3; ++target) zrt_system_redirect_fd(target, target);
  }
  // Every descriptor above 2 closes at exec; with no record nothing can be restored, which suits a
  // child that execs or exits.
  zrt_system_set_cloexec_all(nullptr);
  // Own process group, so kill(-pid) also reaches the programs the child starts.
  setpgid(0, 0);
  // Children of the agent kind run at nice 10.
  if (kind == NVC_KIND_AGENT) setpriority(PRIO_PROCESS, 0, 10);
  // The agent ignores SIGPIPE; the programs it starts must not inherit that.
  signal(SIGPIPE, SIG_DFL);

  // A failed chdir reaches the parent as an exit code, for example 253 for a missing directory.
  if (work_dir && chdir(work_dir) != 0) exit_child_with_errno(errno);
  if (extra_env) {
    execvpe(path, child_argv.data(), child_env.data());
  } else {
    execvp(path, child_argv.data());
  }
  // Reached only when exec failed.
  exit_child_with_errno(errno);
}

void zrt_system_redirect_fd(int32_t target, int32_t source) {
  // A negative source or a failed dup2 puts /dev/null on the slot, and the slot is closed only if
  // that also fails; when open returned target itself, null_fd is not closed.
  if (source < 0 || dup2(source, target) < 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || dup2(null_fd, target) < 0) close(target);
    if (null_fd >= 0 && null_fd != target) close(null_fd);
  }
  int flags = fcntl(target, F_GETFD);
  // dup2 onto itself leaves the flags untouched, so the close-on-exec bit is cleared here to make
  // the slot survive exec.
  if (flags >= 0 && (flags & FD_CLOEXEC)) fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
}

// Reads /proc/self/fd with getdents64, which needs no allocation, and sets close-on-exec on each
// descriptor above 2 that lacks it, appending each changed number as an int32 to record when one
// is given. If the directory cannot be opened nothing changes.
void zrt_system_set_cloexec_all(nvc_buffer *record) {
  int dir_fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;

  alignas(linux_dirent64) char entries[4096];
  for (;;) {
    // The directory is read in 4096-byte batches until getdents64 returns 0 at the end or a
    // negative value on error.
    long count = syscall(SYS_getdents64, dir_fd, entries, sizeof entries);
    if (count <= 0) break;
    for (long offset = 0; offset < count;) {
      const auto *entry = reinterpret_cast<const linux_dirent64 *>(entries + offset);
      // The offset advances before the checks, so each continue moves to the next record.
      offset += entry->d_reclen;
      int fd = parse_fd_name(entry->d_name);
      if (fd <= 2 || fd == dir_fd) continue;
      int flags = fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC)) continue;
      if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) continue;
      if (record) {
        int32_t number = fd;
        nvc_buffer_append(record, &number, sizeof number);
      }
    }
  }
  close(dir_fd);
}

// Undoes zrt_system_set_cloexec_all for the recorded numbers: a record of 12 bytes holds three
// descriptors at offsets 0, 4 and 8, and any since closed fail F_GETFD and are skipped. A non-null
// record is always freed.
void zrt_system_restore_cloexec(nvc_buffer *record) {
  if (!record) return;
  for (uint64_t offset = 0; offset + sizeof(int32_t) <= record->len; offset += sizeof(int32_t)) {
    int32_t fd;
    memcpy(&fd, record->data + offset, sizeof fd);
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
  nvc_buffer_free(record);
}

// Never reaps, because of WNOWAIT. NVC_SYSTEM_WAIT_LOOK checks once with WNOHANG,
// NVC_SYSTEM_WAIT_FOREVER blocks, and any other value blocks for at most that many seconds.
// Returns true with a status only for an ended child; false for an empty holder, an error, a
// time-out or, when looking, a running child.
bool zrt_system_process_status_timed(uint32_t *pid_holder, uint32_t timeout_seconds,
                                     nvc_system_exit_status *out_status) {
  static const char *const kRoutine = "zrt_system_process_status_timed";
  if (!pid_holder || *pid_holder == 0) return false;
  pid_t pid = static_cast<pid_t>(*pid_holder);

  bool look_only = timeout_seconds == NVC_SYSTEM_WAIT_LOOK;
  bool limited = !look_only && timeout_seconds != NVC_SYSTEM_WAIT_FOREVER;
  int flags = WEXITED | WNOWAIT | (look_only ? WNOHANG : 0);

  time_t deadline = 0;
  timer_t timer = {};
  bool have_timer = false;
  if (limited) {
    deadline = time(nullptr) + static_cast<time_t>(timeout_seconds);
    // Directed at this thread alone, so that the command runner's pipe threads
    // are never interrupted; it repeats every second until the wait ends.
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR2;
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    have_timer = timer_create(CLOCK_REALTIME, &event, &timer) == 0;
    struct itimerspec period = {};
    // With a timeout of 5 the first signal comes after 5 seconds; if time() still reads before the
    // deadline then, the wait resumes and the next signal a second later ends it.
    period.it_value.tv_sec = static_cast<time_t>(timeout_seconds);
    period.it_interval.tv_sec = 1;
    // Without a working timer the wait goes on until the child ends or another signal arrives.
    if (!have_timer || timer_settime(timer, 0, &period, nullptr) != 0) {
      int error = errno;
      if (have_timer) timer_delete(timer);
      have_timer = false;
      nvc_log_write(kRoutine, nvc_log_level::warning, "ZRT00220", 1, error,
                    "Failed to set wait timer for process %d", static_cast<int>(pid));
    }
  }

  siginfo_t info = {};
  int rc;
  int error = 0;
  for (;;) {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, flags);
    if (rc == 0) break;
    error = errno;
    if (error != EINTR) break;
    // EINTR from other signals, or before the deadline, restarts the wait.
    if (limited && time(nullptr) >= deadline) break;
  }
  if (have_timer) timer_delete(timer);

  // Ending by time-out leaves EINTR and is logged as a warning rather than an error.
  if (rc != 0) {
    nvc_log_write(kRoutine, error == EINTR ? nvc_log_level::warning : nvc_log_level::error,
                  "ZRT00216", 1, error, "Unable to get status for process %d",
                  static_cast<int>(pid));
    return false;
  }
  // Only an ended child fills si_pid; a running child seen with WNOHANG leaves it 0, and only
  // outside look mode is that logged.
  if (info.si_pid == pid) {
    if (out_status) *out_status = exit_status_of(info);
    return true;
  }
  if (!look_only) {
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT00216", 1, 0,
                  "Unable to get status for process %d", static_cast<int>(pid));
  }
  return false;
}

void zrt_system_kill_process(uint32_t *pid_holder) {
  if (!pid_holder || *pid_holder == 0) return;
  pid_t pid = static_cast<pid_t>(*pid_holder);
  // An ended child is not signalled; this call never reaps and leaves the holder as it is.
  if (has_ended(pid)) return;

  // The group signal reaches the programs the child started; the direct one covers a child outside
  // its own group. A warning is logged only when both fail, with errno from the second call.
  int group_sent = kill(-pid, SIGKILL);
  int sent = kill(pid, SIGKILL);
  if (group_sent != 0 && sent != 0) {
    nvc_log_write("zrt_system_kill_process", nvc_log_level::warning, "ZRT00217", 1, errno,
                  "Unable to kill process %d", static_cast<int>(pid));
  }
}

// Kills unconditionally, then blocks until the child is reaped, retrying on EINTR; the zeroed
// holder makes later status, kill and close calls return at once.
void zrt_system_close_process(uint32_t *pid_holder) {
  if (!pid_holder || *pid_holder == 0) return;
  pid_t pid = static_cast<pid_t>(*pid_holder);
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  siginfo_t info = {};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  *pid_holder = 0;
}

bool zrt_system_rename(const char *old_path, const char *new_path) {
  if (rename(old_path, new_path) == 0) return true;
  nvc_log_write("zrt_system_rename", nvc_log_level::error, "ZRT00209", 1, errno,
                "Unable to rename %s to %s", old_path, new_path);
  return false;
}

bool zrt_system_restrict_access(const char *path) {
  // Mode 0600 leaves read and write for the owner only.
  if (chmod(path, 0600) == 0) return true;
  nvc_log_write("zrt_system_restrict_access", nvc_log_level::warning, "ZRT00210", 1, errno,
                "Unable to restrict access to %s", path);
  return false;
}

// ---- portable forms

bool nvc_system_set_signal_handlers() { return zrt_system_set_signal_handlers(); }

int32_t nvc_system_daemonize() { return zrt_system_daemonize(); }

bool nvc_system_create_process(const char *path, int32_t argc, const char *const *argv,
                               const char *work_dir, uint8_t redirect, int32_t stdin_fd,
                               int32_t stdout_fd, int32_t stderr_fd, uint32_t *pid_holder) {
  return zrt_system_create_process(path, argc, argv, work_dir, redirect, stdin_fd, stdout_fd,
                                   stderr_fd, pid_holder);
}

// A nonzero wait blocks until the child ends; zero only looks.
bool nvc_system_process_status(uint32_t *pid_holder, uint8_t wait,
                               nvc_system_exit_status *out_status) {
  return zrt_system_process_status_timed(
      pid_holder, wait ? NVC_SYSTEM_WAIT_FOREVER : NVC_SYSTEM_WAIT_LOOK, out_status);
}

bool nvc_system_process_status_timed(uint32_t *pid_holder, uint32_t timeout_seconds,
                                     nvc_system_exit_status *out_status) {
  return zrt_system_process_status_timed(pid_holder, timeout_seconds, out_status);
}

void nvc_system_kill_process(uint32_t *pid_holder) { zrt_system_kill_process(pid_holder); }

void nvc_system_close_process(uint32_t *pid_holder) { zrt_system_close_process(pid_holder); }

bool nvc_system_rename(const char *old_path, const char *new_path) {
  return zrt_system_rename(old_path, new_path);
}

bool nvc_system_restrict_access(const char *path) { return zrt_system_restrict_access(path); }
