// The master's main loop: one pass of the library's client loop, then the
// idle wait that pass chose, cut into slices of at most 3 s in which exited
// children are reaped and restarted as soon as SIGCHLD arrives, once per
// slice. A master that is not the primary one on the host keeps its clients
// stopped and does not talk to the controller.
#pragma once

#include <signal.h>
#include <stdint.h>

// Longest slice of the idle wait, in seconds: a failed restart is retried and
// a shutdown request seen within one slice even when no signal arrives.
#define MASTER_WAIT_SLICE_SECONDS 3
// How long a master that is not the primary one waits before it looks again.
#define MASTER_NOT_PRIMARY_WAIT_SECONDS 60

// Set by the SIGCHLD handler, cleared by the loop before it reaps.
extern volatile sig_atomic_t child_restart_need;

// The main loop; returns only when the SIGCHLD handler cannot be installed.
void master_start(int argc, char **argv);
void linux_master_start(int argc, char **argv);

// SIGCHLD handler: sets child_restart_need and nothing else.
void linux_on_sigchld(int signal_number);

// Names the process after a base name holding ".current": the text before
// it, cut to 15 characters. Any other name leaves the process name alone.
void master_set_process_name(const char *argv0);

// Waits `seconds` in slices of at most MASTER_WAIT_SLICE_SECONDS. The first
// SIGCHLD of a slice has the exited children reaped and restarted at once,
// and the slice is then slept out; a child that exits later in the slice is
// reaped at the start of the next one. A shutdown request ends the wait at
// once. The identity check runs when the wait ends.
void wait_for_signal(int32_t seconds);
