// The host-wide operations of the master that change files every agent
// program reads: the built-in CA bundle installed as "ca_crt.pem.current",
// disabling the clients, reprovisioning with a new API key, deprovisioning,
// and the reset when the host's connection identity changed. They run under
// the machine-wide shared lock; stopping the children never does, so that a
// slow graceful stop never holds the lock against the other programs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The built-in bundle of trusted root certificates (PEM text, no
// terminating NUL counted), compiled in from the build's bundle file.
extern const uint8_t master_ca_bundle[];
extern const size_t master_ca_bundle_size;

// Installs the bundle as "ca_crt.pem.current" unless the installed bundle
// (".current", else "ca_crt.pem") has the same bytes. The old ".current"
// becomes ".previous"; the new one appears whole or not at all. True when
// the installed bundle is equal or was replaced.
bool master_commands_update_ca_certs(const uint8_t *bundle, size_t length);

// Stops every child, the updater too, drops their records and unloads the
// client list; "master.conf" stays.
void master_commands_disable();

// Disables the clients, deletes "master.conf" and provisions a new host
// certificate and key with the API key, which is cleared afterwards. False
// when the reprovisioning failed (the old credentials then stay).
bool master_commands_reprovision(const char *api_key);

// Disables the clients and deletes "master.conf", the host key and
// certificate and the stored API key. Always true.
bool master_commands_deprovision();

// When the host certificate no longer matches the registered connection
// id: disables the clients, deletes "master.conf" and unregisters the host.
void master_commands_check_reset_id();
