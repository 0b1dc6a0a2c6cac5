#include "master/master_update.h"

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "master/master_instances.h"
#include "master/master_start.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_config.h"
#include "runtime/zrt_system.h"
#include "transport/nvc_config.h"

namespace {

const char kRoleEntry[] = "role_instance_uuid";

bool usable(const char *path) { return access(path, R_OK | X_OK) == 0; }

// Position of the product code in the priority table, or -1.
int product_position(const char *code) {
  for (int i = 0; nvc_product_table[i]; ++i) {
    if (strcmp(nvc_product_table[i], code) == 0) return i;
  }
  return -1;
}

// The first product (and its position) whose root directory name,
// "/<code>-<kind>", ends the directory; -1 when none does.
int directory_product(const char *directory, const char *kind_name) {
  size_t length = strlen(directory);
  for (int j = 0; nvc_product_table[j]; ++j) {
    char suffix[16];
    nvc_system_snprintf(suffix, sizeof suffix, "/%s-%s", nvc_product_table[j], kind_name);
    size_t suffix_length = strlen(suffix);
    if (length >= suffix_length && strcmp(directory + length - suffix_length, suffix) == 0) {
      return j;
    }
  }
  return -1;
}

// The master itself: the current file becomes the failed one and the
// previous file the current one, then the plain file is executed.
bool rollback_master() {
  static const char routine[] = "master_commands_rollback_update";
  char current[MASTER_PATH_SIZE], previous[MASTER_PATH_SIZE], failed[MASTER_PATH_SIZE];
  bool ok = master_bin_path(current, current_master_name()) &&
            master_bin_path(previous, master_previous_name()) &&
            master_bin_path(failed, master_failed_name());
  if (ok && usable(current)) {
    nvc_log_write(routine, nvc_log_level::debug, "NMD00168", 0, 0, "Renaming %s to %s", current,
                  failed);
    ok = nvc_system_rename(current, failed);
  }
  // A current file that could not be moved aside is not overwritten.
  if (ok && access(previous, R_OK) == 0) {
    nvc_log_write(routine, nvc_log_level::debug, "NMD00169", 0, 0, "Renaming %s to %s", previous,
                  current);
    ok = nvc_system_rename(previous, current) && set_access(current);
  }
  if (ok) return master_commands_master_update(true);
  nvc_health_report(routine, nvc_health_type_error, "NMD00170", 0, 0,
                    "Failed to rename master executables");
  return false;
}

}  // namespace

bool master_commands_master_update(bool rollback) {
  nvc_log_write("master_commands_master_update", nvc_log_level::debug, "NMD00162", 0, 0,
                "Handle master update");
  // Asked while every child still runs: an update that cannot run is
  // refused without stopping anything.
  char updated[MASTER_PATH_SIZE];
  if (!rollback && master_bin_path(updated, master_updated_name()) &&
      access(updated, R_OK) == 0 && !master_commands_update_runs(updated)) {
    return false;
  }
  master_commands_stop_all_instances();
  start_original_master(rollback);
  return false;
}

void start_original_master(bool rollback) {
  static const char *const self_update[] = {"--self-update", nullptr};
  static const char *const none[] = {nullptr};
  // The plain file installs whatever update waits when it starts; after a
  // rollback that would undo the rollback, so the mark tells it not to.
  if (rollback) master_commands_mark_rollback(true);
  start_master_common(orig_master_name(), rollback ? none : self_update);
  if (rollback) master_commands_mark_rollback(false);
}

bool master_commands_rollback_update(const std::string &name) {
  static const char routine[] = "master_commands_rollback_update";
  nvc_log_write(routine, nvc_log_level::trace, "NMD00152", 0, 0, "Trying to rollback program %s",
                name.c_str());
  if (!master_commands_check_program_name(name)) return false;

  std::vector<master_instance> &instances = master_commands_instances();
  std::vector<size_t> matching;
  for (size_t i = 0; i < instances.size(); ++i) {
    if (strncmp(instances[i].name, name.c_str(), name.size()) == 0) matching.push_back(i);
  }
  bool stopped_any = false;
  for (size_t i : matching) {
    if (stop_instance(&instances[i], true)) {
      stopped_any = true;
    } else {
      nvc_health_report(routine, nvc_health_type_error, "NMD00153", 0, 0,
                        "Unable to stop instance %s with pid %u", instances[i].instance_id,
                        instances[i].pid);
    }
  }
  if (stopped_any) {
    // Only the first start restores the previous file; the others run
    // the current file it restored.
    bool ok = true;
    for (size_t n = 0; n < matching.size(); ++n) {
      master_instance *record = &instances[matching[n]];
      if (n == 0 && start_instance(record, true)) continue;
      if (n == 0) ok = false;
      if (!start_instance(record, false)) ok = false;
    }
    return ok;
  }
  if (name.compare(0, 6, "master") != 0) {
    char program_file[MASTER_PATH_SIZE];
    std::string file = "nv-" + name;
    return master_bin_path(program_file, file.c_str()) &&
           master_commands_agent_path(program_file, true) != nullptr;
  }
  return rollback_master();
}

bool master_commands_is_primary(const char *program_path) {
  static const char routine[] = "master_commands_is_primary";
  const char *own_uuid = nvc_config_get_role_instance_uuid();
  if (nvc_config_get_kind() != NVC_KIND_AGENT || !own_uuid || !*own_uuid) {
    nvc_log_write(routine, nvc_log_level::debug, "NMD00175", 0, 0,
                  "Current master is primary (not a role)");
    return true;
  }
  const char *kind_name = nvc_config_get_kind_name();
  const char *product = nvc_config_detect_product(program_path, kind_name);
  if (!product) {
    nvc_log_write(routine, nvc_log_level::debug, "NMD00176", 0, 0,
                  "Current master is primary (installed as universal: '%s')",
                  program_path ? program_path : "");
    return true;
  }
  int own_position = product_position(product);
  nvc_log_write(routine, nvc_log_level::debug, "NMD00178", 0, 0,
                "Current master was installed by '%s' installer", product);

  const char *const *roots = nvc_config_get_root_dirs();
  for (size_t d = 0; roots && roots[d]; ++d) {
    const char *loaded = zrt_config_load_string_entry_from(roots[d], kRoleEntry);
    if (!loaded) continue;
    // The loaded text lives in a buffer that the next load reuses.
    std::string other_uuid = loaded;
    if (other_uuid == own_uuid) continue;
    int other_position = directory_product(roots[d], kind_name);
    if (other_position >= 0 && other_position < own_position) {
      nvc_log_write(routine, nvc_log_level::info, "NMD00174", 0, 0,
                    "Current master is not primary (role instance '%s' of product '%s' is active "
                    "on the host)",
                    other_uuid.c_str(), nvc_product_table[other_position]);
      return false;
    }
  }
  nvc_log_write(routine, nvc_log_level::debug, "NMD00177", 0, 0,
                "Current master is primary (no higher priority instances found)");
  return true;
}
