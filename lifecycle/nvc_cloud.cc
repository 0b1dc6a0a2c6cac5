/*
 * Works out which cloud a host runs in and collects that cloud's instance metadata into a dict.
 * nvc_host_detect_type probes the metadata address for EC2 (retrying with a session token after a
 * 401), then Azure, then CloudStack servers taken from DHCP leases, then Fargate.
 * nvc_host_fetch_cloud_metadata picks the path tables for the detected type, and
 * fetch_api_metadata opens one keep-alive session on which collect walks the slot paths, each
 * listed interface and its address entries, then adds local, container and resolved addresses and
 * the gathered line sets. Every item request shares one time budget counted from the fetch's
 * start, and none starts after a shutdown requested since collection began. The remembered
 * CloudStack server is process-wide state under the global mutex.
 */
#include "lifecycle/nvc_cloud.h"

#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "lifecycle/nvc_host_addr.h"
#include "lifecycle/nvc_container_ecs.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_time.h"
#include "runtime/zrt_sysinfo.h"
#include "transport/nvc_http.h"

// The dict key of each slot; every path table below is indexed by these same slots, and a null
// path means that slot is not asked for on that platform. Only the hostname slots and the default
// branch of apply_slot write under these keys directly.
const char *const metadata_slot_keys[NVC_CLOUD_SLOT_COUNT] = {
    "public_hostname", "local_hostname", "ec2_instance_id", "ec2_instance_type",
    "ec2_ami_id",      "ec2_availability_zone", "ec2_region", "account_ids",
    "ec2_vpc",         "macs",           "public_ipv4",     "local_ipv4",
    "public_ipv6",     "local_ipv6",     "resource_group",  "network_interfaces",
};

// EC2 paths by slot: region and account come from the identity document instead, and the MAC
// listing in the interfaces slot yields the names that fill the %s of ec2_interface_items.
const char *const ec2_metadata_items[NVC_CLOUD_SLOT_COUNT] = {
    "/latest/meta-data/public-hostname",
    "/latest/meta-data/local-hostname",
    "/latest/meta-data/instance-id",
    "/latest/meta-data/instance-type",
    "/latest/meta-data/ami-id",
    "/latest/meta-data/placement/availability-zone",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "/latest/meta-data/public-ipv4",
    "/latest/meta-data/local-ipv4",
    nullptr,
    nullptr,
    nullptr,
    "/latest/meta-data/network/interfaces/macs/",
};

// CloudStack paths: the instance type slot holds the service offering, which apply_slot also
// stores as "service_offering", and the vpc slot holds the cloud identifier, stored as "cloud_id".
// CloudStack has no interface table.
const char *const cloudstack_metadata_items[NVC_CLOUD_SLOT_COUNT] = {
    "/latest/meta-data/public-hostname",
    "/latest/meta-data/local-hostname",
    "/latest/meta-data/instance-id",
    "/latest/meta-data/service-offering",
    nullptr,
    "/latest/meta-data/availability-zone",
    nullptr,
    nullptr,
    "/latest/meta-data/cloud-identifier",
    nullptr,
    "/latest/meta-data/public-ipv4",
    "/latest/meta-data/local-ipv4",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Azure paths, each asking for a plain-text answer: the compute name fills the local hostname, the
// location the region slot and the subscription the account slot.
const char *const azure_metadata_items[NVC_CLOUD_SLOT_COUNT] = {
    nullptr,
    "/metadata/instance/compute/name?api-version=2017-08-01&format=text",
    "/metadata/instance/compute/vmId?api-version=2017-08-01&format=text",
    "/metadata/instance/compute/vmSize?api-version=2017-08-01&format=text",
    nullptr,
    "/metadata/instance/compute/zone?api-version=2017-12-01&format=text",
    "/metadata/instance/compute/location?api-version=2017-08-01&format=text",
    "/metadata/instance/compute/subscriptionId?api-version=2017-08-01&format=text",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "/metadata/instance/compute/resourceGroupName?api-version=2017-08-01&format=text",
    "/metadata/instance/network/interface/?api-version=2017-08-01&format=text",
};

// Per-interface paths, indexed as fetch_interface reads them: 0 vpc, 1 owner account, 2 MAC, 3 and
// 6 listings of IPv4 and IPv6 address entries, 4, 5 and 7 address lists read line by line. The %s
// is one line of the interface listing.
const char *const ec2_interface_items[NVC_CLOUD_INTERFACE_ITEM_COUNT] = {
    "/latest/meta-data/network/interfaces/macs/%s/vpc-id",
    "/latest/meta-data/network/interfaces/macs/%s/owner-id",
    "/latest/meta-data/network/interfaces/macs/%s/mac",
    nullptr,
    "/latest/meta-data/network/interfaces/macs/%s/public-ipv4s",
    "/latest/meta-data/network/interfaces/macs/%s/local-ipv4s",
    nullptr,
    "/latest/meta-data/network/interfaces/macs/%s/ipv6s",
};

// Azure fills only the MAC and the two entry listings; each entry of those listings is then
// resolved through azure_ipv4_items or azure_ipv6_items.
const char *const azure_interface_items[NVC_CLOUD_INTERFACE_ITEM_COUNT] = {
    nullptr,
    nullptr,
    "/metadata/instance/network/interface/%s/macAddress?api-version=2017-08-01&format=text",
    "/metadata/instance/network/interface/%s/ipv4/ipAddress/?api-version=2017-08-01&format=text",
    nullptr,
    nullptr,
    "/metadata/instance/network/interface/%s/ipv6/ipAddress/?api-version=2017-08-01&format=text",
    nullptr,
};

// Formatted with two arguments, the interface and then the address entry; both the public and the
// private address of each entry are asked for.
const char *const azure_ipv4_items[NVC_CLOUD_ADDRESS_ITEM_COUNT] = {
    "/metadata/instance/network/interface/%s/ipv4/ipAddress/%s/publicIpAddress"
    "?api-version=2017-08-01&format=text",
    "/metadata/instance/network/interface/%s/ipv4/ipAddress/%s/privateIpAddress"
    "?api-version=2017-08-01&format=text",
};

const char *const azure_ipv6_items[NVC_CLOUD_ADDRESS_ITEM_COUNT] = {
    "/metadata/instance/network/interface/%s/ipv6/ipAddress/%s/publicIpAddress"
    "?api-version=2017-08-01&format=text",
    "/metadata/instance/network/interface/%s/ipv6/ipAddress/%s/privateIpAddress"
    "?api-version=2017-08-01&format=text",
};

namespace {

const char k_detect[] = "nvc_host_detect_type";
const char k_item[] = "nvc_host_fetch_api_meta_item";
const char k_fetch[] = "fetch_api_metadata";
const char k_token[] = "fetch_ec2_meta_token";
// With this prefix the fetched token is already a whole header line that can be sent as the one
// extra header.
const char k_token_prefix[] = "X-AWS-EC2-Metadata-Token: ";
const char k_meta_data[] = "/latest/meta-data/";

// Only the slots that apply_slot treats apart are named; slots 10 to 13 are the address slots.
enum slot : int {
  slot_public_hostname = 0,
  slot_local_hostname = 1,
  slot_instance_id = 2,
  slot_instance_type = 3,
  slot_account = 7,
  slot_vpc = 8,
  slot_mac = 9,
  slot_first_address = 10,
  slot_last_address = 13,
  slot_interfaces = 15,
};

// Process-wide, guarded by nvc_system_global_mutex.
struct nvc_cloud_state {
  // The CloudStack metadata server that last answered; family 0 when none.
  sockaddr_storage cloudstack_server;
};
// Zero-initialised, so the remembered server starts with family 0, meaning none.
nvc_cloud_state g_state = {};
// Set through nvc_cloud_set_clock; while null, now() reads time(nullptr) in seconds.
nvc_cloud_clock_fn g_clock = nullptr;

int64_t now() { return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr)); }

// A buffer that may hold a session token: wiped before its storage goes.
struct secret_buffer {
  nvc_buffer buf;
  // Takes ownership of a buffer with the given initial capacity; copying is deleted so the storage
  // is wiped and freed once.
  explicit secret_buffer(uint64_t capacity) { nvc_buffer_init(&buf, capacity); }
  ~secret_buffer() {
    if (buf.data) OPENSSL_cleanse(buf.data, buf.capacity);
    nvc_buffer_free(&buf);
  }
  secret_buffer(const secret_buffer &) = delete;
  secret_buffer &operator=(const secret_buffer &) = delete;
};

void wipe(nvc_buffer *buf) {
  // Cleanses the whole capacity, not just the used length, so bytes of an earlier, longer token
  // are erased too.
  if (buf->data) OPENSSL_cleanse(buf->data, buf->capacity);
  nvc_buffer_clear(buf);
}

// A request table with its header buffer, which may come to hold a session
// token.
struct source_owner {
  // extra_headers holds at most one NUL-terminated line: Azure's "Metadata: true" or an EC2 token
  // line.
  api_metadata_source source = {};
  source_owner() { nvc_buffer_init(&source.extra_headers, 128); }
  ~source_owner() {
    wipe(&source.extra_headers);
    nvc_buffer_free(&source.extra_headers);
  }
  source_owner(const source_owner &) = delete;
  source_owner &operator=(const source_owner &) = delete;
};

struct text_buffer : nvc_buffer_owner {
  text_buffer() : nvc_buffer_owner(256) {}
};

// The connection of every detection probe, to host (numeric text).
void fill_probe_conn(nvc_http_conn *conn, const char *host) {
  static const char *const headers[] = {"Connection: keep-alive"};
  // Every probe sends only a keep-alive header; connects give up after 5000 ms and transfers after
  // 30000 ms.
  memset(conn, 0, sizeof(*conn));
  conn->host = host;
  conn->header_count = 1;
  conn->headers = headers;
  // Metadata services live on the instance's own link: never via a proxy.
  conn->proxy = "";
  conn->quiet = 1;
  conn->retry = 1;
  conn->connect_timeout_ms = 5000;
  conn->transfer_timeout_ms = 30000;
  conn->accept_type = "text/plain";
}

// A GET that succeeded and was not answered by a proxy.
bool probe_get(nvc_socket_session *session, const char *path, const char *header_line) {
  // A single header line is passed as a one-element array; rc 0 alone is not enough, since an
  // answer carrying a Via header came from a proxy and not from the metadata service.
  int32_t rc = nvc_http_request(session, path, header_line ? &header_line : nullptr,
                                header_line ? 1 : 0, nullptr, 0, nullptr, 0, 0, NVC_HTTP_GET,
                                false);
  return rc == 0 && !nvc_http_get_via_seen(session);
}

bool probe_ec2() {
  // A plain GET of the meta-data root is tried first; a 401 instead means the service wants a
  // session token, so one is fetched with a lifetime taken from the transfer timeout and the same
  // GET is repeated carrying it. The token is cleansed when token leaves scope.
  nvc_http_conn conn;
  fill_probe_conn(&conn, NVC_CLOUD_METADATA_ADDRESS);
  nvc_http_session_owner session(nvc_http_open(&conn));
  if (!session) return false;
  if (probe_get(session.get(), k_meta_data, nullptr)) {
    nvc_log_write(k_detect, nvc_log_level::info, "NVC00709", 0, 0,
                  "Local host appears to be in Amazon EC2 environment");
    return true;
  }
  // 401: the service demands session tokens.
  if (nvc_http_get_response_code(session.get()) != 401) return false;
  // fetch_ec2_meta_token leaves a NUL after the header line, which lets the data be read as a C
  // string below.
  secret_buffer token(128);
  if (!fetch_ec2_meta_token(session.get(), nvc_http_get_transfer_timeout(session.get()),
                            &token.buf)) {
    return false;
  }
  if (!probe_get(session.get(), k_meta_data, reinterpret_cast<const char *>(token.buf.data))) {
    return false;
  }
  nvc_log_write(k_detect, nvc_log_level::info, "NVC00744", 0, 0,
                "Local host appears to be in Amazon EC2 environment");
  return true;
}

bool probe_azure() {
  // Probed at the same address as EC2 and only after the EC2 probe fails; any non-proxied success
  // for the instance path with the "Metadata: true" header counts as Azure.
  nvc_http_conn conn;
  fill_probe_conn(&conn, NVC_CLOUD_METADATA_ADDRESS);
  nvc_http_session_owner session(nvc_http_open(&conn));
  if (!session) return false;
  if (!probe_get(session.get(), "/metadata/instance/?api-version=2017-08-01&format=text",
                 "Metadata: true")) {
    return false;
  }
  nvc_log_write(k_detect, nvc_log_level::info, "NVC00740", 0, 0,
                "Local host appears to be in Microsoft Azure environment");
  return true;
}

// Frees a candidate array from get_cloudstack_dhcp unless it is the
// remembered server itself.
struct candidates {
  // The array comes from get_cloudstack_dhcp and is either a freshly allocated list of DHCP
  // servers or the remembered server's own storage; cached records which, so that only the former
  // is freed.
  uint64_t count = 0;
  sockaddr_storage *servers = nullptr;
  bool cached = false;
  candidates() {
    get_cloudstack_dhcp(&count, &servers);
    cached = servers && nvc_cloud_is_cached_server(servers);
  }
  ~candidates() {
    if (!cached) free(servers);
  }
  candidates(const candidates &) = delete;
  candidates &operator=(const candidates &) = delete;
};

// The address text of a candidate to ask as a CloudStack metadata server;
// false for one that names no server. A lease records 0.0.0.0 or
// 255.255.255.255 when it had no server, and the first of them would reach
// this very host.
bool candidate_server_text(const sockaddr_storage *server, char (&text)[256]) {
  if (server->ss_family == AF_INET) {
    in_addr_t address = reinterpret_cast<const sockaddr_in *>(server)->sin_addr.s_addr;
    if (address == htonl(INADDR_ANY) || address == htonl(INADDR_BROADCAST)) return false;
  }
  // Also false when the address cannot be turned into text, which skips the candidate.
  return nvc_host_ip_ntoa(server, text, sizeof(text));
}

bool probe_cloudstack() {
  // Candidates are tried in lease order; the first that answers the meta-data root is remembered,
  // so later detections and fetches ask only that server.
  candidates found;
  for (uint64_t i = 0; i < found.count; ++i) {
    char text[256];
    if (!candidate_server_text(&found.servers[i], text)) continue;
    nvc_http_conn conn;
    fill_probe_conn(&conn, text);
    nvc_http_session_owner session(nvc_http_open(&conn));
    if (!session) continue;
    if (!probe_get(session.get(), k_meta_data, nullptr)) continue;
    nvc_log_write(k_detect, nvc_log_level::info, "NVC00719", 0, 0,
                  "Local host appears to be in Cloudstack environment");
    cache_cloudstack_dhcp(&found.servers[i]);
    return true;
  }
  return false;
}

bool is_uuid(const char *text) {
  // 36 characters: 32 hex digits and dashes at 8, 13, 18 and 23, the 8-4-4-4-12 form.
  if (strlen(text) != 36) return false;
  for (int i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The next non-empty line of a value split at CR and LF, cut in place (its
// line break becomes a NUL), *at moved past it; null when none is left. A
// listing is read where it lies: it may take a few MiB.
char *next_line(char **at) {
  // For "\r\neth0/\nlo\n": the leading "\r\n" is skipped, n is 5, *at moves to "lo\n" and "eth0/"
  // is returned; the next call returns "lo", and the one after that returns null with *at at the
  // final NUL.
  char *line = *at + strspn(*at, "\r\n");
  if (!*line) {
    *at = line;
    return nullptr;
  }
  size_t n = strcspn(line, "\r\n");
  *at = line[n] ? line + n + 1 : line + n;
  line[n] = '\0';
  return line;
}

// Listings name sub-trees with a trailing "/"; a lone "/" stays as it is.
void drop_trailing_slash(char *line) {
  size_t n = strlen(line);
  // "eth0/" becomes "eth0", so the name can be put into a path template that supplies its own "/".
  if (n >= 2 && line[n - 1] == '/') line[n - 1] = '\0';
}

void append_line(nvc_buffer *list, const char *text) {
  // The sets are newline-separated text until add_line_set splits them at the end of collect.
  nvc_buffer_append(list, text, strlen(text));
  nvc_buffer_append(list, "\n", 1);
}

// Everything one fetch collects besides the dict.
struct fetch_state {
  api_metadata_source *source;
  nvc_socket_session *session;
  int64_t start;
  nvc_dict::dict *data;
  nvc_buffer lists[8];
  nvc_buffer vpcs;
  nvc_buffer macs;
  nvc_buffer accounts;
  bool public_name_wanted = true;
  bool local_name_wanted = true;
  bool instance_id_missing = true;

  fetch_state(api_metadata_source *s, nvc_socket_session *session_, int64_t start_,
              nvc_dict::dict *data_)
      : source(s), session(session_), start(start_), data(data_) {
    for (nvc_buffer &list : lists) nvc_buffer_init(&list, 256);
    nvc_buffer_init(&vpcs, 64);
    nvc_buffer_init(&macs, 64);
    nvc_buffer_init(&accounts, 64);
  }
  ~fetch_state() {
    for (nvc_buffer &list : lists) nvc_buffer_free(&list);
    nvc_buffer_free(&vpcs);
    nvc_buffer_free(&macs);
    nvc_buffer_free(&accounts);
  }
  fetch_state(const fetch_state &) = delete;
  fetch_state &operator=(const fetch_state &) = delete;

  bool is(nvc_config_host_type type) const {
    return source->host_type == static_cast<int32_t>(type);
  }

  // A shutdown requested since the collection began ends it: no request
  // starts after it.
  bool ended_by_shutdown() const {
    if (!nvc_system_shutdown_since(source->shutdown_at_start)) return false;
    nvc_log_write("fetch_api_metadata", nvc_log_level::info, "NVC00751", 0, 0,
                  "API metadata fetch ended by shutdown request");
    return true;
  }

  // One answer of at most cap bytes into out (emptied first); the path is
  // the format with its arguments.
  template <typename... Args>
  bool get(text_buffer *out, uint64_t cap, const char *format, Args... args) {
    nvc_buffer_clear(&out->buf);
    if (ended_by_shutdown()) return false;
    nvc_http_set_max_answer_size(session, cap);
    return nvc_host_fetch_api_meta_item(session, start, NVC_CLOUD_FETCH_BUDGET_MS,
                                        source->host_type, &source->extra_headers, &out->buf,
                                        format, args...);
  }

  void add_address(const char *text) {
    nvc_host_add_metadata_text_addr(text, nullptr, &lists[0], &lists[1], &lists[2], &lists[3],
                                    &lists[4], &lists[5], &lists[6], &lists[7]);
  }

  void add_first_line(nvc_buffer *list, char *text) {
    // An empty value adds nothing; a UUID line is upper-cased before it is appended.
    if (const char *line = nvc_host_first_line(text, true)) append_line(list, line);
  }
};

// Hostnames take their first line without UUID upper-casing, and a numeric one is dropped so its
// wanted flag stays true. An account goes to the account set and to "ec2_account_id"; a vpc goes
// to the vpc set and, on CloudStack only, to "cloud_id". Any other non-address slot stores its
// first line under the slot's key.
void apply_slot(fetch_state *f, int slot, char *value) {
  const char *key = metadata_slot_keys[slot];
  switch (slot) {
    case slot_public_hostname:
    case slot_local_hostname: {
      const char *name = nvc_host_first_line(value, false);
      sockaddr_storage numeric;
      // A numeric "name" says nothing a reverse resolution would not.
      if (!name || nvc_host_ip_aton(name, &numeric)) return;
      nvc_dict_add_str(f->data, key, name);
      (slot == slot_public_hostname ? f->public_name_wanted : f->local_name_wanted) = false;
      return;
    }
    case slot_account:
      if (const char *account = nvc_host_first_line(value, true)) {
        append_line(&f->accounts, account);
        nvc_dict_add_str(f->data, "ec2_account_id", account);
      }
      return;
    case slot_vpc:
      if (const char *vpc = nvc_host_first_line(value, true)) {
        append_line(&f->vpcs, vpc);
        if (f->is(NVC_HOST_TYPE_CLOUDSTACK)) nvc_dict_add_str(f->data, "cloud_id", vpc);
      }
      return;
    case slot_mac:
      nvc_host_append_mac(value, &f->macs);
      return;
    default:
      break;
  }
  if (slot >= slot_first_address && slot <= slot_last_address) {
    f->add_address(value);
    return;
  }
  const char *text = nvc_host_first_line(value, true);
  if (!text) return;
  nvc_dict_add_str(f->data, key, text);
  if (slot == slot_instance_id) f->instance_id_missing = false;
  if (slot == slot_instance_type && f->is(NVC_HOST_TYPE_CLOUDSTACK)) {
    nvc_dict_add_str(f->data, "service_offering", text);
  }
}

// The address entries of one interface (Azure): both paths of each entry.
bool fetch_address_entries(fetch_state *f, const char *const *paths, const char *interface,
                           char *listing) {
  // EC2 passes null tables, so it has no entries to resolve. Each entry costs two requests: entry
  // "0" of interface "0" asks for both its publicIpAddress and its privateIpAddress. Any failed
  // request ends the whole fetch.
  if (!paths) return true;
  // A buffer of its own: the listing being walked lies in the caller's buffer and would be
  // overwritten if the same one were reused.
  text_buffer value;
  for (char *at = listing; char *entry = next_line(&at);) {
    drop_trailing_slash(entry);
    for (int i = 0; i < NVC_CLOUD_ADDRESS_ITEM_COUNT; ++i) {
      if (!f->get(&value, NVC_CLOUD_MAX_VALUE_SIZE, paths[i], interface, entry)) return false;
      f->add_address(value.text());
    }
  }
  return true;
}

bool fetch_interface(fetch_state *f, const char *interface) {
  // Null entries are skipped, so Azure asks only for indexes 2, 3 and 6 and EC2 for every index
  // but 3 and 6.
  const char *const *paths = f->source->interface_items;
  text_buffer value;
  for (int index = 0; index < NVC_CLOUD_INTERFACE_ITEM_COUNT; ++index) {
    if (!paths[index]) continue;
    // From index 3 on the items list addresses or address entries.
    uint64_t cap = index >= 3 ? NVC_CLOUD_MAX_DOCUMENT_SIZE : NVC_CLOUD_MAX_VALUE_SIZE;
    if (!f->get(&value, cap, paths[index], interface)) return false;
    char *text = value.text();
    switch (index) {
      case 0:
        f->add_first_line(&f->vpcs, text);
        break;
      case 1:
        f->add_first_line(&f->accounts, text);
        break;
      case 2:
        nvc_host_append_mac(text, &f->macs);
        break;
      case 3:
      case 6:
        if (!fetch_address_entries(f, index == 3 ? f->source->ipv4_items : f->source->ipv6_items,
                                   interface, text)) {
          return false;
        }
        break;
      default:
        // Indexes 4, 5 and 7 list one address per line.
        for (char *at = text; char *address = next_line(&at);) f->add_address(address);
        break;
    }
  }
  return true;
}

bool fetch_interfaces(fetch_state *f, char *listing) {
  // CloudStack has no interface table, so a listing is ignored there.
  if (!f->source->interface_items) return true;
  for (char *at = listing; char *line = next_line(&at);) {
    drop_trailing_slash(line);
    if (!fetch_interface(f, line)) return false;
  }
  return true;
}

void add_identity_document(fetch_state *f, const char *document) {
  // An empty document, as a 404 leaves it, or one that does not parse adds nothing and does not
  // fail the fetch.
  if (!document[0]) return;
  nvc_json_value *root = nvc_json_load(document, false);
  if (!root) return;
  nvc_json_scalar scalar;
  if (nvc_json_get_member(root, "region", &scalar) == NVC_JSON_STRING) {
    // The scalar comes with a length and is not cut in place; a copy gives nvc_host_first_line a
    // NUL-terminated string it may edit.
    std::string region(scalar.value.string, scalar.length);
    if (const char *text = nvc_host_first_line(&region[0], true)) {
      nvc_dict_add_str(f->data, "ec2_region", text);
    }
  }
  if (nvc_json_get_member(root, "accountId", &scalar) == NVC_JSON_STRING) {
    std::string account(scalar.value.string, scalar.length);
    if (const char *text = nvc_host_first_line(&account[0], true)) {
      append_line(&f->accounts, text);
      nvc_dict_add_str(f->data, "ec2_account_id", text);
    }
  }
  nvc_json_release(&root);
}

void add_line_set(nvc_dict::dict *data, const char *key, nvc_buffer *list) {
  nvc_dict_line_set lines;
  nvc_dict_split_lines(list, &lines);
  // No key is added at all when the set has no lines.
  if (lines.empty()) return;
  nvc_dict::list *values = nvc_dict_add_list(data, key);
  for (const char *line : lines) nvc_dict_list_append_str(values, line);
}

// The fetch proper; 0 or the error number that fails it.
int collect(fetch_state *f) {
  text_buffer value;
  for (int slot = 0; slot < NVC_CLOUD_SLOT_COUNT; ++slot) {
    const char *path = f->source->items[slot];
    if (!path) continue;
    bool listing = slot == slot_interfaces;
    if (!f->get(&value, listing ? NVC_CLOUD_MAX_DOCUMENT_SIZE : NVC_CLOUD_MAX_VALUE_SIZE, "%s",
                path)) {
      return EINVAL;
    }
    // A 404 leaves an empty value, which is skipped rather than stored.
    if (!value.text()[0]) continue;
    if (listing) {
      if (!fetch_interfaces(f, value.text())) return EINVAL;
      continue;
    }
    apply_slot(f, slot, value.text());
  }
  if (f->is(NVC_HOST_TYPE_AMAZON_EC2)) {
    if (!f->get(&value, NVC_CLOUD_MAX_VALUE_SIZE, "%s",
                "/latest/dynamic/instance-identity/document")) {
      return EINVAL;
    }
    add_identity_document(f, value.text());
  }
  // When Azure gave no vmId, the machine UUID fills "ec2_instance_id" instead.
  if (f->is(NVC_HOST_TYPE_MS_AZURE) && f->instance_id_missing) {
    if (const char *uuid = nvc_system_get_machine_uuid()) {
      nvc_dict_add_str(f->data, "ec2_instance_id", uuid);
    }
  }
  nvc_buffer *l = f->lists;
  int rc = nvc_host_add_local_addresses(&l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &l[6], &l[7]);
  if (rc != 0) return rc;
  if (f->ended_by_shutdown()) return EINTR;
  if (!nvc_container_get_local_metadata(f->data, &l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &l[6],
                                        &l[7])) {
    // Missing container metadata does not fail the fetch; the caller learns of it through
    // containers_incomplete.
    f->source->containers_incomplete = true;
  }
  // Reverse resolution of the addresses is not started after a shutdown request.
  if (f->ended_by_shutdown()) return EINTR;
  nvc_host_add_addresses(f->data, &l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &l[6], &l[7],
                         f->public_name_wanted, f->local_name_wanted);
  add_line_set(f->data, "ec2_vpc", &f->vpcs);
  add_line_set(f->data, "macs", &f->macs);
  add_line_set(f->data, "account_ids", &f->accounts);
  return 0;
}

bool fetch_cloudstack(api_metadata_source *source, nvc_dict::dict *data) {
  // The shutdown check runs before each candidate, since a single fetch against an unreachable
  // server may use its whole budget.
  candidates found;
  for (uint64_t i = 0; i < found.count; ++i) {
    if (nvc_system_shutdown_since(source->shutdown_at_start)) return false;
    char text[256];
    if (!candidate_server_text(&found.servers[i], text)) continue;
    if (fetch_api_metadata(source, text, data)) {
      cache_cloudstack_dhcp(&found.servers[i]);
      return true;
    }
  }
  nvc_log_write("nvc_host_fetch_metadata", nvc_log_level::error, "NVC00716", 0, 0,
                "Could not extract Cloudstack metadata (%lld DHCP servers)",
                static_cast<long long>(found.count));
  // Forgotten after all candidates fail, so the next detection or fetch reads the DHCP leases
  // anew.
  nvc_cloud_forget_cloudstack_server();
  return false;
}

}  // namespace

void nvc_cloud_set_clock(nvc_cloud_clock_fn clock) { g_clock = clock; }

nvc_config_host_type nvc_host_detect_type() {
  // The first probe that succeeds decides; EC2 is probed before Azure on the shared metadata
  // address, and Fargate is checked only when no metadata server answered.
  if (probe_ec2()) return NVC_HOST_TYPE_AMAZON_EC2;
  if (probe_azure()) return NVC_HOST_TYPE_MS_AZURE;
  if (probe_cloudstack()) return NVC_HOST_TYPE_CLOUDSTACK;
  if (nvc_container_is_fargate()) {
    nvc_log_write(k_detect, nvc_log_level::info, "NVC00747", 0, 0,
                  "Local host appears to be in Amazon ECS environment");
    return NVC_HOST_TYPE_AMAZON_ECS;
  }
  nvc_log_write(k_detect, nvc_log_level::info, "NVC00710", 0, 0,
                "No known VM environments detected; local host appears to be standalone");
  return NVC_HOST_TYPE_STANDALONE;
}

bool fetch_ec2_meta_token(nvc_socket_session *session, uint32_t timeout_ms, nvc_buffer *out) {
  // Wiped first, so a failed call never leaves an earlier token behind in out.
  wipe(out);
  char ttl_line[64];
  // The token's lifetime in whole seconds: 30000 ms asks for 30 s, and anything under 1000 ms asks
  // for 0.
  snprintf(ttl_line, sizeof(ttl_line), "X-AWS-EC2-Metadata-Token-TTL-Seconds: %u",
           timeout_ms / 1000);
  const char *lines[] = {ttl_line};
  int32_t rc =
      nvc_http_request(session, "/latest/api/token", lines, 1, nullptr, 0, nullptr, 0, 0,
                       NVC_HTTP_PUT, false);
  if (rc != 0 || nvc_http_get_via_seen(session)) return false;
  // A session that accepts error codes would hand back an error page here,
  // which is no token.
  int64_t code = nvc_http_get_response_code(session);
  if (code < 200 || code > 299) return false;
  int32_t size = nvc_http_get_remaining(session);
  if (size <= 0) return false;
  const uint64_t prefix = sizeof(k_token_prefix) - 1;
  // For a 44-byte token this reserves 26 + 44 + 1 = 71 bytes: the prefix, the token received
  // straight after it, and the final NUL.
  nvc_buffer_reserve(out, prefix + static_cast<uint64_t>(size) + 1);
  nvc_buffer_append(out, k_token_prefix, prefix);
  nvc_buffer_extend(out, static_cast<uint64_t>(size));
  int32_t got = nvc_http_recv(session, out->data + prefix, size);
  // The token becomes a header line: bytes that end or split a line make
  // it unusable.
  if (got != size || memchr(out->data + prefix, '\0', static_cast<size_t>(size)) ||
      memchr(out->data + prefix, '\r', static_cast<size_t>(size)) ||
      memchr(out->data + prefix, '\n', static_cast<size_t>(size))) {
    wipe(out);
    return false;
  }
  nvc_buffer_append(out, "", 1);
  nvc_log_write(k_token, nvc_log_level::debug, "NVC00743", 0, 0,
                "Extracted EC2 metadata session token");
  return true;
}

bool nvc_cloud_is_cached_server(const sockaddr_storage *server) {
  // Compared by address: only a pointer to the remembered server itself matches, not a copy of it.
  return server == &g_state.cloudstack_server;
}

bool get_cloudstack_dhcp(uint64_t *count, sockaddr_storage **servers) {
  nvc_system_global_guard lock;
  // A remembered server of a known family is handed out as a one-element array pointing at the
  // global itself, so the DHCP lease files are not read again.
  sockaddr_storage *cached = &g_state.cloudstack_server;
  if (cached->ss_family == AF_INET || cached->ss_family == AF_INET6) {
    char text[256];
    nvc_host_ip_ntoa(cached, text, sizeof(text));
    nvc_log_write("get_cloudstack_dhcp", nvc_log_level::trace, "NVC00721", 0, 0,
                  "Using cached Cloudstack metadata server %s", text);
    *count = 1;
    *servers = cached;
    return true;
  }
  return nvc_system_get_dhcp_srvs(count, servers);
}

void cache_cloudstack_dhcp(const sockaddr_storage *server) {
  nvc_system_global_guard lock;
  sockaddr_storage *cached = &g_state.cloudstack_server;
  // The remembered server passed back in is left as it is.
  if (server == cached) return;
  char text[256];
  nvc_host_ip_ntoa(server, text, sizeof(text));
  nvc_log_write("cache_cloudstack_dhcp", nvc_log_level::trace, "NVC00720", 0, 0,
                "Caching Cloudstack metadata server %s", text);
  // Only the family's own struct is copied over a zeroed slot; an unknown family copies the whole
  // storage.
  size_t size = server->ss_family == AF_INET    ? sizeof(sockaddr_in)
                : server->ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                : sizeof(sockaddr_storage);
  memset(cached, 0, sizeof(*cached));
  memcpy(cached, server, size);
}

void nvc_cloud_forget_cloudstack_server() {
  nvc_system_global_guard lock;
  memset(&g_state.cloudstack_server, 0, sizeof(g_state.cloudstack_server));
}

char *nvc_host_first_line(char *text, bool uuid_upper) {
  if (!text) return nullptr;
  // Cut in place at the first CR or LF; a value that is empty or starts with a line break gives
  // null.
  text[strcspn(text, "\r\n")] = '\0';
  if (!text[0]) return nullptr;
  if (uuid_upper && is_uuid(text)) {
    // Upper-cased in place, and only when the whole first line has the UUID form, so other values
    // keep their case.
    for (char *c = text; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  }
  return text;
}

bool nvc_host_fetch_api_meta_item(nvc_socket_session *session, int64_t start, uint32_t budget_ms,
                                  int32_t host_type, nvc_buffer *headers, nvc_buffer *out,
                                  const char *format, ...) {
  // Paths are formatted into 256 bytes; vsnprintf cuts a longer one short.
  char path[256];
  va_list args;
  va_start(args, format);
  vsnprintf(path, sizeof(path), format, args);
  va_end(args);

  // Taken once: the repeat with a session token has what was left before.
  uint32_t remaining = nvc_time_remaining_ms_at(now(), start, budget_ms);
  if (remaining == 0) {
    nvc_log_write(k_item, nvc_log_level::error, "NVC00729", 0, 0,
                  "Could not extract API metadata item '%s': %u ms timeout expired", path,
                  budget_ms);
    return false;
  }
  // The answer is appended after whatever out held; get clears it first, so value_at is 0 there.
  const uint64_t value_at = out->len;
  for (;;) {
    nvc_log_write(k_item, nvc_log_level::trace, "NVC00730", 0, 0,
                  "Fetching API metadata item '%s'", path);
    // The extra header buffer always ends in a NUL, either Azure's header appended with its
    // terminator or a token line, so its data serves as one C string.
    const char *line = headers->len ? reinterpret_cast<const char *>(headers->data) : nullptr;
    int32_t rc = nvc_http_request(session, path, line ? &line : nullptr, line ? 1 : 0, nullptr, 0,
                                  nullptr, 0, remaining, NVC_HTTP_GET, false);
    if (rc != 0) {
      nvc_log_write(k_item, nvc_log_level::error, "NVC00700", 0, 0,
                    "Could not extract API metadata item '%s'", path);
      return false;
    }
    if (nvc_http_get_via_seen(session)) {
      nvc_log_write(k_item, nvc_log_level::error, "NVC00712", 0, 0,
                    "HTTP proxy detected while fetching metadata item '%s'", path);
      return false;
    }
    int64_t code = nvc_http_get_response_code(session);
    if (code == 404) {
      nvc_log_write(k_item, nvc_log_level::trace, "NVC00724", 0, 0,
                    "Response code 404 treated as empty data for item '%s'", path);
      break;
    }
    // At most one token fetch per source: once extra_headers holds a token, every later item sends
    // it, and a second 401 falls through to the failure below.
    if (code == 401 && host_type == static_cast<int32_t>(NVC_HOST_TYPE_AMAZON_EC2) &&
        headers->len == 0 && fetch_ec2_meta_token(session, budget_ms, headers)) {
      continue;
    }
    if (code >= 300) {
      nvc_log_write(k_item, nvc_log_level::error, "NVC00728", 0, 0,
                    "Could not extract API metadata item '%s': response code is %u", path,
                    static_cast<unsigned>(code));
      return false;
    }
    int32_t size = nvc_http_get_remaining(session);
    int32_t got = -1;
    // A negative remaining size counts as invalid; a size of 0 reads nothing and gives an empty
    // value.
    if (size >= 0) {
      nvc_buffer_extend(out, static_cast<uint64_t>(size));
      got = size ? nvc_http_recv(session, out->data + value_at, size) : 0;
    }
    if (got != size) {
      out->len = value_at;
      nvc_log_write(k_item, nvc_log_level::error, "NVC00711", 0, 0,
                    "Size %d of metadata item '%s' is invalid", size, path);
      return false;
    }
    break;
  }
  // The NUL makes the value a C string; after a 404 it is the empty string.
  nvc_buffer_append(out, "", 1);
  nvc_log_write(k_item, nvc_log_level::debug, "NVC00731", 0, 0,
                "Extracted API metadata item '%s' raw value '%s'", path,
                reinterpret_cast<const char *>(out->data + value_at));
  return true;
}

nvc_socket_session *nvc_cloud_open_metadata_service(const char *server,
                                                    const char *const *headers, int32_t count) {
  nvc_http_conn conn;
  memset(&conn, 0, sizeof(conn));
  conn.host = server;
  conn.header_count = count;
  conn.headers = headers;
  // On the instance's own link: never through a proxy.
  conn.proxy = "";
  // Error statuses come back to the caller, who tells a missing item from a failure.
  conn.ignore_errors = 1;
  conn.retry = 1;
  conn.transfer_timeout_ms = NVC_CLOUD_FETCH_BUDGET_MS;
  conn.accept_type = "text/plain";
  nvc_socket_session *session = nvc_http_open(&conn);
  if (session) nvc_http_set_max_answer_size(session, NVC_CLOUD_MAX_DOCUMENT_SIZE);
  return session;
}

bool fetch_api_metadata(api_metadata_source *source, const char *server, nvc_dict::dict *data) {
  // The budget is counted from before the session is opened, so a slow connect shortens every
  // item.
  int64_t start = now();
  static const char *const headers[] = {"Connection: keep-alive"};
  // A session that cannot be opened fails the fetch with EINVAL.
  int error = EINVAL;
  nvc_http_session_owner session(nvc_cloud_open_metadata_service(server, headers, 1));
  if (session) {
    fetch_state state(source, session.get(), start, data);
    error = collect(&state);
  }
  // The connection is closed before the result is logged.
  session.reset();
  if (error != 0) {
    nvc_log_write(k_fetch, nvc_log_level::error, "NVC00702", 1, error,
                  "Could not extract API metadata");
    return false;
  }
  nvc_log_write(k_fetch, nvc_log_level::trace, "NVC00703", 0, 0,
                "API metadata extracted successfully");
  return true;
}

bool nvc_host_fetch_cloud_metadata(nvc_config_host_type host_type, nvc_dict::dict *data,
                                   bool *containers_incomplete) {
  // owner wipes and frees the header buffer, and with it any token, on every return.
  source_owner owner;
  api_metadata_source *source = &owner.source;
  source->host_type = static_cast<int32_t>(host_type);
  // The shutdown state at the start, against which fetch_state::ended_by_shutdown and
  // fetch_cloudstack test for a later request.
  source->shutdown_at_start = nvc_system_is_shutdown();
  bool ok = false;
  switch (host_type) {
    case NVC_HOST_TYPE_AMAZON_EC2:
      source->items = ec2_metadata_items;
      source->interface_items = ec2_interface_items;
      ok = fetch_api_metadata(source, NVC_CLOUD_METADATA_ADDRESS, data);
      break;
    case NVC_HOST_TYPE_MS_AZURE:
      // Appended with its NUL, as nvc_host_fetch_api_meta_item reads the buffer's data as a C
      // string.
      nvc_buffer_append(&source->extra_headers, "Metadata: true", sizeof("Metadata: true"));
      source->items = azure_metadata_items;
      source->interface_items = azure_interface_items;
      source->ipv4_items = azure_ipv4_items;
      source->ipv6_items = azure_ipv6_items;
      ok = fetch_api_metadata(source, NVC_CLOUD_METADATA_ADDRESS, data);
      break;
    case NVC_HOST_TYPE_CLOUDSTACK:
      source->items = cloudstack_metadata_items;
      ok = fetch_cloudstack(source, data);
      break;
    // ECS, standalone and unknown types fetch nothing and return false, leaving
    // containers_incomplete false.
    default:
      break;
  }
  if (containers_incomplete) *containers_incomplete = source->containers_incomplete;
  return ok;
}
