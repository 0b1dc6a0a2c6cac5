// Path and file helpers: directory tests and creation, splitting, writing a
// file in one go, and checking a file against a SHA-1 digest. The zrt_ forms
// are the Linux implementations; the nvc_ forms forward to them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

bool zrt_path_dir_exists_a(const char *path);
bool zrt_path_dir_exists_w(const wchar_t *path);
int zrt_path_make_dirs_a(const char *path);
int zrt_path_make_dirs_w(const wchar_t *path);
int zrt_path_mkdir_p(char *path);
bool zrt_path_split_a(const char *path, char **out_dir, char **out_base);
bool zrt_path_split_w(const wchar_t *path, wchar_t **out_dir, wchar_t **out_base);

bool nvc_path_dir_exists_a(const char *path);
bool nvc_path_dir_exists_w(const wchar_t *path);
int nvc_path_make_dirs_a(const char *path);
int nvc_path_make_dirs_w(const wchar_t *path);
bool nvc_path_split_a(const char *path, char **out_dir, char **out_base);
bool nvc_path_split_w(const wchar_t *path, wchar_t **out_dir, wchar_t **out_base);
int nvc_path_make_parent_dirs_a(const char *path);
int nvc_path_make_parent_dirs_w(const wchar_t *path);
int nvc_path_write_file_a(const void *data, size_t length, const char *path, uint8_t text);
int nvc_path_copy_file_a(const char *source, const char *target);
int nvc_path_check_file_a(const char *path, const uint8_t digest[20]);

// A file that is written under a temporary name and then renamed over its
// target survives a power cut only when its bytes reach the disk before the
// rename and the directory's new entry after it. nvc_path_sync_stream
// flushes an open file (its stdio buffer, then fsync); the file stays open.
// nvc_path_sync_parent_dir_a flushes the directory that holds path. Both give
// 0 or an errno value.
int nvc_path_sync_stream(FILE *file);
int nvc_path_sync_parent_dir_a(const char *path);
