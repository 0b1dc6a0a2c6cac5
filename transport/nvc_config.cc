#include "transport/nvc_config.h"

namespace {
nvc_config_settings g_settings = {};
}  // namespace

nvc_config_settings *nvc_config_get_settings() { return &g_settings; }

const char *nvc_config_get_root_dir() {
  return g_settings.root_dirs[0] ? g_settings.root_dirs[0] : "";
}

const char *const *nvc_config_get_root_dirs() { return g_settings.root_dirs; }

const char *nvc_config_get_share_dir() { return g_settings.share_dir ? g_settings.share_dir : ""; }

nvc_kind nvc_config_get_kind() { return g_settings.kind; }

const char *nvc_config_get_kind_name() {
  switch (g_settings.kind) {
    case NVC_KIND_AGENT:
      return "agent";
    case NVC_KIND_LOCAL:
      return "local";
    case NVC_KIND_REMOTE:
      return "remote";
    default:
      return "unknown";
  }
}
