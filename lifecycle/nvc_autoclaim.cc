#include "lifecycle/nvc_autoclaim.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "lifecycle/nvc_cloud.h"
#include "lifecycle/nvc_container_ecs.h"
#include "lifecycle/nvc_host_addr.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_time.h"
#include "runtime/zrt_sysinfo.h"
#include "transport/nvc_http.h"

namespace {

void append_text(nvc_buffer *buf, const char *text) { nvc_buffer_append(buf, text, strlen(text)); }

// JSON string escaping without the quotes; the encoder's NUL is dropped.
void append_escaped(nvc_buffer *buf, const char *text) {
  nvc_json_encode_document_as_string(text, buf);
  buf->len -= 1;
}

// A string member: prefix (separator and name with its colon), then the
// escaped value between quotes. Every value here comes from a peer or the
// system: escaped, none can change the document around it.
void append_string(nvc_buffer *buf, const char *prefix, const char *value) {
  append_text(buf, prefix);
  append_text(buf, "\"");
  append_escaped(buf, value);
  append_text(buf, "\"");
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
    // A host name is not bound to the characters of DNS.
    append_string(body, ",\"local_hostname\":", name);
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
  const uint8_t *close =
      static_cast<const uint8_t *>(nvc_system_memrchr(body->data, '}', body->len));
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

// ---- the cloud environments

const char k_ec2[] = "fetch_ec2_api_metadata";
const char k_azure[] = "fetch_azure_registration_body_identity_token";
const char k_ecs[] = "fetch_ecs_registration_body_identity_token";

// A response or header buffer; wiped before its storage goes, since it may
// hold a session token or the text an identity token is made of.
struct wiped_buffer : nvc_buffer_owner {
  wiped_buffer() : nvc_buffer_owner(256, true) {}
};

// Appends the UUID text of MD5 over data to token.
bool append_md5_uuid(const char *r, const std::string &data, nvc_buffer *token) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // MD5 can be missing from a restricted (FIPS) provider.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16) {
    nvc_log_write(r, nvc_log_level::error, "NVC01405", 0, 0,
                  "Could not compute the identity token digest");
    return false;
  }
  char text[37];
  nvc_autoclaim_format_uuid(text, sizeof(text), digest);
  nvc_buffer_append(token, text, 36);
  OPENSSL_cleanse(text, sizeof(text));
  OPENSSL_cleanse(digest, sizeof(digest));
  return true;
}

// The value of an item just fetched into buf: its first line, upper-cased
// when it is a UUID, as every metadata value is read.
std::string item_line(wiped_buffer *item) {
  const char *line = nvc_host_first_line(item->text(), true);
  return line ? line : "";
}

// The non-empty lines of text, split at CR and LF, each without a trailing '/'.
std::vector<std::string> listing_lines(const char *text) {
  std::vector<std::string> lines;
  while (*text) {
    size_t n = strcspn(text, "\r\n");
    std::string line(text, n);
    if (!line.empty() && line.back() == '/') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    text += n;
    if (*text) ++text;
  }
  return lines;
}

struct ec2_interface {
  std::string mac, id, vpc, owner;
};

// The requests of one EC2 fetch: one session, one budget, the session token
// once the service asked for it.
struct ec2_fetch {
  nvc_socket_session *session;
  int64_t start;
  wiped_buffer token_header;

  // GET path into item (emptied first); on failure the code and message.
  bool get(const char *path, wiped_buffer *item, const char *code, const char *message) {
    nvc_buffer_clear(&item->buf);
    if (nvc_host_fetch_api_meta_item(session, start, NVC_CLOUD_FETCH_BUDGET_MS,
                                     static_cast<int32_t>(NVC_HOST_TYPE_AMAZON_EC2),
                                     &token_header.buf, &item->buf, "%s", path)) {
      return true;
    }
    nvc_log_write(k_ec2, nvc_log_level::error, code, 0, 0, "%s", message);
    return false;
  }
};

bool fetch_ec2_interface(ec2_fetch *f, const std::string &mac, ec2_interface *out) {
  static const char macs[] = "/latest/meta-data/network/interfaces/macs/";
  wiped_buffer item;
  std::string base = macs + mac;
  out->mac = mac;
  if (!f->get((base + "/interface-id").c_str(), &item, "NVC01418",
              "Could not extract EC2 network interface id")) {
    return false;
  }
  out->id = item_line(&item);
  if (!f->get((base + "/vpc-id").c_str(), &item, "NVC01419",
              "Could not extract EC2 network interface VPC")) {
    return false;
  }
  out->vpc = item_line(&item);
  if (!f->get((base + "/owner-id").c_str(), &item, "NVC01420",
              "Could not extract EC2 network interface owner")) {
    return false;
  }
  out->owner = item_line(&item);
  return true;
}

bool fetch_ec2_api_metadata(nvc_buffer *body, nvc_buffer *token) {
  static const char *const headers[] = {"Connection: keep-alive"};
  nvc_http_session_owner session(
      nvc_cloud_open_metadata_service(NVC_CLOUD_METADATA_ADDRESS, headers, 1));
  if (!session) {
    nvc_log_write(k_ec2, nvc_log_level::error, "NVC01403", 0, 0,
                  "Could not fetch EC2 API metadata");
    return false;
  }
  ec2_fetch f{session.get(), static_cast<int64_t>(time(nullptr)), {}};
  wiped_buffer document, signature, listing;
  if (!f.get("/latest/dynamic/instance-identity/document", &document, "NVC01404",
             "Could not extract EC2 instance document") ||
      !f.get("/latest/dynamic/instance-identity/pkcs7", &signature, "NVC01416",
             "Could not extract EC2 PKCS7 signature") ||
      !f.get("/latest/meta-data/network/interfaces/macs/", &listing, "NVC01417",
             "Could not extract EC2 network interfaces")) {
    return false;
  }
  std::vector<ec2_interface> interfaces;
  for (const std::string &mac : listing_lines(listing.text())) {
    interfaces.emplace_back();
    if (!fetch_ec2_interface(&f, mac, &interfaces.back())) return false;
  }
  if (!nvc_autoclaim_ec2_identity_token(document.text(), token)) return false;

  append_text(body, "{\"environment_type\":\"aws\"");
  append_string(body, ",\"metadata\":{\"instance_document\":", document.text());
  append_string(body, ",\"pkcs7_signature\":", signature.text());
  append_text(body, ",\"network_interfaces\":[");
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const ec2_interface &e = interfaces[i];
    append_string(body, i ? ",{\"mac\":" : "{\"mac\":", e.mac.c_str());
    append_string(body, ",\"id\":", e.id.c_str());
    append_string(body, ",\"vpc\":", e.vpc.c_str());
    append_string(body, ",\"owner_id\":", e.owner.c_str());
    append_text(body, "}");
  }
  append_text(body, "]}}");
  return true;
}

// A GET whose value is never logged: the item fetch of the cloud module
// writes each value it reads at debug level, and this one is an identity
// token. Same rules otherwise: a 404 is an empty value, an answer through a
// proxy or another error status a failure.
bool get_unlogged(nvc_socket_session *session, int64_t start, const char *path,
                  wiped_buffer *item) {
  nvc_buffer_clear(&item->buf);
  uint32_t remaining = nvc_time_remaining_ms_at(static_cast<int64_t>(time(nullptr)), start,
                                                NVC_CLOUD_FETCH_BUDGET_MS);
  if (remaining == 0) return false;
  if (nvc_http_request(session, path, nullptr, 0, nullptr, 0, nullptr, 0, remaining, NVC_HTTP_GET,
                       false) != 0 ||
      nvc_http_get_via_seen(session)) {
    return false;
  }
  int64_t code = nvc_http_get_response_code(session);
  if (code != 404) {
    if (code < 200 || code >= 300) return false;
    int32_t size = nvc_http_get_remaining(session);
    if (size < 0) return false;
    nvc_buffer_extend(&item->buf, static_cast<uint64_t>(size));
    if (size > 0 && nvc_http_recv(session, item->buf.data, size) != size) return false;
  }
  nvc_buffer_append(&item->buf, "", 1);
  return true;
}

bool fetch_azure_registration_body_identity_token(nvc_buffer *body, nvc_buffer *token) {
  static const char *const headers[] = {"Connection: keep-alive", "Metadata: true"};
  nvc_http_session_owner session(
      nvc_cloud_open_metadata_service(NVC_CLOUD_METADATA_ADDRESS, headers, 2));
  if (!session) {
    nvc_log_write(k_azure, nvc_log_level::error, "NVC01408", 0, 0,
                  "Could not fetch Azure instance data");
    return false;
  }
  int64_t start = static_cast<int64_t>(time(nullptr));
  wiped_buffer item;
  if (!get_unlogged(session.get(), start,
                    "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text", &item)) {
    nvc_log_write(k_azure, nvc_log_level::error, "NVC01409", 0, 0, "Could not fetch Azure VM ID");
    return false;
  }
  const char *vm_id = nvc_host_first_line(item.text(), true);
  if (!vm_id) {
    nvc_log_write(k_azure, nvc_log_level::trace, "NVC01410", 0, 0,
                  "VM ID is not available through instance metadata; using machine UUID");
    vm_id = nvc_system_get_machine_uuid();
  }
  if (vm_id) append_text(token, vm_id);

  wiped_buffer no_headers;
  nvc_buffer_clear(&item.buf);
  if (!nvc_host_fetch_api_meta_item(
          session.get(), start, NVC_CLOUD_FETCH_BUDGET_MS,
          static_cast<int32_t>(NVC_HOST_TYPE_MS_AZURE), &no_headers.buf, &item.buf, "%s",
          "/metadata/instance/compute/subscriptionId?api-version=2017-08-01&format=text")) {
    nvc_log_write(k_azure, nvc_log_level::error, "NVC01411", 0, 0,
                  "Could not fetch Azure subscription ID");
    return false;
  }
  append_text(body, "{\"environment_type\":\"azure\"");
  if (const char *subscription = nvc_host_first_line(item.text(), true)) {
    append_string(body, ",\"subscription_id\":", subscription);
  }
  append_text(body, "}");
  return true;
}

// A JSON document fetched from the task metadata service; null when the
// request failed or the answer is no JSON.
nvc_json_owner fetch_ecs_document(nvc_socket_session *session, int64_t start, uint32_t budget_ms,
                              const char *path) {
  wiped_buffer headers, document;
  if (!nvc_host_fetch_api_meta_item(session, start, budget_ms,
                                    static_cast<int32_t>(NVC_HOST_TYPE_AMAZON_ECS), &headers.buf,
                                    &document.buf, "%s", path)) {
    return nullptr;
  }
  return nvc_json_owner(nvc_json_load(document.text(), false));
}

bool fetch_ecs_registration_body_identity_token(nvc_buffer *body, nvc_buffer *token) {
  nvc_http_conn conn;
  // Without a task metadata service there is nothing to claim; that call
  // logs why.
  if (!nvc_container_get_ecs_task_meta_conn(&conn)) return false;
  nvc_http_session_owner session(nvc_http_open(&conn));
  if (!session) {
    nvc_log_write(k_ecs, nvc_log_level::error, "NVC01421", 0, 0,
                  "Could not fetch ECS task metadata");
    return false;
  }
  int64_t start = static_cast<int64_t>(time(nullptr));
  uint32_t budget_ms = conn.transfer_timeout_ms > 0
                           ? static_cast<uint32_t>(conn.transfer_timeout_ms)
                           : NVC_CLOUD_FETCH_BUDGET_MS;
  std::string arn;
  {
    nvc_json_owner task = fetch_ecs_document(session.get(), start, budget_ms, conn.path);
    if (!string_member(task.get(), "TaskARN", &arn) || arn.empty()) {
      nvc_log_write(k_ecs, nvc_log_level::error, "NVC01422", 0, 0, "Could not fetch ECS task ARN");
      return false;
    }
  }
  if (!append_md5_uuid(k_ecs, arn, token)) return false;

  std::string container_path, docker_id;
  if (nvc_autoclaim_ecs_container_path(conn.path, &container_path)) {
    nvc_json_owner container =
        fetch_ecs_document(session.get(), start, budget_ms, container_path.c_str());
    string_member(container.get(), "DockerId", &docker_id);
  }
  append_text(body, "{\"environment_type\":\"aws\",\"metadata\":{\"launch_type\":\"fargate\"");
  append_string(body, ",\"task_arn\":", arn.c_str());
  if (docker_id.empty()) {
    nvc_log_write(k_ecs, nvc_log_level::warning, "NVC01423", 0, 0,
                  "Could not find the current container id");
  } else {
    append_string(body, ",\"docker_id\":", docker_id.c_str());
  }
  append_text(body, "}}");
  return true;
}

bool fetch_cloud_registration_body_identity_token(nvc_config_host_type host_type,
                                                  nvc_buffer *body, nvc_buffer *token) {
  switch (host_type) {
    case NVC_HOST_TYPE_AMAZON_EC2:
      return fetch_ec2_api_metadata(body, token);
    case NVC_HOST_TYPE_MS_AZURE:
      return fetch_azure_registration_body_identity_token(body, token);
    case NVC_HOST_TYPE_AMAZON_ECS:
      return fetch_ecs_registration_body_identity_token(body, token);
    default:
      return false;
  }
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
                   ? fetch_cloud_registration_body_identity_token(host_type, body, token)
                   : fetch_local_registration_body_identity_token(body);
  if (built && time_remaining >= 0) add_time_remaining(body, time_remaining);
  if (!built) {
    // A failed environment may have got as far as the token: no half-built
    // claim leaves here.
    nvc_buffer_wipe(token);
    nvc_buffer_clear(token);
    nvc_buffer_clear(body);
  }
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

size_t nvc_autoclaim_format_uuid(char *out, size_t size, const uint8_t digest[16]) {
  static const char hex[] = "0123456789ABCDEF";
  char text[37];
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = hex[digest[i] >> 4];
    text[at++] = hex[digest[i] & 15];
  }
  text[at] = '\0';
  if (size > 0) {
    size_t n = size - 1 < at ? size - 1 : at;
    memcpy(out, text, n);
    out[n] = '\0';
  }
  OPENSSL_cleanse(text, sizeof(text));
  return sizeof(text);
}

bool populate_json_field(const nvc_json_value *object, const char *name, char *out) {
  nvc_json_scalar value;
  if (nvc_json_get_member(object, name, &value) != NVC_JSON_STRING) {
    out[0] = '\0';
    nvc_log_write("populate_json_field", nvc_log_level::error, "NVC01406", 0, 0,
                  "Unable to extract field %s from instance document", name);
    return false;
  }
  size_t n = value.length < 255 ? static_cast<size_t>(value.length) : 255;
  memcpy(out, value.value.string, n);
  out[n] = '\0';
  return true;
}

bool nvc_autoclaim_ec2_identity_token(const char *document, nvc_buffer *token) {
  nvc_json_owner root(nvc_json_load(document ? document : "", false));
  char region[256], account[256], instance[256];
  if (!populate_json_field(root.get(), "region", region) ||
      !populate_json_field(root.get(), "accountId", account) ||
      !populate_json_field(root.get(), "instanceId", instance)) {
    return false;
  }
  // The fields as C texts, one after the other without separators.
  std::string data = std::string(instance) + account + region;
  bool ok = append_md5_uuid("nvc_autoclaim_ec2_identity_token", data, token);
  OPENSSL_cleanse(&data[0], data.size());
  return ok;
}

bool nvc_autoclaim_ecs_container_path(const char *task_path, std::string *container_path) {
  const char *last = task_path ? strrchr(task_path, '/') : nullptr;
  if (!last || strcasecmp(last, "/task") != 0) return false;
  container_path->assign(task_path, static_cast<size_t>(last - task_path));
  if (container_path->empty()) *container_path = "/";
  return true;
}
