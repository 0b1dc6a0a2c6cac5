// Start-up of nv-master: the move into the agent's SELinux domain, the
// parameters that children and re-executed masters are given, the promotion
// of a downloaded master file and the one way in which the master replaces
// itself with another master file.
#pragma once

#include <stdint.h>

// Size of every master file name and path buffer.
#define MASTER_PATH_SIZE 4096
// At most this many arguments follow the program path of a re-executed master.
#define MASTER_MAX_EXEC_ARGS 253

// ---- SELinux domain switch: re-executes the process into the agent's domain
// when SELinux is enabled; returns when there is nothing to do or the switch
// failed. Logs nothing: it runs before the log writer exists.
void master_set_security_context(int argc, char **argv);
void linux_set_security_context(int argc, char **argv);

// ---- saved parameters: argv[1..] without "-d", "--daemon-mode" and
// "--self-update", written once before any child starts. The array stays
// owned by this module and ends with a null entry.
void master_commands_save_params(int argc, char **argv);
void linux_save_params(int argc, char **argv);
void master_commands_stored_params(int32_t *out_count, char ***out_params);
// argv[0] as saved (null before the save).
const char *master_commands_own_path();

// ---- master file names. Each returns its own static buffer, valid until its
// next call.
// The running file's base name cut at its first ".current".
const char *orig_master_name();
// The running file's base name with ".current" appended unless it has one.
const char *current_master_name();
// The downloaded update, previous and failed files: fixed names by kind.
const char *master_updated_name();
const char *master_previous_name();
const char *master_failed_name();
// "<first root dir>/bin/<file>" into out (MASTER_PATH_SIZE bytes); false
// when it does not fit.
bool master_bin_path(char *out, const char *file);

// ---- promotion and execution
// Removes a failed master file, then installs a downloaded update that
// answers "version" as the current file (the old current file becomes the
// previous one). True when the update was installed.
bool master_commands_check_updated_exists();
// Runs the downloaded master file with "version" (mode 0755 first); true
// when it answers with its version. Otherwise it is reported and moved to
// the failed master file, and the result is false.
bool master_commands_update_runs(const char *updated);
// Executes the current master file, with "--self-update" when installed.
void start_current_master(bool installed);
// Executes "<root>/bin/<file>" with the null-terminated extra arguments
// followed by the saved parameters. Returns only when the file is unusable or
// the execution failed.
void start_master_common(const char *file, const char *const *extra);
// Replaces the process image under the process-wide mutex, with every
// descriptor from 3 up closed on exec. Returns only on failure, with the
// descriptor flags as they were.
void linux_start_master(const char *path, char *const *argv);

// The start-up step after nvc_main_init and the save of the parameters: a
// master run from its plain file executes its current file (promoting a
// downloaded update first), unless it was executed by a rollback, which
// installs the previous version and must not promote a pending update.
void start_updated_version(const char *argv0);
// Marks (or unmarks) the next execution of the plain master file as a
// rollback's, so that start_updated_version there leaves a pending update
// alone. The mark travels in the environment and is dropped at start-up.
void master_commands_mark_rollback(bool on);
