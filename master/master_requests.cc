#include "master/master_requests.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "lifecycle/nvc_main.h"
#include "master/master_clients.h"
#include "master/master_identity.h"
#include "master/master_instances.h"
#include "master/master_update.h"
#include "proto/component_proto.pb.h"
#include "proto/master_proto.pb.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_url_mask.h"
#include "runtime/zrt_system.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_version.h"

uint32_t master_execute_timeout_seconds = 400;

namespace {

// The payload objects, reused for every request and cleared before each use.
struct request_payloads {
  master_proto::config_input config;
  master_proto::config_error_details config_error;
  master_proto::restart_client_input restart;
  master_proto::restart_clients_of_type_input restart_of_type;
  master_proto::rollback_input rollback;
  master_proto::reprovision_input reprovision;
  master_proto::execute_input execute;
  master_proto::error_details error;
};
request_payloads g_payloads;

// Clears the input and parses the payload into it.
bool parse(google::protobuf::MessageLite *input, const uint8_t *payload, uint32_t size) {
  input->Clear();
  return input->ParseFromArray(payload, static_cast<int>(size));
}

void reply_ok() { nvc_proto_make_ok_response(nullptr, nullptr); }

void reply_error(const char *reason) {
  g_payloads.error.Clear();
  g_payloads.error.set_reason(reason);
  nvc_proto_make_error_response(g_payloads.error);
}

void trace(const char *routine, const char *code, const char *text) {
  nvc_log_write(routine, nvc_log_level::trace, code, 0, 0, "%s", text);
}

void handle_config() {
  static const char routine[] = "handle_config";
  trace(routine, "NMD00000", "Handle master config");
  master_proto::config_error_details &details = g_payloads.config_error;
  details.Clear();
  if (master_commands_apply_config(g_payloads.config, &details)) {
    master_commands_store_config(g_payloads.config);
    trace(routine, "NMD00001", "Make ok response");
    reply_ok();
    return;
  }
  std::string reason;
  if (details.missing_components_size() > 0) {
    reason = "Unable to apply config, the following components are not installed or have a "
             "problem: ";
    for (int i = 0; i < details.missing_components_size(); ++i) {
      if (i > 0) reason += ", ";
      reason += details.missing_components(i);
    }
  } else {
    reason = "Unable to apply config";
  }
  nvc_health_report(routine, nvc_health_type_error, "NMD00002", 0, 0, "%s", reason.c_str());
  details.set_reason(reason);
  nvc_proto_make_error_response(details);
}

void handle_restart() {
  static const char routine[] = "handle_restart";
  trace(routine, "NMD00005", "Handle restart request");
  const std::string &id = g_payloads.restart.name();
  nvc_log_write(routine, nvc_log_level::trace, "NMD00006", 0, 0, "Trying to restart %s",
                id.c_str());
  if (master_commands_restart_instance(id.c_str())) {
    reply_ok();
  } else {
    reply_error("Unable to restart instance");
  }
}

void handle_restart_all() {
  static const char routine[] = "handle_restart_all";
  trace(routine, "NMD00007", "Handle restart_all request");
  if (master_commands_restart_all()) {
    reply_ok();
    return;
  }
  nvc_health_report(routine, nvc_health_type_error, "NMD00008", 0, 0,
                    "Unable to restart all instances");
  reply_error("Unable to restart all instances");
}

void handle_start_updater() {
  static const char routine[] = "handle_start_updater";
  trace(routine, "NMD0013", "Handle start_updater");
  if (master_commands_start_updater()) {
    nvc_log_write(routine, nvc_log_level::debug, "NMD00000", 0, 0, "OK, Updater process started");
    reply_ok();
    return;
  }
  nvc_health_report(routine, nvc_health_type_error, "NMD00014", 0, 0, "Unable to start updater");
  reply_error("Unable to start updater");
}

void handle_restart_clients_of_type() {
  static const char routine[] = "handle_restart_clients_of_type";
  trace(routine, "NMD00011", "Handle restart client");
  const std::string &prefix = g_payloads.restart_of_type.name();
  nvc_log_write(routine, nvc_log_level::trace, "NMD00012", 0, 0,
                "Trying to restart all instances with program name %s", prefix.c_str());
  if (master_commands_restart_program(prefix)) {
    reply_ok();
  } else {
    reply_error("Unable to restart specified client");
  }
}

// On success the process is replaced and the new master answers.
void handle_master_update() {
  if (!master_commands_master_update(false)) reply_error("Master update failed");
}

void handle_update_rollback() {
  static const char routine[] = "handle_update_rollback";
  trace(routine, "NMD00019", "Handle update rollback");
  if (master_commands_rollback_update(g_payloads.rollback.name())) {
    reply_ok();
  } else {
    reply_error(nvc_health_get_last_details());
  }
}

struct buffer_owner {
  nvc_buffer buffer;
  buffer_owner() { nvc_buffer_init(&buffer, 0); }
  ~buffer_owner() { nvc_buffer_free(&buffer); }
  buffer_owner(const buffer_owner &) = delete;
  buffer_owner &operator=(const buffer_owner &) = delete;
  std::string text() const {
    return buffer.len ? std::string(reinterpret_cast<const char *>(buffer.data), buffer.len)
                      : std::string();
  }
};

// Always answered with 200: the exit code tells what the command did, -1
// that it did not run or was killed at the limit.
void handle_execute_command() {
  static const char routine[] = "handle_execute_command";
  trace(routine, "NMD00020", "Handle execute command");
  const master_proto::execute_input &input = g_payloads.execute;
  component_proto::component_command command;
  command.set_command_line(input.command_line());
  if (input.has_standard_input()) command.set_input(input.standard_input());
  static const component_proto::component_info kNoComponent;
  const char *directory = input.has_current_directory() ? input.current_directory().c_str()
                                                        : nullptr;
  // A URL in the line may carry a password: the log shows it masked.
  const std::string line = nvc_url_masked(input.command_line().c_str());
  nvc_log_write(routine, nvc_log_level::warning, "NMD00021", 0, 0, "Executing command line '%s'",
                line.c_str());
  uint32_t status = NVC_SYSTEM_EXIT_FAILED;
  buffer_owner output, errors;
  nvc_proto_run_command(command, kNoComponent, directory, &status, &output.buffer, &errors.buffer,
                        master_execute_timeout_seconds);
  nvc_log_write(routine, nvc_log_level::warning, "NMD00022", 0, 0,
                "Command '%s' executed (%s, status = 0x%x)", line.c_str(),
                status == NVC_SYSTEM_EXIT_FAILED ? "failure" : "success", status);
  master_proto::execute_output result;
  result.set_exit_code(static_cast<int32_t>(status));
  result.set_standard_output(output.text());
  result.set_standard_error(errors.text());
  nvc_proto_make_ok_response(&result, nullptr);
}

// The reprovision request: a failure is answered with an error, so that the
// controller learns of it; a success resets the controller connection and
// the reconnection answers it.
void handle_reprovision_request() {
  if (!handle_reprovision()) reply_error("Unable to do reprovisioning");
}

struct request_entry {
  const char *name;
  // Null for requests without a payload.
  google::protobuf::MessageLite *input;
  void (*handle)();
};

const request_entry kRequests[] = {
    {"master_config", &g_payloads.config, handle_config},
    {"restart", &g_payloads.restart, handle_restart},
    {"restart_all", nullptr, handle_restart_all},
    {"reprovision", &g_payloads.reprovision, handle_reprovision_request},
    {"start_updater", nullptr, handle_start_updater},
    {"restart_clients_of_type", &g_payloads.restart_of_type, handle_restart_clients_of_type},
    {"master_update", nullptr, handle_master_update},
    {"rollback", &g_payloads.rollback, handle_update_rollback},
    {"execute", &g_payloads.execute, handle_execute_command},
};

}  // namespace

int32_t master_request_handler(const char *name, const uint8_t *payload, uint32_t size) {
  for (const request_entry &entry : kRequests) {
    if (strcmp(name, entry.name) != 0) continue;
    if (entry.input && !parse(entry.input, payload, size)) return nvc_bad_request(name);
    entry.handle();
    return 0;
  }
  nvc_proto_make_protocol_error_response(404, "unknown unix master request name");
  return 0;
}

bool handle_reprovision() {
  nvc_log_write("handle_reprovision", nvc_log_level::trace, "NMD00015", 0, 0,
                "Handle reprovision request");
  std::string *key = g_payloads.reprovision.mutable_api_key();
  bool done = master_commands_reprovision(key->c_str());
  // The key has served its purpose: no copy of it stays in memory.
  std::fill(key->begin(), key->end(), '\0');
  g_payloads.reprovision.Clear();
  if (done) return true;
  nvc_log_write("handle_reprovision", nvc_log_level::error, "NMD00016", 0, 0,
                "Unable to do reprovisioning");
  return false;
}

int32_t message_handler(const char *name, const uint8_t *payload, uint32_t size) {
  if (strcmp(name, "reprovision") == 0) {
    if (!parse(&g_payloads.reprovision, payload, size)) return nvc_bad_message(name);
    handle_reprovision();
    return 0;
  }
  if (strcmp(name, "deprovision") == 0) {
    nvc_log_write("handle_deprovision", nvc_log_level::trace, "NMD00018", 0, 0,
                  "Handle deprovision request");
    master_commands_deprovision();
    return 3;
  }
  nvc_log_write("message_handler", nvc_log_level::error, "NMD00017", 0, 0,
                "unknown master message name: %s", name);
  return 0;
}

bool master_on_shutdown() {
  master_commands_stop_all_instances();
  return true;
}
