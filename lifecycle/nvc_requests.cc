/*
 * Sorts each received request or message by name and sends the library's own kinds to handlers
 * here. Each handler parses the payload into a protobuf message kept in g_state and reused across
 * calls. It then updates the configuration, registration or transport stores and prepares an ok or
 * error response in the send packet. Other names go to the program's callbacks, and their return
 * codes become the loop's next step. The first check-in message is chosen from the registration
 * state and the g_state.hello flag. nvc_build_first_message builds it, and nvc_first_message_sent
 * must follow only after a successful send; it clears the flag so later check-ins become
 * "nvc_ready".
 */
#include "lifecycle/nvc_requests.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "lifecycle/nvc_host.h"
#include "lifecycle/nvc_main.h"
#include "proto/nvc_control_proto.pb.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_config.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_socket.h"
#include "transport/nvc_stored_config.h"
#include "transport/nvc_transport.h"

namespace {

// Name of the section that attach_metadata appends to both the hello and ready check-ins.
const char *const host_metadata_section = "host_metadata";

// Input and output messages are kept for the life of the process and
// reused for every request of their kind, so a busy conversation does not
// allocate their storage again for each packet.
struct nvc_requests_state {
  // Set while the next check-in of a registered program is "nvc_hello".
  uint8_t hello = 1;
  // Each slot stays null until reused() first fills it; parsing into a slot replaces its old
  // content, because ParseFromArray clears the message before reading.
  std::unique_ptr<nvc_control_proto::config_input> config_input;
  std::unique_ptr<nvc_control_proto::register_input> register_input;
  std::unique_ptr<nvc_control_proto::register_error> register_error;
  std::unique_ptr<nvc_control_proto::get_host_metadata_output> metadata_output;
  std::unique_ptr<nvc_control_proto::get_host_metadata_error> metadata_error;
  std::unique_ptr<nvc_control_proto::transport_config_input> transport_input;
  std::unique_ptr<nvc_control_proto::transport_config_error> transport_error;
  // The checkin slot is filled by setters, not parsing, so make_complex_message clears it itself.
  std::unique_ptr<nvc_control_proto::idle_message> idle;
  std::unique_ptr<nvc_control_proto::checkin_message> checkin;
};

nvc_requests_state g_state;

// Defined after g_state, so within this translation unit g_state is constructed before this
// constructor sets hello.
struct static_init {
  static_init() { nvc_requests_static_init(); }
} static_init_instance;

template <typename T>
T &reused(std::unique_ptr<T> &slot) {
  // Allocates a slot on first use only; later calls return the same object.
  if (!slot) slot.reset(new T());
  return *slot;
}

// Parses a received payload into a reused message; false also when a
// required field is missing.
template <typename T>
bool parse_payload(std::unique_ptr<T> &slot, const uint8_t *payload, uint32_t size) {
  // A null payload is parsed from this byte with size 0, which yields an empty message instead of
  // passing a null pointer.
  static const uint8_t empty = 0;
  // The size is cast to int for ParseFromArray; 0x80000000 would become negative, so anything
  // above INT_MAX is refused.
  if (size > 0x7fffffffU) return false;
  return reused(slot).ParseFromArray(payload ? payload : &empty, static_cast<int>(size));
}

// Only these two kinds require a host uuid at registration, and this decides the second argument
// of nvc_config_update.
bool kind_registers_hosts() {
  nvc_kind kind = nvc_config_get_kind();
  return kind == NVC_KIND_AGENT || kind == NVC_KIND_REMOTE;
}

void handle_config_request(const char *name, const uint8_t *payload, uint32_t size) {
  if (!parse_payload(g_state.config_input, payload, size)) {
    nvc_bad_request(name);
    return;
  }
  nvc_log_write("handle_config_request", nvc_log_level::trace, "NVC00084", 0, 0,
                "NVC config request");
  nvc_config_update(*g_state.config_input, kind_registers_hosts());
  nvc_proto_make_empty_ok_response();
}

void handle_register_request(const char *name, const uint8_t *payload, uint32_t size) {
  const char *routine = "handle_register_request";
  if (!parse_payload(g_state.register_input, payload, size)) {
    nvc_bad_request(name);
    return;
  }
  const nvc_control_proto::register_input &input = *g_state.register_input;
  nvc_log_write(routine, nvc_log_level::trace, "NVC00081", 0, 0,
                "NVC register request, host uuid: %s, role instance %s",
                input.has_host_uuid() ? input.host_uuid().c_str() : "(none)",
                input.has_role_instance_uuid() ? input.role_instance_uuid().c_str() : "(none)");
  // Each failing branch sets reason; the success branch returns early, so the error code below
  // runs only on failure.
  const char *reason;
  // An empty host uuid would make the store remove the entry and leave the
  // host unregistered behind a success answer, so it counts as none.
  if (input.host_uuid().empty() && kind_registers_hosts()) {
    reason = "no host uuid for agent registration";
  } else if (!nvc_socket_role_header_fits(input.role_instance_uuid().data(),
                                          input.role_instance_uuid().size())) {
    // Stored, it would go into every request's headers and fail each one:
    // the host would never reach its controller again.
    reason = "role instance uuid cannot be sent in a header";
  } else if (nvc_config_store_registration(
                 input.has_host_uuid() ? input.host_uuid().c_str() : nullptr,
                 input.has_role_instance_uuid() ? input.role_instance_uuid().c_str() : nullptr)) {
    nvc_proto_make_empty_ok_response();
    nvc_host_mark_metadata_dirty();
    return;
  } else {
    reason = "failed to store registration info";
  }
  nvc_control_proto::register_error &error = reused(g_state.register_error);
  error.set_reason(reason);
  nvc_log_write(routine, nvc_log_level::error, "NVC00082", 0, 0, "%s", reason);
  nvc_proto_make_error_response(error);
}

void handle_get_host_metadata_request() {
  nvc_log_write("handle_get_host_metadata_request", nvc_log_level::trace, "NVC00091", 0, 0,
                "NVC host_metadata request");
  // The metadata is copied into the reused output before release, so the response does not refer
  // to it after release.
  if (host_metadata::metadata *metadata = nvc_host_acquire_metadata()) {
    nvc_control_proto::get_host_metadata_output &output = reused(g_state.metadata_output);
    output.mutable_metadata()->CopyFrom(*metadata);
    nvc_host_release_metadata();
    nvc_proto_make_ok_response(&output, nullptr);
    return;
  }
  nvc_control_proto::get_host_metadata_error &error = reused(g_state.metadata_error);
  error.set_reason("failed to fetch host metadata");
  nvc_proto_make_error_response(error);
}

void handle_transport_config_request(const char *name, const uint8_t *payload, uint32_t size) {
  const char *routine = "handle_transport_config_request";
  if (!parse_payload(g_state.transport_input, payload, size)) {
    nvc_bad_request(name);
    return;
  }
  nvc_log_write(routine, nvc_log_level::trace, "NVC00090", 0, 0, "NVC transport config request");
  const nvc_control_proto::transport_config_input &input = *g_state.transport_input;
  // Anything less than a whole configuration switches the direct transport off.
  if (!input.has_config() || !input.has_config_version()) {
    nvc_transport_remove_config();
    nvc_proto_make_empty_ok_response();
    return;
  }
  // The reused error is cleared because nvc_transport_config_set may fill only some fields, and a
  // reason from an earlier failure would otherwise remain.
  nvc_control_proto::transport_config_error &error = reused(g_state.transport_error);
  error.Clear();
  if (nvc_transport_config_set(input, &error)) {
    nvc_proto_make_empty_ok_response();
    nvc_host_mark_metadata_dirty();
    return;
  }
  nvc_log_write(routine, nvc_log_level::error, "NVC00089", 0, 0, "%s", error.reason().c_str());
  nvc_proto_make_error_response(error);
}

void handle_idle_message(const char *name, const uint8_t *payload, uint32_t size,
                         int32_t *idle_seconds) {
  if (!parse_payload(g_state.idle, payload, size)) {
    nvc_bad_message(name);
    return;
  }
  // Taken as signed: a timeout past 2^31-1 is negative and waits not at all.
  int32_t seconds = static_cast<int32_t>(g_state.idle->timeout());
  if (idle_seconds) *idle_seconds = seconds;
  nvc_log_write("handle_idle_message", nvc_log_level::trace, "NVC00092", 0, 0,
                "NVC idle message, timeout %d", seconds);
}

// Attaches the host metadata, when there is any, as the "host_metadata"
// section; the master also publishes it on the direct transport.
bool attach_metadata(bool publish) {
  // No metadata is not a failure: the check-in goes out without the section.
  host_metadata::metadata *metadata = nvc_host_acquire_metadata();
  if (!metadata) return true;
  // Publishing and appending both run before the release, while the metadata is still held.
  if (publish) nvc_host_publish_metadata(metadata);
  bool ok = nvc_proto_append_section(host_metadata_section, *metadata);
  nvc_host_release_metadata();
  return ok;
}

// The unregistered check-in carries metadata without publishing it, plus the deployment document
// when the config has one.
bool build_unregistered_message() {
  const char *name = "nvc_unregistered";
  bool ok = nvc_proto_make_message(name, nullptr);
  if (!ok) {
    nvc_log_write("make_simple_message", nvc_log_level::error, "NVC00063", 0, 0,
                  "[PROTO] failed to make \"%s\" message", name);
  } else {
    // When the metadata section fails, ok is false and the deployment section is skipped.
    ok = attach_metadata(false);
    const char *deployment = nvc_config_get_deployment_json();
    if (ok && deployment) {
      ok = nvc_proto_append_raw_section("deployment_json", deployment,
                                        static_cast<int32_t>(strlen(deployment)));
    }
  }
  // Once the controller has registered the host, its next check-in says hello.
  g_state.hello = 1;
  return ok;
}

}  // namespace

// hello is the only state reset here; the reused messages keep their storage.
void nvc_requests_static_init() { g_state.hello = 1; }

// The five built-in names are matched before on_request, so a program cannot take them over.
int32_t handle_request(const char *name, const uint8_t *payload, uint32_t size,
                       nvc_on_request_fn on_request) {
  const char *routine = "handle_request";
  nvc_log_write(routine, nvc_log_level::trace, "NVC00067", 0, 0, "Receive request: %s", name);
  if (strcmp(name, "nvc_config") == 0) {
    handle_config_request(name, payload, size);
  } else if (strcmp(name, "nvc_register") == 0) {
    handle_register_request(name, payload, size);
  } else if (strcmp(name, "nvc_initialize") == 0) {
    nvc_proto_make_empty_ok_response();
  } else if (strcmp(name, "nvc_get_host_metadata") == 0) {
    handle_get_host_metadata_request();
  } else if (strcmp(name, "nvc_transport_config") == 0) {
    handle_transport_config_request(name, payload, size);
  } else if (on_request) {
    // Any non-zero callback result maps to 100; for example, 2 returns 100 and ends the loop.
    return on_request(name, payload, size) == 0 ? 0 : 100;
  } else {
    nvc_log_write(routine, nvc_log_level::error, "NVC00078", 0, 0,
                  "received unknown request: %s", name);
    // A response is still prepared, so the function returns 0 like a handled request.
    nvc_proto_make_protocol_error_response(nvc_proto::PROTOCOL_NOT_FOUND,
                                           "no request handler is registered");
  }
  return 0;
}

nvc_message_next handle_message(const char *name, const uint8_t *payload, uint32_t size,
                                nvc_on_message_fn on_message, int32_t *idle_seconds) {
  const char *routine = "handle_message";
  nvc_log_write(routine, nvc_log_level::trace, "NVC00079", 0, 0, "Receive message: %s", name);
  if (strcmp(name, "nvc_idle") == 0) {
    handle_idle_message(name, payload, size, idle_seconds);
    return NVC_MESSAGE_NEXT_IDLE;
  }
  // Checked before on_message, so a program never sees "nvc_shutdown".
  if (strcmp(name, "nvc_shutdown") == 0) {
    nvc_log_write(routine, nvc_log_level::info, "NVC00079", 0, 0,
                  "received shutdown request, exiting");
    return NVC_MESSAGE_NEXT_SHUTDOWN;
  }
  if (!on_message) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00079", 0, 0,
                  "received unknown message: %s", name);
    return NVC_MESSAGE_NEXT_IDLE;
  }
  // Results other than 0, 1 and 3 end the loop; for example, 2 gives NVC_MESSAGE_NEXT_END, which
  // is 100.
  switch (on_message(name, payload, size)) {
    case 0:
      return NVC_MESSAGE_NEXT_IDLE;
    case 1:
      return NVC_MESSAGE_NEXT_SEND;
    case 3:
      return NVC_MESSAGE_NEXT_SHUTDOWN;
    default:
      return NVC_MESSAGE_NEXT_END;
  }
}

bool make_complex_message(const char *name) {
  const char *version = nvc_config_get_version();
  if (!version) {
    // abort follows in case the fatal call returns, so the check-in is never built without an app
    // version.
    nvc_system_fatal(0, "make_complex_message: the program descriptor gives no version");
    abort();
  }
  nvc_control_proto::checkin_message &checkin = reused(g_state.checkin);
  // Optional versions are set only when present; without this Clear, a version from an earlier
  // check-in would still be sent after its getter starts returning null.
  checkin.Clear();
  checkin.set_app_version(version);
  checkin.set_nvc_version(NVC_LIBRARY_VERSION);
  checkin.set_platform(NV_PLATFORM);
  if (const char *config_version = nvc_config_get_config_version())
    checkin.set_nvc_config_version(config_version);
  if (const char *app_config_version = nvc_config_get_app_config_version())
    checkin.set_app_config_version(app_config_version);
  if (const char *transport_version = nvc_transport_get_config_version())
    checkin.set_transport_config_version(transport_version);
  if (nvc_proto_make_message(name, &checkin)) return true;
  nvc_log_write("make_complex_message", nvc_log_level::error, "NVC00063", 0, 0,
                "[PROTO] failed to make \"%s\" message", name);
  return false;
}

// Registration is checked first, so an unregistered host sends "nvc_unregistered" whatever hello
// holds.
bool nvc_build_first_message() {
  if (!nvc_config_is_registered()) return build_unregistered_message();
  // Short-circuit: when the hello message cannot be made, no metadata is attached.
  if (g_state.hello) return make_complex_message("nvc_hello") && attach_metadata(true);
  if (!make_complex_message("nvc_ready")) return false;
  // A ready check-in succeeds without a metadata section when the metadata is not stale.
  return !nvc_host_metadata_is_stale() || attach_metadata(true);
}

void nvc_first_message_sent() {
  // After an "nvc_unregistered" send the host is still unregistered, so hello stays 1 and the next
  // registered check-in is a hello.
  if (!g_state.hello || !nvc_config_is_registered()) return;
  // The controller now knows the host: probe the host type afresh and send
  // freshly gathered metadata with the following "nvc_ready".
  nvc_config_clear_detected_host_type();
  // A collection that failed for this hello is not repeated for the ready.
  nvc_host_mark_metadata_dirty_paced();
  // Cleared last, so a later call after this one returns at the first check.
  g_state.hello = 0;
}
