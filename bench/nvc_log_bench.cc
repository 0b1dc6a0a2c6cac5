// Cost of one log call on each path. Every benchmark also reports the heap
// allocations per call, counted by interposing the C allocator.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include <benchmark/benchmark.h>

#include "runtime/nvc_log.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
}

namespace {
std::atomic<uint64_t> allocations{0};
}

extern "C" void *malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

log_config Config(int32_t mode, int32_t level) {
  log_config config = {};
  config.level = level;
  config.mode = mode;
  config.max_buffer_size = 65536;
  return config;
}

void Configure(int32_t mode, int32_t level) {
  log_config config = Config(mode, level);
  nvc_log_configure(&config);
}

// Sends fd 2 to /dev/null for the life of the object.
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    saved_ = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

// Runs the call once per iteration with a running number and reports the
// allocations it made.
template <typename Call>
void Measure(benchmark::State &state, Call call) {
  uint64_t before = allocations.load();
  int i = 0;
  for (auto _ : state) call(i++);
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_LogFiltered(benchmark::State &state) {
  Configure(log_mode_stderr, nvc_log_level::info);
  Measure(state, [](int i) { nvc_log_write("bench", nvc_log_level::debug, "NVC00001", 0, 0, "filtered %d", i); });
}
BENCHMARK(BM_LogFiltered);

void BM_LogRing(benchmark::State &state) {
  Configure(log_mode_embed, nvc_log_level::info);
  // Fill the ring to its size first: from then on a line allocates nothing.
  for (int i = 0; i < 2000; i++)
    nvc_log_write("bench", nvc_log_level::info, "NVC00001", 0, 0, "warm-up line %d of the ring", i);
  Measure(state, [](int i) {
    nvc_log_write("bench", nvc_log_level::info, "NVC00001", 0, 0, "distinct line %d of the ring", i);
  });
  Configure(log_mode_stderr, nvc_log_level::info);
}
BENCHMARK(BM_LogRing);

void BM_LogRingFolded(benchmark::State &state) {
  Configure(log_mode_embed, nvc_log_level::info);
  Measure(state, [](int) { nvc_log_write("bench", nvc_log_level::info, "NVC00001", 0, 0, "the same line again"); });
  Configure(log_mode_stderr, nvc_log_level::info);
}
BENCHMARK(BM_LogRingFolded);

void BM_LogStderr(benchmark::State &state) {
  QuietStderr quiet;
  Configure(log_mode_stderr, nvc_log_level::info);
  Measure(state, [](int i) {
    nvc_log_write("bench", nvc_log_level::info, "NVC00001", 0, 0, "line %d to standard error", i);
  });
}
BENCHMARK(BM_LogStderr);

}  // namespace
