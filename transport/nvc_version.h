// Versions and component commands: comparing version texts, asking an
// installed client executable for its version, and running a component
// command template with its substitutions and result codes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/nvc_buffer.h"
#include "runtime/zrt_system.h"

namespace component_proto {
class component_command;
class component_info;
}  // namespace component_proto

// Results of nvc_proto_compare_versions.
enum : int32_t {
  NVC_VERSION_NEWER = 0,      // a is newer than b
  NVC_VERSION_OLDER = 1,      // a is older than b
  NVC_VERSION_IDENTICAL = 2,  // the same text
  NVC_VERSION_EQUAL = 3,      // equal in every compared component, or not comparable
};

// Results of nvc_proto_run_command.
enum : int32_t { NVC_COMMAND_SUCCESS = 0, NVC_COMMAND_REBOOT = 1, NVC_COMMAND_FAILURE = 2 };

int32_t nvc_proto_compare_versions(const char *a, const char *b);
int32_t nvc_proto_compare_version_parts(const char *a, const char *b, uint32_t depth,
                                        bool epoch_allowed);
const char *nvc_proto_skip_version_separators(const char *text);

// true with the version of the installed executable "nv-<name>", or true with
// the empty text when none is installed; false when one exists but did not
// tell its version. Names holding '/' are refused.
bool nvc_proto_get_exe_version(const char *name, char *out, size_t size);

// Runs the executable at path with the single argument "version" and looks
// for the version in what it printed: the second word of the first line
// whose first word is "version" (letter case ignored). status receives the
// runner's exit status; true with that word in out when the run ended with
// 0 and printed one.
bool nvc_proto_query_exe_version(const char *path, nvc_system_exit_status *status, char *out,
                                 size_t size);

// Time-out in seconds of the executable's "version" query (tests shorten it).
extern uint32_t nvc_proto_version_timeout;

// Runs the command template for the component; 0 success, 1 reboot required,
// 2 failure. status (optional) receives the runner's status, 0xFFFFFFFF when
// nothing was run. timeout_seconds 0 means none.
int32_t nvc_proto_run_command(const component_proto::component_command &command,
                              const component_proto::component_info &info, const char *work_dir,
                              uint32_t *status, nvc_buffer *out, nvc_buffer *err,
                              uint32_t timeout_seconds);
