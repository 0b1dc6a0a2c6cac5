#include "lifecycle/nvc_client.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "lifecycle/nvc_host.h"
#include "lifecycle/nvc_main.h"
#include "lifecycle/nvc_outgoing.h"
#include "lifecycle/nvc_requests.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_config.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_provision.h"

namespace {

const char kLoop[] = "nvc_main_start_loop";
// The loop's result when a callback answers outside its contract.
constexpr int32_t kFatalEnd = 100;

nvc_client_loop_state g_loop = {NVC_DEFAULT_IDLE_SECONDS, NVC_BACKOFF_FAST, 0, 0};

// Returned by a state that ends the run instead of naming the next state.
struct step {
  nvc_client_state next;
  bool ends;
  int32_t result;
};

step go(nvc_client_state next) { return {next, false, 0}; }
step end_with(int32_t result) { return {NVC_FAILED, true, result}; }

void trace_state(const char *code, const char *text) {
  nvc_log_write(kLoop, nvc_log_level::trace, code, 0, 0, "%s", text);
}

void log_error(const char *code, const char *text) {
  nvc_log_write(kLoop, nvc_log_level::error, code, 0, 0, "%s", text);
}

nvc_socket_session *session() { return nvc_main_get_state()->session; }

// Sends the prepared packet on the kept connection; none (it was dropped
// while idling) counts as a failed send.
bool send_prepared() { return session() && nvc_main_send(session(), 0); }

// The top of every pass: a pending shutdown either ends the process here or
// (a graceful one that on_shutdown refuses) lets the pass go on. Returns the
// shutdown flag as read, for the idle waits of this pass.
uint8_t handle_shutdown(nvc_client_state state) {
  static const char routine[] = "handle_shutdown";
  uint8_t flag = nvc_system_is_shutdown();
  bool forced = state == NVC_FORCED_SHUTDOWN;
  if (!forced && !flag) return flag;
  nvc_log_write(routine, nvc_log_level::trace, "NVC00094", 0, 0, "%s shutdown requested",
                forced ? "Forced" : "Graceful");
  nvc_on_shutdown_fn on_shutdown = nvc_main_get_state()->on_shutdown;
  if (!on_shutdown || on_shutdown()) {
    nvc_log_write(routine, nvc_log_level::info, "NVC00095", 0, 0, "%s shutdown", "Graceful");
  } else if (forced) {
    nvc_log_write(routine, nvc_log_level::warning, "NVC00095", 0, 0, "%s shutdown", "Forced");
  } else {
    return flag;
  }
  nvc_log_flush_repeated();
  nvc_proto_cleanup();
  exit(0);
}

nvc_client_state after_connect() {
  return nvc_config_get_self_update() ? NVC_SELF_UPDATE : NVC_SEND_FIRST_MESSAGE;
}

// Asks for the other controller; true when a backup exists and the switch
// was made.
bool flip_controller() {
  g_loop.backup_selected = g_loop.backup_selected ? 0 : 1;
  return nvc_config_switch_controller(g_loop.backup_selected != 0);
}

// The caller holds the shared lock.
nvc_client_state connect_to_controller() {
  nvc_socket_session *opened = nvc_socket_connect();
  if (!opened) log_error("NVC00051", "[COMM] nvc_socket_connect() failed");
  nvc_main_get_state()->session = opened;
  nvc_system_unlock_shared();
  return opened ? after_connect() : NVC_FAILED;
}

step run_disconnected() {
  trace_state("NVC00050", "[STATE] NVC_DISCONNECTED");
  if (session()) return go(after_connect());
  // Held across provisioning and connecting, so that no program of the
  // host reads the credentials while another one writes them.
  nvc_system_lock_shared();
  if (nvc_config_has_credentials()) return go(connect_to_controller());
  if (nvc_config_is_master()) {
    nvc_config_load_api_key();
    nvc_provision::error_description error;
    if (nvc_config_provision_host(-1, &error)) return go(connect_to_controller());
    g_loop.idle_seconds = static_cast<int32_t>(error.retry_wait_hint());
    nvc_log_write(kLoop, nvc_log_level::info, "NVC00060", 0, 0,
                  "Will make another attempt in %d seconds", g_loop.idle_seconds);
    if (error.error_code() == "request_error") flip_controller();
    log_error("NVC00070", "No SSL credentials to connect yet");
    nvc_system_unlock_shared();
    return go(NVC_IDLE);
  }
  // The other programs wait for the master to provision the host.
  log_error("NVC00070", "No SSL credentials to connect yet");
  nvc_system_unlock_shared();
  return go(NVC_FAILED);
}

step run_send_first_message() {
  trace_state("NVC00068", "[COMM] NVC_SEND_FIRST_MESSAGE");
  if (nvc_build_first_message() && send_prepared()) {
    nvc_first_message_sent();
    return go(NVC_CONNECTED);
  }
  log_error("NVC00064", "[COMM] failed to send the first message");
  return go(NVC_FAILED);
}

// The master was restarted by its own update: the controller's
// master_update request is answered once the new master is connected.
step run_self_update() {
  trace_state("NVC00058", "[COMM] NVC_SELF_UPDATE");
  bool built = nvc_proto_make_ok_response(nullptr, "master_update");
  if (!built) {
    nvc_log_write("make_simple_response", nvc_log_level::error, "NVC00085", 0, 0,
                  "[PROTO] failed to make %s response", "master_update");
  }
  if (!built || !send_prepared()) {
    // The flag stays: the answer goes again after reconnecting.
    log_error("NVC00059", "[COMM] NVC_SELF_UPDATE");
    return go(NVC_FAILED);
  }
  nvc_config_get_settings()->self_update = 0;
  return go(NVC_SEND_FIRST_MESSAGE);
}

step run_connected() {
  trace_state("NVC00052", "[STATE] NVC_CONNECTED");
  if (nvc_config_is_master() && nvc_config_crash_dump_enabled()) return go(NVC_SEND_COREDUMP);
  return go(NVC_RECEIVE_PACKET);
}

step run_send_coredump() {
  nvc_log_write(kLoop, nvc_log_level::debug, "NVC00072", 0, 0, "%s", "[STATE] NVC_SEND_COREDUMP");
  if (session()) nvc_send_coredump(session());
  return go(NVC_RECEIVE_PACKET);
}

// The received packet between receiving and processing it.
struct received {
  const nvc_proto::header *header;
  const uint8_t *payload;
};

step run_receive_packet(received *packet) {
  trace_state("NVC00053", "[STATE] NVC_RECEIVE_PACKET");
  packet->payload = nullptr;
  packet->header = session() ? nvc_proto_receive_packet(session(), &packet->payload) : nullptr;
  if (!packet->header) {
    log_error("NVC00059", "[COMM] nvc_proto_receive_packet() failed");
    return go(NVC_FAILED);
  }
  g_loop.failure_count = 0;
  g_loop.backoff_base = NVC_BACKOFF_FAST;
  nvc_log_close_initial_file();
  return go(NVC_PROCESS_PACKET);
}

// The request whose response goes next; on_response_sent hears about the
// program's own requests only.
struct answering {
  bool request;
  std::string name;
};

step run_process_packet(received *packet, answering *answer) {
  trace_state("NVC00054", "[STATE] NVC_PROCESS_PACKET");
  const nvc_main_state *main_state = nvc_main_get_state();
  const nvc_proto::header *header = packet->header;
  answer->request = false;
  answer->name.clear();
  step next = go(NVC_SEND_RESPONSE);
  if (header->has_request()) {
    const nvc_proto::request &request = header->request();
    answer->request = true;
    answer->name = request.name();
    if (handle_request(answer->name.c_str(), packet->payload, request.size(),
                       main_state->on_request) != 0) {
      next = end_with(kFatalEnd);
    }
  } else if (header->has_message()) {
    const nvc_proto::message &message = header->message();
    switch (handle_message(message.name().c_str(), packet->payload, message.size(),
                           main_state->on_message, &g_loop.idle_seconds)) {
      case NVC_MESSAGE_NEXT_IDLE:
        next = go(NVC_IDLE);
        break;
      case NVC_MESSAGE_NEXT_SEND:
        next = go(NVC_SEND_MESSAGE);
        break;
      case NVC_MESSAGE_NEXT_SHUTDOWN:
        next = go(NVC_FORCED_SHUTDOWN);
        break;
      default:
        next = end_with(kFatalEnd);
        break;
    }
  } else {
    nvc_proto_make_protocol_error_response(400, "bad packet: request or message expected");
  }
  nvc_proto_trim_receive_buffer();
  packet->header = nullptr;
  packet->payload = nullptr;
  return next;
}

step run_send_response(const answering &answer) {
  trace_state("NVC00055", "[STATE] NVC_SEND_RESPONSE");
  bool sent = send_prepared();
  if (!sent) log_error("NVC00061", "[COMM] failed to send response packet");
  nvc_on_response_sent_fn on_response_sent = nvc_main_get_state()->on_response_sent;
  if (on_response_sent && answer.request && strncmp(answer.name.c_str(), "nvc_", 4) != 0)
    on_response_sent(answer.name.c_str(), sent);
  return go(sent ? NVC_RECEIVE_PACKET : NVC_FAILED);
}

step run_send_message() {
  trace_state("NVC00056", "[STATE] NVC_SEND_MESSAGE");
  if (send_prepared()) return go(NVC_RECEIVE_PACKET);
  log_error("NVC00062", "[COMM] failed to send message packet");
  return go(NVC_FAILED);
}

step run_idle(uint8_t shutdown_flag) {
  trace_state("NVC00064", "[STATE] NVC_IDLE");
  if (session() && nvc_config_connection_id_changed()) {
    nvc_log_write(kLoop, nvc_log_level::info, "NVC00086", 0, 0,
                  "connect id changed, closing socket");
    nvc_main_reset_controller_socket(false);
  }
  // The master waits in its own main loop and runs the loop again.
  if (nvc_config_is_master()) return end_with(0);
  bool credentials = nvc_config_has_credentials();
  int32_t r = handle_idle(g_loop.idle_seconds, !credentials, shutdown_flag);
  switch (r) {
    case 0:
      // With the connection kept: a new check-in on it.
      return go(NVC_DISCONNECTED);
    case 1:
      return go(credentials ? NVC_SEND_MESSAGE : NVC_DISCONNECTED);
    case 3:
      return go(NVC_FORCED_SHUTDOWN);
    default:
      return end_with(kFatalEnd);
  }
}

// Back-off: a few fast retries, a switch to the backup controller, then
// slow retries alternating between the two.
step run_failed(uint8_t shutdown_flag) {
  trace_state("NVC00057", "[STATE] NVC_FAILED");
  ++g_loop.failure_count;
  // Fresh metadata for the next check-in; a lost connection says nothing
  // new of what a failed collection would find.
  nvc_host_mark_metadata_dirty_paced();
  bool switched = false;
  if (g_loop.backoff_base == NVC_BACKOFF_FAST) {
    if (g_loop.failure_count % 3 == 0) {
      switched = flip_controller();
      if (switched && g_loop.failure_count == 3) {
        nvc_log_write(kLoop, nvc_log_level::warning, "NVC00015", 0, 0,
                      "Reached maximum FAST retries, switching to backup controller");
      } else {
        nvc_log_write(kLoop, nvc_log_level::warning, "NVC00016", 0, 0,
                      "Reached maximum FAST retries on failed controller connection, "
                      "switching to slow");
        g_loop.backoff_base = NVC_BACKOFF_SLOW;
      }
    }
  } else {
    switched = flip_controller();
  }
  // Cookies belong to one controller: dropped when it changes.
  nvc_main_reset_controller_socket(switched);
  uint32_t base = g_loop.backoff_base;
  uint32_t wait = base / 2 + 1 + static_cast<uint32_t>(rand()) % base;
  g_loop.idle_seconds = static_cast<int32_t>(wait);
  if (nvc_config_is_master()) {
    trace_state("NVC00080", "Change state NVC_FAILED->NVC_IDLE for master");
    return go(NVC_IDLE);
  }
  int32_t r = handle_idle(g_loop.idle_seconds, true, shutdown_flag);
  if (r == 0 || r == 1) return go(NVC_DISCONNECTED);
  if (r == 3) return go(NVC_FORCED_SHUTDOWN);
  return end_with(kFatalEnd);
}

}  // namespace

void nvc_client_static_init() {
  g_loop.idle_seconds = NVC_DEFAULT_IDLE_SECONDS;
  g_loop.backoff_base = NVC_BACKOFF_FAST;
  g_loop.failure_count = 0;
  g_loop.backup_selected = 0;
}

nvc_client_loop_state *nvc_client_get_loop_state() { return &g_loop; }

int32_t nvc_main_start_loop() {
  nvc_client_state state = NVC_DISCONNECTED;
  received packet = {nullptr, nullptr};
  answering answer = {false, std::string()};
  for (;;) {
    uint8_t shutdown_flag = handle_shutdown(state);
    step next = end_with(kFatalEnd);
    switch (state) {
      case NVC_DISCONNECTED:
        next = run_disconnected();
        break;
      case NVC_SEND_FIRST_MESSAGE:
        next = run_send_first_message();
        break;
      case NVC_SELF_UPDATE:
        next = run_self_update();
        break;
      case NVC_CONNECTED:
        next = run_connected();
        break;
      case NVC_SEND_COREDUMP:
        next = run_send_coredump();
        break;
      case NVC_RECEIVE_PACKET:
        next = run_receive_packet(&packet);
        break;
      case NVC_PROCESS_PACKET:
        if (!packet.header) return kFatalEnd;
        next = run_process_packet(&packet, &answer);
        break;
      case NVC_SEND_RESPONSE:
        next = run_send_response(answer);
        break;
      case NVC_SEND_MESSAGE:
        next = run_send_message();
        break;
      case NVC_IDLE:
        next = run_idle(shutdown_flag);
        break;
      case NVC_FAILED:
        next = run_failed(shutdown_flag);
        break;
      default:
        return kFatalEnd;
    }
    if (next.ends) return next.result;
    state = next.next;
  }
}

int32_t nvc_main_loop_step(int32_t *idle_seconds) {
  int32_t result = nvc_main_start_loop();
  if (idle_seconds) *idle_seconds = g_loop.idle_seconds;
  return result;
}
