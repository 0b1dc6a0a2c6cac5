#include "runtime/nvc_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_url_mask.h"

namespace {

constexpr int64_t kNever = INT64_MAX;
// How often a pipe thread looks whether the runner has given up on its pipe.
constexpr int kPipeTickMs = 100;
// How often the runner looks whether its pipe threads have finished.
constexpr int64_t kRunnerTickMs = 10;
// How long descendants may keep the pipes open after the program has ended
// before what is left of its process group is killed.
constexpr int64_t kLeftoverGraceMs = 5000;
// After the program's group was killed: how long a descendant that left the
// group may still keep a pipe open before the pipe is abandoned.
constexpr int64_t kAbandonGraceMs = 2000;
constexpr uint64_t kReadChunk = 4096;

int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void *thread_result(int error) { return reinterpret_cast<void *>(static_cast<intptr_t>(error)); }

// Waits until the descriptor is ready for `events`: 0 when it is, ETIMEDOUT
// when the runner gave up on the pipe meanwhile, or the errno of a failed poll.
int wait_ready(const nvc_system_pipe_arg *arg, short events) {
  for (;;) {
    int timeout = -1;
    if (arg->control) {
      int64_t give_up = arg->control->give_up_at_ms.load();
      timeout = kPipeTickMs;
      if (give_up != kNever) {
        int64_t left = give_up - monotonic_ms();
        if (left <= 0) return ETIMEDOUT;
        if (left < timeout) timeout = static_cast<int>(left);
      }
    }
    struct pollfd entry = {arg->fd, events, 0};
    int ready = poll(&entry, 1, timeout);
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

// One read into the buffer, of at most one byte past the output cap counted
// from `start`: the count read, 0 at end of file, -1 with errno set.
ssize_t read_chunk(const nvc_system_pipe_arg *arg, uint64_t start) {
  uint64_t chunk = kReadChunk;
  uint64_t cap = arg->control ? arg->control->output_cap : 0;
  if (cap != 0) {
    uint64_t room = cap + 1 - (arg->buffer->len - start);
    if (room < chunk) chunk = room;
  }
  nvc_buffer_reserve(arg->buffer, arg->buffer->len + chunk);
  ssize_t count = read(arg->fd, nvc_buffer_end(arg->buffer), chunk);
  if (count > 0) arg->buffer->len += static_cast<uint64_t>(count);
  return count;
}

// After a read: when the pipe has brought more than the cap, keeps the cap's
// bytes and ends the program's group, whose output would otherwise be held
// without limit; EFBIG then, else 0.
int check_cap(const nvc_system_pipe_arg *arg, uint64_t start) {
  nvc_system_pipe_control *control = arg->control;
  if (!control || control->output_cap == 0 || arg->buffer->len - start <= control->output_cap) {
    return 0;
  }
  arg->buffer->len = start + control->output_cap;
  control->over_cap.store(true);
  // The runner reaps the program only after the joins, so the group's id
  // still names it.
  kill(-static_cast<pid_t>(control->group), SIGKILL);
  return EFBIG;
}

// Takes what is already in an abandoned pipe: 0 when that reaches end of file,
// EFBIG past the cap, else ETIMEDOUT.
int drain(const nvc_system_pipe_arg *arg, uint64_t start) {
  for (;;) {
    struct pollfd entry = {arg->fd, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0) return ETIMEDOUT;
    ssize_t count = read_chunk(arg, start);
    if (count == 0) return 0;
    if (count > 0 && check_cap(arg, start) != 0) return EFBIG;
    if (count < 0 && errno != EINTR) return ETIMEDOUT;
  }
}

void finish(const nvc_system_pipe_arg *arg) {
  if (arg->control) arg->control->running.fetch_sub(1);
}

// Waits until every pipe thread has finished or the monotonic time `until`.
bool wait_for_pipes(const nvc_system_pipe_control *control, int64_t until) {
  for (;;) {
    if (control->running.load() == 0) return true;
    int64_t left = until - monotonic_ms();
    if (left <= 0) return false;
    int64_t nap = left < kRunnerTickMs ? left : kRunnerTickMs;
    struct timespec pause = {0, static_cast<long>(nap) * 1000000};
    nanosleep(&pause, nullptr);
  }
}

// The three pipes of a run, {read end, write end} each; closes what is left open.
struct run_pipes {
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  ~run_pipes() {
    for (auto &pipe_fds : fds) {
      for (int fd : pipe_fds) {
        if (fd >= 0) close(fd);
      }
    }
  }
};

// Makes a pipe whose `parent_end` (0 read, 1 write) does not block, so that
// its thread can give up on it.
bool open_pipe(int (&pipe_fds)[2], int parent_end) {
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  int flags = fcntl(pipe_fds[parent_end], F_GETFL);
  if (flags >= 0) fcntl(pipe_fds[parent_end], F_SETFL, flags | O_NONBLOCK);
  return true;
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Joins and frees one pipe thread and logs how its pipe ended; its result.
int join_pipe_thread(nvc_system_thread *thread, const char *code, const char *format,
                     const char *program) {
  if (!thread) return 0;
  int result = static_cast<int>(reinterpret_cast<intptr_t>(nvc_system_thread_join(thread)));
  nvc_system_thread_free(thread);
  nvc_log_write("nvc_system_run_command_timed",
                result == 0 ? nvc_log_level::trace : nvc_log_level::error, code, 1, result, format,
                program);
  return result;
}

}  // namespace

void *nvc_system_pipe_writer(void *raw) {
  auto *arg = static_cast<nvc_system_pipe_arg *>(raw);
  const uint8_t *data = arg->buffer->data;
  uint64_t length = arg->buffer->len;
  uint64_t written = 0;
  int result = 0;
  while (written < length) {
    ssize_t count = write(arg->fd, data + written, length - written);
    if (count >= 0) {
      written += static_cast<uint64_t>(count);
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      result = wait_ready(arg, POLLOUT);
      if (result != 0) break;
      continue;
    }
    // The program closed its input or never reads it: not the writer's failure.
    if (error != EPIPE && error != EINVAL) result = error;
    break;
  }
  if (close(arg->fd) != 0 && result == 0 && errno != EPIPE && errno != EINVAL) result = errno;
  finish(arg);
  return thread_result(result);
}

void *nvc_system_pipe_reader(void *raw) {
  auto *arg = static_cast<nvc_system_pipe_arg *>(raw);
  // The buffer may hold earlier content: the cap counts this run's bytes.
  const uint64_t start = arg->buffer->len;
  int result = 0;
  for (;;) {
    ssize_t count = read_chunk(arg, start);
    if (count > 0) {
      result = check_cap(arg, start);
      if (result != 0) break;
      continue;
    }
    if (count == 0) break;
    int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN) {
      result = error;
      break;
    }
    result = wait_ready(arg, POLLIN);
    if (result == ETIMEDOUT) result = drain(arg, start);
    if (result != 0) break;
  }
  finish(arg);
  return thread_result(result);
}

nvc_system_exit_status nvc_system_run_command_timed(const char *program, int32_t argc,
                                                    const char *const *argv,
                                                    const char *work_dir, nvc_buffer *input,
                                                    nvc_buffer *output, nvc_buffer *errors,
                                                    uint32_t timeout_seconds) {
  static const char *const kRoutine = "nvc_system_run_command_timed";
  bool limited = timeout_seconds != 0 && timeout_seconds != NVC_SYSTEM_WAIT_FOREVER;
  // The program as the log shows it: a URL in it may carry a password.
  const std::string shown_program = nvc_url_masked(program);
  const char *const shown = shown_program.c_str();

  run_pipes pipes;
  int(&in)[2] = pipes.fds[0];
  int(&out)[2] = pipes.fds[1];
  int(&err)[2] = pipes.fds[2];
  if (input && !open_pipe(in, 1)) {
    nvc_log_write(kRoutine, nvc_log_level::error, "NVC00200", 1, errno,
                  "Unable to open stdin pipe for '%s'", shown);
    return NVC_SYSTEM_EXIT_FAILED;
  }
  if (output && !open_pipe(out, 0)) {
    nvc_log_write(kRoutine, nvc_log_level::error, "NVC00201", 1, errno,
                  "Unable to open stdout pipe for '%s'", shown);
    return NVC_SYSTEM_EXIT_FAILED;
  }
  if (errors && !open_pipe(err, 0)) {
    nvc_log_write(kRoutine, nvc_log_level::error, "NVC00202", 1, errno,
                  "Unable to open stderr pipe for '%s'", shown);
    return NVC_SYSTEM_EXIT_FAILED;
  }

  uint32_t pid = 0;
  if (!zrt_system_create_process(program, argc, argv, work_dir, 1, in[0], out[1], err[1], &pid)) {
    return NVC_SYSTEM_EXIT_FAILED;
  }
  int64_t started = monotonic_ms();

  nvc_system_pipe_control control;
  control.give_up_at_ms.store(kNever);
  control.running.store(0);
  control.output_cap = NVC_SYSTEM_OUTPUT_CAP;
  control.group = static_cast<int32_t>(pid);
  control.over_cap.store(false);
  nvc_system_pipe_arg writer_arg = {-1, input, &control};
  nvc_system_pipe_arg errors_arg = {-1, errors, &control};
  nvc_system_pipe_arg output_arg = {-1, output, &control};
  nvc_system_thread *writer = nullptr;
  nvc_system_thread *errors_reader = nullptr;
  nvc_system_thread *output_reader = nullptr;

  // Starts the thread for one pipe once the program's end of it is closed in
  // this process, so that the thread sees end of file when the program is done.
  auto start_pipe_thread = [&](nvc_system_pipe_arg *arg, int(&pipe_fds)[2], int parent_end,
                               nvc_system_thread_fn body, const char *code,
                               const char *format) {
    close_fd(pipe_fds[1 - parent_end]);
    arg->fd = pipe_fds[parent_end];
    control.running.fetch_add(1);
    nvc_system_thread *thread = nvc_system_thread_create(body, arg);
    nvc_log_write(kRoutine, nvc_log_level::trace, code, 0, 0, format,
                  static_cast<void *>(thread), pid);
    return thread;
  };
  if (input) {
    writer = start_pipe_thread(&writer_arg, in, 1, nvc_system_pipe_writer, "NVC00203",
                               "Created thread %p for stdin write of %u");
    in[1] = -1;  // the writer closes it
  }
  if (errors) {
    errors_reader = start_pipe_thread(&errors_arg, err, 0, nvc_system_pipe_reader, "NVC00204",
                                      "Created thread %p for stderr read of %u");
  }
  if (output) {
    // Read by a thread also without a limit, so that this thread can watch the
    // program and bound the reads when descendants keep the pipe open.
    output_reader = start_pipe_thread(&output_arg, out, 0, nvc_system_pipe_reader, "NVC00208",
                                      "Created thread %p for stdout read of %u");
  }

  // Ends what is left of the program's group. The program is not reaped yet,
  // so its pid still names the group.
  auto kill_leftovers = [pid]() { kill(-static_cast<pid_t>(pid), SIGKILL); };
  auto log_timeout = [&]() {
    nvc_log_write(kRoutine, nvc_log_level::warning, "NVC00209", 0, 0,
                  "Terminating unresponsive command '%s' after %u s of timeout", shown,
                  timeout_seconds);
  };

  nvc_system_exit_status status = 0;
  bool timed_out = false;
  bool ended = limited ? zrt_system_process_status_timed(&pid, timeout_seconds, &status)
                       : zrt_system_process_status_timed(&pid, NVC_SYSTEM_WAIT_FOREVER, &status);
  if (!ended && limited) {
    log_timeout();
    zrt_system_kill_process(&pid);
    timed_out = true;
  } else {
    // The program has ended. What it started in the background (a service
    // it launched) may hold its pipes for as long as it runs; the caller
    // waits a short grace for them, never the rest of the limit.
    int64_t until = monotonic_ms() + kLeftoverGraceMs;
    const int64_t limit_end = started + static_cast<int64_t>(timeout_seconds) * 1000;
    const bool limit_first = limited && limit_end < until;
    if (limit_first) until = limit_end;
    if (!wait_for_pipes(&control, until)) {
      // What the leftovers would still have written is lost: the output is
      // cut short, so the program's own status must not stand for the run.
      if (limit_first) {
        log_timeout();
      } else {
        nvc_log_write(kRoutine, nvc_log_level::warning, "NVC00210", 0, 0,
                      "Terminating what command '%s' left holding its pipes %u s after it "
                      "ended: output cut short",
                      shown, static_cast<unsigned>(kLeftoverGraceMs / 1000));
      }
      kill_leftovers();
      timed_out = true;
    }
  }
  // Whatever still holds a pipe now has left the group: do not wait for it long.
  control.give_up_at_ms.store(monotonic_ms() + kAbandonGraceMs);

  int writer_result =
      join_pipe_thread(writer, "NVC00206", "Stdin write complete for '%s'", shown);
  int errors_result =
      join_pipe_thread(errors_reader, "NVC00207", "Stderr read complete for '%s'", shown);
  int output_result =
      join_pipe_thread(output_reader, "NVC00205", "Stdout read complete for '%s'", shown);
  // Known for sure only once the readers are joined.
  if (control.over_cap.load()) {
    nvc_log_write(kRoutine, nvc_log_level::warning, "NVC00211", 0, 0,
                  "Terminated command '%s' after it printed more than %llu bytes: "
                  "output cut short",
                  shown, static_cast<unsigned long long>(NVC_SYSTEM_OUTPUT_CAP));
  }

  bool have_status = zrt_system_process_status_timed(&pid, NVC_SYSTEM_WAIT_FOREVER, &status);
  zrt_system_close_process(&pid);

  if (!have_status || timed_out || writer_result != 0 || errors_result != 0 ||
      output_result != 0) {
    return NVC_SYSTEM_EXIT_FAILED;
  }
  return status;
}

nvc_system_exit_status nvc_system_run_command(const char *program, int32_t argc,
                                              const char *const *argv, const char *work_dir,
                                              nvc_buffer *input, nvc_buffer *output,
                                              nvc_buffer *errors) {
  return nvc_system_run_command_timed(program, argc, argv, work_dir, input, output, errors, 0);
}
