// The controller's client list: component checks, applying the difference,
// the stored copy "master.conf".
#include "master/master_clients.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <google/protobuf/text_format.h>

#include "master/master_instances.h"
#include "proto/component_proto.pb.h"
#include "proto/master_proto.pb.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_url_mask.h"
#include "transport/nvc_config_entry.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_version.h"

uint32_t master_version_command_timeout = 30;

namespace {

const char kEntryName[] = "master.conf";

struct loaded_state {
  master_proto::config_input config;
  bool loaded = false;
};
loaded_state state;

struct buffer_owner {
  nvc_buffer buf = {};
  ~buffer_owner() { nvc_buffer_free(&buf); }
  std::string text() const {
    const char *data = reinterpret_cast<const char *>(buf.data);
    return data ? std::string(data, strnlen(data, buf.len)) : std::string();
  }
};

void add_missing(master_proto::config_error_details *details, const std::string &name) {
  if (!details) return;
  const auto &missing = details->missing_components();
  if (std::find(missing.begin(), missing.end(), name) == missing.end()) {
    details->add_missing_components(name);
  }
}

// The installed version of a package from its version commands; false when
// none of them told it.
bool package_version(const component_proto::component_info &info, std::string *version) {
  static const char *const kRoutine = "check_components";
  int32_t result = NVC_COMMAND_FAILURE;
  for (const component_proto::component_command &command : info.version_command()) {
    buffer_owner output;
    uint32_t status = 0;
    // Bounded: a hanging version command must not hold up the master's one thread.
    result = nvc_proto_run_command(command, info, nullptr, &status, &output.buf, nullptr,
                                   master_version_command_timeout);
    nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00146", 0, 0, "Command '%s' exit status: %d",
                  nvc_url_masked(command.command_line().c_str()).c_str(),
                  static_cast<int32_t>(status));
    *version = output.text();
    if (result == NVC_COMMAND_SUCCESS && !version->empty()) return true;
  }
  if (result == NVC_COMMAND_SUCCESS) {
    nvc_log_write(kRoutine, nvc_log_level::info, "NMD00148", 0, 0, "Component %s is not installed",
                  info.name().c_str());
  } else {
    nvc_health_report(kRoutine, nvc_health_type_error, "NMD00147", 0, 0,
                      "Unable to determine version for component %s", info.name().c_str());
  }
  return false;
}

bool component_ok(const master_proto::client_config &client) {
  static const char *const kRoutine = "check_components";
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00145", 0, 0,
                "Checking installed version for component %s", client.name().c_str());
  if (!master_commands_check_program_name(client.name())) return false;
  if (!client.has_info()) return true;
  const component_proto::component_info &info = client.info();
  std::string installed;
  if (info.type() == component_proto::package) {
    if (info.version_command_size() == 0) return true;
    if (!package_version(info, &installed)) return false;
  } else if (info.type() == component_proto::executable) {
    if (!master_commands_check_program_name(info.name())) return false;
    char version[64];
    if (!nvc_proto_get_exe_version(info.name().c_str(), version, sizeof version)) {
      nvc_health_report(kRoutine, nvc_health_type_error, "NMD00147", 0, 0,
                        "Unable to determine version for component %s", info.name().c_str());
      return false;
    }
    if (version[0] == '\0') {
      nvc_log_write(kRoutine, nvc_log_level::info, "NMD00148", 0, 0,
                    "Component %s is not installed", info.name().c_str());
      return false;
    }
    installed = version;
  } else {
    return true;
  }
  if (nvc_proto_compare_versions(installed.c_str(), info.version().c_str()) == NVC_VERSION_OLDER) {
    nvc_log_write(kRoutine, nvc_log_level::info, "NMD00149", 0, 0,
                  "Component %s version '%s' installed < '%s' required", info.name().c_str(),
                  installed.c_str(), info.version().c_str());
    return false;
  }
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00150", 0, 0,
                "Component %s version ok, '%s' installed >= '%s' required", info.name().c_str(),
                installed.c_str(), info.version().c_str());
  return true;
}

// The most processes the host can have at once: the kernel's limits on
// process ids and on tasks, and its own ceiling of process ids when neither
// can be read.
uint64_t host_process_limit() {
  uint64_t limit = 4194304;
  for (const char *path : {"/proc/sys/kernel/pid_max", "/proc/sys/kernel/threads-max"}) {
    buffer_owner text;
    if (nvc_buffer_read_file(&text.buf, path, true) != 0) continue;
    unsigned long long value = strtoull(text.text().c_str(), nullptr, 10);
    if (value > 0 && value < limit) limit = value;
  }
  return limit;
}

// A count that the host can never run would hold the master's one thread
// in start after start.
bool count_ok(const master_proto::client_config &client, uint64_t limit) {
  if (client.instance_count() <= limit) return true;
  nvc_health_report("check_components", nvc_health_type_error, "NMD00267", 0, 0,
                    "Instance count %u of %s is more than the host can run (%llu)",
                    client.instance_count(), client.name().c_str(),
                    static_cast<unsigned long long>(limit));
  return false;
}

bool check_components(const master_proto::config_input &config,
                      master_proto::config_error_details *details) {
  const uint64_t limit = host_process_limit();
  bool all = true;
  for (const master_proto::client_config &client : config.client()) {
    if (!count_ok(client, limit)) {
      add_missing(details, client.name());
      all = false;
    }
    if (component_ok(client)) continue;
    add_missing(details, client.has_info() ? client.info().name() : client.name());
    all = false;
  }
  return all;
}

bool is_client_of(const master_instance &record, const std::string &name) {
  return record.type == INSTANCE_TYPE_CLIENT && name == record.name;
}

// Wanted instance counts per program name, in byte order; programs that run
// but are not wanted (any more) get 0.
std::map<std::string, uint32_t> find_diff(const master_proto::config_input &config) {
  static const char *const kRoutine = "find_diff";
  nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00105", 0, 0,
                "Trying to find difference between master configs");
  std::vector<master_instance> &records = master_commands_instances();
  std::map<std::string, uint32_t> wanted;
  for (const master_proto::client_config &client : config.client()) {
    if (client.instance_count() == 0) continue;
    // Whatever their type: an updater that runs counts for a list naming it.
    int64_t running = std::count_if(records.begin(), records.end(), [&](const master_instance &r) {
      return client.name() == r.name;
    });
    nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00106", 0, 0, "prog name = %s",
                  client.name().c_str());
    nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00107", 0, 0, "count %d",
                  static_cast<int>(client.instance_count() - running));
    wanted[client.name()] = client.instance_count();
  }
  std::map<std::string, int> unwanted;
  for (const master_instance &record : records) {
    if (record.type == INSTANCE_TYPE_UPDATER || wanted.count(record.name)) continue;
    --unwanted[record.name];
  }
  for (const auto &entry : unwanted) {
    nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00133", 0, 0,
                  "Add not presented program %s, count %d to diff", entry.first.c_str(),
                  entry.second);
    wanted[entry.first] = 0;
  }
  return wanted;
}

// The record of the program at that index, whatever its type.
master_instance *find_instance_at(const std::string &name, uint32_t index) {
  for (master_instance &record : master_commands_instances()) {
    if (name == record.name && record.index == index) return &record;
  }
  return nullptr;
}

// Brings one program to `wanted` instances by index: every index from 0 up
// runs once, every index above is stopped. Counting by index, not by records,
// keeps a failed start in the middle of a range from leaving a gap that a
// later list would fill with a double.
bool apply_program(const std::string &name, uint32_t wanted,
                   master_proto::config_error_details *details) {
  // Clients only: the updater is stopped by no list.
  for (master_instance &record : master_commands_instances()) {
    if (!is_client_of(record, name) || record.index < wanted) continue;
    nvc_log_write("master_commands_apply_config", nvc_log_level::trace, "NMD00110", 0, 0,
                  "Instance Id to stop: %s", record.instance_id);
    stop_instance(&record, true);
  }
  bool all = true;
  for (uint32_t index = 0; index < wanted; ++index) {
    bool no_program_file = false;
    master_instance *existing = find_instance_at(name, index);
    // The updater, started at the controller's request, is an instance of a
    // list that names it; whether it runs is the reap's business, not the list's.
    if (existing && (existing->pid != 0 || existing->type != INSTANCE_TYPE_CLIENT)) continue;
    if (existing) {
      // A record whose restart failed earlier: try once more, and say so when
      // it fails again rather than dropping it as if it ran.
      if (start_instance(existing, false, &no_program_file)) continue;
    } else {
      master_instance record = {};
      nvc_system_snprintf(record.name, sizeof record.name, "%s", name.c_str());
      record.index = index;
      record.type = INSTANCE_TYPE_CLIENT;
      master_commands_make_instance_id(record.name, index, record.instance_id);
      nvc_log_write("create_process", nvc_log_level::debug, "NMD00167", 0, 0, "instnce_id %s",
                    record.instance_id);
      if (start_instance(&record, false, &no_program_file)) {
        master_commands_instances().push_back(record);
        continue;
      }
    }
    add_missing(details, name);
    all = false;
    // Every later index would fail on the same file, each with its own report.
    if (no_program_file) break;
  }
  return all;
}

// Loads the entry; an unregistered host's list does not apply, and only a
// caller that may change the disk deletes it.
bool read_entry(bool may_delete) {
  if (!nvc_config_is_registered()) {
    if (may_delete) nvc_config_remove_entry(kEntryName);
    return false;
  }
  master_proto::config_input config;
  if (!nvc_config_load_structured_entry(kEntryName, &config)) return false;
  state.config.Swap(&config);
  state.loaded = true;
  return true;
}

}  // namespace

bool master_commands_apply_config(const master_proto::config_input &config,
                                  master_proto::config_error_details *details) {
  static const char *const kRoutine = "master_commands_apply_config";
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00108", 0, 0,
                "Number of clients in master config: %d", config.client_size());
  if (!check_components(config, details)) return false;

  bool all = true;
  for (const auto &entry : find_diff(config)) {
    all = apply_program(entry.first, entry.second, details) && all;
  }
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00111", 0, 0,
                "Trying to cleanup stopped instances");
  cleanup_stopped();
  return all;
}

void master_commands_store_config(const master_proto::config_input &config) {
  if (nvc_config_store_structured_entry(kEntryName, config)) {
    state.loaded = true;
  } else {
    nvc_health_report("master_commands_store_config", nvc_health_type_warning, "NMD00118", 0, 0,
                      "Unable to store config %s", kEntryName);
  }
  if (&config != &state.config) state.config.CopyFrom(config);
}

bool master_commands_read_config_entry() { return read_entry(true); }

void master_commands_load_stored_config() {
  static const char *const kRoutine = "master_commands_load_stored_config";
  if (!state.loaded && !master_commands_read_config_entry()) {
    nvc_log_write(kRoutine, nvc_log_level::info, "NMD00112", 0, 0,
                  "Stored MASTER config is not available");
    return;
  }
  if (master_commands_apply_config(state.config, nullptr)) return;
  nvc_log_write(kRoutine, nvc_log_level::warning, "NMD00140", 0, 0,
                "Stored MASTER config is no longer valid");
  state.config.Clear();
  nvc_config_remove_entry(kEntryName);
}

void master_commands_unload_config() {
  state.config.Clear();
  state.loaded = false;
}

const char *master_get_config_version() {
  if (!state.loaded && !master_commands_read_config_entry()) return nullptr;
  return state.config.has_config_version() ? state.config.config_version().c_str() : nullptr;
}

void master_print_config() {
  // The print-config command only looks: it never deletes the stored list.
  if (!state.loaded && !read_entry(false)) return;
  std::string text;
  google::protobuf::TextFormat::PrintToString(state.config, &text);
  fprintf(stdout, "\n*** %s config ***\n\n", kEntryName);
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

const master_proto::config_input &master_commands_loaded_config() { return state.config; }

bool master_commands_config_loaded() { return state.loaded; }
