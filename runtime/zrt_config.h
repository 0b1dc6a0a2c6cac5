// Settings entries: a data file "%s/etc/%s" and its SHA-1 "%s/etc/%s.sha1"
// in a root directory or the share directory.
#pragma once

// Path builders: the results are allocated; the caller frees them.
char *zrt_config_make_entry_path(const char *directory, const char *name);
char *zrt_config_make_entry_sha1_path(const char *directory, const char *name);
char *zrt_config_get_entry_path(const char *name);
char *zrt_config_get_shared_entry_path(const char *name);
