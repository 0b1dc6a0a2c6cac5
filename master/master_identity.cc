/*
 * Carries out the host-wide operations of the master: it installs the CA bundle, disables the
 * clients, reprovisions, deprovisions and resets after an identity change. A new bundle is
 * compared with the installed one, written to a temporary file, synced and then renamed into
 * place, with the old copy kept as ".previous". Reprovision, deprovision and the identity reset
 * each call master_commands_disable before they take nvc_system_shared_guard, so the children are
 * stopped outside the lock. path_ptr and buffer_owner free the entry paths and the read buffer on
 * every return.
 */
#include "master/master_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "master/master_clients.h"
#include "master/master_instances.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_config_entry.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_provision.h"

namespace {

// Config entry name of the stored client list. Reprovision, deprovision and the identity reset
// remove it under the lock.
const char kMasterConfEntry[] = "master.conf";

// Releases with free(), so path_ptr can own the path strings that nvc_config_get_entry_path
// returns.
struct free_deleter {
  void operator()(char *text) const { free(text); }
};
using path_ptr = std::unique_ptr<char, free_deleter>;

// Scoped owner of an nvc_buffer: it starts empty and is freed on every return. It cannot be
// copied, so the buffer is freed exactly once.
struct buffer_owner {
  nvc_buffer buffer;
  buffer_owner() { nvc_buffer_init(&buffer, 0); }
  ~buffer_owner() { nvc_buffer_free(&buffer); }
  buffer_owner(const buffer_owner &) = delete;
  buffer_owner &operator=(const buffer_owner &) = delete;
};

// ".current" is read first. Only when that read fails is the buffer cleared and "ca_crt.pem"
// tried. If both reads fail the result is false, so the caller writes the bundle. A zero length
// matches only an empty installed file, and memcmp is skipped then.
bool installed_equals(const char *current, const char *product_file, const uint8_t *bundle,
                      size_t length) {
  buffer_owner installed;
  if (nvc_buffer_read_file(&installed.buffer, current, false) != 0) {
    nvc_buffer_clear(&installed.buffer);
    if (nvc_buffer_read_file(&installed.buffer, product_file, false) != 0) return false;
  }
  return installed.buffer.len == length &&
         (length == 0 || memcmp(installed.buffer.data, bundle, length) == 0);
}

// Writes the whole bundle next to its place, readable by every program and
// on disk before it is renamed into place. 0 or an errno value; nothing is
// left behind on failure.
int write_complete(const char *path, const uint8_t *bundle, size_t length) {
  int error = nvc_path_write_file_a(bundle, length, path, 0);
  if (error != 0) return error;
  if (chmod(path, 0644) != 0) {
    error = errno;
  } else {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // EIO is a fallback so that error is never 0 after a failed open or fsync; the unlink below
    // depends on error being nonzero.
    if (fd < 0 || fsync(fd) != 0) error = errno != 0 ? errno : EIO;
    if (fd >= 0) close(fd);
  }
  if (error != 0) unlink(path);
  return error;
}

}  // namespace

bool master_commands_update_ca_certs(const uint8_t *bundle, size_t length) {
  static const char routine[] = "master_commands_update_ca_certs";
  path_ptr product_file(nvc_config_get_entry_path("ca_crt.pem"));
  path_ptr current(nvc_config_get_entry_path("ca_crt.pem.current"));
  path_ptr previous(nvc_config_get_entry_path("ca_crt.pem.previous"));
  path_ptr temporary(nvc_config_get_entry_path("ca_crt.pem.current.tmp"));
  // Any null path ends the update as a failure before the lock is taken.
  if (!product_file || !current || !previous || !temporary) return false;

  // Held from the comparison to the last rename, so no other program changes the bundle in
  // between.
  nvc_system_shared_guard lock;
  if (installed_equals(current.get(), product_file.get(), bundle, length)) {
    nvc_log_write(routine, nvc_log_level::trace, "NMD00181", 0, 0,
                  "Installed CA certificates are up to date");
    return true;
  }
  // The new bundle is complete on disk before the old one is touched, and
  // the rename that puts it in place is atomic: no reader ever sees a
  // partial bundle, not even after a crash.
  int error = write_complete(temporary.get(), bundle, length);
  if (error == 0) {
    // The old ".current" is moved aside only when it is readable. moved records whether that
    // rename succeeded, so a failed second rename can put the old bundle back.
    bool moved = access(current.get(), R_OK) == 0 && rename(current.get(), previous.get()) == 0;
    if (rename(temporary.get(), current.get()) != 0) {
      error = errno;
      unlink(temporary.get());
      if (moved) rename(previous.get(), current.get());
    }
  }
  if (error != 0) {
    nvc_log_write(routine, nvc_log_level::error, "NMD00179", 1, error,
                  "Failed to update CA certificates");
    return false;
  }
  nvc_log_write(routine, nvc_log_level::info, "NMD00180", 0, 0,
                "Successfully updated CA certificates");
  return true;
}

// cleanup_stopped drops only records whose pid is 0, so it must run after the stop has reaped the
// children.
void master_commands_disable() {
  nvc_log_write("master_commands_disable", nvc_log_level::info, "NMD00151", 0, 0,
                "Unloading master config");
  master_commands_stop_all_instances();
  cleanup_stopped();
  master_commands_unload_config();
}

// The API key is set before anything else and cleared on every outcome. The entry removal and the
// reprovisioning share one lock scope, which ends before the key is cleared.
bool master_commands_reprovision(const char *api_key) {
  nvc_config_set_api_key(api_key);
  master_commands_disable();
  bool provisioned;
  {
    nvc_system_shared_guard lock;
    nvc_config_remove_entry(kMasterConfEntry);
    provisioned = nvc_config_reprovision_host();
  }
  nvc_config_set_api_key(nullptr);
  return provisioned;
}

bool master_commands_deprovision() {
  // The lock is taken only after the children are stopped and is held until return.
  master_commands_disable();
  nvc_system_shared_guard lock;
  nvc_config_remove_entry(kMasterConfEntry);
  nvc_config_remove_host_credentials();
  nvc_config_remove_api_key();
  return true;
}

void master_commands_check_reset_id() {
  if (!nvc_config_connection_id_changed()) return;
  nvc_log_write("master_commands_check_reset_id", nvc_log_level::info, "NMD00178", 0, 0,
                "Host connection identity has changed; resetting the master");
  // Outside the lock: stopping the children may take 30 s each.
  master_commands_disable();
  // Taken only after master_commands_disable returns, so the entry removal and the unregistration
  // are done together under the lock.
  nvc_system_shared_guard lock;
  nvc_config_remove_entry(kMasterConfEntry);
  nvc_config_unregister();
}
