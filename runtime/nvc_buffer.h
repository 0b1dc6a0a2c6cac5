// Growable byte buffer used wherever bytes are collected.
#pragma once

#include <stdint.h>

struct nvc_buffer {
  uint8_t *data;
  uint64_t len;
  uint64_t capacity;
};

void nvc_buffer_init(nvc_buffer *buf, uint64_t capacity);
void nvc_buffer_reset(nvc_buffer *buf, uint64_t size);
void nvc_buffer_free(nvc_buffer *buf);
void nvc_buffer_clear(nvc_buffer *buf);
void nvc_buffer_grow(nvc_buffer *buf, uint64_t need);
void nvc_buffer_reserve(nvc_buffer *buf, uint64_t n);
void nvc_buffer_extend(nvc_buffer *buf, uint64_t n);
void nvc_buffer_append(nvc_buffer *buf, const void *source, uint64_t n);
void nvc_buffer_append_u32_be(nvc_buffer *buf, uint32_t value);
void nvc_buffer_write_u32_be_at(nvc_buffer *buf, uint64_t offset, uint32_t value);
void nvc_buffer_write_at(nvc_buffer *buf, uint64_t offset, const void *source, uint64_t n);
void nvc_buffer_insert(nvc_buffer *buf, uint64_t offset, const void *source, uint64_t n);
uint8_t *nvc_buffer_end(nvc_buffer *buf);
// Appends the whole file; 0 or an errno value.
int nvc_buffer_read_file(nvc_buffer *buf, const char *path, bool text);
// Writes the bytes in use through nvc_path_write_file_a; 0, 22 or an errno value.
int nvc_buffer_write_file(const nvc_buffer *buf, const char *path, bool text);
// Zeroes the whole storage (not only the bytes in use) so that no copy of a
// secret outlives its use.
void nvc_buffer_wipe(nvc_buffer *buf);

// A buffer owned by one scope. With wipe set its storage is zeroed before
// it is released: for buffers that may hold keys, tokens or what they are
// made of.
struct nvc_buffer_owner {
  nvc_buffer buf{};
  bool wipe;
  explicit nvc_buffer_owner(uint64_t capacity = 0, bool wipe_on_release = false)
      : wipe(wipe_on_release) {
    nvc_buffer_init(&buf, capacity);
  }
  ~nvc_buffer_owner() {
    if (wipe) nvc_buffer_wipe(&buf);
    nvc_buffer_free(&buf);
  }
  nvc_buffer_owner(const nvc_buffer_owner &) = delete;
  nvc_buffer_owner &operator=(const nvc_buffer_owner &) = delete;
  char *text() { return reinterpret_cast<char *>(buf.data); }
};
