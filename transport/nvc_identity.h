// The host's registration identity and the provisioning API key.
//
// A registered host keeps its registration ids ("host_uuid",
// "role_instance_uuid") and the connection id it registered with
// ("reg_id_hash": the SHA-1 of the host certificate file) as root entries.
// Every program of the host shares these files, so reading and changing them
// happens under the machine-wide shared lock. The API key lives in the share
// entry "<kind name>_api_key", owner-only from its first byte, and is never
// written to any log line.
#pragma once

#include <stdint.h>

// SHA-1 of empty input: the connection id of a host without a certificate.
extern const uint8_t nvc_config_default_id_hash[20];

// The connection id: SHA-1 of the whole host certificate file; the default
// id without HTTPS or for kind local (true), and when the certificate cannot
// be read (false).
bool compute_id_hash(uint8_t out[20]);

// Start-up step for kinds agent and remote (the caller checks the kind):
// loads the API key and the registration ids, and unregisters a host whose
// credentials are missing or whose certificate changed since registration.
void load_host_ids();

// Stores both ids (a null or empty id removes its entry) and the connection
// id; on failure the host is left unregistered with no ids on disk.
bool nvc_config_store_registration(const char *host_uuid, const char *role_instance_uuid);
// Removes the ids and the connection id, drops the controller connection and
// the transport configuration and marks the host metadata stale. The caller
// holds the shared lock.
void nvc_config_unregister();

// True for kinds other than agent and remote; else whether host_uuid is set.
bool nvc_config_is_registered();
// With HTTPS and kind agent or remote: both the host certificate and key
// files exist; otherwise true.
bool nvc_config_has_credentials();
// With HTTPS and kind agent or remote: the certificate's connection id
// differs from the registered one (taken under the shared lock); else false.
bool nvc_config_connection_id_changed();
// Removes the host key file, then the certificate file; missing files are no
// error. False when a file could not be removed.
bool nvc_config_remove_host_credentials();

// Keeps a copy of a non-empty key (null clears it); ignored when the key came
// from --key. The old key is wiped before it is released.
void nvc_config_set_api_key(const char *text);
// Loads the stored key (or none) into the settings.
void nvc_config_load_api_key();
// Stores key as the API key entry, owner-only from creation, under the
// shared lock (the configure command's write).
bool nvc_config_store_api_key(const char *key);
// Removes the stored entry, then clears the key in the settings.
void nvc_config_remove_api_key();
