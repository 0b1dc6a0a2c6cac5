/*
 * Holds the main unit's one state record and fills it at start-up. nvc_main_init brings up the
 * layers in a fixed order: UTF-8, system, JSON, settings, API-key removal, daemonising, protocol
 * and signals. It stores the settings and the descriptor's callback slots only after every step
 * has succeeded, so an early false leaves the state untouched. The loop reaches the record through
 * nvc_main_get_state. The reset routine closes and nulls the session, and the two bad-payload
 * helpers log and return 0 for handlers to pass on.
 */
#include "lifecycle/nvc_main.h"

#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_utf8.h"
#include "runtime/zrt_system.h"
#include "transport/nvc_config_init.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_proto.h"

namespace {

// Zero-initialised, so settings, every slot and the session are null until start-up or
// nvc_main_set_slots fills them.
nvc_main_state g_main = {};

}  // namespace

nvc_main_state *nvc_main_get_state() { return &g_main; }

void nvc_main_set_slots(const nvc_program_descriptor *descriptor) {
  g_main.on_request = descriptor->on_request;
  g_main.on_message = descriptor->on_message;
  g_main.on_shutdown = descriptor->on_shutdown;
  g_main.on_response_sent = descriptor->on_response_sent;
  g_main.on_idle = descriptor->on_idle;
}

bool nvc_main_init(int argc, char **argv, const nvc_program_descriptor *descriptor) {
  static const char routine[] = "nvc_main_init";
  nvc_utf8_init();
  // The system layer reports its own failures.
  if (!nvc_system_init(argc > 0 ? argv[0] : nullptr)) return false;
  nvc_json_init();

  nvc_config_settings *settings = nvc_config_init(argc, argv, descriptor);
  if (!settings) {
    nvc_log_write(routine, nvc_log_level::critical, "NVC00011", 0, 0, "Initialization failed");
    return false;
  }
  // Once the host holds its certificate the key has served its purpose.
  if (nvc_config_has_credentials()) nvc_config_remove_api_key();

  // Forked before libcurl and the packet layer exist, so that the daemon
  // starts them afresh.
  if (settings->daemon_mode && nvc_system_daemonize() != 0) {
    nvc_log_write(routine, nvc_log_level::critical, "NVC00010", 0, 0, "Failed to daemonize");
    return false;
  }
  if (!nvc_proto_init(settings)) {
    nvc_log_write(routine, nvc_log_level::critical, "NVC00001", 0, 0,
                  "Failed to initizlie protocol library");
    return false;
  }
  nvc_system_set_signal_handlers();

  // Set only here, at the end, so a failed start-up leaves settings null.
  g_main.settings = settings;
  nvc_main_set_slots(descriptor);
  return true;
}

void nvc_main_reset_controller_socket(bool clear_cookies) {
  // With no session there is nothing to close, so a second reset in a row only returns.
  if (!g_main.session) return;
  nvc_log_write("nvc_main_reset_controller_socket", nvc_log_level::trace, "NVC00076", 0, 0,
                "Resetting persistent controller connection");
  nvc_socket_close(g_main.session, clear_cookies);
  g_main.session = nullptr;
}

// A null name is logged as empty text rather than passed to the format.
int32_t nvc_bad_request(const char *name) {
  nvc_log_write("nvc_bad_request", nvc_log_level::error, "NVC00065", 0, 0,
                "[PROTO] failed to parse request %s", name ? name : "");
  nvc_proto_make_protocol_error_response(400, "failed to parse request parameters");
  return 0;
}

int32_t nvc_bad_message(const char *name) {
  nvc_log_write("nvc_bad_message", nvc_log_level::error, "NVC00066", 0, 0,
                "[PROTO] failed to parse message %s", name ? name : "");
  return 0;
}
