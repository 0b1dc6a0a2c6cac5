// The one-shot commands of the command line: configure, provision, validate,
// print-config, print-metadata and print-prov-meta. Start-up runs the one
// that the command line named once the settings are complete; it ends the
// process with the command's exit code.
#pragma once

#include <stdint.h>

#include "transport/nvc_config.h"
#include "transport/nvc_provision.h"

// Exit codes: success, failure, and a provisioning refused because the
// asset is not yet claimed (EAGAIN).
enum : int {
  NVC_COMMAND_EXIT_OK = 0,
  NVC_COMMAND_EXIT_FAILED = 1,
  NVC_COMMAND_EXIT_NOT_CLAIMED = 11,
};

// Runs the command that settings names (looked for in the order configure,
// provision, print-config, print-prov-meta, validate, print-metadata) and
// exits with its code; returns when no command is named.
void nvc_commands_run(const nvc_config_settings *settings);

// ---- test seam: the clock of the provision command's budget (handed on to
// provisioning, so that both count the same seconds) and its wait between
// attempts. Null restores time() and nvc_system_sleep.
typedef bool (*nvc_commands_sleep_fn)(int32_t seconds);
void nvc_commands_set_time(nvc_provision_clock_fn clock, nvc_commands_sleep_fn sleep);
