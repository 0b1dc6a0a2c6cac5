/*
 * Keeps the host's registration ids, its connection id and the API key in the settings record in
 * step with their stored entries. At start-up load_host_ids reads the ids, hashes the current
 * certificate with compute_id_hash and compares the result with the stored id, unregistering on a
 * mismatch or when credentials are missing. nvc_config_store_registration writes all three after a
 * registration, and nvc_config_unregister clears memory and disk, then calls upward through the
 * lifecycle seam. Changes to shared entries happen under shared_lock_guard, and a replaced API key
 * is wiped before it is freed.
 */
#include "transport/nvc_identity.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/nvc_buffer.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_config.h"
#include "transport/nvc_config.h"
#include "transport/nvc_config_entry.h"
#include "transport/nvc_lifecycle_seam.h"
#include "transport/nvc_transport.h"

// Copied into reg_id_hash wherever no real connection id applies, so a plain memcmp against the
// current id decides whether the registration still holds.
const uint8_t nvc_config_default_id_hash[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b,
                                                0x0d, 0x32, 0x55, 0xbf, 0xef, 0x95, 0x60,
                                                0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

namespace {

// Load, store and unregister all use these names; one left out of unregister would leave a stale
// entry on disk.
const char host_uuid_entry[] = "host_uuid";
const char role_instance_uuid_entry[] = "role_instance_uuid";
const char reg_id_hash_entry[] = "reg_id_hash";
// "_api_key" plus its terminator takes 9 bytes, leaving 55 for the kind name.
const size_t api_key_entry_name_size = 64;

// Releases the shared lock on every return path.
struct shared_lock_guard {
  shared_lock_guard() { nvc_system_lock_shared(); }
  ~shared_lock_guard() { nvc_system_unlock_shared(); }
  // Copying is deleted so that each guard unlocks exactly once.
  shared_lock_guard(const shared_lock_guard &) = delete;
  shared_lock_guard &operator=(const shared_lock_guard &) = delete;
};

// The identity is tied to a certificate only where a client certificate is
// used at all.
bool uses_client_certificate() {
  const nvc_config_settings *settings = nvc_config_get_settings();
  return settings->use_https &&
         (settings->kind == NVC_KIND_AGENT || settings->kind == NVC_KIND_REMOTE);
}

// The array is taken by reference so that sizeof(name) is 64 and not the size of a pointer.
void api_key_entry_name(char (&name)[api_key_entry_name_size]) {
  nvc_system_snprintf(name, sizeof(name), "%s_api_key", nvc_config_get_kind_name());
}

void wipe_text(char *text) {
  if (!text) return;
  // A plain memset before free may be dropped by the compiler.
  explicit_bzero(text, strlen(text));
  free(text);
}

// Null and empty both become nullptr, so settings never hold an empty id or key.
char *copy_if_not_empty(const char *text) {
  return text && *text ? nvc_mem_strdup(text) : nullptr;
}

// Sets *field to a copy of a non-empty id and stores it, or clears it and
// removes the entry.
bool store_id(char **field, const char *entry, const char *id) {
  // Freed first so that repeated stores do not leak; the result is whatever the store or remove
  // call returns.
  free(*field);
  *field = copy_if_not_empty(id);
  if (*field) return nvc_config_store_string_entry(entry, *field);
  return nvc_config_remove_entry(entry);
}

}  // namespace

// out starts as the default id, so a caller that ignores a false result still compares against the
// default.
bool compute_id_hash(uint8_t out[20]) {
  memcpy(out, nvc_config_default_id_hash, sizeof(nvc_config_default_id_hash));
  if (!uses_client_certificate()) return true;
  const char *path = nvc_config_get_host_cert_path();
  nvc_buffer bytes;
  nvc_buffer_init(&bytes, 4096);
  int error = nvc_buffer_read_file(&bytes, path, false);
  if (error != 0) {
    nvc_log_write("compute_id_hash",
                  error == ENOENT ? nvc_log_level::trace : nvc_log_level::error, "NVC00122", 1,
                  error, "Could not open \"%s\"", path ? path : "");
  } else {
    // Hashing itself cannot fail: the system layer ends the process first.
    nvc_system_sha1(bytes.data, bytes.len, out);
  }
  nvc_buffer_free(&bytes);
  return error == 0;
}

void load_host_ids() {
  nvc_config_settings *settings = nvc_config_get_settings();
  // Other kinds keep no ids, and their settings are left untouched.
  if (settings->kind != NVC_KIND_AGENT && settings->kind != NVC_KIND_REMOTE) return;
  shared_lock_guard lock;
  nvc_config_load_api_key();
  // Without credentials the ids are never loaded, and unregister leaves both of them null.
  if (!nvc_config_has_credentials()) {
    nvc_config_unregister();
    return;
  }
  free(settings->host_uuid);
  settings->host_uuid = copy_if_not_empty(zrt_config_load_string_entry(host_uuid_entry));
  free(settings->role_instance_uuid);
  settings->role_instance_uuid =
      copy_if_not_empty(zrt_config_load_string_entry(role_instance_uuid_entry));
  if (!settings->use_https) return;

  memcpy(settings->reg_id_hash, nvc_config_default_id_hash, sizeof(settings->reg_id_hash));
  const uint8_t *stored = nullptr;
  int32_t length = nvc_config_load_binary_entry(reg_id_hash_entry, &stored);
  // A short entry overwrites only its own bytes of the default id and so
  // never matches a real certificate.
  if (length > 0) {
    // A 30-byte entry is cut to 20 bytes; an 8-byte entry replaces bytes 0 to 7 and leaves bytes 8
    // to 19 from the default.
    memcpy(settings->reg_id_hash, stored,
           static_cast<size_t>(length) < sizeof(settings->reg_id_hash)
               ? static_cast<size_t>(length)
               : sizeof(settings->reg_id_hash));
  }
  uint8_t current[20];
  // The result is ignored: an unreadable certificate yields the default id, which differs from any
  // stored real id, so the host is unregistered.
  compute_id_hash(current);
  if (memcmp(current, settings->reg_id_hash, sizeof(current)) != 0) {
    // The log line appears only for a host that had an id, but the entries are cleared in either
    // case.
    if (settings->host_uuid) {
      nvc_log_write("load_host_ids", nvc_log_level::info, "NVC00116", 0, 0,
                    "Connection id does not match registration id, unregistering host");
    }
    nvc_config_unregister();
  }
}

bool nvc_config_store_registration(const char *host_uuid, const char *role_instance_uuid) {
  shared_lock_guard lock;
  nvc_config_settings *settings = nvc_config_get_settings();
  uint8_t id[20];
  // The && chain stops at the first failure and falls through to unregister, which removes
  // whatever was already written.
  if (store_id(&settings->host_uuid, host_uuid_entry, host_uuid) &&
      store_id(&settings->role_instance_uuid, role_instance_uuid_entry, role_instance_uuid) &&
      compute_id_hash(id)) {
    // The settings hash changes only once both ids are stored and the certificate has been hashed.
    memcpy(settings->reg_id_hash, id, sizeof(id));
    // Not checked: a lost entry only makes the next start-up unregister.
    nvc_config_store_binary_entry(reg_id_hash_entry, id, sizeof(id));
    return true;
  }
  nvc_config_unregister();
  return false;
}

void nvc_config_unregister() {
  nvc_config_settings *settings = nvc_config_get_settings();
  nvc_log_write("nvc_config_unregister", nvc_log_level::info, "NVC00083", 0, 0,
                "clean up registration artefacts");
  // Disk entries and memory are cleared before the upward calls, so those calls already see an
  // unregistered host.
  nvc_config_remove_entry(reg_id_hash_entry);
  memcpy(settings->reg_id_hash, nvc_config_default_id_hash, sizeof(settings->reg_id_hash));
  nvc_config_remove_entry(role_instance_uuid_entry);
  free(settings->role_instance_uuid);
  settings->role_instance_uuid = nullptr;
  nvc_config_remove_entry(host_uuid_entry);
  free(settings->host_uuid);
  settings->host_uuid = nullptr;
  // false keeps the cookies.
  nvc_main_reset_controller_socket(false);
  nvc_transport_remove_config();
  nvc_host_mark_metadata_dirty();
}

bool nvc_config_is_registered() {
  const nvc_config_settings *settings = nvc_config_get_settings();
  if (settings->kind != NVC_KIND_AGENT && settings->kind != NVC_KIND_REMOTE) return true;
  return settings->host_uuid != nullptr;
}

bool nvc_config_has_credentials() {
  if (!uses_client_certificate()) return true;
  const char *cert = nvc_config_get_host_cert_path();
  const char *key = nvc_config_get_host_key_path();
  // F_OK checks only that each file exists, not that it can be read.
  return cert && key && access(cert, F_OK) == 0 && access(key, F_OK) == 0;
}

bool nvc_config_connection_id_changed() {
  if (!uses_client_certificate()) return false;
  // The lock is taken only after the settings check, so hosts without a client certificate never
  // wait for it.
  shared_lock_guard lock;
  uint8_t current[20];
  compute_id_hash(current);
  return memcmp(current, nvc_config_get_settings()->reg_id_hash, sizeof(current)) != 0;
}

bool nvc_config_remove_host_credentials() {
  bool removed = true;
  // A failure on the key does not stop the loop, so removal of the certificate is still tried.
  for (const char *path : {nvc_config_get_host_key_path(), nvc_config_get_host_cert_path()}) {
    // A null path is skipped, and ENOENT counts as already removed.
    if (path && unlink(path) != 0 && errno != ENOENT) removed = false;
  }
  return removed;
}

void nvc_config_set_api_key(const char *text) {
  nvc_config_settings *settings = nvc_config_get_settings();
  // A key from the command line outranks both loaded and cleared keys, so neither a load nor a
  // removal changes it.
  if (settings->api_key_set) {
    nvc_log_write("nvc_config_set_api_key", nvc_log_level::trace, "NVC00126", 0, 0,
                  "API key is overridden from the command line");
    return;
  }
  nvc_log_write("nvc_config_set_api_key", nvc_log_level::trace, "NVC00089", 0, 0, "%s API key",
                text && *text ? "Setting" : "Clearing");
  // Copied before the old key is wiped, in case text is that key.
  char *copy = copy_if_not_empty(text);
  // wipe_text ignores null, so the first set needs no special case.
  wipe_text(settings->api_key);
  settings->api_key = copy;
}

void nvc_config_load_api_key() {
  char name[api_key_entry_name_size];
  api_key_entry_name(name);
  nvc_config_set_api_key(zrt_config_load_shared_string_entry(name));
}

bool nvc_config_store_api_key(const char *key) {
  char name[api_key_entry_name_size];
  api_key_entry_name(name);
  // A null key is written as a zero-length entry.
  const char *text = key ? key : "";
  shared_lock_guard lock;
  // Owner-only from the first byte: the key is never readable by others,
  // not even between the write and a later chmod.
  return zrt_config_store_entry_to(nvc_config_get_share_dir(), name, text,
                                   static_cast<int32_t>(strlen(text)), 0,
                                   ZRT_CONFIG_MODE_OWNER_ONLY);
}

// When the key came from the command line, the entry is removed but the key in memory stays.
void nvc_config_remove_api_key() {
  char name[api_key_entry_name_size];
  api_key_entry_name(name);
  nvc_config_remove_shared_entry(name);
  nvc_config_set_api_key(nullptr);
}
