#include "lifecycle/nvc_autoclaim.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lifecycle/nvc_host_addr.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_sysinfo.h"

namespace {

void append_text(nvc_buffer *buf, const char *text) { nvc_buffer_append(buf, text, strlen(text)); }

// JSON string escaping without the quotes; the encoder's NUL is dropped.
void append_escaped(nvc_buffer *buf, const char *text) {
  nvc_json_encode_document_as_string(text, buf);
  buf->len -= 1;
}

// Ends the text with a NUL that len does not count.
void terminate(nvc_buffer *buf) {
  nvc_buffer_reserve(buf, buf->len + 1);
  buf->data[buf->len] = '\0';
}

// The body of a host outside any cloud: its host name and the addresses it
// can be told by; a part that cannot be read is left out.
bool fetch_local_registration_body_identity_token(nvc_buffer *body) {
  const char *r = "fetch_local_registration_body_identity_token";
  append_text(body, "{\"environment_type\":\"datacenter\"");
  char name[256];
  int rc = nvc_system_get_hostname(name, sizeof(name));
  if (rc != 0) {
    nvc_log_write(r, nvc_log_level::warning, "NVC01414", 1, rc, "Unable to get local hostname");
  } else {
    // A host name is not bound to the characters of DNS: escaped, so that
    // no name can change the document around it.
    append_text(body, ",\"local_hostname\":\"");
    append_escaped(body, name);
    append_text(body, "\"");
  }
  uint64_t count = 0;
  nvc_system_local_addr *addrs = nullptr;
  rc = nvc_system_get_local_addrs(&count, &addrs);
  if (rc != 0) {
    nvc_log_write(r, nvc_log_level::warning, "NVC01415", 0, 0, "Unable to get local IPs");
  } else {
    append_text(body, ",\"ip_addresses\":[");
    bool first = true;
    for (uint64_t i = 0; i < count; ++i) {
      nvc_host_ip_class ip_class = nvc_host_classify_ip(&addrs[i].address);
      if (ip_class > NVC_HOST_IP_RESERVED) continue;
      char text[64];
      if (!nvc_host_ip_ntoa(&addrs[i].address, text, sizeof(text))) continue;
      append_text(body, first ? "\"" : ",\"");
      append_text(body, text);
      append_text(body, "\"");
      first = false;
    }
    append_text(body, "]");
  }
  free(addrs);
  append_text(body, "}");
  return true;
}

// Adds "time_remaining" as the last member of the top-level object.
void add_time_remaining(nvc_buffer *body, int64_t seconds) {
  const uint8_t *close = static_cast<const uint8_t *>(nvc_system_memrchr(body->data, '}', body->len));
  if (!close) return;
  uint64_t at = static_cast<uint64_t>(close - body->data);
  uint64_t before = at;
  while (before > 0 && (body->data[before - 1] == ' ' || body->data[before - 1] == '\n')) --before;
  bool empty = before > 0 && body->data[before - 1] == '{';
  char member[48];
  int n = snprintf(member, sizeof(member), "%s\"time_remaining\":%lld", empty ? "" : ",",
                   static_cast<long long>(seconds));
  nvc_buffer_insert(body, at, member, static_cast<uint64_t>(n));
}

// The text of a string member; false when it is absent or not a string.
bool string_member(const nvc_json_value *root, const char *name, std::string *out) {
  nvc_json_scalar value;
  if (nvc_json_get_member(root, name, &value) != NVC_JSON_STRING) return false;
  out->assign(value.value.string, static_cast<size_t>(value.length));
  return true;
}

// An integer member that fits the 32-bit unsigned field.
bool seconds_member(const nvc_json_value *root, const char *name, uint32_t *out) {
  nvc_json_scalar value;
  if (nvc_json_get_member(root, name, &value) != NVC_JSON_INTEGER) return false;
  if (value.value.integer < 0 || value.value.integer > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value.value.integer);
  return true;
}

}  // namespace

bool nvc_autoclaim_is_supported(nvc_config_host_type host_type) {
  return host_type == NVC_HOST_TYPE_AMAZON_EC2 || host_type == NVC_HOST_TYPE_MS_AZURE ||
         host_type == NVC_HOST_TYPE_AMAZON_ECS;
}

bool nvc_autoclaim_fetch_registration_body_identity_token(int64_t time_remaining,
                                                          nvc_buffer *body, nvc_buffer *token) {
  const char *r = "nvc_autoclaim_fetch_registration_body_identity_token";
  nvc_buffer_clear(body);
  nvc_buffer_clear(token);
  nvc_config_host_type host_type = nvc_config_get_host_type();
  bool built = nvc_autoclaim_is_supported(host_type)
                   ? nvc_autoclaim_fetch_cloud_registration_body_identity_token(host_type, body,
                                                                                token)
                   : fetch_local_registration_body_identity_token(body);
  if (built && time_remaining >= 0) add_time_remaining(body, time_remaining);
  terminate(body);
  terminate(token);
  if (!built) return false;
  nvc_log_write(r, nvc_log_level::debug, "NVC01413", 0, 0, "Provisioning request body: %.*s",
                static_cast<int>(body->len), reinterpret_cast<const char *>(body->data));
  // The token is a claim of identity: only its length is ever logged.
  nvc_log_write(r, nvc_log_level::debug, "NVC01412", 0, 0, "Identity token length: %llu",
                static_cast<unsigned long long>(token->len));
  return true;
}

void nvc_autoclaim_provision_error(uint32_t status, const char *text,
                                   nvc_provision::error_description *error) {
  // A body that is not JSON leaves every member absent.
  nvc_json_value *root = nvc_json_load(text ? text : "", false);
  std::string value;
  nvc_json_scalar code;
  nvc_json_kind code_kind = nvc_json_get_member(root, "code", &code);
  if (code_kind == NVC_JSON_STRING) {
    error->set_error_code(std::string(code.value.string, static_cast<size_t>(code.length)));
  } else if (code_kind == NVC_JSON_INTEGER) {
    char number[24];
    snprintf(number, sizeof(number), "%lld", static_cast<long long>(code.value.integer));
    error->set_error_code(number);
  } else {
    error->set_error_code("request_error");
  }
  error->set_originator(string_member(root, "originator", &value) ? value : "ravek");
  if (string_member(root, "description", &value)) {
    error->set_description(value);
  } else {
    char description[64];
    snprintf(description, sizeof(description), "Response HTTP code is %llu",
             static_cast<unsigned long long>(status));
    error->set_description(description);
  }
  uint32_t seconds = 0;
  if (seconds_member(root, "retry_wait_hint", &seconds)) error->set_retry_wait_hint(seconds);
  if (seconds_member(root, "retry_timeout", &seconds)) {
    error->set_retry_timeout(seconds);
  } else if (nvc_autoclaim_is_not_deployed(*error)) {
    error->set_retry_timeout(900);
  }
  nvc_json_release(&root);
  nvc_log_write("nvc_autoclaim_provision_error", nvc_log_level::debug, "NVC01407", 0, 0,
                "Provisioning service error: (%u/%s/%s): %s; timeout %u s, next %u s", status,
                error->originator().c_str(), error->error_code().c_str(),
                error->description().c_str(), error->retry_timeout(), error->retry_wait_hint());
}

bool nvc_autoclaim_is_not_deployed(const nvc_provision::error_description &error) {
  return error.originator() == "deploy" &&
         (error.error_code() == "not_found" || error.error_code() == "404");
}

// ---- stand-in for the cloud environments

bool nvc_autoclaim_fetch_cloud_registration_body_identity_token(nvc_config_host_type host_type,
                                                                nvc_buffer *, nvc_buffer *) {
  switch (host_type) {
    case NVC_HOST_TYPE_AMAZON_EC2:
      nvc_log_write("fetch_ec2_api_metadata", nvc_log_level::error, "NVC01403", 0, 0,
                    "Could not fetch EC2 API metadata");
      return false;
    case NVC_HOST_TYPE_MS_AZURE:
      nvc_log_write("fetch_azure_registration_body_identity_token", nvc_log_level::error,
                    "NVC01408", 0, 0, "Could not fetch Azure instance data");
      return false;
    default:
      // No task-metadata endpoint was found: false without a line of its own.
      return false;
  }
}
