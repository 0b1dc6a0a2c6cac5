// Settings entries: a data file "%s/etc/%s" and its SHA-1 "%s/etc/%s.sha1"
// (20 raw bytes) in a root directory or the share directory.
//
// A store never leaves a moment in which a crash or another process's load
// loses the entry: both new files are written to temporary files next to the
// entry and flushed, then renamed into place under a lock on the directory.
// A load that finds the pair broken takes that lock before it decides: it
// finishes a store that a crash cut short, and deletes only a pair that is
// broken with no store in sight. Read errors other than a missing file
// delete nothing.
//
// Loads return a pointer into one process-wide buffer, valid until the next
// load of any entry; loads run in the main thread only.
#pragma once

#include <stdint.h>

// File modes for new entries (the umask applies): readable as the umask
// allows, or owner-only from the first byte written (secrets).
#define ZRT_CONFIG_MODE_DEFAULT 0666
#define ZRT_CONFIG_MODE_OWNER_ONLY 0600

// Path builders: the results are allocated; the caller frees them.
char *zrt_config_make_entry_path(const char *directory, const char *name);
char *zrt_config_make_entry_sha1_path(const char *directory, const char *name);
char *zrt_config_get_entry_path(const char *name);
// The empty name gives the share directory's etc directory with a trailing '/'.
char *zrt_config_get_shared_entry_path(const char *name);

// One directory. A string entry gets one "\n" added unless it is empty or
// already ends with one; a negative length stores nothing. Missing parent
// directories are created. On failure the previous entry stays as it was.
bool zrt_config_store_entry_to(const char *directory, const char *name, const void *data,
                               int32_t length, uint8_t binary, uint32_t mode);
// Length, or -1 when the entry does not load.
int32_t zrt_config_load_binary_entry_from(const char *directory, const char *name,
                                          const uint8_t **out_data);
// The text with one trailing "\n" removed, or null.
const char *zrt_config_load_string_entry_from(const char *directory, const char *name);
// True when neither file is left (a missing file counts as removed).
bool zrt_config_remove_entry_from(const char *directory, const char *name);

// Root place: loads try the root directories in order and stop at the first
// that loads; stores go to the first; removal covers every one.
int32_t zrt_config_load_binary_entry(const char *name, const uint8_t **out_data);
const char *zrt_config_load_string_entry(const char *name);
bool zrt_config_store_binary_entry(const char *name, const void *data, int32_t length);
bool zrt_config_store_string_entry(const char *name, const char *text);
bool zrt_config_remove_entry(const char *name);

// Shared place: the share directory.
int32_t zrt_config_load_shared_binary_entry(const char *name, const uint8_t **out_data);
const char *zrt_config_load_shared_string_entry(const char *name);
bool zrt_config_store_shared_binary_entry(const char *name, const void *data, int32_t length);
bool zrt_config_store_shared_string_entry(const char *name, const char *text);
bool zrt_config_remove_shared_entry(const char *name);

// Fills an empty share directory with "/var/norvane" and, unless the list
// already names a directory, lists the root directories that exist. The
// base registry paths and the second share directory have no use here.
void zrt_config_init_root_dirs(char **root_dirs, char **share_dir, char **base_reg_paths,
                               char **share_dir2, const char *product);
