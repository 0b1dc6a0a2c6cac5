// Linux process layer: start-up set-up, signal handlers, daemonising, child
// processes, renames and access restriction, with the portable nvc_system_
// entry points that forward to it unchanged.
#pragma once

#include <stdint.h>

#include "runtime/nvc_buffer.h"

// Status of an ended child: its exit code (0..255), or the number of the
// signal that ended it with NVC_SYSTEM_EXIT_SIGNALED or-ed in.
typedef uint32_t nvc_system_exit_status;
#define NVC_SYSTEM_EXIT_SIGNALED 0xE0000000u
// The command runner's own failure; never a child's status.
#define NVC_SYSTEM_EXIT_FAILED 0xFFFFFFFFu

// Time-outs of the status queries, in seconds; any other value is a limit.
#define NVC_SYSTEM_WAIT_LOOK 0u
#define NVC_SYSTEM_WAIT_FOREVER 0xFFFFFFFFu

// Operating-system set-up at library start; true when the process semaphore
// could be initialised.
bool zrt_system_init();

// Installs the SIGTERM and SIGINT handler that sets the shutdown flag; always true.
bool zrt_system_set_signal_handlers();
void zrt_system_on_shutdown_signal(int signal_number);
void zrt_system_on_timer_signal(int signal_number);

// Forks into the background and writes "<root>/run/<program>.pid". The caller
// continues in the daemon; the original process exits with 0. Returns 0, or
// the errno of a failed fork.
int32_t zrt_system_daemonize();

// Child processes. A pid holder is a u32 holding the child's pid, 0 when there
// is none. Create fills it, status queries never reap, close kills what is
// left of the child's process group, reaps it and sets the holder to 0.
bool zrt_system_create_process(const char *path, int32_t argc, const char *const *argv,
                               const char *work_dir, uint8_t redirect, int32_t stdin_fd,
                               int32_t stdout_fd, int32_t stderr_fd, uint32_t *pid_holder);
// The same, with "NAME=value" entries (a null-ended list, or null) added to
// this process's environment for the child alone, in place of any entry of
// the same name: a value meant for one child never reaches the others.
bool zrt_system_create_process_with_env(const char *path, int32_t argc, const char *const *argv,
                                        const char *work_dir, uint8_t redirect, int32_t stdin_fd,
                                        int32_t stdout_fd, int32_t stderr_fd,
                                        const char *const *extra_env, uint32_t *pid_holder);
// In a new child only: makes `target` (0, 1 or 2) a copy of `source`, or
// /dev/null when that fails, and lets it survive exec.
void zrt_system_redirect_fd(int32_t target, int32_t source);
// Marks every inherited descriptor above 2 close-on-exec; the ones changed are
// appended to `record` (4 bytes each, host order) when it is given.
void zrt_system_set_cloexec_all(nvc_buffer *record);
// Clears close-on-exec on every descriptor of the record and frees its storage.
void zrt_system_restore_cloexec(nvc_buffer *record);
// True when the child has ended and its status was stored; the child stays unreaped.
bool zrt_system_process_status_timed(uint32_t *pid_holder, uint32_t timeout_seconds,
                                     nvc_system_exit_status *out_status);
void zrt_system_kill_process(uint32_t *pid_holder);
void zrt_system_close_process(uint32_t *pid_holder);

bool zrt_system_rename(const char *old_path, const char *new_path);
bool zrt_system_restrict_access(const char *path);

// ---- portable forms
bool nvc_system_set_signal_handlers();
int32_t nvc_system_daemonize();
bool nvc_system_create_process(const char *path, int32_t argc, const char *const *argv,
                               const char *work_dir, uint8_t redirect, int32_t stdin_fd,
                               int32_t stdout_fd, int32_t stderr_fd, uint32_t *pid_holder);
// A wait flag of 0 only looks; 1 waits without limit.
bool nvc_system_process_status(uint32_t *pid_holder, uint8_t wait,
                               nvc_system_exit_status *out_status);
bool nvc_system_process_status_timed(uint32_t *pid_holder, uint32_t timeout_seconds,
                                     nvc_system_exit_status *out_status);
void nvc_system_kill_process(uint32_t *pid_holder);
void nvc_system_close_process(uint32_t *pid_holder);
bool nvc_system_rename(const char *old_path, const char *new_path);
bool nvc_system_restrict_access(const char *path);
