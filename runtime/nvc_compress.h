// One deflate stream (zlib format) per packet or transport send, restarted
// for each; level 0 copies the data unchanged.
#pragma once

#include <stdint.h>
#include <zlib.h>

#include "runtime/nvc_buffer.h"

struct nvc_compress_state {
  z_stream stream;
  uint32_t level;  // 0 to 9; 0 = no active stream, data are copied
};

// Flush index as callers pass it; any other index finishes the stream.
enum nvc_compress_flush_index : uint32_t {
  NVC_COMPRESS_NO_FLUSH = 0,
  NVC_COMPRESS_FINISH = 1,
  NVC_COMPRESS_FULL_FLUSH = 2,
  NVC_COMPRESS_SYNC_FLUSH = 3,
};

// zlib's allocation callbacks, routed through the agent's wrappers.
void *nvc_compress_zalloc(void *opaque, unsigned int items, unsigned int size);
void nvc_compress_zfree(void *opaque, void *address);

// (Re)starts the stream at level (clamped to 0..9), creating the state when
// *state is null. The next output begins a new zlib stream with its own header.
void nvc_compress_reset_ex(nvc_compress_state **state, int32_t level, const uint8_t *dictionary,
                           uint32_t dictionary_length);
void nvc_compress_reset(nvc_compress_state **state, int32_t level);

// Compresses size bytes with the given flush and appends the output. A stream
// failure is fatal.
void nvc_compress_data(nvc_compress_state *state, const void *data, int32_t size,
                       uint32_t flush_index, nvc_buffer *output);
void nvc_compress_flush(nvc_compress_state *state, nvc_buffer *output, uint32_t flush_index);
void nvc_compress_finish(nvc_compress_state *state, nvc_buffer *output);

// "deflate" when compressing, null when copying.
const char *nvc_compress_encoding(const nvc_compress_state *state);
uint32_t nvc_compress_get_level(const nvc_compress_state *state);

void nvc_compress_free(nvc_compress_state **state);
