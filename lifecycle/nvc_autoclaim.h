// Automatic claim: the registration body that every provisioning request
// carries (a JSON object describing the host's environment), the identity
// token of cloud hosts, whether a host can be claimed without an API key, and
// the reading of the provisioning service's error answers.
//
// The routines that provisioning calls are declared in its view
// (transport/nvc_provision.h) and defined here: nvc_autoclaim_is_supported,
// nvc_autoclaim_fetch_registration_body_identity_token,
// nvc_autoclaim_provision_error and nvc_autoclaim_is_not_deployed.
#pragma once

#include "runtime/nvc_buffer.h"
#include "transport/nvc_config.h"
#include "transport/nvc_provision.h"

// ---- stand-in for the cloud environments (amazon_ec2, ms_azure and
// amazon_ecs) until their bodies and tokens are built: it answers as a
// standalone host, where no instance or task metadata service answers, so
// it fails the way those fetches fail then. The cloud code replaces it.
bool nvc_autoclaim_fetch_cloud_registration_body_identity_token(nvc_config_host_type host_type,
                                                                nvc_buffer *body,
                                                                nvc_buffer *token);
