/*
 * Finds an ECS task metadata service, checks that it describes a Fargate task, remembers where it
 * is, and later turns its task document into host metadata. nvc_container_is_fargate tries the
 * candidate addresses in order; probe_address downloads each one's document and, on a Fargate
 * verdict, remember copies host, port and path into g_cache. nvc_container_get_ecs_task_meta_conn
 * builds a connection from g_cache, and nvc_container_fetch_ecs_task_metadata uses it to download
 * the document. extract_task then writes the host keys, each container, the images, the addresses
 * and the MACs into the dict. g_cache persists across calls and is emptied only by
 * nvc_container_forget_ecs_task_meta.
 */
#include "lifecycle/nvc_container_ecs.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lifecycle/nvc_docker.h"
#include "lifecycle/nvc_host_addr.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "transport/nvc_config.h"
#include "transport/nvc_http.h"
#include "transport/nvc_url.h"

namespace {

// Routine names given to the log writer as the source of each message.
const char k_probe[] = "nvc_container_is_fargate";
const char k_conn[] = "nvc_container_get_ecs_task_meta_conn";
const char k_fetch[] = "nvc_container_fetch_ecs_task_metadata";

// Both connection builders point at this one-element array with header_count set to 1.
const char *const k_keep_alive[] = {"Connection: keep-alive"};

// The service found by the probe. Filled once a Fargate task answered and
// never emptied, so later probes ask nobody. Used by one thread only.
struct nvc_ecs_task_meta_cache {
  // The host field is the marker: nvc_container_is_fargate treats a non-empty host as a known
  // service.
  bool https;
  char host[256];  // empty while no service is known
  uint16_t port;
  char path[256];
};
nvc_ecs_task_meta_cache g_cache = {};

// With a variable, the address is its environment value followed by suffix; without one, suffix is
// the whole address.
struct candidate {
  const char *variable;  // null for the fixed address
  const char *suffix;
};

// Order matters: the first candidate that gives a verdict, Fargate or another launch type, ends
// the search.
const candidate k_candidates[] = {
    {"ECS_CONTAINER_METADATA_URI_V4", "/task"},
    {"ECS_CONTAINER_METADATA_URI", "/task"},
    {nullptr, NVC_ECS_TASK_METADATA_V2_URL},
};

// probe_no_task covers an unparsable address, a failed request, an unusable document and a service
// that cannot be remembered; in each case the next candidate is tried.
enum probe_result { probe_no_task, probe_fargate, probe_other_launch };

// The memset zeroes every field before nvc_config_init_http_conn, and the assignments that follow
// override whatever it set for them. Timeouts are 5 s to connect and 30 s to transfer, shorter
// than the 120 s the fetch connection gets.
void fill_probe_conn(nvc_http_conn *conn) {
  memset(conn, 0, sizeof(*conn));
  nvc_config_init_http_conn(conn);
  conn->header_count = 1;
  conn->headers = k_keep_alive;
  conn->connect_timeout_ms = 5000;
  conn->transfer_timeout_ms = 30000;
  conn->accept_type = "application/json";
  conn->client_cert = 0;
  conn->https = 0;
  conn->follow_redirects = 0;
  conn->url_host = nullptr;
  // The task metadata service lives on the task's own link: never via a proxy.
  conn->proxy = "";
  conn->verify_server = 1;
  conn->retry = 1;
  conn->quiet = 1;
}

// Remembers the service; false when a part does not fit its slot, since a
// cut host or path would name another service.
bool remember(const nvc_http_conn *conn) {
  // The copy is built in a local first, so g_cache changes only when both parts fit. The host must
  // be non-empty, because an empty host would look like no service. A 256-character host makes
  // snprintf return 256, which fails the test.
  nvc_ecs_task_meta_cache found = {};
  found.https = conn->https != 0;
  found.port = conn->port;
  int host_length = snprintf(found.host, sizeof(found.host), "%s", conn->host ? conn->host : "");
  int path_length = snprintf(found.path, sizeof(found.path), "%s", conn->path ? conn->path : "");
  if (host_length <= 0 || static_cast<size_t>(host_length) >= sizeof(found.host) ||
      path_length < 0 || static_cast<size_t>(path_length) >= sizeof(found.path)) {
    return false;
  }
  g_cache = found;
  return true;
}

// Asks one address for its task document.
probe_result probe_address(char *address) {
  // host and path come from the parsed address and stay in conn, which remember copies from.
  nvc_http_conn conn;
  fill_probe_conn(&conn);
  bool https = false;
  char *host = nullptr;
  char *path = nullptr;
  uint16_t port = 0;
  if (!nvc_http_parse_url(address, &https, nullptr, nullptr, &host, &port, &path)) {
    return probe_no_task;
  }
  conn.https = https;
  conn.host = host;
  conn.port = port;
  conn.path = path;
  nvc_http_session_owner session(nvc_http_open(&conn));
  if (!session) return probe_no_task;
  if (nvc_http_request_simple(session.get(), conn.path, nullptr, 0, nullptr, 0) < 0) {
    return probe_no_task;
  }
  // A negative remaining size counts as no task; otherwise exactly that many bytes must arrive.
  int32_t size = nvc_http_get_remaining(session.get());
  if (size < 0) return probe_no_task;
  nvc_buffer_owner body;
  nvc_buffer_extend(&body.buf, static_cast<uint64_t>(size));
  if (size > 0 && nvc_http_recv(session.get(), body.buf.data, size) != size) return probe_no_task;
  // The NUL ends the body so the JSON loader can read it as a C text.
  nvc_buffer_append(&body.buf, "", 1);
  nvc_json_owner document(nvc_json_load(reinterpret_cast<const char *>(body.buf.data), false));
  if (!document) return probe_no_task;
  nvc_json_scalar member;
  // A string TaskARN is what marks the answer as a task document.
  if (nvc_json_get_member(document.get(), "TaskARN", &member) != NVC_JSON_STRING) {
    return probe_no_task;
  }
  // A missing LaunchType counts as Fargate. Otherwise the value must be exactly seven characters
  // matching "fargate" in any case: "FARGATE" passes, while a longer value such as "fargate_spot"
  // fails the length test.
  nvc_json_kind kind = nvc_json_get_member(document.get(), "LaunchType", &member);
  bool fargate = kind == NVC_JSON_NONE ||
                 (kind == NVC_JSON_STRING && member.length == 7 &&
                  strncasecmp(member.value.string, "fargate", 7) == 0);
  if (!fargate) return probe_other_launch;
  // When remember fails, a Fargate verdict becomes probe_no_task, so the next candidate is still
  // tried.
  return remember(&conn) ? probe_fargate : probe_no_task;
}

// The first line of a text (see nvc_container_next_line), cut at a NUL
// character too: every consumer takes it as a C text. Empty when there is
// none.
std::string first_line(const nvc_json_scalar &text) {
  // For the text "\r\nabc\r\ndef", leading CR/LF is skipped and the result is "abc".
  const char *at = text.value.string;
  size_t length = static_cast<size_t>(text.length);
  if (!at || !nvc_container_next_line(&at, &length)) return std::string();
  return std::string(at, strnlen(at, length));
}

// The first line of a string member; empty when absent or of another kind.
std::string member_line(const nvc_json_value *object, const char *key) {
  nvc_json_scalar member;
  if (nvc_json_get_member(object, key, &member) != NVC_JSON_STRING) return std::string();
  return first_line(member);
}

// Used to reject DNS names that are only a numeric IPv4 or IPv6 address.
bool is_address(const std::string &text) {
  sockaddr_storage numeric;
  return nvc_host_ip_aton(text.c_str(), &numeric);
}

void add_text(nvc_dict::dict *dict, const char *key, const std::string &text) {
  if (!text.empty()) nvc_dict_add_str(dict, key, text.c_str());
}

// "arn:partition:service:region:account:resource[:more]". The region and
// account become host keys; the task's own name is the instance id.
void add_task_arn(nvc_dict::dict *data, const std::string &arn) {
  // The split routine takes a writable char buffer, so the ARN is copied and NUL-terminated first.
  // After the loop, field holds the third field (the service), and the region and account follow
  // it. For "arn:aws:ecs:r1:111:task/x", ec2_region is "r1" and the account is "111". An empty
  // region or account is skipped, but parsing goes on.
  std::vector<char> copy(arn.begin(), arn.end());
  copy.push_back('\0');
  char *cursor = nullptr;
  char *field = nvc_container_split_field(copy.data(), ':', &cursor);
  for (int required = 1; required < 3 && field; ++required) {
    field = nvc_container_split_field(nullptr, ':', &cursor);
  }
  if (!field) return;
  char *region = nvc_container_split_field(nullptr, ':', &cursor);
  if (!region) return;
  if (*region) nvc_dict_add_str(data, "ec2_region", region);
  char *account = nvc_container_split_field(nullptr, ':', &cursor);
  if (!account) return;
  if (*account) {
    nvc_dict_list_append_str(nvc_dict_add_list(data, "account_ids"), account);
    nvc_dict_add_str(data, "ec2_account_id", account);
  }
  char *resource = nvc_container_split_field(nullptr, ':', &cursor);
  if (!resource) return;
  // A sixth ':' field, when present, is taken as the instance id in place of anything after a '/'.
  if (char *qualifier = nvc_container_split_field(nullptr, ':', &cursor)) {
    if (*qualifier) nvc_dict_add_str(data, "ec2_instance_id", qualifier);
    return;
  }
  // "task/cluster/id" in the newer form, "task/id" in the older one.
  char *rest = nullptr;
  // Otherwise the instance id is the text after the first '/' of the resource, when that text is
  // non-empty.
  if (nvc_container_split_field(resource, '/', &rest) && rest && *rest) {
    nvc_dict_add_str(data, "ec2_instance_id", rest);
  }
}

// Family and revision are joined with ':', so Family "web" with Revision 5 gives "web:5". A
// revision that is missing, of another kind, or an empty string leaves the family alone, and no
// family means no key.
void add_family(nvc_dict::dict *data, const nvc_json_value *document) {
  std::string family = member_line(document, "Family");
  if (family.empty()) return;
  nvc_json_scalar revision;
  switch (nvc_json_get_member(document, "Revision", &revision)) {
    case NVC_JSON_STRING: {
      std::string line = first_line(revision);
      if (!line.empty()) family += ":" + line;
      break;
    }
    case NVC_JSON_INTEGER:
      family += ":" + std::to_string(static_cast<long long>(revision.value.integer));
      break;
    default:
      break;
  }
  nvc_dict_add_str(data, "ec2_ami_id", family.c_str());
}

// The text a label value is mapped with; empty for kinds that carry none.
std::string label_text(nvc_json_kind kind, const nvc_json_scalar &value) {
  // Numbers are printed into a 512-byte buffer. "%lf" prints six decimals, so 1.5 gives
  // "1.500000". Nulls, objects and arrays give empty text, and the caller skips those labels.
  char number[512];
  switch (kind) {
    case NVC_JSON_STRING:
      return first_line(value);
    case NVC_JSON_INTEGER:
      snprintf(number, sizeof(number), "%lld", static_cast<long long>(value.value.integer));
      return number;
    case NVC_JSON_REAL:
      snprintf(number, sizeof(number), "%lf", value.value.real);
      return number;
    case NVC_JSON_BOOL:
      return value.value.boolean ? "true" : "false";
    default:
      return std::string();
  }
}

// Everything one fetch gathers besides the dict.
struct task_state {
  // The eight lists are in the parameter order of nvc_host_add_local_addresses: public v4, local
  // v4, public v6, local v6, then the four _net lists. The two wanted flags are cleared once a
  // network supplies that host name, and are then passed on to nvc_host_add_addresses.
  nvc_dict::dict *data;
  nvc_dict::list *containers = nullptr;
  // Image id to its names, both in byte order.
  std::map<std::string, std::set<std::string>> images;
  nvc_buffer_owner host[8];
  nvc_buffer_owner macs;
  bool public_name_wanted = true;
  bool local_name_wanted = true;

  explicit task_state(nvc_dict::dict *d) : data(d) {}

  // Looks up the dict before creating it, so the containers and images lists share one
  // "container_metadata" entry.
  nvc_dict::dict *container_metadata() {
    nvc_dict::elem *found = nvc_dict_find_mutable(data, "container_metadata", false);
    if (found) return nvc_dict_elem_mutable_dict(found);
    return nvc_dict_add_dict(data, "container_metadata");
  }

  nvc_buffer *list(int index) { return &host[index].buf; }
};

// The flags start at ECS and are passed to add_container_label through ctx, so the orchestrator
// type is set only after every label has been fed. Labels with an empty key or empty text are
// skipped.
void add_labels(const nvc_json_value *container, nvc_dict::dict *model) {
  nvc_container_label_ctx ctx;
  ctx.container = model;
  ctx.orchestrator_flags = nvc_container_flag_ecs;
  ctx.want_port_mappings = true;
  nvc_json_scalar labels;
  if (nvc_json_get_member(container, "Labels", &labels) == NVC_JSON_OBJECT) {
    nvc_json_cursor cursor = nvc_json_cursor_start(labels.value.handle);
    const char *key = nullptr;
    nvc_json_scalar value;
    for (nvc_json_kind kind; (kind = nvc_json_cursor_next(&cursor, &key, &value)) != NVC_JSON_NONE;) {
      if (!key || !*key) continue;
      std::string text = label_text(kind, value);
      if (!text.empty()) add_container_label(key, text.c_str(), &ctx);
    }
  }
  nvc_container_set_orchestrator_type(ctx.orchestrator_flags, model);
}

// Every non-empty first line of the string elements of member.
std::vector<std::string> string_lines(const nvc_json_value *object, const char *member) {
  // Elements that are not strings, or whose first line is empty, are dropped.
  std::vector<std::string> lines;
  nvc_json_scalar array;
  if (nvc_json_get_member(object, member, &array) != NVC_JSON_ARRAY) return lines;
  uint64_t count = nvc_json_size(array.value.handle);
  for (uint64_t i = 0; i < count; ++i) {
    nvc_json_scalar item;
    if (nvc_json_get_item(array.value.handle, i, nullptr, &item) != NVC_JSON_STRING) continue;
    std::string line = first_line(item);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// own holds this container's four address lists, while every address also goes into the task's
// first four host lists. network_mode comes from the first network with a non-empty mode.
void add_networks(task_state *task, const nvc_json_value *container, nvc_dict::dict *model) {
  nvc_buffer_owner own[4];
  bool has_mode = false;
  bool has_local_name = false;
  nvc_json_scalar networks;
  nvc_json_kind kind = nvc_json_get_member(container, "Networks", &networks);
  uint64_t count = kind == NVC_JSON_ARRAY ? nvc_json_size(networks.value.handle) : 0;
  for (uint64_t i = 0; i < count; ++i) {
    nvc_json_scalar item;
    if (nvc_json_get_item(networks.value.handle, i, nullptr, &item) != NVC_JSON_OBJECT) continue;
    const nvc_json_value *network = item.value.handle;
    if (!has_mode) {
      std::string mode = member_line(network, "NetworkMode");
      has_mode = !mode.empty();
      add_text(model, "network_mode", mode);
    }
    // Only the first usable public name of the whole task becomes the host's public_hostname.
    if (task->public_name_wanted) {
      std::string name = member_line(network, "PublicDNSName");
      if (!name.empty() && !is_address(name)) {
        nvc_dict_add_str(task->data, "public_hostname", name.c_str());
        task->public_name_wanted = false;
      }
    }
    std::string local_name = member_line(network, "PrivateDNSName");
    // The container keeps the first local name among its own networks, and the host keeps the
    // first local name of the task.
    if (!local_name.empty() && !is_address(local_name)) {
      if (!has_local_name) nvc_dict_add_str(model, "local_hostname", local_name.c_str());
      if (task->local_name_wanted) {
        nvc_dict_add_str(task->data, "local_hostname", local_name.c_str());
      }
      has_local_name = true;
      task->local_name_wanted = false;
    }
    for (const char *member : {"IPv4Addresses", "IPv6Addresses"}) {
      for (const std::string &address : string_lines(network, member)) {
        nvc_host_add_metadata_text_addr(address.c_str(), nullptr, &own[0].buf, &own[1].buf,
                                        &own[2].buf, &own[3].buf, nullptr, nullptr, nullptr,
                                        nullptr);
        nvc_host_add_metadata_text_addr(address.c_str(), nullptr, task->list(0), task->list(1),
                                        task->list(2), task->list(3), nullptr, nullptr, nullptr,
                                        nullptr);
      }
    }
    std::string mac = member_line(network, "MACAddress");
    if (!mac.empty()) nvc_host_append_mac(mac.c_str(), &task->macs.buf);
  }
  // The container's addresses are written once, after all its networks, with both name flags
  // false.
  nvc_host_add_addresses(model, &own[0].buf, &own[1].buf, &own[2].buf, &own[3].buf, nullptr,
                         nullptr, nullptr, nullptr, false, false);
}

void add_container(task_state *task, const nvc_json_value *container) {
  // A container without a DockerId or an ImageID is skipped silently.
  std::string id = member_line(container, "DockerId");
  std::string image = member_line(container, "ImageID");
  if (id.empty() || image.empty()) return;
  // The list is created on the first kept container, so a task without one gets no "containers"
  // entry.
  if (!task->containers) {
    task->containers = nvc_dict_add_list(task->container_metadata(), "containers");
  }
  nvc_dict::dict *model = nvc_dict_list_append_dict(task->containers);
  nvc_dict_add_str(model, "id", id.c_str());
  add_text(model, "name", member_line(container, "DockerName"));
  add_text(model, "created", member_line(container, "CreatedAt"));
  // Creating the map entry here records the image even when it has no name; the set drops repeated
  // names.
  std::set<std::string> &names = task->images[image];
  std::string name = member_line(container, "Image");
  if (!name.empty()) names.insert(name);
  nvc_dict_add_str(model, "image", image.c_str());
  add_labels(container, model);
  add_networks(task, container, model);
}

void finish_container_metadata(task_state *task) {
  // "images" is filled only when a container was kept, so "container_metadata" exists exactly when
  // something was added. An image without names gets only its id.
  if (task->containers) nvc_dict_normalize_list(task->containers, nvc_dict_flag_sort, 0, 0);
  if (!task->images.empty()) {
    nvc_dict::list *images = nvc_dict_add_list(task->container_metadata(), "images");
    for (const auto &entry : task->images) {
      nvc_dict::dict *image = nvc_dict_list_append_dict(images);
      nvc_dict_add_str(image, "id", entry.first.c_str());
      if (entry.second.empty()) continue;
      nvc_dict::list *tags = nvc_dict_add_list(image, "repo_tags");
      for (const std::string &name : entry.second) nvc_dict_list_append_str(tags, name.c_str());
    }
    nvc_dict_normalize_list(images, nvc_dict_flag_sort, 0, 0);
  }
  nvc_dict::elem *found = nvc_dict_find_mutable(task->data, "container_metadata", false);
  if (!found) return;
  nvc_dict::dict *metadata = nvc_dict_elem_mutable_dict(found);
  nvc_dict_add_str(metadata, "runtime_name", "fargate");
  nvc_dict_normalize(metadata, nvc_dict_flag_sort, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0);
}

// The document's members into data; the error number of a failure, else 0.
int extract_task(const nvc_json_value *document, nvc_dict::dict *data) {
  // The host keys are written before the containers, so a later address failure still leaves them,
  // and the containers, in data.
  std::string arn = member_line(document, "TaskARN");
  if (!arn.empty()) add_task_arn(data, arn);
  add_family(data, document);
  std::string launch_type = member_line(document, "LaunchType");
  // LaunchType is lowercased, and a missing one becomes "fargate", as in the probe.
  for (char &c : launch_type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (launch_type.empty()) launch_type = "fargate";
  nvc_dict_add_str(data, "ec2_instance_type", launch_type.c_str());
  add_text(data, "ec2_availability_zone", member_line(document, "AvailabilityZone"));

  task_state task(data);
  nvc_json_scalar containers;
  if (nvc_json_get_member(document, "Containers", &containers) == NVC_JSON_ARRAY) {
    uint64_t count = nvc_json_size(containers.value.handle);
    for (uint64_t i = 0; i < count; ++i) {
      nvc_json_scalar item;
      if (nvc_json_get_item(containers.value.handle, i, nullptr, &item) == NVC_JSON_OBJECT) {
        add_container(&task, item.value.handle);
      }
    }
  }
  finish_container_metadata(&task);

  int rc = nvc_host_add_local_addresses(task.list(0), task.list(1), task.list(2), task.list(3),
                                        task.list(4), task.list(5), task.list(6), task.list(7));
  // On failure the host addresses and MACs are not written, but the keys and containers already
  // are.
  if (rc != 0) return rc;
  nvc_host_add_addresses(data, task.list(0), task.list(1), task.list(2), task.list(3),
                         task.list(4), task.list(5), task.list(6), task.list(7),
                         task.public_name_wanted, task.local_name_wanted);
  nvc_dict_line_set macs;
  // MACs were gathered as lines in one buffer; they are split here and each becomes one entry of
  // "macs".
  nvc_dict_split_lines(&task.macs.buf, &macs);
  if (!macs.empty()) {
    nvc_dict::list *list = nvc_dict_add_list(data, "macs");
    for (const char *mac : macs) nvc_dict_list_append_str(list, mac);
  }
  return 0;
}

// Returns false so callers can return its result directly.
bool fetch_failed(int error_number) {
  nvc_log_write(k_fetch, nvc_log_level::error, "NVC02205", 1, error_number,
                "Could not extract ECS task metadata");
  return false;
}

}  // namespace

bool nvc_container_is_fargate() {
  // A remembered service answers at once, without any network request.
  if (g_cache.host[0]) return true;
  for (const candidate &c : k_candidates) {
    nvc_log_write(k_probe, nvc_log_level::trace, "NVC02203", 0, 0,
                  "Trying ECS task metadata service '%s%s%s'", c.variable ? "$" : "",
                  c.variable ? c.variable : "", c.suffix);
    char address[256];
    int length = 0;
    if (c.variable) {
      const char *value = getenv(c.variable);
      // An unset or empty variable skips its candidate.
      if (!value || !*value) continue;
      length = snprintf(address, sizeof(address), "%s%s", value, c.suffix);
    } else {
      length = snprintf(address, sizeof(address), "%s", c.suffix);
    }
    // A cut address would ask another path of the service.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(address)) continue;
    switch (probe_address(address)) {
      case probe_fargate:
        nvc_log_write(k_probe, nvc_log_level::trace, "NVC02202", 0, 0,
                      "ECS task metadata service found: %d, Fargate: %d", 1, 1);
        return true;
      // Another launch type is not cached, so each later call probes again.
      case probe_other_launch:
        nvc_log_write(k_probe, nvc_log_level::trace, "NVC02202", 0, 0,
                      "ECS task metadata service found: %d, Fargate: %d", 1, 0);
        return false;
      case probe_no_task:
        break;
    }
  }
  nvc_log_write(k_probe, nvc_log_level::trace, "NVC02202", 0, 0,
                "ECS task metadata service found: %d, Fargate: %d", 0, 0);
  return false;
}

bool nvc_container_get_ecs_task_meta_conn(nvc_http_conn *conn) {
  // conn is zeroed even on failure.
  memset(conn, 0, sizeof(*conn));
  if (!nvc_container_is_fargate()) {
    nvc_log_write(k_conn, nvc_log_level::error, "NVC02201", 0, 0,
                  "No ECS task metadata service found");
    return false;
  }
  // The controller's CA path stays: it matters only for an https service.
  nvc_config_init_http_conn(conn);
  // conn points into g_cache, so these pointers stay valid only until
  // nvc_container_forget_ecs_task_meta empties it.
  conn->path = g_cache.path;
  conn->host = g_cache.host;
  conn->port = g_cache.port;
  conn->https = g_cache.https;
  conn->header_count = 1;
  conn->headers = k_keep_alive;
  conn->verify_server = 1;
  conn->retry = 1;
  conn->accept_type = "application/json";
  conn->url_host = nullptr;
  conn->proxy = "";
  conn->client_cert = 0;
  conn->follow_redirects = 0;
  // Also passed to the fetch as its time limit.
  conn->transfer_timeout_ms = 120000;
  return true;
}

bool nvc_container_fetch_ecs_task_metadata(nvc_dict::dict *data) {
  // Read before the connection builder, which may run the probe, then handed to
  // nvc_host_fetch_api_meta_item with the transfer timeout.
  int64_t start = static_cast<int64_t>(time(nullptr));
  nvc_http_conn conn;
  if (!nvc_container_get_ecs_task_meta_conn(&conn)) return fetch_failed(EINVAL);
  nvc_http_session_owner session(nvc_http_open(&conn));
  if (!session) return fetch_failed(EINVAL);
  nvc_buffer_owner headers;
  nvc_buffer_owner body;
  nvc_http_set_max_answer_size(session.get(), NVC_CLOUD_MAX_DOCUMENT_SIZE);
  if (!nvc_host_fetch_api_meta_item(session.get(), start,
                                    static_cast<uint32_t>(conn.transfer_timeout_ms),
                                    static_cast<int32_t>(NVC_HOST_TYPE_AMAZON_ECS), &headers.buf,
                                    &body.buf, "%s", conn.path)) {
    return fetch_failed(EINVAL);
  }
  // NUL-terminated for the loader, as in the probe.
  nvc_buffer_append(&body.buf, "", 1);
  nvc_json_owner document(nvc_json_load(reinterpret_cast<const char *>(body.buf.data), true));
  if (!document) return fetch_failed(EINVAL);
  int rc = extract_task(document.get(), data);
  // Any keys written before the failure stay in data.
  if (rc != 0) return fetch_failed(rc);
  nvc_log_write(k_fetch, nvc_log_level::trace, "NVC02204", 0, 0,
                "ECS task metadata extracted successfully");
  return true;
}

// Skips leading CR/LF, then sets length to the span up to the next CR or LF; the text itself is
// not moved past that line. For "\n\nab\ncd" of length 7, text advances by 2 and length becomes 2.
// Returns false when nothing is left.
bool nvc_container_next_line(const char **text, size_t *length) {
  while (*length && (**text == '\r' || **text == '\n')) {
    ++*text;
    --*length;
  }
  size_t n = 0;
  while (n < *length && (*text)[n] != '\r' && (*text)[n] != '\n') ++n;
  *length = n;
  return n != 0;
}

// The next nvc_container_is_fargate call probes the candidates again.
void nvc_container_forget_ecs_task_meta() { g_cache = nvc_ecs_task_meta_cache{}; }
