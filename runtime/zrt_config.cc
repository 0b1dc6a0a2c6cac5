#include "runtime/zrt_config.h"

#include <stdio.h>

#include "runtime/nvc_config_view.h"
#include "runtime/nvc_system.h"

namespace {

char *format_path(const char *format, const char *directory, const char *name) {
  int n = nvc_system_snprintf(nullptr, 0, format, directory, name);
  char *path = static_cast<char *>(nvc_mem_alloc(static_cast<size_t>(n) + 1));
  nvc_system_snprintf(path, static_cast<size_t>(n) + 1, format, directory, name);
  return path;
}

}  // namespace

char *zrt_config_make_entry_path(const char *directory, const char *name) {
  return format_path("%s/etc/%s", directory ? directory : "", name ? name : "");
}

char *zrt_config_make_entry_sha1_path(const char *directory, const char *name) {
  return format_path("%s/etc/%s.sha1", directory ? directory : "", name ? name : "");
}

char *zrt_config_get_entry_path(const char *name) {
  return zrt_config_make_entry_path(nvc_config_get_root_dir(), name);
}

char *zrt_config_get_shared_entry_path(const char *name) {
  return zrt_config_make_entry_path(nvc_config_get_share_dir(), name);
}
