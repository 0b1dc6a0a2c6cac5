// The master's children: program files, arguments, start, stop, reap, restart.
#include "master/master_instances.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "master/master_start.h"
#include "runtime/nvc_config_view.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_url_mask.h"
#include "runtime/zrt_system.h"
#include "transport/nvc_config.h"

// Compared with the monotonic time elapsed since SIGINT, checked once after each 1-second sleep.
uint32_t master_stop_grace_seconds = 30;

namespace {

// Size of the path buffers; nvc_system_snprintf bounds every path written into them.
const size_t kPathSize = 4096;

// Every child record in start order. master_commands_instances returns this same vector, so an
// erase or push_back here invalidates pointers callers hold.
std::vector<master_instance> instances;

bool readable(const char *path) { return access(path, R_OK) == 0; }
bool runnable(const char *path) { return access(path, R_OK | X_OK) == 0; }

// pid 0 means there is no child. Otherwise a copy of the pid goes to nvc_system_process_status,
// and the child counts as running while that call returns false.
bool running(const master_instance &record) {
  if (record.pid == 0) return false;
  uint32_t pid = record.pid;
  return !nvc_system_process_status(&pid, 0, nullptr);
}

// Seconds from CLOCK_MONOTONIC as a double; only the difference of two calls is used.
double monotonic_seconds() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Options of the command line that take the next argument as their value,
// whatever it looks like: a value such as "-H --key" is not an option.
bool takes_value(const char *option) {
  // Matched exactly, so a form such as "--key=x" is not listed and counts as a flag without a
  // value.
  static const char *const kWithValue[] = {
      "-i",          "--instance-index", "-H",         "--host",
      "-P",          "--port",           "-BH",        "--backup-host",
      "-BP",         "--backup-port",    "--direct-transport",
      "--key",       "--root-dir",       "--share-dir", "--comp",
      "--proxy",     "-t",               "--host-type", "-l",
      "--log-level", "--inst-type",      "--cust-uuid", "--base-reg-path",
      "--local-log-mb", "--prov-timeout",
  };
  for (const char *name : kWithValue) {
    if (strcmp(name, option) == 0) return true;
  }
  return false;
}

// Calls each(option, value) for every saved parameter, an option that takes
// a value together with it (value null otherwise).
template <typename Fn>
void for_each_param(int32_t count, char *const *params, Fn each) {
  // The loop stops at count or at the first null entry. A value-taking option in the last place
  // gets a null value. Example: {"-H","--key","x"} yields ("-H","--key"), then ("x", null).
  for (int32_t i = 0; i < count && params && params[i]; ++i) {
    const char *param = params[i];
    const char *value = nullptr;
    if (takes_value(param) && i + 1 < count && params[i + 1]) value = params[++i];
    each(param, value);
  }
}

// The password is masked in a copy; the URL holds one exactly when masking changed the text.
bool holds_password(const char *url) {
  std::string shown = url;
  nvc_url_mask_password(&shown);
  return shown != url;
}

// The master's saved parameters as a child gets them: never the API key
// (a child reads the stored key or its credentials instead), never a proxy
// password (the child takes such a proxy from its environment), never the
// master-only daemon and self-update switches, and at most
// MASTER_CHILD_MAX_PARAMS of them. proxy_handed: the proxy in force holds a
// password and goes to the child apart, so an earlier "--proxy" left on the
// command line would override it in the child.
void append_child_params(int32_t count, char *const *params, bool proxy_handed,
                         std::vector<const char *> *args) {
  // The cap counts from the current size, so the leading "-s", "-i" and the index do not use it
  // up: with 3 arguments already present, the limit is 255.
  const size_t limit = args->size() + MASTER_CHILD_MAX_PARAMS;
  for_each_param(count, params, [&](const char *param, const char *value) {
    // for_each_param has already paired a value-taking option with its value, so returning here
    // drops both, e.g. "--key" together with the key.
    if (strcmp(param, "--key") == 0 || strcmp(param, "-d") == 0 ||
        strcmp(param, "--daemon-mode") == 0 || strcmp(param, "--self-update") == 0) {
      return;
    }
    if (strcmp(param, "--proxy") == 0 && (proxy_handed || (value && holds_password(value)))) {
      return;
    }
    // Each push is checked separately, so at the limit an option can be kept while its value is
    // cut.
    if (args->size() < limit) args->push_back(param);
    if (value && args->size() < limit) args->push_back(value);
  });
}

// strncmp over the prefix length; an empty prefix matches every text.
bool begins_with(const char *text, const std::string &prefix) {
  return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

std::vector<master_instance> &master_commands_instances() { return instances; }

// Each "--proxy" overwrites proxy, so the last one wins. One without a value becomes "" before the
// password check.
const char *master_commands_child_proxy(int32_t count, char *const *params) {
  const char *proxy = nullptr;
  for_each_param(count, params, [&](const char *param, const char *value) {
    if (strcmp(param, "--proxy") == 0) proxy = value ? value : "";
  });
  return proxy && holds_password(proxy) ? proxy : nullptr;
}

bool master_commands_check_program_name(const std::string &name) {
  // The name must be shorter than 256 bytes so it fits a record's name with its terminating NUL.
  // find('\0') matters because a std::string can hold NUL bytes.
  bool valid = !name.empty() && name.size() < MASTER_INSTANCE_TEXT_SIZE &&
               name.find('\0') == std::string::npos && name.find('/') == std::string::npos &&
               name.find("..") == std::string::npos;
  if (!valid) {
    nvc_health_report("master_commands_check_program_name", nvc_health_type_error, "NMD00260", 0,
                      0, "Refusing program name '%s'", name.c_str());
  }
  return valid;
}

void master_commands_make_instance_id(const char *name, uint32_t index,
                                      char out[MASTER_INSTANCE_TEXT_SIZE]) {
  static const char kRemote[] = "-remote";
  const size_t suffix = sizeof kRemote - 1;
  size_t length = strlen(name);
  // Only a name longer than 6 characters is checked for the "-remote" suffix. For example,
  // "kwo-remote" with index 2 gives length 3, and "%.*s" then prints "kwo2".
  if (length > 6 && strcmp(name + length - suffix, kRemote) == 0) length -= suffix;
  nvc_system_snprintf(out, MASTER_INSTANCE_TEXT_SIZE, "%.*s%u", static_cast<int>(length), name,
                      index);
}

// Linear search; the first record with an equal id wins.
master_instance *master_commands_find_instance(const char *instance_id) {
  for (master_instance &record : instances) {
    if (strcmp(record.instance_id, instance_id) == 0) return &record;
  }
  return nullptr;
}

bool set_access(const char *path) {
  // 0755: the owner can write, and every user can read and execute.
  if (chmod(path, 0755) == 0) return true;
  nvc_log_write("set_access", nvc_log_level::error, "NMD00131", 1, errno, "Unable to chmod '%s'",
                path);
  return false;
}

const char *master_commands_agent_path(const char *program_file, bool rollback) {
  static const char *const kRoutine = "master_commands_agent_path";
  // Static because it may be returned, so each call overwrites the path a previous call returned.
  static char current[kPathSize];
  char updated[kPathSize];
  char previous[kPathSize];
  nvc_system_snprintf(updated, sizeof updated, "%s.updated", program_file);
  nvc_system_snprintf(current, sizeof current, "%s.current", program_file);
  nvc_system_snprintf(previous, sizeof previous, "%s.previous", program_file);

  // A normal start promotes only when ".updated" exists. Otherwise it goes straight to the checks
  // below.
  if (!rollback) {
    if (!readable(updated)) {
      nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00125", 0, 0, "File %s doesn't exist",
                    updated);
    } else {
      nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00122", 0, 0, "File %s exists", updated);
      if (runnable(current)) {
        nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00129", 0, 0, "File %s exists", current);
        nvc_system_rename(current, previous);
      }
      // A failure here leaves the older file in use, which the check below reports.
      if (nvc_system_rename(updated, current)) set_access(current);
    }
  } else if (readable(previous)) {
    nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00123", 0, 0, "File %s exists", previous);
    if (!nvc_system_rename(previous, current) || !set_access(current)) {
      nvc_health_report(kRoutine, nvc_health_type_error, "NMD00173", 0, 0,
                        "Unable to rename %s to %s", previous, current);
      return nullptr;
    }
  } else if (!runnable(program_file)) {
    nvc_health_report(kRoutine, nvc_health_type_error, "NMD00127", 0, 0,
                      "No previous version of %s exists", program_file);
    return nullptr;
  } else if (runnable(current) && unlink(current) != 0) {
    nvc_health_report(kRoutine, nvc_health_type_error, "NMD00124", 1, errno, "Unable to remove %s",
                      current);
    return nullptr;
  }

  // Reached by every branch that did not return early: ".current" wins whenever it is runnable.
  if (runnable(current)) {
    nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00126", 0, 0, "Agent path: %s", current);
    return current;
  }
  if (runnable(program_file)) {
    nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00128", 0, 0, "Agent path %s", program_file);
    return program_file;
  }
  nvc_health_report(kRoutine, nvc_health_type_error, "NMD00143", 1, errno, "File %s is unavailable",
                    program_file);
  return nullptr;
}

bool start_instance(master_instance *record, bool rollback, bool *no_program_file) {
  static const char *const kRoutine = "start_instance";
  char program_file[kPathSize];
  nvc_system_snprintf(program_file, sizeof program_file, "%s/bin/nv-%s", nvc_config_get_root_dir(),
                      record->name);
  const char *file = master_commands_agent_path(program_file, rollback);
  if (no_program_file) *no_program_file = file == nullptr;
  if (!file) return false;
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00142", 0, 0, "Instance_id: %s, cmd line: %s",
                record->instance_id, file);

  // 20 bytes hold the largest uint32 (10 digits), "unified" and the NUL. For example, index 3
  // gives "3" for a client, and the updater's index 0 gives "0unified".
  char index[20];
  nvc_system_snprintf(index, sizeof index, "%u%s", record->index,
                      record->type == INSTANCE_TYPE_UPDATER ? "unified" : "");
  int32_t count = 0;
  char **params = nullptr;
  master_commands_stored_params(&count, &params);
  // A proxy whose URL holds a password goes to the child alone, in its
  // environment: neither the master nor the commands it runs for the
  // controller hold it.
  const char *proxy = master_commands_child_proxy(count, params);
  // "-s", "-i" and the index always come first. The saved parameters follow, filtered by
  // append_child_params.
  std::vector<const char *> args = {"-s", "-i", index};
  append_child_params(count, params, proxy != nullptr, &args);
  // handed must stay alive until the process is created, because child_env holds its c_str().
  const std::string handed = proxy ? std::string(NVC_CONFIG_PROXY_VARIABLE) + "=" + proxy : "";
  const char *const child_env[] = {handed.c_str(), nullptr};

  record->pid = 0;
  if (!zrt_system_create_process_with_env(file, static_cast<int32_t>(args.size()), args.data(),
                                          nullptr, 0, -1, -1, -1, proxy ? child_env : nullptr,
                                          &record->pid)) {
    nvc_health_report(kRoutine, nvc_health_type_error, "NMD00103", 0, 0,
                      "Unable to start instance: %s", record->instance_id);
    return false;
  }
  return true;
}

bool stop_instance(master_instance *record, bool graceful) {
  static const char *const kRoutine = "stop_instance";
  if (!record) {
    nvc_health_report(kRoutine, nvc_health_type_error, "NMD00139", 0, 0,
                      "Unable to stop NULL instance");
    return false;
  }
  if (record->pid == 0) {
    nvc_log_write(kRoutine, nvc_log_level::warning, "NMD00144", 0, 0,
                  "Stop instance: %s is already stopped", record->instance_id);
    return true;
  }
  // For a record with a child, the result is always true; linux_stop_instance reports nothing
  // back.
  linux_stop_instance(record, graceful);
  return true;
}

void linux_stop_instance(master_instance *record, bool graceful) {
  static const char *const kRoutine = "linux_stop_instance";
  nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00210", 0, 0,
                "Trying to stop instance %s with pid %u", record->instance_id, record->pid);
  // A child that has already exited needs no SIGINT and no wait, only the reap.
  if (graceful && running(*record)) {
    if (kill(static_cast<pid_t>(record->pid), SIGINT) != 0) {
      nvc_log_write(kRoutine, nvc_log_level::warning, "NMD00213", 1, errno,
                    "Unable to stop instance %s (%u) gracefully", record->instance_id, record->pid);
    } else {
      // Counted on the monotonic clock: a SIGCHLD cuts a sleep short and the
      // wall clock may jump.
      const double signalled = monotonic_seconds();
      for (;;) {
        nvc_system_sleep(1);
        uint32_t pid = record->pid;
        // Leaves as soon as the status call returns true, which running() treats as exited.
        if (nvc_system_process_status(&pid, 0, nullptr)) break;
        if (monotonic_seconds() - signalled >= master_stop_grace_seconds) break;
      }
    }
  }
  // Runs in every case: after SIGINT failed, after the grace time ran out, or after the child
  // exited.
  nvc_system_close_process(&record->pid);
}

bool program_exited_correctly(const master_instance *record) {
  uint32_t pid = record->pid;
  nvc_system_exit_status status = 0;
  // An unavailable status becomes 0xFFFFFFFF, which is nonzero, so it counts as failed and is
  // logged at error level.
  if (!nvc_system_process_status(&pid, 0, &status)) status = 0xFFFFFFFFu;
  nvc_log_write("program_exited_correctly", status == 0 ? nvc_log_level::trace : nvc_log_level::error,
                "NMD00141", 0, 0, "Process %u (%s) exit status = 0x%08x", record->pid,
                record->instance_id, status);
  return status == 0;
}

bool master_handle_child_exit(master_instance *record) {
  static const char *const kRoutine = "master_handle_child_exit";
  nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00134", 0, 0, "Pid %u changed state",
                record->pid);
  // The updater is only reaped, with a non-graceful stop, and is never restarted; the result is
  // true either way.
  if (record->type == INSTANCE_TYPE_UPDATER) {
    if (program_exited_correctly(record)) {
      nvc_log_write(kRoutine, nvc_log_level::debug, "NMD00135", 0, 0,
                    "Updater process exited correctly");
    } else {
      nvc_health_report(kRoutine, nvc_health_type_error, "NMD00136", 0, 0,
                        "Updater process crashed");
    }
    stop_instance(record, false);
    return true;
  }
  if (program_exited_correctly(record)) {
    nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00137", 0, 0,
                  "Program %s %s with pid %u exited correctly, probably quillon or pulsefarm is down",
                  record->name, record->instance_id, record->pid);
  } else {
    nvc_health_report(kRoutine, nvc_health_type_error, "NMD00138", 0, 0,
                      "Program %s %s with pid %u crashed, try to restart it", record->name,
                      record->instance_id, record->pid);
  }
  // A client is restarted without the grace wait, because it has already exited; the result is
  // that of the new start.
  return master_commands_restart_instance_info(record, false);
}

bool master_commands_reap_children() { return linux_reap_children(&instances); }

bool master_commands_children_to_reap() {
  return std::any_of(instances.begin(), instances.end(),
                     [](const master_instance &record) { return !running(record); });
}

// A record with pid 0 also counts as not running and goes through master_handle_child_exit. An
// updater record is erased without advancing i, and its result does not count. Example: [kwo0
// exited, updater0 exited, kwo1 running] restarts kwo0, erases updater0, and kwo1 then sits at
// index 1.
bool linux_reap_children(std::vector<master_instance> *records) {
  bool all_restarted = true;
  for (size_t i = 0; i < records->size();) {
    master_instance &record = (*records)[i];
    if (running(record)) {
      ++i;
      continue;
    }
    bool handled = master_handle_child_exit(&record);
    if (record.type == INSTANCE_TYPE_UPDATER) {
      records->erase(records->begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    all_restarted = all_restarted && handled;
    ++i;
  }
  return all_restarted;
}

// The old pid is kept for the log, because stop_instance reaps the child. The new start never
// rolls back.
bool master_commands_restart_instance_info(master_instance *record, bool graceful) {
  static const char *const kRoutine = "master_commands_restart_instance_info";
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00100", 0, 0, "Restarting instance %s",
                record->instance_id);
  uint32_t pid = record->pid;
  if (!stop_instance(record, graceful)) {
    nvc_log_write(kRoutine, nvc_log_level::error, "NMD00101", 0, 0,
                  "Unable to stop instance [%s] with pid %u", record->instance_id, pid);
    nvc_health_report(kRoutine, nvc_health_type_error, "NMD00102", 0, 0,
                      "Unable to stop instance %s", record->instance_id);
  }
  return start_instance(record, false);
}

bool master_commands_restart_instance(const char *instance_id) {
  master_instance *record = master_commands_find_instance(instance_id);
  if (!record) {
    nvc_health_report("master_commands_restart_instance", nvc_health_type_error, "NMD00114", 0, 0,
                      "Unable to restart instance %s, instance not found", instance_id);
    return false;
  }
  return master_commands_restart_instance_info(record, true);
}

bool master_commands_restart_all() {
  bool all = true;
  // A failure is reported, and the remaining records are still restarted.
  for (master_instance &record : instances) {
    if (!master_commands_restart_instance_info(&record, true)) {
      nvc_health_report("master_commands_restart_all", nvc_health_type_error, "NMD00113", 0, 0,
                        "Unable to restart instance %s", record.instance_id);
      all = false;
    }
  }
  return all;
}

bool master_commands_restart_program(const std::string &prefix) {
  static const char *const kRoutine = "master_commands_restart_program";
  // An empty prefix would restart every child, the updater included.
  if (!master_commands_check_program_name(prefix)) return false;
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00120", 0, 0,
                "Trying to restart all programs with %s program name", prefix.c_str());
  // Every matching child is stopped before any of them is started again.
  for (master_instance &record : instances) {
    if (!begins_with(record.name, prefix)) continue;
    uint32_t pid = record.pid;
    if (!stop_instance(&record, true)) {
      nvc_log_write(kRoutine, nvc_log_level::error, "NMD00101", 0, 0,
                    "Unable to stop instance [%s] with pid %u", record.instance_id, pid);
      nvc_health_report(kRoutine, nvc_health_type_error, "NMD00102", 0, 0,
                        "Unable to stop instance %s", record.instance_id);
    }
  }
  bool all = true;
  for (master_instance &record : instances) {
    // start_instance is evaluated before all, so an earlier failure does not skip the remaining
    // starts.
    if (begins_with(record.name, prefix)) all = start_instance(&record, false) && all;
  }
  return all;
}

void master_commands_stop_all_instances() {
  nvc_log_write("master_commands_stop_all_instances", nvc_log_level::trace, "NMD00119", 0, 0,
                "Trying to stop all instances");
  for (master_instance &record : instances) stop_instance(&record, true);
}

void cleanup_stopped() {
  // Erasing does not advance i, so the record that moves into slot i is checked next.
  for (size_t i = 0; i < instances.size();) {
    if (instances[i].pid != 0) {
      ++i;
      continue;
    }
    nvc_log_write("cleanup_stopped", nvc_log_level::debug, "NMD00104", 0, 0,
                  "Cleaning stopped instance %s", instances[i].name);
    instances.erase(instances.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool master_commands_start_updater() {
  static const char *const kRoutine = "master_commands_start_updater";
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00121", 0, 0, "Trying to start updater");
  // A running updater record ends the call at once. A record that is not running is stopped
  // (reaped) and erased, and the scan goes on.
  for (size_t i = 0; i < instances.size();) {
    master_instance &record = instances[i];
    if (record.type != INSTANCE_TYPE_UPDATER) {
      ++i;
      continue;
    }
    if (running(record)) {
      nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00130", 0, 0, "Updater process is alive");
      return true;
    }
    stop_instance(&record, false);
    instances.erase(instances.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // The new record's name depends on nvc_config_get_kind: "updater" or "updater-remote". The id is
  // "updater0" either way.
  master_instance record = {};
  nvc_system_snprintf(record.name, sizeof record.name, "%s",
                      nvc_config_get_kind() == NVC_KIND_AGENT ? "updater" : "updater-remote");
  master_commands_make_instance_id(record.name, 0, record.instance_id);
  record.index = 0;
  record.type = INSTANCE_TYPE_UPDATER;
  nvc_log_write(kRoutine, nvc_log_level::trace, "NMD00132", 0, 0, "Starting new updater process");
  if (!start_instance(&record, false)) return false;
  // Added only after a successful start, so a failed start leaves no updater record behind.
  instances.push_back(record);
  return true;
}
