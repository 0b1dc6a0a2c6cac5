// The container model in the host metadata ("container_metadata"): the top
// routine that picks a source (CRI first, then the docker command line) and
// the building blocks that every source shares.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>

#include "proto/host_metadata.pb.h"
#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_json.h"

struct nvc_http_conn;

// Orchestrator flag bits of a container.
enum : uint32_t { nvc_container_flag_kubernetes = 1, nvc_container_flag_ecs = 2 };

// What the label mapping keeps for one container while its labels are fed.
struct nvc_container_label_ctx {
  nvc_dict::dict *container = nullptr;
  // Created on first need inside the container dict.
  nvc_dict::dict *labels = nullptr;
  uint32_t orchestrator_flags = 0;
  std::set<std::string> taken;
  bool want_port_mappings = true;
};

// The containers of the host into data ("container_metadata") and their
// addresses into the host's eight lists. Never fails its caller: what could
// be collected is added. False when the collection is incomplete: a runtime
// that answered its probe failed to list its containers (or ran out of its
// time budget), a docker command was cut short, or a shutdown request ended
// the collection.
bool nvc_container_get_local_metadata(nvc_dict::dict *data, nvc_buffer *public_v4,
                                      nvc_buffer *local_v4, nvc_buffer *public_v6,
                                      nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                      nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                      nvc_buffer *local_v6_net);

void add_container_label(const char *key, const char *value, nvc_container_label_ctx *ctx);
void nvc_container_set_orchestrator_type(uint32_t flags, nvc_dict::dict *container);
bool nvc_container_add_port_mappings(const nvc_json_value *array, const char *port_name,
                                     const char *ip_name, const char *host_port_name,
                                     nvc_dict::dict *container);
// target is an nvc_dict::dict in dict mode and an nvc_dict::list of strings
// in list mode.
void nvc_container_add_json_members(const nvc_json_value *object, bool list_mode, void *target,
                                    nvc_buffer *scratch);
void nvc_container_add_json_string_list(const nvc_json_value *array, const char *key,
                                        bool keep_empty, nvc_dict::dict *dict);

// What is known of one reported container that has a process.
struct nvc_container_meta_info {
  std::string id;
  std::string name;
  uint32_t pid = 0;
  // Base name of the first command argument, with characters other than
  // letters, digits, '-', '_' and '.' made '_'.
  std::string command;
  // Takes part in a service mesh's mutual TLS.
  bool mesh_mtls = false;
};

// The containers of metadata's "container_metadata" that have an id and a
// pid, by id; others are logged (NVC02200). True when any was found.
bool nvc_container_get_meta_info(const host_metadata::metadata &metadata,
                                 std::map<std::string, nvc_container_meta_info> *infos);

// ---- the CRI source, defined by the CRI module.
// Fills conn (when given) for the runtime's socket; version points into
// constant storage; the texts are cut to their sizes.
bool nvc_container_has_cri_api(nvc_http_conn *conn, const char **version, char *runtime_name,
                               size_t runtime_name_size, char *runtime_version,
                               size_t runtime_version_size);
void nvc_container_clear_cri_cache();
// The time budget of one container collection: the probe and both tries of
// the CRI collection take from it, and a shutdown request spends what is
// left. Between begin and end every CRI call counts against it; outside,
// each CRI collection has a budget of its own.
void nvc_container_begin_cri_budget();
void nvc_container_end_cri_budget();
bool nvc_container_cri_budget_spent();
// One CRI collection; true when the session opened and the container list
// call succeeded, with or without containers. False, with nothing added to
// data or the lists, when its time budget ran out first.
bool nvc_container_get_cri_metadata(const nvc_http_conn *conn, const char *version,
                                    const char *runtime_name, const char *runtime_version,
                                    nvc_dict::dict *data, nvc_buffer *public_v4,
                                    nvc_buffer *local_v4, nvc_buffer *public_v6,
                                    nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                    nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                    nvc_buffer *local_v6_net);
// The addresses seen inside the network namespace of process pid, into the
// container's four lists and the host's eight; true when they were listed.
bool get_container_ips(uint32_t pid, nvc_buffer *c_public_v4, nvc_buffer *c_local_v4,
                       nvc_buffer *c_public_v6, nvc_buffer *c_local_v6, nvc_buffer *public_v4,
                       nvc_buffer *local_v4, nvc_buffer *public_v6, nvc_buffer *local_v6,
                       nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                       nvc_buffer *public_v6_net, nvc_buffer *local_v6_net);
