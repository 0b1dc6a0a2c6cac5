// The few settings that the runtime reads. They live in the settings record
// (transport/nvc_config.h), which defines these getters; the runtime sees
// only this view so that its includes never reach up into the transport.
#pragma once

#include <stdint.h>

typedef uint32_t nvc_kind;
enum : nvc_kind { NVC_KIND_AGENT = 1, NVC_KIND_LOCAL = 2, NVC_KIND_REMOTE = 3 };

// The product codes in priority order, ended by a null entry.
extern const char *const nvc_product_table[];

const char *nvc_config_get_root_dir();
const char *const *nvc_config_get_root_dirs();
const char *nvc_config_get_share_dir();
nvc_kind nvc_config_get_kind();
const char *nvc_config_get_kind_name();
const char *nvc_config_get_host_cert_path();
const char *nvc_config_get_host_key_path();
