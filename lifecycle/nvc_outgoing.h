// Every packet that the client loop sends: the housekeeping that travels
// with it (the health report while something is wrong, the log records the
// controller has not received yet), the master's upload of a crash core
// file, and the idle wait between check-ins in which the program's on_idle
// slot does its work.
#pragma once

#include <stdint.h>

#include "transport/nvc_socket.h"

// Section names of the housekeeping.
#define NVC_SECTION_HEALTH "nvc_health_update"
#define NVC_SECTION_LOGS "nvc_logs"
#define NVC_SECTION_COREDUMP_CHUNK "nvc_coredump_chunk"
// Bytes of the core file per section.
#define NVC_COREDUMP_CHUNK_SIZE 4096
// Time-out of the one POST that carries the whole core file: 45 minutes.
#define NVC_COREDUMP_SEND_TIMEOUT_MS 2700000u

// Completes the prepared send packet with the health and log sections,
// POSTs it (timeout_ms 0: the session's default) and settles what was sent:
// dropped after a successful POST, kept for the next packet after a failed
// one. A permanent redirect followed during the POST makes its target the
// home controller.
bool nvc_main_send(nvc_socket_session *session, uint32_t timeout_ms);

// Sends a core file that the kernel wrote while capture was on, in one
// "nvc_coredump" message of 4096-byte sections, and deletes it once sent.
// Only with compression on, and only a regular, root-owned file with a
// single link, opened without following a symbolic link. A core whose
// process name is not that of an agent program ("nv-...") is removed
// unsent.
void nvc_send_coredump(nvc_socket_session *session);

// Waits up to seconds, calling on_idle about once a second. Returns the last
// on_idle result (0 without the slot) early when it is 1 and the host has
// credentials, at once when it is neither 0 nor 1, and when the shutdown
// flag differs from shutdown_at_entry.
int32_t handle_idle(int32_t seconds, bool no_credentials, uint8_t shutdown_at_entry);

// ---- test seam: the clock (whole seconds) and the one-second sleep of the
// idle wait and of the daily repeat flush; null restores the system's.
typedef int64_t (*nvc_outgoing_clock_fn)();
typedef bool (*nvc_outgoing_sleep_fn)(int32_t seconds);
void nvc_outgoing_set_time_seam(nvc_outgoing_clock_fn clock, nvc_outgoing_sleep_fn sleep);
