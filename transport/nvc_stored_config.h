// Stored settings read at start-up (the command line takes precedence), the
// library configuration that the controller sends and its stored copy (the
// instance entry "<instance id>.nvc.conf"), the home-controller redirect, the
// deployment document and the master's crash-dump capture.
//
// Precedence: command line, then stored entries, then the controller's
// remote configuration. A refused stored value logs NVC00102, a refused
// remote one NVC00100.
#pragma once

#include <stdint.h>

namespace nvc_control_proto {
class config_input;
}

// The process's one library configuration message, last applied and saved;
// it lives from static initialisation to exit. The settings record's
// config_input points at it.
nvc_control_proto::config_input *nvc_config_static_config_input();

// Start-up, after the root directories are known: the stored "debug_log" cap
// of the local log file (--local-log-mb wins); reconfigures the log writer.
void nvc_config_load_stored_log_file_cap();
// Start-up, after load_host_ids: controller host and port ("home_" redirect
// entries first), backup host and port, "use_proxy", "use_direct_transport"
// and "host_type", each only where the command line left the setting unset.
// The controller host counts as unset while it is null, empty or still the
// record's built-in default (only -H replaces that pointer).
void nvc_config_load_stored_settings();
// Start-up: loads the instance entry and applies it (save false) for a
// registered host; an unregistered agent or remote drops it together with
// the transport configuration.
void nvc_config_load_stored_library_config();
// Start-up, after the final checks: reads "deployment.json" of the first
// root directory into deployment_json (null when it cannot be read).
void load_deployment_json();

// Applies a library configuration where no local setting pins the value,
// and with save stores it as the instance entry; then switches crash-dump
// capture.
void nvc_config_update(const nvc_control_proto::config_input &input, bool save);
// Master only: crash-dump capture follows the log level (on at debug) once
// the level is known, switched only on changes, under the shared lock.
void update_crash_dump_mode();
// config_version of the applied configuration, or null.
const char *nvc_config_get_config_version();

// Makes host:port the home (primary) controller, stored so that it survives
// restarts; the current pair follows unless the backup is current.
void nvc_config_process_redirect_url(const char *host, uint16_t port);
