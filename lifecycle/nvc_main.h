// Library start-up for a client program and the small shared routines of the
// main unit: the persistent controller connection and the answers to
// payloads that do not parse. The client loop that runs after start-up is in
// lifecycle/nvc_client.h.
#pragma once

#include <stdint.h>

#include "lifecycle/nvc_program.h"
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"

// What nvc_main_init keeps for the loop. The print-config and
// configuration-version slots stay with the settings.
struct nvc_main_state {
  nvc_config_settings *settings;
  nvc_on_request_fn on_request;
  nvc_on_message_fn on_message;
  nvc_on_shutdown_fn on_shutdown;
  nvc_on_response_sent_fn on_response_sent;
  nvc_on_idle_fn on_idle;
  // The persistent controller connection; null until the loop connects.
  nvc_socket_session *session;
};

// Start-up: locale, system layer, JSON, settings and command line (a command
// word runs and ends the process there), removal of the stored API key once
// credentials exist, daemonising, the packet layer and the signal handlers.
// False: the program must end.
bool nvc_main_init(int argc, char **argv, const nvc_program_descriptor *descriptor);

// The main unit's state; the loop changes the session through it.
nvc_main_state *nvc_main_get_state();
// Takes the descriptor's loop slots; part of nvc_main_init, and how tests
// that skip start-up give the loop its callbacks.
void nvc_main_set_slots(const nvc_program_descriptor *descriptor);

// Closes and forgets the controller connection, so that the loop connects
// anew; with clear_cookies its cookies are dropped first.
void nvc_main_reset_controller_socket(bool clear_cookies);

// A request whose payload does not parse: protocol error 400 prepared.
// Returns 0 so that a request handler can return it as its own result.
int32_t nvc_bad_request(const char *name);
// A message whose payload does not parse: logged, nothing sent. Returns 0
// (go idle) so that a message handler can return it as its own result.
int32_t nvc_bad_message(const char *name);
