/*
 * Wraps one zlib deflate stream in a state that callers create or restart with
 * nvc_compress_reset_ex, feed with nvc_compress_data, flush or finish, and release with
 * nvc_compress_free. The state's level is the switch: 0 means no live stream, and every write then
 * copies the input unchanged. A failed initialization falls back to that copy mode. All compressed
 * output goes through run_deflate, which grows the caller's nvc_buffer in steps and appends what
 * deflate wrote. Stream failures after setup end the process through the fatal path.
 */
#include "runtime/nvc_compress.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"

namespace {

// Reset clamps requested levels down to this, the highest zlib level.
constexpr uint32_t kMaxLevel = 9;
// Least room reserved for one deflate call; a 64000-byte write hints 8000, so its first call still
// reserves 16384.
constexpr uint64_t kOutputStep = 16384;

// Any index not listed, NVC_COMPRESS_FINISH included, finishes the stream.
int flush_mode(uint32_t flush_index) {
  switch (flush_index) {
    case NVC_COMPRESS_NO_FLUSH:
      return Z_NO_FLUSH;
    case NVC_COMPRESS_FULL_FLUSH:
      return Z_FULL_FLUSH;
    case NVC_COMPRESS_SYNC_FLUSH:
      return Z_SYNC_FLUSH;
    default:
      return Z_FINISH;
  }
}

// zlib leaves msg null when it has no text; the empty string keeps the %s of the log and fatal
// formats fed.
const char *stream_message(const z_stream &stream) { return stream.msg ? stream.msg : ""; }

void clear_stream(nvc_compress_state *state) { memset(state, 0, sizeof(*state)); }

void start_stream(nvc_compress_state *state, uint32_t level) {
  state->stream.zalloc = nvc_compress_zalloc;
  state->stream.zfree = nvc_compress_zfree;
  state->stream.opaque = Z_NULL;
  // The zalloc and zfree set just above make the stream's memory come from nvc_mem_alloc and go
  // back through free.
  int result = deflateInit(&state->stream, static_cast<int>(level));
  if (result != Z_OK) {
    nvc_log_write("nvc_compress_reset_ex", nvc_log_level::warning, "NVC01800", 0, 0,
                  "Could not initialize compression level %d: (%d) %s", static_cast<int>(level),
                  result, stream_message(state->stream));
    // Left at level 0: data are sent uncompressed from now on.
    clear_stream(state);
    return;
  }
  // Set only after success, so a nonzero level always means a live stream that deflateEnd must
  // end.
  state->level = level;
}

// Runs deflate until the input is used up and the flush is complete.
void run_deflate(nvc_compress_state *state, const void *data, int32_t size, uint64_t hint,
                 int mode, nvc_buffer *output) {
  // Null state or level 0: plain copy; a size of 0 or below copies nothing.
  if (!state || state->level == 0) {
    if (size > 0) nvc_buffer_append(output, data, static_cast<uint64_t>(size));
    return;
  }
  // No input and no flush: a deflate call would emit nothing.
  if (size <= 0 && mode == Z_NO_FLUSH) return;

  z_stream &stream = state->stream;
  stream.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  stream.avail_in = size > 0 ? static_cast<uInt>(size) : 0;
  uint64_t room = std::max(hint, kOutputStep);
  int result;
  for (;;) {
    // Output goes straight into the buffer's spare room; len then grows by what deflate used of
    // it.
    nvc_buffer_reserve(output, output->len + room);
    stream.next_out = nvc_buffer_end(output);
    stream.avail_out = static_cast<uInt>(room);
    result = deflate(&stream, mode);
    // Any other result leaves the loop with result kept, and the check below makes it fatal.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) break;
    output->len += room - stream.avail_out;
    // Z_BUF_ERROR only says that no progress was possible: the previous call
    // already emitted everything (it filled its room exactly, or a flush of
    // the same kind was just done). It is no failure and ends the loop.
    if (result != Z_OK) break;
    // Spare room with all input taken means the flush is complete; under Z_FINISH the loop runs
    // until Z_STREAM_END instead.
    if (stream.avail_out != 0 && stream.avail_in == 0 && mode != Z_FINISH) break;
    room = kOutputStep;
  }
  // The stream keeps no pointer into the caller's data or the buffer, whose memory a later reserve
  // may move.
  uInt left = stream.avail_in;
  stream.next_in = nullptr;
  stream.avail_in = 0;
  stream.next_out = nullptr;
  stream.avail_out = 0;

  bool done = mode == Z_FINISH ? result == Z_STREAM_END
                               : (result == Z_OK || result == Z_BUF_ERROR) && left == 0;
  if (!done) {
    nvc_system_fatal(0, "Could not compress %d bytes of data: %s", size,
                     stream_message(stream));
    abort();
  }
}

}  // namespace

void *nvc_compress_zalloc(void *, unsigned int items, unsigned int size) {
  // The product is formed in size_t so that it cannot wrap in unsigned int.
  return nvc_mem_alloc(static_cast<size_t>(items) * size);
}

void nvc_compress_zfree(void *, void *address) { free(address); }

void nvc_compress_reset_ex(nvc_compress_state **state, int32_t level, const uint8_t *dictionary,
                           uint32_t dictionary_length) {
  // Created zeroed, so a new state starts at level 0 with no live stream.
  if (!*state) *state = static_cast<nvc_compress_state *>(nvc_mem_calloc(1, sizeof(**state)));
  nvc_compress_state *current = *state;
  // A level of -3 becomes 0, 12 becomes 9.
  uint32_t wanted = level < 0 ? 0 : std::min(static_cast<uint32_t>(level), kMaxLevel);

  // Same level: the stream is reused through deflateReset rather than ended and started again.
  if (wanted == current->level) {
    if (wanted == 0) return;
    if (deflateReset(&current->stream) != Z_OK) {
      nvc_system_fatal(0, "Could not reset the compression stream: %s",
                       stream_message(current->stream));
      abort();
    }
  } else {
    // The old stream is ended and zeroed before a start at the new level or a stay at 0.
    if (current->level != 0) {
      deflateEnd(&current->stream);
      clear_stream(current);
    }
    if (wanted != 0) start_stream(current, wanted);
  }

  // Set after the reset so it belongs to the new stream; at level 0 a dictionary is ignored.
  if (current->level != 0 && dictionary && dictionary_length != 0) {
    if (deflateSetDictionary(&current->stream, dictionary, dictionary_length) != Z_OK) {
      nvc_system_fatal(0, "Could not set the compression stream dictionary: %s",
                       stream_message(current->stream));
      abort();
    }
  }
}

void nvc_compress_reset(nvc_compress_state **state, int32_t level) {
  nvc_compress_reset_ex(state, level, nullptr, 0);
}

void nvc_compress_data(nvc_compress_state *state, const void *data, int32_t size,
                       uint32_t flush_index, nvc_buffer *output) {
  // Expects output of about an eighth of the input; run_deflate raises this to at least
  // kOutputStep.
  uint64_t hint = size > 0 ? static_cast<uint64_t>(size) / 8 : 0;
  run_deflate(state, data, size, hint, flush_mode(flush_index), output);
}

void nvc_compress_flush(nvc_compress_state *state, nvc_buffer *output, uint32_t flush_index) {
  run_deflate(state, nullptr, 0, 0, flush_mode(flush_index), output);
}

void nvc_compress_finish(nvc_compress_state *state, nvc_buffer *output) {
  nvc_compress_flush(state, output, NVC_COMPRESS_FINISH);
}

const char *nvc_compress_encoding(const nvc_compress_state *state) {
  return state && state->level > 0 ? "deflate" : nullptr;
}

uint32_t nvc_compress_get_level(const nvc_compress_state *state) {
  return state ? state->level : 0;
}

void nvc_compress_free(nvc_compress_state **state) {
  if (!state || !*state) return;
  if ((*state)->level != 0) deflateEnd(&(*state)->stream);
  free(*state);
  *state = nullptr;
}
