// The master replacing itself: self-update to a downloaded master file,
// rollback of the master or of a client program to its previous version,
// and the decision whether this master is the primary one on a host where
// the masters of several products are installed side by side.
#pragma once

#include <string>

// Stops every child and executes the plain master file, with
// "--self-update" unless it is a rollback. Returns false, and only when the
// execution failed or, before any child is stopped, a downloaded update did
// not answer "version" (it is then moved to the failed master file).
bool master_commands_master_update(bool rollback);
void start_original_master(bool rollback);

// Rolls the program (every instance whose program name begins with name)
// back to its previous file; "master" rolls back this master, which on
// success does not return. The name comes from the controller and is
// checked before it becomes part of a path.
bool master_commands_rollback_update(const std::string &name);

// Whether this master, run from program_path, is to run its clients: true
// unless a role instance of a product of higher priority is active under
// another root directory of the host.
bool master_commands_is_primary(const char *program_path);
