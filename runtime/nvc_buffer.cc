#include "runtime/nvc_buffer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include <openssl/crypto.h>

#include "runtime/nvc_path.h"
#include "runtime/nvc_system.h"

namespace {

struct nvc_buffer_file_closer {
  void operator()(FILE *file) const { fclose(file); }
};
using nvc_buffer_file = std::unique_ptr<FILE, nvc_buffer_file_closer>;

const uint64_t nvc_buffer_read_step = 2048;

void nvc_buffer_put_u32_be(uint8_t *at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

// Reads up to n bytes into the room after len; false once the stream is at
// its end or failed.
bool nvc_buffer_read_chunk(nvc_buffer *buf, FILE *file, uint64_t n) {
  nvc_buffer_reserve(buf, buf->len + n);
  size_t got = fread(buf->data + buf->len, 1, n, file);
  buf->len += got;
  return got == n;
}

// True when the stream holds at least one more byte. Lets a regular file that
// was read in one go to its stat size finish without growing the buffer.
bool nvc_buffer_more_to_read(FILE *file) {
  int c = fgetc(file);
  if (c == EOF) return false;
  ungetc(c, file);
  return true;
}

}  // namespace

void nvc_buffer_init(nvc_buffer *buf, uint64_t capacity) {
  buf->data = static_cast<uint8_t *>(nvc_mem_alloc(capacity));
  buf->len = 0;
  buf->capacity = capacity;
}

void nvc_buffer_reset(nvc_buffer *buf, uint64_t size) {
  if (size != buf->capacity) {
    buf->data = static_cast<uint8_t *>(nvc_mem_realloc(buf->data, size));
    buf->capacity = size;
  }
  buf->len = 0;
}

void nvc_buffer_free(nvc_buffer *buf) {
  free(buf->data);
  buf->data = nullptr;
  buf->len = 0;
  buf->capacity = 0;
}

void nvc_buffer_clear(nvc_buffer *buf) { buf->len = 0; }

void nvc_buffer_wipe(nvc_buffer *buf) {
  // A plain memset before free may be optimised away.
  if (buf->data) OPENSSL_cleanse(buf->data, buf->capacity);
}

void nvc_buffer_grow(nvc_buffer *buf, uint64_t need) {
  // Five quarters of what is in use, not of the capacity: a buffer that
  // mostly holds little never balloons.
  uint64_t candidate = (buf->len * 5) >> 2;
  uint64_t capacity = need > candidate ? need : candidate;
  buf->data = static_cast<uint8_t *>(nvc_mem_realloc(buf->data, capacity));
  buf->capacity = capacity;
}

void nvc_buffer_reserve(nvc_buffer *buf, uint64_t n) {
  if (buf->capacity < n) nvc_buffer_grow(buf, n);
}

void nvc_buffer_extend(nvc_buffer *buf, uint64_t n) {
  nvc_buffer_reserve(buf, buf->len + n);
  buf->len += n;
}

void nvc_buffer_append(nvc_buffer *buf, const void *source, uint64_t n) {
  uint64_t at = buf->len;
  nvc_buffer_extend(buf, n);
  if (n != 0) memcpy(buf->data + at, source, n);
}

void nvc_buffer_append_u32_be(nvc_buffer *buf, uint32_t value) {
  uint64_t at = buf->len;
  nvc_buffer_extend(buf, 4);
  nvc_buffer_put_u32_be(buf->data + at, value);
}

void nvc_buffer_write_u32_be_at(nvc_buffer *buf, uint64_t offset, uint32_t value) {
  nvc_buffer_reserve(buf, offset + 4);
  nvc_buffer_put_u32_be(buf->data + offset, value);
}

void nvc_buffer_write_at(nvc_buffer *buf, uint64_t offset, const void *source, uint64_t n) {
  nvc_buffer_reserve(buf, offset + n);
  if (n != 0) memcpy(buf->data + offset, source, n);
}

void nvc_buffer_insert(nvc_buffer *buf, uint64_t offset, const void *source, uint64_t n) {
  uint64_t old_len = buf->len;
  uint64_t start = offset > old_len ? offset : old_len;
  nvc_buffer_extend(buf, n + start - old_len);
  if (offset < old_len) memmove(buf->data + offset + n, buf->data + offset, old_len - offset);
  if (n != 0) memcpy(buf->data + offset, source, n);
}

uint8_t *nvc_buffer_end(nvc_buffer *buf) { return buf->data + buf->len; }

int nvc_buffer_read_file(nvc_buffer *buf, const char *path, bool text) {
  nvc_buffer_file file(fopen(path ? path : "", text ? "r" : "rb"));
  if (!file) return errno;
  uint64_t start = buf->len;

  struct stat st;
  bool more = true;
  if (fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One read covers the usual case; the size is only a hint, because a
    // file may grow meanwhile and procfs reports 0 for everything.
    more = nvc_buffer_read_chunk(buf, file.get(), static_cast<uint64_t>(st.st_size)) &&
           nvc_buffer_more_to_read(file.get());
  }
  while (more) more = nvc_buffer_read_chunk(buf, file.get(), nvc_buffer_read_step);

  if (ferror(file.get())) {
    int error = errno != 0 ? errno : EIO;
    buf->len = start;
    return error;
  }
  return 0;
}

int nvc_buffer_write_file(const nvc_buffer *buf, const char *path, bool text) {
  return nvc_path_write_file_a(buf->data, buf->len, path, text ? 1 : 0);
}
