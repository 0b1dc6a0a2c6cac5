// The command runner: runs an external program to completion, feeds its
// standard input, captures its standard output and error, optionally limits
// the run to a number of seconds.
#pragma once

#include <stdint.h>

#include <atomic>

#include "runtime/nvc_buffer.h"
#include "runtime/zrt_system.h"

// The most bytes that one run captures of each of the program's output
// streams: what a command prints is held in memory whole. Far above what the
// queries print (docker's inspection of 500 containers: a few MB).
constexpr uint64_t NVC_SYSTEM_OUTPUT_CAP = 32ull << 20;

// The runner's hold on its pipe threads. Once the program has ended or was
// killed, the runner sets give_up_at_ms (CLOCK_MONOTONIC milliseconds): a pipe
// that a leftover descendant still keeps open is abandoned at that time, so
// that the runner's joins always end.
struct nvc_system_pipe_control {
  std::atomic<int64_t> give_up_at_ms;
  // Pipe threads that have not finished yet.
  std::atomic<int32_t> running;
  // A reader that receives more than output_cap bytes (0: no cap) keeps the
  // first output_cap, kills the program's process group `group` and sets
  // over_cap.
  uint64_t output_cap;
  int32_t group;
  std::atomic<bool> over_cap;
};

// One pipe thread's work: the parent's end of a pipe and the buffer it feeds
// from or into. control is null for a pipe that is worked until it closes.
struct nvc_system_pipe_arg {
  int32_t fd;
  nvc_buffer *buffer;
  nvc_system_pipe_control *control;
};

// Runs `program` (looked up in PATH when it has no '/') with the argc
// arguments of argv (without the program itself). input (null: /dev/null)
// is written to the program's standard input; its standard output and error
// are appended to output and errors (null: /dev/null). A timeout of 0 or
// 0xFFFFFFFF means no limit. With a limit or without, what the program
// leaves running with its output still open is killed a few seconds after
// the program ended (sooner when the limit comes first).
// A program that prints more than NVC_SYSTEM_OUTPUT_CAP bytes on a captured
// stream is killed with its process group; the first NVC_SYSTEM_OUTPUT_CAP
// bytes stay in the buffer.
// Returns the program's exit status, or NVC_SYSTEM_EXIT_FAILED when the run
// failed, timed out, had its output cut short either way or a pipe failed.
nvc_system_exit_status nvc_system_run_command_timed(const char *program, int32_t argc,
                                                    const char *const *argv,
                                                    const char *work_dir, nvc_buffer *input,
                                                    nvc_buffer *output, nvc_buffer *errors,
                                                    uint32_t timeout_seconds);
nvc_system_exit_status nvc_system_run_command(const char *program, int32_t argc,
                                              const char *const *argv, const char *work_dir,
                                              nvc_buffer *input, nvc_buffer *output,
                                              nvc_buffer *errors);

// Pipe-thread bodies taking an nvc_system_pipe_arg; their result is 0 or an
// errno value (ETIMEDOUT when the pipe was abandoned, EFBIG past the output
// cap). The writer writes the whole buffer and closes the descriptor; the
// reader reads until end of file and leaves the descriptor open.
void *nvc_system_pipe_writer(void *arg);
void *nvc_system_pipe_reader(void *arg);
