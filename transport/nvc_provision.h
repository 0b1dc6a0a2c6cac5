// Provisioning: the host trades its API key (or, on cloud hosts, its cloud
// identity) for a client certificate and private key from the controller's
// provisioning service; key validation; reprovisioning into a fresh pair.
//
// Provisioning changes files that every program of the host reads: callers
// hold the machine-wide shared lock around these routines (validation only
// reads).
#pragma once

#include <stdint.h>

#include "proto/nvc_provision.pb.h"
#include "runtime/nvc_buffer.h"
#include "transport/nvc_config.h"

// One provisioning attempt. time_remaining (seconds, -1 for none) goes into
// the registration body. True when the host certificate and key were
// received, load as a pair and were saved; the stored API key is then
// removed and error cleared.
// On false, error tells why and when to retry; once the attempt got as far
// as building its request, no host certificate or key file is left behind.
bool nvc_config_provision_host(int64_t time_remaining, nvc_provision::error_description *error);

// Seconds left of the provisioning budget that began at start (Unix
// seconds): prov_timeout when it is 0 or more, else error's retry_timeout.
uint32_t nvc_config_provision_time_left(int64_t start,
                                        const nvc_provision::error_description &error);

// True when the provisioning service accepts key for this host; asked over
// the controller connection with the host certificate.
bool nvc_config_validate_key(const char *key);

// Provisions a new pair into temporary files and renames it over the old
// one, then unregisters the host (the connection id changes). The old pair
// stays in place on every failure. The caller holds the shared lock.
bool nvc_config_reprovision_host();

// ---- automatic claim: the registration body and the reading of service
// errors belong to the host discovery (lifecycle/nvc_autoclaim.cc defines
// these); provisioning reaches up to them through this view only.

// True for the host types whose identity lets the service claim the host
// without an API key: amazon_ec2, ms_azure and amazon_ecs.
bool nvc_autoclaim_is_supported(nvc_config_host_type host_type);
// Builds the registration body (a JSON object) and the identity token (empty
// where the environment has none) for the current host type. Both buffers
// are reset first and hold NUL-terminated text whose NUL len does not count.
bool nvc_autoclaim_fetch_registration_body_identity_token(int64_t time_remaining,
                                                          nvc_buffer *body, nvc_buffer *token);
// Fills error from the service's error answer (status 300 or more).
void nvc_autoclaim_provision_error(uint32_t status, const char *text,
                                   nvc_provision::error_description *error);
// The asset is not yet claimed: originator "deploy" with the code
// "not_found" or "404".
bool nvc_autoclaim_is_not_deployed(const nvc_provision::error_description &error);

// ---- test seam: the clock of the provisioning budget (Unix seconds); null
// restores time().
typedef int64_t (*nvc_provision_clock_fn)();
void nvc_provision_set_clock(nvc_provision_clock_fn clock);
