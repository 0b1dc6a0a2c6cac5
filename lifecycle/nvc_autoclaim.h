// Automatic claim: the registration body that every provisioning request
// carries (a JSON object describing the host's environment), the identity
// token of cloud hosts, whether a host can be claimed without an API key, and
// the reading of the provisioning service's error answers.
//
// The routines that provisioning calls are declared in its view
// (transport/nvc_provision.h) and defined here: nvc_autoclaim_is_supported,
// nvc_autoclaim_fetch_registration_body_identity_token,
// nvc_autoclaim_provision_error and nvc_autoclaim_is_not_deployed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "runtime/nvc_buffer.h"
#include "runtime/nvc_json.h"
#include "transport/nvc_config.h"
#include "transport/nvc_provision.h"

// Writes the 16 bytes of a digest as upper-case hexadecimal in the
// 8-4-4-4-12 form into out (cut to size, always NUL-terminated when size is
// not 0); returns the size needed with the NUL (37).
size_t nvc_autoclaim_format_uuid(char *out, size_t size, const uint8_t digest[16]);

// The EC2 identity token of an instance identity document: the UUID text of
// MD5 over its instanceId, accountId and region, appended to token (no NUL).
// False (logged) when the document lacks one of them.
bool nvc_autoclaim_ec2_identity_token(const char *document, nvc_buffer *token);

// Copies the string member name of object into out (256 bytes), cut to 255
// characters. False with NVC01406 when it is missing or not a string.
bool populate_json_field(const nvc_json_value *object, const char *name, char *out);

// The path of a task's own container document: the task document's path
// without its last component when that is "/task" in any case. False when
// the last component is something else.
bool nvc_autoclaim_ecs_container_path(const char *task_path, std::string *container_path);
