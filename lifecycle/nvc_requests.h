// The requests and messages that every client program answers through the
// library itself (remote configuration, registration, initialisation, host
// metadata, transport configuration, idle and shutdown), the hand-over of
// all others to the program's slots, and the check-in message that opens
// every conversation: "nvc_unregistered", "nvc_hello" or "nvc_ready".
//
// Everything here runs on the client loop's thread and prepares packets
// through the packet layer (transport/nvc_proto.h); sending them is the
// loop's business. Payloads that do not parse are answered with
// nvc_bad_request / reported with nvc_bad_message (lifecycle/nvc_main.h).
#pragma once

#include <stdint.h>

#include "lifecycle/nvc_program.h"

// The library's own version, sent as nvc_version in every check-in.
#define NVC_LIBRARY_VERSION "2.24.1"

// What the loop does after a received message; 0, 1 and 3 are the values
// of the program's on_message contract.
typedef int32_t nvc_message_next;
enum : nvc_message_next {
  NVC_MESSAGE_NEXT_IDLE = 0,
  NVC_MESSAGE_NEXT_SEND = 1,      // a message was prepared: send it
  NVC_MESSAGE_NEXT_SHUTDOWN = 3,  // forced shutdown
  NVC_MESSAGE_NEXT_END = 100,     // the loop ends with 100
};

// Puts the module in its start state: the next check-in of a registered
// program is "nvc_hello". Runs before main; tests call it to start afresh.
void nvc_requests_static_init();

// Answers a received request: the library's five by name, any other through
// on_request (null: protocol error 404). Returns 0 when a response has been
// prepared in the send packet, 100 when on_request returned non-zero and the
// loop must end with 100.
int32_t handle_request(const char *name, const uint8_t *payload, uint32_t size,
                       nvc_on_request_fn on_request);

// Handles a received message: "nvc_idle" stores its timeout in
// *idle_seconds (left unchanged when the payload does not parse),
// "nvc_shutdown" asks for a forced shutdown, any other goes to on_message
// (null: logged, idle). A message is never answered.
nvc_message_next handle_message(const char *name, const uint8_t *payload, uint32_t size,
                                nvc_on_message_fn on_message, int32_t *idle_seconds);

// Starts a message packet named name whose payload is a checkin_message
// (versions and platform); "nvc_hello", "nvc_ready", "nvc_coredump".
bool make_complex_message(const char *name);

// Builds the first message of a check-in with its sections in the send
// packet: "nvc_unregistered" (with metadata and deployment document) for an
// unregistered host, else "nvc_hello" (with metadata) or "nvc_ready" (with
// metadata only when it is stale). False when it could not be built.
bool nvc_build_first_message();
// Call after the first message was sent successfully: after an
// "nvc_hello" the host type is probed afresh and the metadata marked dirty,
// so the next check-in is an "nvc_ready" with fresh metadata.
void nvc_first_message_sent();
