// What a client program tells the agent library about itself: its names,
// version, product, kind and the callbacks through which the library hands
// it the work that the library does not do itself.
#pragma once

#include <stdint.h>

#include "transport/nvc_config.h"

// A request the library does not handle itself; the payload is valid only
// during the call. 0: the response is prepared in the send packet.
typedef int32_t (*nvc_on_request_fn)(const char *name, const uint8_t *payload, uint32_t size);
// A message other than the library's own. 0: go idle; 1: a message is
// prepared and should be sent; 3: forced shutdown.
typedef int32_t (*nvc_on_message_fn)(const char *name, const uint8_t *payload, uint32_t size);
// Asked at every pass while a shutdown is pending; true shuts down now.
typedef bool (*nvc_on_shutdown_fn)();
// The outcome of sending the response to one of the program's requests.
typedef void (*nvc_on_response_sent_fn)(const char *name, bool sent);
// About once a second while the loop idles. 0: keep idling; 1: a message is
// prepared; 3: forced shutdown.
typedef int32_t (*nvc_on_idle_fn)(int32_t pass);

// Filled by the program, usually on main's stack, and kept valid for the
// life of the process: the settings reference its texts.
struct nvc_program_descriptor {
  const char *name;
  const char *display_name;
  // Must not be null: sent with every check-in.
  const char *version;
  const char *product;
  // The settings make it NVC_KIND_REMOTE when the executable's name says so.
  nvc_kind kind;
  uint8_t is_master;
  uint8_t control_via_transport;
  const char *product_word;
  const char *product_subword;
  nvc_on_request_fn on_request;
  nvc_on_message_fn on_message;
  nvc_on_shutdown_fn on_shutdown;
  nvc_on_response_sent_fn on_response_sent;
  nvc_config_print_config_fn on_print_config;
  nvc_config_app_config_version_fn get_app_config_version;
  nvc_on_idle_fn on_idle;
};
