// The client list that the controller sends the master: the version check
// of every listed component, the per-program difference between wanted and
// running instances, the stored copy "master.conf" and its restoration at
// start, its config version and its print-config output.
#pragma once

#include <stdint.h>

namespace master_proto {
class config_input;
class config_error_details;
}  // namespace master_proto

// Seconds a component's version command may run (tests shorten it).
extern uint32_t master_version_command_timeout;

// Checks every listed component first; any failure changes nothing. Then
// stops the surplus instances and starts the missing ones, by index, and
// drops the stopped records. True when every check passed and every start
// succeeded; the failed components or programs go to missing_components of
// error_details when one is given.
bool master_commands_apply_config(const master_proto::config_input &config,
                                  master_proto::config_error_details *error_details);
// Stores the list as "master.conf" and makes it the loaded one (also when
// the store failed).
void master_commands_store_config(const master_proto::config_input &config);
// Loads "master.conf" into the loaded list; on an unregistered host the
// entry is deleted first. True when it loaded.
bool master_commands_read_config_entry();
// At start: applies the stored list; one that no longer applies is deleted.
void master_commands_load_stored_config();
// Clears the loaded list and its flag; "master.conf" stays.
void master_commands_unload_config();

// The loaded list's config_version, or null.
const char *master_get_config_version();
// Prints the stored list for the print-config command; changes nothing on disk.
void master_print_config();

// The loaded list (empty when none is loaded).
const master_proto::config_input &master_commands_loaded_config();
bool master_commands_config_loaded();
