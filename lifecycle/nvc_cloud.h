// Cloud environments: the host-type detection that probes the instance-
// metadata services (EC2, Azure, CloudStack on a DHCP server, then an ECS
// task), the EC2 session token, the remembered CloudStack server, and the
// table-driven fetch of a cloud's instance metadata into the host
// description. Detection and the fetch run with nvc_system_global_mutex
// held; the remembered server is read and written only under it.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_buffer.h"
#include "transport/nvc_config.h"
#include "transport/nvc_host_seam.h"
#include "transport/nvc_socket.h"

// The instance-metadata service of EC2 and Azure: plain HTTP, default port.
#define NVC_CLOUD_METADATA_ADDRESS "169.254.169.254"
// Time budget of one cloud fetch, all of its requests together.
#define NVC_CLOUD_FETCH_BUDGET_MS 120000
// Most bytes of one answer of a metadata service: a value (a name, an id,
// an address, the identity document) is at most some KiB; a listing (the
// interfaces, an interface's addresses) or a whole document such as the
// ECS task document may take a few MiB. A longer answer fails its request.
#define NVC_CLOUD_MAX_VALUE_SIZE (64ULL << 10)
#define NVC_CLOUD_MAX_DOCUMENT_SIZE (4ULL << 20)

#define NVC_CLOUD_SLOT_COUNT 16
#define NVC_CLOUD_INTERFACE_ITEM_COUNT 8
#define NVC_CLOUD_ADDRESS_ITEM_COUNT 2

// What one cloud's fetch asks. The tables are borrowed; extra_headers holds
// at most one header line with its NUL and belongs to the caller, who zeroes
// the record, inits the buffer and frees it (wiped: it may hold a token).
struct api_metadata_source {
  int32_t host_type;
  nvc_buffer extra_headers;
  // NVC_CLOUD_SLOT_COUNT paths by slot; null entries are not asked.
  const char *const *items;
  // NVC_CLOUD_INTERFACE_ITEM_COUNT paths per interface ("%s" = its line), or null.
  const char *const *interface_items;
  // NVC_CLOUD_ADDRESS_ITEM_COUNT paths per address entry ("%s" = interface,
  // then entry), or null.
  const char *const *ipv4_items;
  const char *const *ipv6_items;
  // The shutdown flag when the cloud's collection began: once a shutdown
  // is requested no request starts.
  uint8_t shutdown_at_start;
  // Set by the fetch when the containers it added are incomplete.
  bool containers_incomplete;
};

extern const char *const metadata_slot_keys[NVC_CLOUD_SLOT_COUNT];
extern const char *const ec2_metadata_items[NVC_CLOUD_SLOT_COUNT];
extern const char *const cloudstack_metadata_items[NVC_CLOUD_SLOT_COUNT];
extern const char *const azure_metadata_items[NVC_CLOUD_SLOT_COUNT];
extern const char *const ec2_interface_items[NVC_CLOUD_INTERFACE_ITEM_COUNT];
extern const char *const azure_interface_items[NVC_CLOUD_INTERFACE_ITEM_COUNT];
extern const char *const azure_ipv4_items[NVC_CLOUD_ADDRESS_ITEM_COUNT];
extern const char *const azure_ipv6_items[NVC_CLOUD_ADDRESS_ITEM_COUNT];

// nvc_host_detect_type() (declared in transport/nvc_host_seam.h) is defined
// with this module: the settings call it when no host type is configured.

// Asks the EC2 service of an open session for a session token living
// timeout_ms/1000 seconds and puts the ready header line, NUL-terminated,
// into out (emptied first). True when out holds it. The token is never
// logged.
bool fetch_ec2_meta_token(nvc_socket_session *session, uint32_t timeout_ms, nvc_buffer *out);

// The candidate CloudStack metadata servers: the remembered one (count 1,
// *servers pointing at it), else the DHCP servers of the lease files in an
// allocated array that the caller frees unless it is the remembered server
// (check with nvc_cloud_is_cached_server). False when the lease files could
// not be read.
bool get_cloudstack_dhcp(uint64_t *count, sockaddr_storage **servers);
bool nvc_cloud_is_cached_server(const sockaddr_storage *server);
// Remembers server as the CloudStack metadata server.
void cache_cloudstack_dhcp(const sockaddr_storage *server);
// Forgets the remembered CloudStack server.
void nvc_cloud_forget_cloudstack_server();

// A session to the metadata server whose address text is server, as every
// cloud fetch opens it: plain HTTP, no proxy, error statuses returned, the
// fetch budget as its deadline, answers of up to NVC_CLOUD_MAX_DOCUMENT_SIZE
// bytes, the header lines given. Null when it could not be opened.
nvc_socket_session *nvc_cloud_open_metadata_service(const char *server,
                                                    const char *const *headers, int32_t count);

// The table-driven fetch into data from the metadata server whose address
// text is server. Keys added before a failure stay in data.
bool fetch_api_metadata(api_metadata_source *source, const char *server, nvc_dict::dict *data);

// One item request within the budget of (start seconds, budget_ms): the
// value (NUL-terminated, empty for a 404) is appended to out. The session's
// answer cap (nvc_http_set_max_answer_size) bounds the value. host_type 2
// answers a 401 once with a session token put into headers, which is then
// sent with every later item of the caller. Also used by the automatic claim
// and the ECS task metadata.
bool nvc_host_fetch_api_meta_item(nvc_socket_session *session, int64_t start, uint32_t budget_ms,
                                  int32_t host_type, nvc_buffer *headers, nvc_buffer *out,
                                  const char *format, ...) __attribute__((format(printf, 7, 8)));

// The first line of text, cut in place at CR or LF; null when it is empty.
// With uuid_upper a line of the 8-4-4-4-12 hexadecimal form is upper-cased.
char *nvc_host_first_line(char *text, bool uuid_upper);

// The instance metadata of an amazon_ec2, cloudstack or ms_azure host into
// data; for cloudstack each candidate server in turn, the first that answers
// remembered. False (logged) when no service gave it, or when a shutdown
// request ended the fetch. *containers_incomplete (when given) tells
// whether the host's containers could not all be collected.
bool nvc_host_fetch_cloud_metadata(nvc_config_host_type host_type, nvc_dict::dict *data,
                                   bool *containers_incomplete = nullptr);

// ---- test seam: the clock (Unix seconds) of the fetch budget; null
// restores time().
typedef int64_t (*nvc_cloud_clock_fn)();
void nvc_cloud_set_clock(nvc_cloud_clock_fn clock);
