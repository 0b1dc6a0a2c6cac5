#include "lifecycle/nvc_host.h"

#include <google/protobuf/text_format.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "lifecycle/nvc_cloud.h"
#include "lifecycle/nvc_container.h"
#include "lifecycle/nvc_host_addr.h"
#include "lifecycle/nvc_container_ecs.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_sysinfo.h"
#include "transport/nvc_config.h"
#include "transport/nvc_transport.h"

namespace {

// Publication window after a successful send: 3600 s plus up to 7199 s.
const int64_t publish_min_delay = 3600;
const int publish_spread = 7200;
// The publication runs on the master's only thread, in the middle of a
// check-in: an endpoint that accepts and never answers must not hold the
// conversation with the controller and the supervision of the clients for
// the 120 s of an ordinary send.
const uint32_t publish_budget_ms = 5000;
// After a failed publication the next try waits a minute, each later one
// twice as long as the one before, up to the shortest window after a
// success; so a dead endpoint costs a bounded share of the master's time.
const int64_t publish_retry_first = 60;
const int64_t publish_retry_max = publish_min_delay;
// A failed collection (a cloud service or container runtime that did not
// answer, or answered too slowly) is tried again after the same waits, so
// that a broken source does not cost every check-in its whole budget.
const int64_t collect_retry_first = publish_retry_first;
const int64_t collect_retry_max = publish_retry_max;

// The process-wide state, guarded by nvc_system_global_mutex.
struct nvc_host_metadata_cache {
  host_metadata::metadata metadata;
  bool dirty = true;
  uint8_t last_checksum[20] = {};
  int64_t publish_next_time = 0;
  uint8_t published_checksum[20] = {};
  // After a failed publication: the earliest time of the next try, the wait
  // that led to it (0 after a success), and the version of the transport
  // configuration that failed; a new configuration is tried at once.
  int64_t publish_retry_time = 0;
  int64_t publish_retry_wait = 0;
  std::string publish_failed_config;
  // After a failed collection: the earliest time of the next one and the
  // wait that led to it (0 after a success). Marking the metadata dirty
  // ends the wait.
  int64_t collect_retry_time = 0;
  int64_t collect_retry_wait = 0;
  // The CloudStack metadata server that last answered; family 0 when none.
  sockaddr_storage cloudstack_server{};
};

nvc_host_metadata_cache *g_cache = nullptr;
nvc_host_clock_fn g_clock = nullptr;

nvc_host_metadata_cache &cache() {
  // Never destroyed: the metadata may still be in use while the process exits.
  if (!g_cache) g_cache = new nvc_host_metadata_cache();
  return *g_cache;
}

struct static_init {
  static_init() { nvc_host_static_init(); }
} static_init_instance;

int64_t now() { return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr)); }

bool kind_reports_metadata() {
  nvc_kind kind = nvc_config_get_kind();
  return kind == NVC_KIND_AGENT || kind == NVC_KIND_REMOTE;
}

// The eight address lists, in their fixed order.
struct address_lists {
  nvc_buffer b[8];
  address_lists() {
    for (nvc_buffer &list : b) nvc_buffer_init(&list, 256);
  }
  ~address_lists() {
    for (nvc_buffer &list : b) nvc_buffer_free(&list);
  }
  address_lists(const address_lists &) = delete;
  address_lists &operator=(const address_lists &) = delete;
};

void add_identity_keys(nvc_dict::dict *data) {
  nvc_dict_add_str(data, "version", "1");
  nvc_dict_add_str(data, "os_type", "unix");
  if (const char *os = nvc_system_get_os_version_info()) nvc_dict_add_str(data, "os_details", os);
  nvc_dict_add_str(data, "host_type", nvc_config_get_host_type_name());
  switch (nvc_config_get_inst_type_code()) {
    case NVC_INST_TYPE_HOST:
      nvc_dict_add_bool(data, "is_role", false);
      break;
    case NVC_INST_TYPE_ROLE:
      nvc_dict_add_bool(data, "is_role", true);
      break;
    default:
      break;
  }
}

// Sets *incomplete when the containers could not all be collected.
bool fetch_local_metadata(nvc_dict::dict *data, uint8_t shutdown_at_start, bool *incomplete) {
  const char *routine = "fetch_local_metadata";
  address_lists lists;
  nvc_buffer *l = lists.b;
  int rc = nvc_host_add_local_addresses(&l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &l[6], &l[7]);
  if (rc != 0) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00704", 1, rc,
                  "Could not extract local metadata");
    return false;
  }
  if (!nvc_container_get_local_metadata(data, &l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &l[6],
                                        &l[7])) {
    *incomplete = true;
  }
  // The reverse resolution of the addresses is not started at shutdown.
  if (nvc_system_shutdown_since(shutdown_at_start)) return false;
  nvc_host_add_addresses(data, &l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &l[6], &l[7], true, true);
  nvc_log_write(routine, nvc_log_level::trace, "NVC00705", 0, 0,
                "Local metadata extracted successfully");
  return true;
}

bool collect_by_host_type(nvc_dict::dict *data, uint8_t shutdown_at_start, bool *incomplete) {
  nvc_config_host_type type = nvc_config_get_host_type();
  switch (type) {
    case NVC_HOST_TYPE_AMAZON_EC2:
    case NVC_HOST_TYPE_CLOUDSTACK:
    case NVC_HOST_TYPE_MS_AZURE:
      return nvc_host_fetch_cloud_metadata(type, data, incomplete);
    case NVC_HOST_TYPE_AMAZON_ECS:
      return nvc_container_fetch_ecs_task_metadata(data);
    default:
      return fetch_local_metadata(data, shutdown_at_start, incomplete);
  }
}

void add_host_facts(nvc_dict::dict *data) {
  uint64_t megabytes = 0;
  if (nvc_system_get_total_memory_mb(&megabytes)) {
    nvc_dict_add_int(data, "total_mem_mb",
                     static_cast<int32_t>(std::min<uint64_t>(megabytes, INT32_MAX)));
  }
  int32_t processors = 0;
  if (nvc_system_get_cpu_count(&processors)) {
    nvc_dict_add_int(data, "num_logical_processors", processors);
  }
}

// The version of the transport configuration in force; a configuration
// without one counts as "".
std::string transport_config_version() {
  const char *version = nvc_transport_get_config_version();
  return version ? version : "";
}

// Whether a failed collection is still waiting for its next try.
bool collect_backing_off(const nvc_host_metadata_cache &c) { return now() < c.collect_retry_time; }

void collect_failed(nvc_host_metadata_cache *c) {
  c->collect_retry_wait = c->collect_retry_wait == 0
                              ? collect_retry_first
                              : std::min(c->collect_retry_wait * 2, collect_retry_max);
  c->collect_retry_time = now() + c->collect_retry_wait;
  nvc_log_write("nvc_host_fetch_metadata", nvc_log_level::trace, "NVC00752", 0, 0,
                "Host metadata collection failed or incomplete; next one in %lld s",
                static_cast<long long>(c->collect_retry_wait));
}

// Whether a failed publication is still waiting for its next try.
bool publish_backing_off(const nvc_host_metadata_cache &c) {
  return now() < c.publish_retry_time && c.publish_failed_config == transport_config_version();
}

void publish_failed(nvc_host_metadata_cache *c) {
  c->publish_retry_wait = c->publish_retry_wait == 0
                              ? publish_retry_first
                              : std::min(c->publish_retry_wait * 2, publish_retry_max);
  c->publish_retry_time = now() + c->publish_retry_wait;
  c->publish_failed_config = transport_config_version();
  nvc_log_write("nvc_host_publish_metadata", nvc_log_level::trace, "NVC00750", 0, 0,
                "Host metadata not published; next attempt in %lld s",
                static_cast<long long>(c->publish_retry_wait));
}

}  // namespace

void nvc_host_static_init() {
  nvc_system_global_guard lock;
  cache() = nvc_host_metadata_cache();
}

void nvc_host_set_clock(nvc_host_clock_fn clock) { g_clock = clock; }

bool nvc_host_metadata_checksum(const host_metadata::metadata &metadata, uint8_t digest[20]) {
  std::string bytes;
  // data_checksum is required but not yet set on a fresh collection.
  if (!metadata.SerializePartialToString(&bytes)) return false;
  nvc_system_sha1(bytes.data(), bytes.size(), digest);
  return true;
}

bool nvc_host_fetch_metadata() {
  host_metadata::metadata fresh;
  nvc_dict::dict *data = fresh.mutable_data();
  if (!kind_reports_metadata()) return false;
  // A shutdown requested during the collection ends it: the program is
  // going away and must not first ask every source in turn.
  const uint8_t shutdown_at_start = nvc_system_is_shutdown();

  // Held over the whole collection, network requests included, so the cache
  // and the host type it depends on change together.
  nvc_system_global_guard lock;
  nvc_host_metadata_cache &c = cache();
  add_identity_keys(data);
  bool incomplete = false;
  bool collected = collect_by_host_type(data, shutdown_at_start, &incomplete);
  if (nvc_system_shutdown_since(shutdown_at_start)) {
    nvc_log_write("nvc_host_fetch_metadata", nvc_log_level::info, "NVC00753", 0, 0,
                  "Host metadata collection ended by shutdown request");
    collected = false;
  }
  if (!collected) {
    collect_failed(&c);
    return false;
  }
  add_host_facts(data);
  const char *host_uuid = nvc_config_get_host_uuid();
  if (host_uuid && host_uuid[0]) fresh.set_host_uuid(host_uuid);

  uint8_t digest[20];
  if (!nvc_host_metadata_checksum(fresh, digest)) return false;
  // An unchanged description keeps the cached message, and with it the
  // outcome of its last publication.
  if (memcmp(digest, c.last_checksum, sizeof(digest)) != 0) {
    c.metadata.Swap(&fresh);
    memcpy(c.last_checksum, digest, sizeof(digest));
  }
  c.metadata.set_data_checksum(digest, sizeof(digest));
  c.metadata.set_timestamp(static_cast<uint64_t>(now()));
  // What could be collected is reported; the containers that could not be
  // are asked for again once the wait is over.
  c.dirty = incomplete;
  if (incomplete) {
    collect_failed(&c);
  } else {
    c.collect_retry_time = 0;
    c.collect_retry_wait = 0;
  }
  return true;
}

host_metadata::metadata *nvc_host_acquire_metadata() {
  if (!kind_reports_metadata()) return nullptr;
  nvc_system_lock();
  if (nvc_host_metadata_is_stale() && !collect_backing_off(cache())) nvc_host_fetch_metadata();
  host_metadata::metadata *metadata = &cache().metadata;
  if (metadata->IsInitialized()) return metadata;
  nvc_system_unlock();
  return nullptr;
}

void nvc_host_release_metadata() { nvc_system_unlock(); }

bool nvc_host_metadata_is_stale() {
  nvc_system_global_guard lock;
  const nvc_host_metadata_cache &c = cache();
  return c.dirty || now() - static_cast<int64_t>(c.metadata.timestamp()) > NVC_HOST_METADATA_PERIOD;
}

void nvc_host_mark_metadata_dirty() {
  nvc_system_global_guard lock;
  cache().dirty = true;
  cache().collect_retry_time = 0;
}

void nvc_host_mark_metadata_dirty_paced() {
  nvc_system_global_guard lock;
  cache().dirty = true;
}

bool nvc_host_publish_metadata(host_metadata::metadata *metadata) {
  if (!metadata || !nvc_config_is_master()) return true;
  nvc_system_global_guard lock;
  nvc_host_metadata_cache &c = cache();
  const std::string &checksum = metadata->data_checksum();
  bool same = checksum.size() == sizeof(c.published_checksum) &&
              memcmp(checksum.data(), c.published_checksum, sizeof(c.published_checksum)) == 0;
  if (now() < c.publish_next_time && same) return true;
  // Also a changed description waits: the endpoint is what failed. The
  // status of the failed try stays in the metadata it was made with.
  if (publish_backing_off(c)) return false;

  metadata->clear_transport_status();
  if (!nvc_transport_enabled(NVC_HOST_METADATA_DATA_TYPE)) return true;
  std::string bytes;
  if (!metadata->SerializePartialToString(&bytes)) return false;
  // The status travels with the metadata to the controller, so a failed
  // send is seen there; window and checksum move only on success.
  if (!nvc_transport_send_within(bytes.data(), static_cast<int32_t>(bytes.size()),
                                 NVC_HOST_METADATA_DATA_TYPE, NVC_HOST_METADATA_CONTENT_TYPE,
                                 publish_budget_ms, metadata->mutable_transport_status())) {
    publish_failed(&c);
    return false;
  }
  c.publish_retry_time = 0;
  c.publish_retry_wait = 0;
  c.publish_next_time = now() + publish_min_delay + rand() % publish_spread;
  memset(c.published_checksum, 0, sizeof(c.published_checksum));
  memcpy(c.published_checksum, checksum.data(),
         std::min(checksum.size(), sizeof(c.published_checksum)));
  return true;
}

void nvc_host_print_metadata() {
  nvc_system_global_guard lock;
  std::string text;
  google::protobuf::TextFormat::PrintToString(cache().metadata, &text);
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}
