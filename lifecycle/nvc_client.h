// The client loop: the conversation of one client program with the
// controller. It connects (the master provisions the host first when it has
// no credentials), checks in, answers every packet it receives with one POST
// whose answer is the next packet, idles between check-ins, backs off and
// alternates between the primary and the backup controller after failures,
// and ends the process on shutdown.
#pragma once

#include <stdint.h>

// The states of the loop; every run starts at NVC_DISCONNECTED.
typedef int32_t nvc_client_state;
enum : nvc_client_state {
  NVC_FAILED = -1,
  NVC_DISCONNECTED = 0,
  NVC_CONNECTED = 1,
  NVC_RECEIVE_PACKET = 2,
  NVC_PROCESS_PACKET = 3,
  NVC_SEND_RESPONSE = 4,
  NVC_SEND_MESSAGE = 5,
  NVC_IDLE = 6,
  NVC_SEND_FIRST_MESSAGE = 7,
  NVC_SELF_UPDATE = 8,
  NVC_FORCED_SHUTDOWN = 9,
  NVC_SEND_COREDUMP = 10,
};

// Back-off bases in seconds: a wait is base / 2 + 1 + rand() % base.
#define NVC_BACKOFF_FAST 5u
#define NVC_BACKOFF_SLOW 60u
// Idle seconds before anything chose another value.
#define NVC_DEFAULT_IDLE_SECONDS 300

// What the loop keeps from one run to the next (process-wide).
struct nvc_client_loop_state {
  // How long the next idle wait lasts: set by "nvc_idle", the back-off and
  // a failed provisioning attempt.
  int32_t idle_seconds;
  uint32_t backoff_base;
  // Consecutive failures since the last packet received.
  uint32_t failure_count;
  // Which controller the last switch asked for: 1 backup, 0 primary.
  uint8_t backup_selected;
};

// The loop. Returns 0 when the master's loop reaches the idle state, 100 on
// a fatal end (a callback result outside its contract); a shutdown ends the
// process with exit status 0, so other programs never see it return but
// with 100.
int32_t nvc_main_start_loop();

// One run of the loop for the master, which then waits *idle_seconds (the
// value the loop last chose) before the next run. Returns the loop's result.
int32_t nvc_main_loop_step(int32_t *idle_seconds);

nvc_client_loop_state *nvc_client_get_loop_state();
// Puts the loop state back in its start state (tests).
void nvc_client_static_init();
