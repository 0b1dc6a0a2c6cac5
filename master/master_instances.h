// The master's children: one record per instance of a client program and of
// the updater, the file each one runs (".updated" promoted, ".previous"
// restored on rollback), the arguments it gets, and starting, stopping,
// reaping and restarting them. Only the master's one thread uses these.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum : uint32_t { INSTANCE_TYPE_UPDATER = 1, INSTANCE_TYPE_CLIENT = 2 };

#define MASTER_INSTANCE_TEXT_SIZE 256
// Saved parameters a child gets at most, after "-s", "-i" and its index.
#define MASTER_CHILD_MAX_PARAMS 252

struct master_instance {
  // Program name; the program file is "<root>/bin/nv-<name>".
  char name[MASTER_INSTANCE_TEXT_SIZE];
  // Key of the lookups, e.g. "kwo2" or "updater0".
  char instance_id[MASTER_INSTANCE_TEXT_SIZE];
  uint32_t index;
  uint32_t type;
  // 0 when not running.
  uint32_t pid;
};

// The process-wide records in start order. Pointers into it are valid only
// until it changes.
std::vector<master_instance> &master_commands_instances();

// The value of the last "--proxy" among the master's saved parameters when
// its URL holds a password, else null. Such a proxy never stands on a
// child's command line, which every local user can read: start_instance
// puts it in that child's own environment (NVC_CONFIG_PROXY_VARIABLE),
// readable by its owner only, and nowhere else.
const char *master_commands_child_proxy(int32_t count, char *const *params);

// Seconds a graceful stop waits after SIGINT before the SIGKILL (tests shorten it).
extern uint32_t master_stop_grace_seconds;

// Whether a program name from the controller may become part of a path:
// not empty, no '/', no "..", no NUL byte, shorter than a record's name.
// A refused name is reported as a health error.
bool master_commands_check_program_name(const std::string &name);

// The name without a trailing "-remote", then the index: "updater-remote"
// and index 0 give "updater0".
void master_commands_make_instance_id(const char *name, uint32_t index,
                                      char out[MASTER_INSTANCE_TEXT_SIZE]);
// The first record with the id, or null.
master_instance *master_commands_find_instance(const char *instance_id);

// The file to run for program file P: a normal start first promotes
// P.updated to P.current (the old one becomes P.previous); a rollback start
// restores P.previous as P.current, or drops P.current when there is no
// previous version but P itself is usable. Returns P.current when it is
// usable, else P, else null. The result points into a static buffer or at P.
const char *master_commands_agent_path(const char *program_file, bool rollback);

// chmod 0755; false (logged) on failure.
bool set_access(const char *path);

// Starts the record's program and stores the child's pid in it. When
// no_program_file is given, it tells whether a failure came from the program
// file (missing, unusable or not promoted), which every other instance of the
// program would meet as well.
bool start_instance(master_instance *record, bool rollback, bool *no_program_file = nullptr);
// False only for a null record; a stopped record counts as stopped.
bool stop_instance(master_instance *record, bool graceful);
// SIGINT and up to master_stop_grace_seconds of polling when graceful, then
// SIGKILL to the child's process group and the child, and the reap.
void linux_stop_instance(master_instance *record, bool graceful);
// Whether the exited child's status is 0; the child stays unreaped.
bool program_exited_correctly(const master_instance *record);
// Reaps one exited child; a client is started again, the updater is not.
bool master_handle_child_exit(master_instance *record);

// Handles every exited child (and every record with pid 0): clients are
// restarted, updater records dropped. False when a restart failed.
bool master_commands_reap_children();
bool linux_reap_children(std::vector<master_instance> *instances);
// Whether a reap pass would find anything: a record whose child has exited
// or that runs none.
bool master_commands_children_to_reap();

bool master_commands_restart_instance_info(master_instance *record, bool graceful);
bool master_commands_restart_instance(const char *instance_id);
bool master_commands_restart_all();
// Restarts every record whose program name begins with the prefix.
bool master_commands_restart_program(const std::string &prefix);
// Stops every child gracefully, one after the other; the records stay with pid 0.
void master_commands_stop_all_instances();
// Drops every record with pid 0.
void cleanup_stopped();
// Starts the updater unless it runs; true when it runs afterwards.
bool master_commands_start_updater();
