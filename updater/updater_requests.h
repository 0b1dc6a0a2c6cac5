// The updater's controller requests: "update_agent" fetches a new executable
// of an agent program as its ".updated" file, which the master promotes at
// that program's next start; "install_component" checks a component's
// installed version and, when needed, downloads its files (SHA-1 checked)
// and runs its install, stop and start commands. A failure that ends a
// request is reported as a health item and answered with status 500 and
// that failure's text as the reason.
#pragma once

#include <stdint.h>

#include "proto/component_proto.pb.h"

// The descriptor's on_request slot: always leaves a prepared response; 0.
int32_t updater_request_handler(const char *name, const uint8_t *payload, uint32_t size);

// Acts on the parsed install_component input and prepares the response; 0.
int32_t handle_install_component();

// True when the installed version satisfies the required one: identical
// texts when strict, not older otherwise. info is needed for packages.
bool is_component_present(const char *name, const char *version,
                          component_proto::component_type type,
                          const component_proto::component_info *info, bool strict);

// True when the file is in place: already there with its digest, or
// downloaded from the first source that delivers it.
bool download_file(const component_proto::component_file &file,
                   const component_proto::component_info &info);

// Downloads a new executable of program name to "<root>/bin/nv-<name>.updated".
// Without host it comes from the controller; without sha1 (20 raw bytes) only
// over HTTPS with the peer verified.
bool update_executable(const char *host, uint16_t port, bool https, const char *uri_ref,
                       const uint8_t *sha1, const char *name, const char *version);

// Mode 0755; a failure is logged and otherwise ignored.
void set_access(const char *path);
