// Deflate throughput and ratio of the agent's packet stream, fed in 4 KiB
// pieces as the packet layer does, against zlib's one-shot compress2 on the
// same body in the same run.
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/nvc_compress.h"

namespace {

// Compares the agent's streaming compressor with zlib's one-shot compress2 on the same generated
// body, at each level and size. body() builds and caches the input, each benchmark compresses all
// of it every iteration, and report() turns the last result's size into throughput and ratio
// counters.
constexpr size_t kPiece = 4096;

// Packet-like text: JSON-ish words mixed with random bytes, reproducible.
const std::string &body(size_t size) {
  // Two slots: 65536 bytes uses slot 0 and 1048576 uses slot 1, and a slot is rebuilt only when a
  // different size is asked of it.
  static std::string cache[2];
  std::string &slot = cache[size > 65536 ? 1 : 0];
  if (slot.size() != size) {
    // The fixed seed makes every rebuild byte-for-byte identical.
    std::mt19937 random(11);
    static const char *const kWords[] = {"{\"host\":", "\"metadata\"", "container", "200",
                                         "nvc_logs", "\"image\":\"", "sha256:", ",", "\n"};
    slot.clear();
    while (slot.size() < size) {
      if (random() % 3 == 0) {
        slot.push_back(static_cast<char>('a' + random() % 26));
        slot.push_back(static_cast<char>(random()));
      } else {
        slot += kWords[random() % 9];
      }
    }
    // Appending whole words can overshoot, so the text is cut to exactly size bytes.
    slot.resize(size);
  }
  return slot;
}

void report(benchmark::State &state, size_t in, size_t out) {
  // The ratio uses only the last iteration's output; for example, 65536 bytes in and 16384 out
  // gives 4.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in));
  state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(out);
}

void BM_AgentStream(benchmark::State &state) {
  const int level = static_cast<int>(state.range(0));
  const std::string &data = body(static_cast<size_t>(state.range(1)));
  nvc_compress_state *stream = nullptr;
  nvc_buffer out = {};
  for (auto _ : state) {
    // Clearing out and resetting the stream on each pass leaves out.len as the size of one
    // complete compression.
    nvc_buffer_clear(&out);
    nvc_compress_reset(&stream, level);
    for (size_t at = 0; at < data.size(); at += kPiece) {
      size_t n = std::min(kPiece, data.size() - at);
      nvc_compress_data(stream, data.data() + at, static_cast<int32_t>(n), NVC_COMPRESS_NO_FLUSH,
                        &out);
    }
    nvc_compress_finish(stream, &out);
    benchmark::DoNotOptimize(out.data);
  }
  report(state, data.size(), out.len);
  nvc_buffer_free(&out);
  nvc_compress_free(&stream);
}

void BM_ZlibCompress2(benchmark::State &state) {
  const int level = static_cast<int>(state.range(0));
  const std::string &data = body(static_cast<size_t>(state.range(1)));
  std::vector<Bytef> out(compressBound(data.size()));
  uLongf out_len = 0;
  for (auto _ : state) {
    // compress2 overwrites out_len with the compressed length, so it is set back to the buffer's
    // capacity before each call.
    out_len = out.size();
    if (compress2(out.data(), &out_len, reinterpret_cast<const Bytef *>(data.data()), data.size(),
                  level) != Z_OK) {
      state.SkipWithError("compress2 failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, data.size(), out_len);
}

void levels_and_sizes(benchmark::internal::Benchmark *b) {
  b->ArgNames({"level", "bytes"});
  for (int64_t size : {65536, 1048576}) {
    // Each benchmark runs six times: levels 1, 6 and 9 at both sizes.
    for (int64_t level : {1, 6, 9}) b->Args({level, size});
  }
}

BENCHMARK(BM_AgentStream)->Apply(levels_and_sizes);
BENCHMARK(BM_ZlibCompress2)->Apply(levels_and_sizes);

}  // namespace
