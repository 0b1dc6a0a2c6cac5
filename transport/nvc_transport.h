// Direct transport: data of named types posted straight to the ingestion
// endpoints that the controller describes in the transport configuration.
// The configuration is validated, stored as the owner-only settings entry
// "transport.conf" and reloaded whenever the stored bytes change (by their
// SHA-1), so a configuration stored by another program on the host is seen
// at the next operation. Every operation runs under nvc_system_global_mutex;
// a send keeps it through its back-off sleep and its requests.
#pragma once

#include <stdint.h>

#include "proto/nvc_control_proto.pb.h"
#include "proto/transport.pb.h"

// request_error values of transport::status.
enum : int32_t {
  NVC_TRANSPORT_OK = 0,
  NVC_TRANSPORT_EPERM = 1,    // a direct endpoint while direct transport is off
  NVC_TRANSPORT_EIO = 5,      // the request failed without a response
  NVC_TRANSPORT_ENXIO = 6,    // no connection to the endpoint could be set up
  NVC_TRANSPORT_EAGAIN = 11,  // budget spent, or the back-off outlasts it
  NVC_TRANSPORT_EINVAL = 22,  // no configuration, or the type is not enabled
};

// Name of the settings entry that holds the configuration.
#define NVC_TRANSPORT_ENTRY "transport.conf"

// Builds the process-wide state; runs before main and may be called again.
void nvc_transport_static_init();

// Validates input and stores it; the loaded configuration follows at the
// next operation. On refusal error's reason says why and nothing is stored.
bool nvc_transport_config_set(const nvc_control_proto::transport_config_input &input,
                              nvc_control_proto::transport_config_error *error);
// Removes the stored entry from every root directory and forgets the
// loaded configuration.
void nvc_transport_remove_config();

// config_version of the current configuration ("" when it has none), or
// null when none can be loaded. Valid until the next transport operation.
const char *nvc_transport_get_config_version();
bool nvc_transport_enabled(const char *data_type);

// True when an endpoint answered 2xx; status holds the last attempt's outcome.
bool nvc_transport_send_ex(const void *data, int32_t size, const char *data_type, bool check_type,
                           const char *content_type, const char *const *header_lines,
                           int32_t header_count, const char *query, int32_t compression_level,
                           int32_t connect_timeout_ms, uint32_t budget_ms, int32_t max_retries,
                           uint32_t backoff_cap_ms, transport::status *status);
// The usual send: type checked, no extra headers or query, the configured
// compression level, 30 s to connect, a 120 s budget, 10 retries and a
// back-off of at most 900 s.
bool nvc_transport_send(const void *data, int32_t size, const char *data_type,
                        const char *content_type, transport::status *status);
// The usual send within budget_ms instead of 120 s, for a caller whose
// thread has other work that must not wait that long. The connect time-out
// and the retries stay, so both kinds of send share the kept session.
bool nvc_transport_send_within(const void *data, int32_t size, const char *data_type,
                               const char *content_type, uint32_t budget_ms,
                               transport::status *status);

// For control packets over the transport: the account and the configured
// request header lines (owned by this module, valid until the next
// transport operation). False when no configuration can be loaded.
bool nvc_transport_get_control_params(const char **account_id, int32_t *header_count,
                                      const char *const **header_lines);

// The transport part of print-config, on standard output.
void nvc_transport_print_config();
