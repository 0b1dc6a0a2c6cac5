/*
 * Talks to a container runtime through the CRI gRPC API on a local unix socket and turns what it
 * reports into a "container_metadata" dict. nvc_container_has_cri_api finds which socket and API
 * version answer and caches the result in g_cri under the global mutex.
 * nvc_container_get_cri_metadata lists the running containers and inspects each one, along with
 * its pod and image. It then links containers to images by ref and moves the finished model into
 * the caller's dict. Every call of one collection draws on a single time budget, reached through
 * g_collection, and a spent budget rolls back the host address lists.
 */
#include "lifecycle/nvc_cri.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle/nvc_container_net.h"
#include "lifecycle/nvc_host_addr.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_time.h"
#include "transport/nvc_grpc.h"
#include "transport/nvc_http.h"

// Prefix that nvc_container_strip_registry removes from image names.
const char nvc_container_public_registry[] = "docker.io";

namespace {

namespace cri = runtime::v1;

// Sockets are tried in this order, and the first one where some API version answers wins.
const char *const kCriSockets[] = {"/run/containerd/containerd.sock", "/run/crio/crio.sock"};
// On each socket v1 is tried before v1alpha2. The chosen string is put into each method path by
// method_path.
const char *const kCriVersions[] = {"v1", "v1alpha2"};

// Guarded by nvc_system_global_mutex.
struct cri_cache {
  // socket and version point into the static tables above, so the cached pointers stay valid for
  // the whole process. A null socket means nothing has been found yet.
  const char *socket;
  const char *version;
  // The runtime name and version are copied with snprintf, so anything past 255 characters is cut
  // off.
  char runtime_name[256];
  char runtime_version[256];
};
cri_cache g_cri = {nullptr, nullptr, "", ""};

// One collection gets one budget, as a cloud fetch does: the runtime decides
// how many containers it lists, and each of them costs calls that may each
// keep the collection waiting for their whole wait. The probe of the
// runtime and both tries of the top routine share it (nvc_container_begin_
// cri_budget); a collection run on its own has one of its own.
constexpr uint32_t kCollectionBudgetMs = 120000;
// Read only by new_budget, so a change made through nvc_container_set_cri_budget applies to
// budgets begun after it.
uint32_t g_collection_budget_ms = kCollectionBudgetMs;

struct collection_budget {
  // Seconds from time(); nvc_time_remaining_ms measures budget_ms from this point.
  int64_t start;
  uint32_t budget_ms;
  // The shutdown flag when the budget began: a shutdown requested since
  // spends what is left at once, so that no call starts after it.
  uint8_t shutdown_at_start;
  // Once set it stays set, so every later check fails at once.
  bool spent;
  // Chooses which log message ran_out writes, and it is set only together with spent.
  bool ended_by_shutdown;
  // Stays 0 until take_call_wait copies the wait of the session in use.
  uint32_t call_ms;  // the wait for one call of the session in use
};

// Takes the shutdown flag and the configured length at the moment the budget begins.
collection_budget new_budget() {
  return {static_cast<int64_t>(time(nullptr)), g_collection_budget_ms, nvc_system_is_shutdown(),
          false, false, 0};
}

// The top routine's budget while one is under way; one thread runs a
// collection.
collection_budget g_shared_budget;
// The budget that calls take from now: the shared one, or one collection's own.
collection_budget *g_collection = nullptr;

// Points g_collection at a budget for one scope and restores the previous pointer on exit. This
// way the global never outlives a budget that lives on the stack.
struct collection_scope {
  collection_budget *saved;
  explicit collection_scope(collection_budget *budget) : saved(g_collection) {
    g_collection = budget;
  }
  ~collection_scope() { g_collection = saved; }
};

// Shutdown is checked before time, so a shutdown that comes at the same moment the time runs out
// is reported as a shutdown.
bool out_of_time(collection_budget *budget) {
  if (budget->spent) return true;
  if (nvc_system_shutdown_since(budget->shutdown_at_start)) {
    budget->spent = budget->ended_by_shutdown = true;
  } else if (nvc_time_remaining_ms(budget->start, budget->budget_ms) == 0) {
    budget->spent = true;
  }
  return budget->spent;
}

// A probe connects within 5 s and runs quiet; a real connection gets 30 s. Both allow 30 s per
// transfer. The strings stored here are literals or entries of kCriSockets, so the conn never
// points at memory that goes away.
void fill_conn(nvc_http_conn *conn, const char *socket, bool probing) {
  memset(conn, 0, sizeof(*conn));
  conn->host = "localhost";
  conn->unix_socket_path = socket;
  conn->proxy = "";
  conn->connect_timeout_ms = probing ? 5000 : 30000;
  conn->transfer_timeout_ms = 30000;
  conn->retry = 1;
  conn->quiet = probing ? 1 : 0;
}

// Under the mutex.
void hand_out(nvc_http_conn *conn, const char **version, char *name, size_t name_size,
              char *runtime_version, size_t runtime_version_size) {
  if (conn) fill_conn(conn, g_cri.socket, false);
  if (version) *version = g_cri.version;
  if (name && name_size) snprintf(name, name_size, "%s", g_cri.runtime_name);
  if (runtime_version && runtime_version_size)
    snprintf(runtime_version, runtime_version_size, "%s", g_cri.runtime_version);
}

// Holds nvc_system_lock for the life of a scope, so every early return unlocks.
struct mutex_guard {
  mutex_guard() { nvc_system_lock(); }
  ~mutex_guard() { nvc_system_unlock(); }
};

// Closes the session on every path out of the scope that opened it.
struct session_owner {
  nvc_socket_session *session;
  ~session_owner() { nvc_grpc_close(&session); }
};

struct json_owner {
  nvc_json_value *value = nullptr;
  ~json_owner() { nvc_json_release(&value); }
};

// The format has one %s for the API version, and the result is cut to 255 characters. For example
// "/runtime.%s.RuntimeService/Version" with "v1" gives "/runtime.v1.RuntimeService/Version".
std::string method_path(const char *format, const char *version) {
  char path[256];
  snprintf(path, sizeof(path), format, version);
  return path;
}

// A call of the collection under way waits no longer than what is left of
// its budget, and none is made once the budget is spent. A call that fails
// with nothing left may have been cut short by that wait, or by a shutdown
// request: the budget counts as spent then.
bool collection_call(nvc_socket_session *session, const char *format, const char *version,
                     const google::protobuf::MessageLite &request,
                     google::protobuf::MessageLite *answer) {
  // With no budget in use, the call runs with the session's own transfer timeout.
  collection_budget *budget = g_collection;
  if (budget) {
    if (out_of_time(budget)) {
      // A skipped call leaves a cleared answer, so callers that ignore the result read default
      // values.
      answer->Clear();
      return false;
    }
    uint32_t left = nvc_time_remaining_ms(budget->start, budget->budget_ms);
    // Example: with call_ms 30000 and 100000 ms left the call waits 30000; with only 10000 left it
    // waits 10000.
    nvc_http_set_transfer_timeout(session, std::min(left, budget->call_ms));
  }
  bool ok = nvc_grpc_call(session, method_path(format, version).c_str(), false, &request, answer);
  // This check after a failure marks the budget spent if the time ran out or a shutdown came
  // during the call.
  if (!ok && budget) out_of_time(budget);
  return ok;
}

// Each session of a collection brings its own wait for one call.
void take_call_wait(nvc_socket_session *session) {
  if (g_collection) g_collection->call_ms = nvc_http_get_transfer_timeout(session);
}

// The object or array at the end of a path of object members; null when a
// step is missing or of another kind.
const nvc_json_value *json_path(const nvc_json_value *value,
                                std::initializer_list<const char *> keys, nvc_json_kind want) {
  // Every key but the last must name an object, and the last must have the kind asked for. For
  // example {"config", "linux", "security_context"} walks two objects and returns the third. A
  // null start gives null.
  size_t step = 0;
  for (const char *key : keys) {
    if (!value) return nullptr;
    nvc_json_scalar member;
    nvc_json_kind kind = nvc_json_get_member(value, key, &member);
    if (++step == keys.size()) return kind == want ? member.value.handle : nullptr;
    if (kind != NVC_JSON_OBJECT) return nullptr;
    value = member.value.handle;
  }
  return value;
}

// A string member, or null.
const char *json_string(const nvc_json_value *object, const char *key) {
  // Accepting a null object lets callers chain this behind json_path without their own check.
  if (!object) return nullptr;
  nvc_json_scalar member;
  if (nvc_json_get_member(object, key, &member) != NVC_JSON_STRING) return nullptr;
  return member.value.string;
}

// The map's entries by key, so that the model does not depend on hash order.
std::vector<std::pair<std::string, std::string>> sorted_entries(
    const google::protobuf::Map<std::string, std::string> &map) {
  // Map keys are unique, so the sorted order depends on the keys alone.
  std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Parses the "info" entry that verbose responses carry. A missing entry gives null, and the caller
// owns whatever is parsed.
nvc_json_value *load_info(const google::protobuf::Map<std::string, std::string> &info) {
  auto it = info.find("info");
  if (it == info.end()) return nullptr;
  return nvc_json_load(it->second.c_str(), false);
}

// Gives "" when the value is not a dict or lacks the key, so the comparators below treat a missing
// id or ref as the empty string.
const char *value_member_str(const nvc_dict::value &v, const char *key) {
  const nvc_dict::dict *d = nvc_dict_value_get_dict(&v);
  if (!d) return "";
  const char *text = nvc_dict_elem_get_str(nvc_dict_find(d, key, false));
  return text ? text : "";
}

bool is_hex64(const std::string &id) {
  if (id.size() != 64) return false;
  // strchr also matches the terminator when c is '\0', hence the extra test. Uppercase digits
  // fail, so a 64-character id must be lowercase hex to pass.
  for (char c : id)
    if (!strchr("0123456789abcdef", c) || c == '\0') return false;
  return true;
}

void add_stripped_list(nvc_dict::dict *image, const char *key,
                       const google::protobuf::RepeatedPtrField<std::string> &names) {
  nvc_dict::list list;
  for (const std::string &name : names) {
    // Names that strip down to nothing are dropped. The key is added only when some name is left
    // after sorting.
    const char *stripped = nvc_container_strip_registry(name.c_str());
    if (*stripped) nvc_dict_list_append_str(&list, stripped);
  }
  nvc_dict_normalize_list(&list, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
  if (list.elem_size() > 0) nvc_dict_add_list(image, key)->Swap(&list);
}

// Finds the dict or adds it, so repeated calls during one collection share a single
// "container_metadata".
nvc_dict::dict *ensure_container_metadata(nvc_dict::dict *data) {
  nvc_dict::elem *found = nvc_dict_find_mutable(data, "container_metadata", false);
  if (found) return nvc_dict_elem_mutable_dict(found);
  return nvc_dict_add_dict(data, "container_metadata");
}

nvc_dict::list *ensure_list(nvc_dict::dict *dict, const char *key) {
  nvc_dict::elem *found = nvc_dict_find_mutable(dict, key, false);
  if (found) return nvc_dict_elem_mutable_list(found);
  return nvc_dict_add_list(dict, key);
}

void get_cri_image_details(nvc_socket_session *session, const char *version, const std::string &ref,
                           nvc_dict::dict *data, nvc_buffer *scratch) {
  static const char r[] = "get_cri_image_details";
  // The image entry is appended before the call, so every ref gets an entry even when the runtime
  // does not answer.
  nvc_dict::dict *image =
      nvc_dict_list_append_dict(ensure_list(ensure_container_metadata(data), "images"));
  nvc_log_write(r, nvc_log_level::trace, "NVC02239", 0, 0, "Inspecting image '%s'", ref.c_str());

  cri::ImageStatusRequest request;
  request.mutable_image()->set_image(ref);
  request.set_verbose(true);
  cri::ImageStatusResponse answer;
  // A failed call leaves the answer empty: the image is then described by
  // its reference alone.
  collection_call(session, "/runtime.%s.ImageService/ImageStatus", version, request, &answer);
  const cri::Image &info = answer.image();

  // Only the runtime's own id is taken for a bare digest; a reference stands
  // as it was given, whatever it looks like.
  std::string id = info.id().empty() ? ref : info.id();
  // Example: a runtime id made of 64 hex digits becomes "sha256:" followed by those digits. A ref
  // used in place of an empty id is never prefixed.
  if (!info.id().empty() && is_hex64(id)) id = "sha256:" + id;
  nvc_dict_add_str(image, "id", id.c_str());
  nvc_dict_add_str(image, "ref", ref.c_str());
  add_stripped_list(image, "repo_tags", info.repo_tags());
  add_stripped_list(image, "repo_digests", info.repo_digests());
  // A size of 0 is taken to mean unknown and is left out.
  if (info.size() != 0) {
    char size[32];
    snprintf(size, sizeof(size), "%llu", static_cast<unsigned long long>(info.size()));
    nvc_dict_add_field(image, "size", size);
  }
  // Annotations and config labels go into one dict that joins the image only when it is not empty.
  // Annotation keys get an "annotation." prefix.
  nvc_dict::dict labels;
  for (const auto &entry : sorted_entries(info.spec().annotations())) {
    if (entry.first.empty()) continue;
    nvc_dict_add_field(&labels, ("annotation." + entry.first).c_str(), entry.second.c_str());
  }

  json_owner extended;
  extended.value = load_info(answer.info());
  const nvc_json_value *image_doc = json_path(extended.value, {"imageSpec"}, NVC_JSON_OBJECT);
  if (!image_doc) {
    nvc_log_write(r, nvc_log_level::trace, "NVC02244", 0, 0, "No extended info for image '%s'",
                  ref.c_str());
  } else {
    nvc_json_scalar created;
    nvc_json_kind kind = nvc_json_get_member(image_doc, "created", &created);
    // An integer "created" counts nanoseconds and becomes ISO 8601 text in a 31-byte buffer. A
    // string value is copied as it stands.
    if (kind == NVC_JSON_INTEGER && created.value.integer > 0) {
      char text[31];
      if (nvc_time_format_iso8601(created.value.integer, NVC_TIME_UNIT_NANOSECONDS, text,
                                  sizeof(text)) == 0)
        nvc_dict_add_str(image, "created", text);
    } else if (kind == NVC_JSON_STRING && created.length > 0) {
      nvc_dict_add_str_n(image, "created", created.value.string, created.length);
    }
    const char *author = json_string(image_doc, "author");
    if (author && *author) nvc_dict_add_str(image, "author", author);
    const nvc_json_value *diff_ids = json_path(image_doc, {"rootfs", "diff_ids"}, NVC_JSON_ARRAY);
    if (diff_ids) nvc_container_add_json_string_list(diff_ids, "layers", false, image);
    const nvc_json_value *config = json_path(image_doc, {"config"}, NVC_JSON_OBJECT);
    if (config) {
      const nvc_json_value *cmd = json_path(config, {"Cmd"}, NVC_JSON_ARRAY);
      if (cmd) nvc_container_add_json_string_list(cmd, "command", true, image);
      const nvc_json_value *entry = json_path(config, {"Entrypoint"}, NVC_JSON_ARRAY);
      if (entry) nvc_container_add_json_string_list(entry, "entry_point", true, image);
      const nvc_json_value *image_labels = json_path(config, {"Labels"}, NVC_JSON_OBJECT);
      if (image_labels) nvc_container_add_json_members(image_labels, false, &labels, scratch);
    } else {
      nvc_log_write(r, nvc_log_level::trace, "NVC02245", 0, 0, "No config info for image '%s'",
                    ref.c_str());
    }
  }
  if (labels.elem_size() > 0) nvc_dict_add_dict(image, "labels")->Swap(&labels);
}

void link_containers_to_images(nvc_dict::dict *container_metadata) {
  nvc_dict::elem *images_elem = nvc_dict_find_mutable(container_metadata, "images", true);
  nvc_dict::elem *containers_elem = nvc_dict_find_mutable(container_metadata, "containers", true);
  nvc_dict::list *images = nvc_dict_elem_mutable_list(images_elem);
  nvc_dict::list *containers = nvc_dict_elem_mutable_list(containers_elem);
  // Without both lists there is nothing to link.
  if (!images || !containers) return;
  for (nvc_dict::value &entry : *containers->mutable_elem()) {
    nvc_dict::dict *container = nvc_dict_value_mutable_dict(&entry);
    if (!container) continue;
    nvc_dict::elem *image_elem = nvc_dict_find_mutable(container, "image", false);
    const char *ref = nvc_dict_elem_get_str(image_elem);
    if (!ref) continue;
    // The probe is a dict with only "ref", since the lookup compares refs and nothing else.
    nvc_dict::value probe;
    nvc_dict_add_str(probe.mutable_dict(), "ref", ref);
    const nvc_dict::value *image =
        nvc_dict_list_find(images, &probe, nvc_container_less_by_ref, true);
    if (!image) continue;
    const nvc_dict::dict *image_dict = nvc_dict_value_get_dict(image);
    const char *id = nvc_dict_elem_get_str(nvc_dict_find(image_dict, "id", false));
    // The container's image reference is replaced by the image id, so containers that name one
    // image by a tag and by a digest end up with the same value.
    if (id) *nvc_dict_elem_mutable_str(image_elem) = id;
    const nvc_dict::dict *image_labels =
        nvc_dict_elem_get_dict(nvc_dict_find(image_dict, "labels", false));
    if (image_labels) {
      nvc_dict::elem *labels_elem = nvc_dict_find_mutable(container, "labels", false);
      nvc_dict::dict *labels = nvc_dict_elem_mutable_dict(labels_elem);
      if (!labels) {
        nvc_dict_add_dict(container, "labels");
        // Adding a key and sorting may move the container's entries, so the labels are looked up
        // again instead of keeping the pointer from the add.
        nvc_dict_normalize(container, nvc_dict_flag_sort, 0, 0);
        labels = nvc_dict_elem_mutable_dict(nvc_dict_find_mutable(container, "labels", false));
      }
      nvc_dict_merge(labels, image_labels, true);
    }
  }
  // Linking comes before this step, so every container has taken its id before entries that share
  // an id are merged.
  auto *values = images->mutable_elem();
  std::stable_sort(values->pointer_begin(), values->pointer_end(),
                   [](const nvc_dict::value *a, const nvc_dict::value *b) {
                     return nvc_container_less_by_id(*a, *b);
                   });
  int kept = 0;
  for (int i = 0; i < values->size(); ++i) {
    // Images are stable-sorted by id; kept counts the distinct ids so far, and each new id is
    // swapped into slot kept. For example ids [b, a, b] sort to [a, b, b] and keep [a, b], the
    // first of each run.
    if (kept > 0 && nvc_container_same_id(values->Get(kept - 1), values->Get(i))) continue;
    if (kept != i) values->SwapElements(kept, i);
    ++kept;
  }
  while (values->size() > kept) values->RemoveLast();
}

void add_annotations(const google::protobuf::Map<std::string, std::string> &annotations,
                     nvc_container_label_ctx *ctx, nvc_buffer *scratch) {
  for (const auto &entry : sorted_entries(annotations)) {
    if (entry.first.empty()) continue;
    nvc_buffer_clear(scratch);
    // "annotation." goes in without its NUL and the key goes in with its own, so scratch->data
    // ends up a C string. For example key "x" gives "annotation.x".
    nvc_buffer_append(scratch, "annotation.", 11);
    nvc_buffer_append(scratch, entry.first.c_str(), entry.first.size() + 1);
    add_container_label(reinterpret_cast<const char *>(scratch->data), entry.second.c_str(), ctx);
  }
}

void add_labels(const google::protobuf::Map<std::string, std::string> &labels,
                nvc_container_label_ctx *ctx) {
  // Sorted so the label context sees labels in the same order on every run. Empty keys are passed
  // on here, not skipped.
  for (const auto &entry : sorted_entries(labels))
    add_container_label(entry.first.c_str(), entry.second.c_str(), ctx);
}

// The "pid" member: 0 when missing, malformed or zero.
uint32_t read_pid(const nvc_json_value *info) {
  nvc_json_scalar pid;
  switch (nvc_json_get_member(info, "pid", &pid)) {
    case NVC_JSON_INTEGER:
      // An integer is cast to 32 bits as it is.
      return static_cast<uint32_t>(pid.value.integer);
    case NVC_JSON_STRING: {
      std::string text(pid.value.string, pid.length);
      // A length that differs from strlen means an embedded NUL, and the string is rejected.
      if (text.empty() || text.size() != strlen(text.c_str())) return 0;
      errno = 0;
      char *end = nullptr;
      unsigned long long value = strtoull(text.c_str(), &end, 10);
      // Out-of-range values, trailing characters and a leading sign or space all give 0. For
      // example "1234" gives 1234, while "12a" and " 12" give 0.
      if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return 0;
      return static_cast<uint32_t>(value);
    }
    default:
      return 0;
  }
}

}  // namespace

bool nvc_container_cri_less_by_id(const cri::Container &a, const cri::Container &b) {
  return a.id() < b.id();
}

bool nvc_container_less_by_id(const nvc_dict::value &a, const nvc_dict::value &b) {
  return strcmp(value_member_str(a, "id"), value_member_str(b, "id")) < 0;
}

bool nvc_container_less_by_ref(const nvc_dict::value &a, const nvc_dict::value &b) {
  return strcmp(value_member_str(a, "ref"), value_member_str(b, "ref")) < 0;
}

bool nvc_container_same_id(const nvc_dict::value &a, const nvc_dict::value &b) {
  return strcmp(value_member_str(a, "id"), value_member_str(b, "id")) == 0;
}

// Example: "docker.io/library/nginx" gives "nginx", "docker.io/bitnami/redis" gives
// "bitnami/redis", and "docker.iofoo" or "quay.io/x" come back unchanged. The result points into
// name.
const char *nvc_container_strip_registry(const char *name) {
  size_t host = strlen(nvc_container_public_registry);
  if (strncmp(name, nvc_container_public_registry, host) != 0) return name;
  if (strncmp(name + host, "/library/", 9) == 0) return name + host + 9;
  if (name[host] == '/') return name + host + 1;
  return name;
}

bool nvc_container_has_cri_api(nvc_http_conn *conn, const char **version, char *runtime_name,
                               size_t runtime_name_size, char *runtime_version,
                               size_t runtime_version_size) {
  static const char r[] = "nvc_container_has_cri_api";
  {
    // The cached result is handed out first. On a miss this still fills the outputs with empty
    // values.
    mutex_guard lock;
    hand_out(conn, version, runtime_name, runtime_name_size, runtime_version, runtime_version_size);
    if (g_cri.socket) return true;
  }
  // The probe's calls take from the budget of the collection under way.
  for (const char *socket : kCriSockets) {
    // The probe stops early once a budget in use is spent. Each socket is checked before any
    // connection is made.
    if (g_collection && out_of_time(g_collection)) break;
    if (access(socket, F_OK) != 0) {
      nvc_log_write(r, nvc_log_level::trace, "NVC02230", 1, errno, "CRI socket '%s' not available",
                    socket);
      continue;
    }
    nvc_log_write(r, nvc_log_level::trace, "NVC02231", 0, 0, "Trying CRI socket '%s'", socket);
    nvc_http_conn probe;
    fill_conn(&probe, socket, true);
    // The probe session uses the short connect wait and quiet mode; later callers get the 30 s
    // settings from hand_out.
    session_owner owner{nvc_grpc_open(&probe)};
    if (!owner.session) continue;
    take_call_wait(owner.session);
    for (const char *api : kCriVersions) {
      nvc_log_write(r, nvc_log_level::trace, "NVC02232", 0, 0, "Trying CRI version '%s'", api);
      cri::VersionRequest request;
      request.set_version(api);
      cri::VersionResponse answer;
      if (!collection_call(owner.session, "/runtime.%s.RuntimeService/Version", api, request,
                           &answer))
        continue;
      // An answer with all four fields empty does not count as a runtime.
      if (answer.version().empty() && answer.runtime_name().empty() &&
          answer.runtime_version().empty() && answer.runtime_api_version().empty())
        continue;
      mutex_guard lock;
      g_cri.socket = socket;
      g_cri.version = api;
      // Missing fields fall back: the name becomes "cri" and the version becomes the API version.
      // For example an empty runtime_name on "v1" is cached as "cri" and "v1".
      snprintf(g_cri.runtime_name, sizeof(g_cri.runtime_name), "%s",
               answer.runtime_name().empty() ? "cri" : answer.runtime_name().c_str());
      snprintf(g_cri.runtime_version, sizeof(g_cri.runtime_version), "%s",
               answer.runtime_version().empty() ? api : answer.runtime_version().c_str());
      nvc_log_write(r, nvc_log_level::trace, "NVC02233", 0, 0,
                    "Found CRI socket '%s', API version '%s', engine '%s-%s'", socket, api,
                    g_cri.runtime_name, g_cri.runtime_version);
      hand_out(conn, version, runtime_name, runtime_name_size, runtime_version,
               runtime_version_size);
      return true;
    }
  }
  nvc_log_write(r, nvc_log_level::trace, "NVC02234", 0, 0, "CRI API socket not found");
  return false;
}

// Forgets the found runtime, so the next nvc_container_has_cri_api probes again.
void nvc_container_clear_cri_cache() {
  mutex_guard lock;
  g_cri.socket = nullptr;
  g_cri.version = nullptr;
  g_cri.runtime_name[0] = '\0';
  g_cri.runtime_version[0] = '\0';
}

bool get_cri_container_details(nvc_socket_session *session, const char *version,
                               const char *container_id, const char *pod_id, const char *image_ref,
                               nvc_dict::dict *data, nvc_dict::dict **container_metadata,
                               nvc_dict::list **containers, nvc_buffer *scratch,
                               nvc_buffer *public_v4, nvc_buffer *local_v4, nvc_buffer *public_v6,
                               nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                               nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                               nvc_buffer *local_v6_net, nvc_buffer *c_public_v4,
                               nvc_buffer *c_local_v4, nvc_buffer *c_public_v6,
                               nvc_buffer *c_local_v6) {
  static const char r[] = "get_cri_container_details";
  nvc_log_write(r, nvc_log_level::trace, "NVC02235", 0, 0,
                "Inspecting container '%s' (pod '%s', image '%s')", container_id, pod_id,
                image_ref);
  // Each skip below returns before anything is added to data, so a skipped container leaves no
  // partial entry behind.
  if (!*image_ref) {
    nvc_log_write(r, nvc_log_level::warning, "NVC02243", 0, 0, "Skipping container '%s' (no image)",
                  container_id);
    return false;
  }
  cri::ContainerStatusRequest status_request;
  status_request.set_container_id(container_id);
  status_request.set_verbose(true);
  cri::ContainerStatusResponse status_answer;
  if (!collection_call(session, "/runtime.%s.RuntimeService/ContainerStatus", version,
                       status_request, &status_answer) ||
      !status_answer.has_status() || status_answer.status().id().empty()) {
    nvc_log_write(r, nvc_log_level::warning, "NVC02242", 0, 0,
                  "Skipping container '%s' (failed to get details)", container_id);
    return false;
  }
  const cri::ContainerStatus &status = status_answer.status();
  // The list was filtered to running containers, but the state may have changed since, so it is
  // checked again.
  if (status.state() != cri::CONTAINER_RUNNING) {
    nvc_log_write(r, nvc_log_level::trace, "NVC02238", 0, 0,
                  "Skipping container '%s' (not running)", container_id);
    return false;
  }
  json_owner info;
  info.value = load_info(status_answer.info());
  if (!info.value) {
    nvc_log_write(r, nvc_log_level::warning, "NVC02236", 0, 0,
                  "Skipping container '%s' (no extended info)", container_id);
    return false;
  }
  uint32_t pid = read_pid(info.value);
  if (pid == 0) {
    nvc_log_write(r, nvc_log_level::warning, "NVC02237", 0, 0, "Skipping container '%s' (no pid)",
                  container_id);
    return false;
  }

  // The caller keeps both pointers across calls, so the lookups happen once, for the first
  // container kept.
  if (!*container_metadata) *container_metadata = ensure_container_metadata(data);
  if (!*containers) *containers = ensure_list(*container_metadata, "containers");
  nvc_dict::dict *container = nvc_dict_list_append_dict(*containers);
  // The container lists are reused for every container and must start empty for each one.
  for (nvc_buffer *list : {c_public_v4, c_local_v4, c_public_v6, c_local_v6})
    nvc_buffer_clear(list);

  nvc_dict_add_str(container, "id", container_id);
  nvc_dict_add_str(container, "image", image_ref);
  nvc_dict_add_int(container, "pid", static_cast<int32_t>(pid));
  if (!status.metadata().name().empty())
    nvc_dict_add_str(container, "name", status.metadata().name().c_str());
  if (status.created_at() > 0) {
    char created[31];
    if (nvc_time_format_iso8601(status.created_at(), NVC_TIME_UNIT_NANOSECONDS, created,
                                sizeof(created)) == 0)
      nvc_dict_add_str(container, "created", created);
  }

  nvc_container_label_ctx ctx;
  ctx.container = container;
  nvc_dict::list security;
  // want_hostname drops once a hostname is found. host_network and pod_address decide how the
  // container's addresses are added at the end.
  bool want_hostname = true, host_network = false, pod_address = false;
  add_labels(status.labels(), &ctx);
  add_annotations(status.annotations(), &ctx, scratch);
  const nvc_json_value *context =
      json_path(info.value, {"config", "linux", "security_context"}, NVC_JSON_OBJECT);
  if (context) nvc_container_add_json_members(context, true, &security, scratch);
  const nvc_json_value *args =
      json_path(info.value, {"runtimeSpec", "process", "args"}, NVC_JSON_ARRAY);
  if (args) nvc_container_add_json_string_list(args, "command", true, container);
  // Released before info is reused for the pod document; json_owner frees whatever it holds on
  // return.
  nvc_json_release(&info.value);

  cri::PodSandboxStatusRequest pod_request;
  pod_request.set_pod_sandbox_id(pod_id);
  pod_request.set_verbose(true);
  cri::PodSandboxStatusResponse pod_answer;
  // A missing pod id or a failed pod call only logs a warning. The container stays, without pod
  // data.
  if (!*pod_id ||
      !collection_call(session, "/runtime.%s.RuntimeService/PodSandboxStatus", version,
                       pod_request, &pod_answer) ||
      pod_answer.status().id().empty()) {
    nvc_log_write(r, nvc_log_level::warning, "NVC02241", 0, 0,
                  "Failed to get pod info for container '%s'", container_id);
  } else {
    const cri::PodSandboxStatus &pod = pod_answer.status();
    nvc_dict_add_str(container, "pod", pod_id);
    const cri::NamespaceOption &options = pod.linux().namespaces().options();
    std::string mode;
    // NODE shares the host network. CONTAINER is recorded against the container's own id and
    // TARGET against the target id. Any other mode is recorded as "pod:<pod id>".
    switch (options.network()) {
      case cri::NODE:
        mode = "host";
        host_network = true;
        break;
      case cri::CONTAINER:
        mode = std::string("container:") + container_id;
        break;
      case cri::TARGET:
        mode = "container:" + options.target_id();
        break;
      default:
        mode = std::string("pod:") + pod_id;
        break;
    }
    nvc_dict_add_str(container, "network_mode", mode.c_str());

    std::vector<std::string> ips;
    if (!pod.network().ip().empty()) ips.push_back(pod.network().ip());
    for (const cri::PodIP &ip : pod.network().additional_ips()) ips.push_back(ip.ip());
    for (const std::string &ip : ips) {
      // Pod addresses go into both the container lists and the host lists, without prefix or
      // network lists.
      nvc_host_add_metadata_text_addr(ip.c_str(), nullptr, c_public_v4, c_local_v4, c_public_v6,
                                      c_local_v6, nullptr, nullptr, nullptr, nullptr);
      nvc_host_add_metadata_text_addr(ip.c_str(), nullptr, public_v4, local_v4, public_v6, local_v6,
                                      nullptr, nullptr, nullptr, nullptr);
      pod_address = true;
    }
    add_labels(pod.labels(), &ctx);
    add_annotations(pod.annotations(), &ctx, scratch);

    info.value = load_info(pod_answer.info());
    if (!info.value) {
      nvc_log_write(r, nvc_log_level::trace, "NVC02239", 0, 0,
                    "No extended pod info for container '%s'", container_id);
    } else {
      const nvc_json_value *config = json_path(info.value, {"config"}, NVC_JSON_OBJECT);
      if (config) {
        const char *hostname = json_string(config, "hostname");
        if (hostname && *hostname) {
          nvc_dict_add_str(container, "local_hostname", hostname);
          want_hostname = false;
        }
        const nvc_json_value *pod_context =
            json_path(config, {"linux", "security_context"}, NVC_JSON_OBJECT);
        if (pod_context) nvc_container_add_json_members(pod_context, true, &security, scratch);
        // Port mappings are taken only while the label context still wants them, and that wish
        // ends once some are added.
        if (ctx.want_port_mappings) {
          const nvc_json_value *ports = json_path(config, {"port_mappings"}, NVC_JSON_ARRAY);
          if (ports)
            ctx.want_port_mappings = !nvc_container_add_port_mappings(
                ports, "container_port", "host_ip", "host_port", container);
        }
      }
      // Without a hostname in the pod config, the runtime spec's hostname is tried instead.
      if (want_hostname) {
        const char *hostname =
            json_string(json_path(info.value, {"runtimeSpec"}, NVC_JSON_OBJECT), "hostname");
        if (hostname && *hostname) {
          nvc_dict_add_str(container, "local_hostname", hostname);
          want_hostname = false;
        }
      }
    }
  }
  if (security.elem_size() > 0) {
    nvc_dict_normalize_list(&security, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
    nvc_dict_add_list(container, "security_opt")->Swap(&security);
  }
  nvc_json_release(&info.value);
  if (ctx.orchestrator_flags != 0)
    nvc_container_set_orchestrator_type(ctx.orchestrator_flags, container);

  // The net namespace listing adds to the same lists as the pod addresses. Either source is enough
  // for the container to get addresses.
  bool inside = get_container_ips(pid, c_public_v4, c_local_v4, c_public_v6, c_local_v6, public_v4,
                                  local_v4, public_v6, local_v6, public_v4_net, local_v4_net,
                                  public_v6_net, local_v6_net);
  if (inside || pod_address)
    nvc_host_add_addresses(container, c_public_v4, c_local_v4, c_public_v6, c_local_v6, nullptr,
                           nullptr, nullptr, nullptr, false, want_hostname && host_network);
  return true;
}

bool nvc_container_get_cri_metadata(const nvc_http_conn *conn, const char *version,
                                    const char *runtime_name, const char *runtime_version,
                                    nvc_dict::dict *data, nvc_buffer *public_v4,
                                    nvc_buffer *local_v4, nvc_buffer *public_v6,
                                    nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                    nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                    nvc_buffer *local_v6_net) {
  static const char r[] = "nvc_container_get_cri_metadata";
  // The top routine's budget when it runs one, else one of this collection's own.
  collection_budget own = new_budget();
  collection_budget &budget = g_collection ? *g_collection : own;
  collection_scope scope(&budget);
  if (out_of_time(&budget)) return false;
  session_owner owner{nvc_grpc_open(conn)};
  if (!owner.session) return false;
  take_call_wait(owner.session);
  // The host's lists only grow during the collection: a collection that
  // runs out of time gives them back as they were.
  nvc_buffer *const host_lists[] = {public_v4,     local_v4,     public_v6,     local_v6,
                                    public_v4_net, local_v4_net, public_v6_net, local_v6_net};
  uint64_t host_lengths[8];
  // Lengths are saved so that ran_out can cut the lists back, which is enough because the
  // collection only appends to them.
  for (int i = 0; i < 8; ++i) host_lengths[i] = host_lists[i] ? host_lists[i]->len : 0;
  auto ran_out = [&]() {
    for (int i = 0; i < 8; ++i)
      if (host_lists[i]) host_lists[i]->len = host_lengths[i];
    if (budget.ended_by_shutdown) {
      nvc_log_write(r, nvc_log_level::info, "NVC02250", 0, 0,
                    "CRI container metadata collection ended by shutdown request");
    } else {
      nvc_log_write(r, nvc_log_level::error, "NVC02249", 0, 0,
                    "Could not collect CRI container metadata: %u ms timeout expired",
                    budget.budget_ms);
    }
    return false;
  };

  cri::ListContainersRequest request;
  request.mutable_filter()->mutable_state()->set_state(cri::CONTAINER_RUNNING);
  cri::ListContainersResponse answer;
  if (!collection_call(owner.session, "/runtime.%s.RuntimeService/ListContainers", version,
                       request, &answer))
    return budget.spent ? ran_out() : false;
  std::vector<const cri::Container *> listed;
  for (const cri::Container &c : answer.containers()) listed.push_back(&c);
  // Containers are handled in id order so the model comes out the same whatever order the runtime
  // lists them in.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const cri::Container *a, const cri::Container *b) {
                     return nvc_container_cri_less_by_id(*a, *b);
                   });

  // The model grows apart from data and joins it only when it is whole.
  nvc_dict::dict collected;
  nvc_dict::dict *container_metadata = nullptr;
  nvc_dict::list *containers = nullptr;
  nvc_buffer scratch{};
  nvc_buffer c_lists[4] = {};
  // A set keeps refs unique and sorted. It holds only the refs of containers that were kept.
  std::set<std::string> images;
  for (const cri::Container *c : listed) {
    // Breaking out here still reaches the frees below, and the spent check after them hands off to
    // ran_out.
    if (out_of_time(&budget)) break;
    if (c->id().empty()) continue;
    if (get_cri_container_details(owner.session, version, c->id().c_str(),
                                  c->pod_sandbox_id().c_str(), c->image_ref().c_str(), &collected,
                                  &container_metadata, &containers, &scratch, public_v4, local_v4,
                                  public_v6, local_v6, public_v4_net, local_v4_net, public_v6_net,
                                  local_v6_net, &c_lists[0], &c_lists[1], &c_lists[2], &c_lists[3]))
      images.insert(c->image_ref());
  }
  // Images are inspected only after all containers, so each distinct ref costs one call.
  for (const std::string &ref : images) {
    if (out_of_time(&budget)) break;
    get_cri_image_details(owner.session, version, ref, &collected, &scratch);
  }
  nvc_buffer_free(&scratch);
  for (nvc_buffer &list : c_lists) nvc_buffer_free(&list);
  // A spent budget discards everything collected and returns false, leaving data untouched.
  if (budget.spent) return ran_out();

  nvc_dict::elem *found = nvc_dict_find_mutable(&collected, "container_metadata", false);
  nvc_dict::dict *metadata = nvc_dict_elem_mutable_dict(found);
  // With no container kept there is no metadata dict; the result is true and nothing is added.
  if (metadata) {
    nvc_dict_add_str(metadata, "runtime_name", runtime_name ? runtime_name : "");
    nvc_dict_add_str(metadata, "runtime_version", runtime_version ? runtime_version : "");
    nvc_dict_normalize(metadata, nvc_dict_flag_sort, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0);
    link_containers_to_images(metadata);
    // An empty element is added to data and swapped with the collected one, which moves the whole
    // subtree in without copying it.
    data->add_elem()->Swap(found);
  }
  return true;
}

void nvc_container_begin_cri_budget() {
  // From here until the end call, the probe and the collection draw on this one budget.
  g_shared_budget = new_budget();
  g_collection = &g_shared_budget;
}

// Later collections then make a budget of their own.
void nvc_container_end_cri_budget() { g_collection = nullptr; }

// False when no budget is in use.
bool nvc_container_cri_budget_spent() { return g_collection && out_of_time(g_collection); }

void nvc_container_set_cri_budget(uint32_t budget_ms) {
  // 0 selects the default of 120000 ms.
  g_collection_budget_ms = budget_ms ? budget_ms : kCollectionBudgetMs;
}

bool nvc_container_get_cri_attach_url(const char *container_id, const void *unused_arg,
                                      bool want_stdout, bool want_stderr, char *out, size_t size) {
  static const char r[] = "nvc_container_get_cri_attach_url";
  (void)unused_arg;
  // out is emptied first, so every failure leaves an empty string behind.
  if (out && size) out[0] = '\0';
  nvc_http_conn conn;
  const char *version = nullptr;
  // Finding the runtime may probe here. The attach call itself uses no budget.
  if (!nvc_container_has_cri_api(&conn, &version, nullptr, 0, nullptr, 0)) return false;
  session_owner owner{nvc_grpc_open(&conn)};
  if (!owner.session) return false;
  nvc_grpc_set_log_level(owner.session, nvc_log_level::warning);
  cri::AttachRequest request;
  request.set_container_id(container_id);
  request.set_stdout(want_stdout);
  request.set_stderr(want_stderr);
  cri::AttachResponse answer;
  if (!nvc_grpc_call(owner.session,
                     method_path("/runtime.%s.RuntimeService/Attach", version).c_str(), true,
                     &request, &answer))
    return false;
  const std::string &url = answer.url();
  if (url.empty()) {
    nvc_log_write(r, nvc_log_level::warning, "NVC02248", 0, 0,
                  "Empty attach URL for container '%s'", container_id);
    return false;
  }
  // The URL and its NUL must fit, so a size of 64 allows at most 63 characters; the log gives size
  // - 1 as the limit.
  if (!out || url.size() >= size) {
    nvc_log_write(r, nvc_log_level::error, "NVC02247", 0, 0,
                  "Attach URL is too large for container '%s' (%lld > %lld): '%s'", container_id,
                  static_cast<long long>(url.size()), static_cast<long long>(size) - 1,
                  url.c_str());
    return false;
  }
  snprintf(out, size, "%s", url.c_str());
  return true;
}
