// The process-wide settings record and its getters.
#pragma once

#include "runtime/nvc_config_view.h"

#define NVC_CONFIG_MAX_ROOT_DIRS 7

struct nvc_config_settings {
  const char *product;
  nvc_kind kind;
  // Up to seven root directories followed by a null end mark.
  char *root_dirs[NVC_CONFIG_MAX_ROOT_DIRS + 1];
  char *share_dir;
  const char *instance_id;
};

// The one settings record of the process.
nvc_config_settings *nvc_config_get_settings();
