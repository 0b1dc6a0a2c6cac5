/*
 * Turns container facts into the host description's dict. Runtime labels become fields: the mapped
 * orchestrator labels go under their model keys, and all others go under a "labels" dict. Port
 * JSON becomes a sorted "port_mapping" list, JSON objects become fields or "key=value" strings,
 * and stored container entries are read back into records keyed by id. add_container_label keeps
 * its state in nvc_container_label_ctx: the taken set, the orchestrator flags that
 * nvc_container_set_orchestrator_type later turns into a name, and whether port labels are still
 * parsed. Local collection tries the CRI runtime up to twice under one budget, then docker.
 */
#include "lifecycle/nvc_container.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "lifecycle/nvc_docker.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_socket.h"

namespace {

// A runtime label matched exactly, the model key its value is stored under, and the orchestrator
// flag bit it ORs into the context (0 sets none).
struct mapped_label {
  const char *label;
  const char *model_key;
  uint32_t flag;
};

// Identifiers of outside parties: matched exactly.
const mapped_label kMappedLabels[] = {
    {"io.kubernetes.container.name", "kubernetes_container_name", nvc_container_flag_kubernetes},
    {"io.kubernetes.pod.name", "kubernetes_pod_name", 0},
    {"io.kubernetes.pod.namespace", "kubernetes_pod_namespace", 0},
    {"io.kubernetes.pod.uid", "kubernetes_pod_uid", 0},
    {"com.amazonaws.ecs.cluster", "ecs_cluster_name", 0},
    {"com.amazonaws.ecs.container-name", "ecs_container_name", nvc_container_flag_ecs},
    {"com.amazonaws.ecs.task-arn", "ecs_task_id", 0},
    {"com.amazonaws.ecs.task-definition-family", "ecs_task_def_name", 0},
    {"com.amazonaws.ecs.task-definition-version", "ecs_task_def_version", 0},
};

// Indexed by the OR of the orchestrator flags collected from labels; a value past the end of the
// table adds no field.
const char *const kOrchestratorTypes[] = {"docker", "kubernetes", "ecs", "eks"};

// Debug log (NVC02246) for a label dropped because its value was empty or its key was already
// taken.
void log_ignored_label(const char *key) {
  nvc_log_write("add_container_label", nvc_log_level::debug, "NVC02246", 0, 0,
                "   DUP  '%s': IGNORED", key);
}

// Both the plain and the "annotation." form of the key carry the container's port list as JSON
// text.
bool is_port_label(const char *key) {
  return strcmp(key, "io.kubernetes.container.ports") == 0 ||
         strcmp(key, "annotation.io.kubernetes.container.ports") == 0;
}

// The protocol text of a port object; empty when none is to be added.
void port_protocol(const nvc_json_value *port, char *text, size_t size) {
  // Starting empty means an unknown kind or an out-of-range integer leaves no protocol, so the
  // caller adds none.
  text[0] = '\0';
  nvc_json_scalar member;
  switch (nvc_json_get_member(port, "protocol", &member)) {
    // A port object without a protocol member counts as tcp.
    case NVC_JSON_NONE:
      snprintf(text, size, "tcp");
      break;
    case NVC_JSON_INTEGER:
      // Integers 0 to 2 index the table, e.g. 1 gives "udp"; any other integer adds nothing.
      if (member.value.integer >= 0 && member.value.integer <= 2) {
        static const char *const kProtocols[] = {"tcp", "udp", "sctp"};
        snprintf(text, size, "%s", kProtocols[member.value.integer]);
      }
      break;
    case NVC_JSON_STRING: {
      // The copy is cut at size-1 so the NUL fits: with the 256-byte buffer a 300-byte string
      // keeps 255 characters. It is then lower-cased, so "UDP" is stored as "udp".
      size_t n = member.length < size - 1 ? static_cast<size_t>(member.length) : size - 1;
      memcpy(text, member.value.string, n);
      text[n] = '\0';
      for (char *p = text; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
      break;
    }
    default:
      break;
  }
}

// The last part of a path, every character outside [A-Za-z0-9._-] made '_'.
std::string command_name(const char *path) {
  // Without a slash the whole path is used. For example "/usr/bin/my app" gives "my app", which
  // the loop turns into "my_app".
  const char *slash = strrchr(path, '/');
  std::string name = slash ? slash + 1 : path;
  for (char &c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
  }
  return name;
}

// Mutual TLS as the mesh's sidecar is told it on its command line. The
// mesh's security labels and its control plane's namespace are not known
// here, so they are not looked at.
bool command_asks_mutual_tls(const nvc_dict::list *command) {
  // Each element is paired with the one after it, so the loop stops one short of the end; only an
  // option followed by exactly MUTUAL_TLS as the next element counts.
  for (int i = 0; i + 1 < command->elem_size(); ++i) {
    const char *option = nvc_dict_value_get_str(&command->elem(i));
    const char *value = nvc_dict_value_get_str(&command->elem(i + 1));
    if (option && value && strcmp(option, "--controlPlaneAuthPolicy") == 0 &&
        strcmp(value, "MUTUAL_TLS") == 0)
      return true;
  }
  return false;
}

}  // namespace

// A null key or value is treated as empty. For a mapped label, the first nonempty value wins and
// sets its flag; empty or repeated ones are logged under the model key. Other named labels go into
// a "labels" dict that is created on first use.
void add_container_label(const char *key, const char *value, nvc_container_label_ctx *ctx) {
  if (!key) key = "";
  if (!value) value = "";
  for (const mapped_label &mapped : kMappedLabels) {
    if (strcmp(key, mapped.label) != 0) continue;
    // The taken set is shared with the ordinary labels below, so a key accepted once is never
    // added again.
    if (*value && ctx->taken.insert(key).second) {
      nvc_dict_add_field(ctx->container, mapped.model_key, value);
      ctx->orchestrator_flags |= mapped.flag;
    } else {
      log_ignored_label(mapped.model_key);
    }
    return;
  }
  if (!*key) {
    nvc_log_write("add_container_label", nvc_log_level::debug, "NVC02246", 0, 0,
                  "   NONAME   : IGNORED");
    return;
  }
  // The "labels" dict is created for the first named unmapped label, even one whose value then
  // turns out to be ignored.
  if (!ctx->labels) ctx->labels = nvc_dict_add_dict(ctx->container, "labels");
  if (*value && ctx->taken.insert(key).second) {
    nvc_dict_add_field(ctx->labels, key, value);
  } else {
    log_ignored_label(key);
  }
  // The value is parsed even when the label itself was ignored as a duplicate. Once a port label
  // yields mappings, want_port_mappings becomes false and later port labels are not parsed. A
  // failed or null parse leaves it true.
  if (ctx->want_port_mappings && is_port_label(key)) {
    nvc_json_value *ports = nvc_json_load(value, false);
    ctx->want_port_mappings = !nvc_container_add_port_mappings(ports, "containerPort", "hostIP",
                                                               "hostPort", ctx->container);
    nvc_json_release(&ports);
  }
}

void nvc_container_set_orchestrator_type(uint32_t flags, nvc_dict::dict *container) {
  if (flags < sizeof(kOrchestratorTypes) / sizeof(kOrchestratorTypes[0])) {
    nvc_dict_add_field(container, "orchestrator_type", kOrchestratorTypes[flags]);
  }
}

bool nvc_container_add_port_mappings(const nvc_json_value *array, const char *port_name,
                                     const char *ip_name, const char *host_port_name,
                                     nvc_dict::dict *container) {
  // A null or non-array value returns false and leaves the container untouched.
  if (!array || nvc_json_get_value(array, nullptr) != NVC_JSON_ARRAY) return false;
  nvc_dict::list mappings;
  uint64_t count = nvc_json_size(array);
  for (uint64_t i = 0; i < count; ++i) {
    nvc_json_scalar item;
    // Items that are not objects, or that lack an integer port member, add no mapping.
    if (nvc_json_get_item(array, i, nullptr, &item) != NVC_JSON_OBJECT) continue;
    const nvc_json_value *port = item.value.handle;
    nvc_json_scalar member;
    if (nvc_json_get_member(port, port_name, &member) != NVC_JSON_INTEGER) continue;
    nvc_dict::dict *mapping = nvc_dict_list_append_dict(&mappings);
    nvc_dict_add_int(mapping, "container_port", static_cast<int32_t>(member.value.integer));
    char protocol[256];
    port_protocol(port, protocol, sizeof(protocol));
    if (protocol[0]) nvc_dict_add_str(mapping, "protocol", protocol);
    if (nvc_json_get_member(port, ip_name, &member) == NVC_JSON_STRING) {
      nvc_dict_add_str_n(mapping, "external_ip", member.value.string, member.length);
    }
    if (nvc_json_get_member(port, host_port_name, &member) == NVC_JSON_INTEGER) {
      nvc_dict_add_int(mapping, "external_port", static_cast<int32_t>(member.value.integer));
    }
  }
  // False when no item produced a mapping, which lets add_container_label keep trying later port
  // labels.
  if (mappings.elem_size() == 0) return false;
  nvc_dict_normalize_list(&mappings, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
  // Swap moves the built list into the new "port_mapping" element instead of copying it.
  nvc_dict_add_list(container, "port_mapping")->Swap(&mappings);
  return true;
}

void nvc_container_add_json_members(const nvc_json_value *object, bool list_mode, void *target,
                                    nvc_buffer *scratch) {
  // A null object or target does nothing.
  if (!object || !target) return;
  nvc_json_cursor cursor = nvc_json_cursor_start(object);
  const char *key = nullptr;
  nvc_json_scalar member;
  for (nvc_json_kind kind; (kind = nvc_json_cursor_next(&cursor, &key, &member)) != NVC_JSON_NONE;) {
    if (!key || !*key) continue;
    nvc_buffer_clear(scratch);
    // In list mode each member becomes one "key=value" string appended to the list; otherwise it
    // becomes a field named after the key.
    if (list_mode) {
      nvc_buffer_append(scratch, key, strlen(key));
      nvc_buffer_append(scratch, "=", 1);
    }
    // Marks where the value starts, so an empty value can be detected even after "key=" has been
    // written.
    uint64_t value_start = scratch->len;
    char number[64] = "";
    switch (kind) {
      case NVC_JSON_INTEGER:
        snprintf(number, sizeof(number), "%lld", static_cast<long long>(member.value.integer));
        break;
      case NVC_JSON_REAL:
        snprintf(number, sizeof(number), "%.17g", member.value.real);
        break;
      case NVC_JSON_BOOL:
        snprintf(number, sizeof(number), "%s", member.value.boolean ? "true" : "false");
        break;
      case NVC_JSON_NULL:
        snprintf(number, sizeof(number), "null");
        break;
      case NVC_JSON_STRING:
        // In list mode a string is written as an encoded JSON string between quotes, e.g.
        // name="web". The decrement drops the encoder's terminator before the closing quote.
        if (list_mode) {
          nvc_buffer_append(scratch, "\"", 1);
          nvc_json_encode_document_as_string(member.value.string, scratch);
          scratch->len--;  // the encoder's own NUL
          nvc_buffer_append(scratch, "\"", 1);
        } else {
          nvc_buffer_append(scratch, member.value.string, member.length);
        }
        break;
      // Nested arrays and objects are stored as their JSON text.
      case NVC_JSON_ARRAY:
      case NVC_JSON_OBJECT:
        nvc_json_dump(member.value.handle, scratch);
        break;
      default:
        break;
    }
    // number stays empty for strings, arrays and objects, so this appends nothing for them.
    nvc_buffer_append(scratch, number, strlen(number));
    // The check comes before the terminator is added. In dict mode an empty string is skipped; in
    // list mode it still has its quotes.
    bool empty = scratch->len == value_start;
    nvc_buffer_append(scratch, "", 1);
    if (empty) continue;
    const char *text = reinterpret_cast<const char *>(scratch->data);
    if (list_mode) {
      nvc_dict_list_append_str(static_cast<nvc_dict::list *>(target), text);
    } else {
      nvc_dict_add_field(static_cast<nvc_dict::dict *>(target), key, text);
    }
  }
}

void nvc_container_add_json_string_list(const nvc_json_value *array, const char *key,
                                        bool keep_empty, nvc_dict::dict *dict) {
  // A null array does nothing. Non-string items are skipped, and empty strings are dropped unless
  // keep_empty is set. The key is added only when at least one string is kept.
  if (!array) return;
  nvc_dict::list strings;
  uint64_t count = nvc_json_size(array);
  for (uint64_t i = 0; i < count; ++i) {
    nvc_json_scalar item;
    if (nvc_json_get_item(array, i, nullptr, &item) != NVC_JSON_STRING) continue;
    if (item.length == 0 && !keep_empty) continue;
    nvc_dict_list_append_str(&strings, item.value.string);
  }
  if (strings.elem_size() > 0) nvc_dict_add_list(dict, key)->Swap(&strings);
}

bool nvc_container_get_local_metadata(nvc_dict::dict *data, nvc_buffer *public_v4,
                                      nvc_buffer *local_v4, nvc_buffer *public_v6,
                                      nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                      nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                      nvc_buffer *local_v6_net) {
  // The shutdown flag is taken here, so a shutdown requested during the CRI tries stops the call
  // before docker is asked.
  const uint8_t shutdown_at_start = nvc_system_is_shutdown();
  // The probe and both tries share one budget: a slow runtime costs a
  // collection its budget once, not once per try.
  struct cri_budget_scope {
    cri_budget_scope() { nvc_container_begin_cri_budget(); }
    ~cri_budget_scope() { nvc_container_end_cri_budget(); }
  } budget;
  bool cri_failed = false;
  // If the probe finds no CRI API the loop breaks and docker is used. A successful gRPC fetch
  // returns true without asking docker. After a failure the CRI cache is cleared, so the second
  // try probes afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    nvc_http_conn conn;
    const char *version = nullptr;
    char runtime_name[256] = "";
    char runtime_version[256] = "";
    if (!nvc_container_has_cri_api(&conn, &version, runtime_name, sizeof(runtime_name),
                                   runtime_version, sizeof(runtime_version))) {
      break;
    }
    if (nvc_container_get_cri_metadata(&conn, version, runtime_name, runtime_version, data,
                                       public_v4, local_v4, public_v6, local_v6, public_v4_net,
                                       local_v4_net, public_v6_net, local_v6_net)) {
      return true;
    }
    nvc_log_write("nvc_container_get_local_metadata", nvc_log_level::warning, "NVC02240", 0, 0,
                  "CRI API detected but gRPC failed");
    nvc_container_clear_cri_cache();
    cri_failed = true;
    // A second try would find nothing left to spend.
    if (nvc_container_cri_budget_spent()) break;
  }
  // A probe that its budget cut short failed as well.
  if (nvc_container_cri_budget_spent()) cri_failed = true;
  // The program is going away: nothing more is asked of anyone.
  if (nvc_system_shutdown_since(shutdown_at_start)) return false;
  bool docker_complete =
      nvc_docker_get_local_metadata(data, public_v4, local_v4, public_v6, local_v6, public_v4_net,
                                    local_v4_net, public_v6_net, local_v6_net);
  // True only when docker finished and CRI did not fail. For example, if CRI failed twice and
  // docker succeeded, the docker data is kept but the call returns false.
  return docker_complete && !cri_failed;
}

bool nvc_container_get_meta_info(const host_metadata::metadata &metadata,
                                 std::map<std::string, nvc_container_meta_info> *infos) {
  // Cleared first, so a false return always leaves the map empty.
  infos->clear();
  const nvc_dict::dict *container_metadata =
      nvc_dict_elem_get_dict(nvc_dict_find(&metadata.data(), "container_metadata", false));
  const nvc_dict::list *containers =
      nvc_dict_elem_get_list(nvc_dict_find(container_metadata, "containers", false));
  if (!containers) return false;
  for (const nvc_dict::value &entry : containers->elem()) {
    const nvc_dict::dict *container = nvc_dict_value_get_dict(&entry);
    const char *id = nvc_dict_elem_get_str(nvc_dict_find(container, "id", false));
    const nvc_dict::elem *pid = nvc_dict_find(container, "pid", false);
    // An entry without a nonempty id or without an integer pid is logged and skipped.
    if (!id || !*id || !pid || nvc_dict_value_get_kind(&pid->value()) != nvc_dict_value_kind_i) {
      nvc_log_write("nvc_container_get_meta_info", nvc_log_level::error, "NVC02200", 0, 0,
                    "Container with no id or pid");
      continue;
    }
    nvc_container_meta_info info;
    info.id = id;
    const char *name = nvc_dict_elem_get_str(nvc_dict_find(container, "name", false));
    if (name) info.name = name;
    info.pid = static_cast<uint32_t>(pid->value().i());
    const nvc_dict::list *command =
        nvc_dict_elem_get_list(nvc_dict_find(container, "command", false));
    // Only a nonempty command sets the command name, from its first element, and the mesh
    // mutual-TLS flag; otherwise both keep their default values.
    if (command && command->elem_size() > 0) {
      const char *first = nvc_dict_value_get_str(&command->elem(0));
      if (first) info.command = command_name(first);
      info.mesh_mtls = command_asks_mutual_tls(command);
    }
    (*infos)[info.id] = info;
  }
  // Also false when the containers list exists but none of its entries had both an id and a pid.
  // If two entries share an id, the later one replaces the earlier.
  return !infos->empty();
}
