// Client cost of one packet exchange with the loopback test controller
// (mutual TLS): a check-in-sized packet of about 20 KiB built and deflated
// (level 6, and level 0 for comparison), POSTed on a kept-alive session, and
// the answer parsed in place, beside a bare libcurl easy-handle loop that
// POSTs the same pre-compressed body with the same TLS options, and beside
// zlib alone deflating the same bytes at level 6. CPU is the client
// process's own (the controller is another process); allocations are
// counted process-wide.
//
// Needs a build configured with -DNV_TEST_CA=ON (the controller's
// certificates are signed with that CA); NV_TEST_PKI_DIR overrides where it
// is looked for.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/bench_peers.h"
#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_log.h"
#include "transport/nvc_config.h"
#include "transport/nvc_proto.h"

// Every allocation of the process, libcurl's and OpenSSL's included.
namespace {
std::atomic<uint64_t> allocations{0};
}

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

void *malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
}

namespace {

struct Env {
  nvbench::Credentials creds;
  std::unique_ptr<nvpeers::Controller> controller;
  nvc_dict::dict metadata;
  bool ok = false;

  Env() {
    nvc_log_set_level(nvc_log_level::error);
    nvc_config_settings *settings = nvc_config_get_settings();
    settings->instance_id = "nv-master";
    if (!nvc_proto_init(settings)) return;
    creds.make();
    controller = std::make_unique<nvpeers::Controller>();
    ok = creds.ok() && controller->ok();
    if (!ok) return;
    // Every answer: a small idle message, as the controller sends between check-ins.
    controller->script(R"({"default": {"message": {"name": "nvc_idle", "instance_id": "c"},
                                       "payload_b64": "CDw="}})");
    // Host metadata of about 20 KiB: keys and texts like the real ones.
    for (int i = 0; metadata.ByteSizeLong() < 20 * 1024; ++i) {
      std::string key = "field_" + std::to_string(i);
      std::string text = "value " + std::to_string(i * 7919) + " of /sys/devices/system/cpu" +
                         std::to_string(i % 64) + " ip-10-0-" + std::to_string(i % 255) + ".local";
      nvc_dict_add_str(&metadata, key.c_str(), text.c_str());
    }
  }
};

Env &env() {
  static Env instance;
  return instance;
}

bool exchange(nvc_socket_session *session, const nvc_dict::dict &metadata) {
  return nvc_proto_make_message("nvc_ready", nullptr) &&
         nvc_proto_append_section("host_metadata", metadata) &&
         nvc_proto_send_packet(session, 0) && nvc_proto_receive_packet(session, nullptr);
}

void report(benchmark::State &state, uint64_t allocs_before, uint64_t body_size) {
  state.SetItemsProcessed(state.iterations());
  double iterations = static_cast<double>(state.iterations());
  state.counters["allocs_per_exchange"] =
      static_cast<double>(allocations.load() - allocs_before) / (iterations ? iterations : 1);
  state.counters["body_bytes"] = static_cast<double>(body_size);
}

// The environment with the benchmark's compression level, or null (skipped).
Env *prepare(benchmark::State &state) {
  Env &e = env();
  nvc_config_get_settings()->compression_level = static_cast<int32_t>(state.range(0));
  if (e.ok) return &e;
  state.SkipWithError("the test controller did not start (configure with -DNV_TEST_CA=ON)");
  return nullptr;
}

void BM_PacketExchange(benchmark::State &state) {
  Env *ready = prepare(state);
  if (!ready) return;
  Env &e = *ready;
  nvc_socket_session *session = e.creds.open_session(e.controller->https_port());
  if (!session || !exchange(session, e.metadata)) {  // connects outside the measured loop
    state.SkipWithError("exchange failed");
    nvc_socket_close(session, false);
    return;
  }
  uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!exchange(session, e.metadata)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  report(state, before, nvc_proto_get_state()->send_buffer.len);
  nvc_socket_close(session, false);
}

// The same body, compressed once beforehand, through a plain easy handle.
void BM_BareCurlPost(benchmark::State &state) {
  Env *ready = prepare(state);
  if (!ready) return;
  Env &e = *ready;
  nvc_socket_session *session = e.creds.open_session(e.controller->https_port());
  bool built = session && exchange(session, e.metadata);
  const nvc_buffer &sent = nvc_proto_get_state()->send_buffer;
  std::string body(reinterpret_cast<const char *>(sent.data), built ? sent.len : 0);
  nvc_socket_close(session, false);
  if (!built) {
    state.SkipWithError("could not build the body");
    return;
  }
  nvbench::BareCurlPost post(e.creds, e.controller->https_port(), "/controller", body,
                             state.range(0) != 0 ? "Content-Encoding: deflate" : nullptr);
  bool ok = post.perform();  // connects outside the measured loop
  uint64_t before = allocations.load();
  for (auto _ : state) {
    if (!ok || !post.perform() || post.answer().size() < 6) {
      state.SkipWithError("POST failed");
      break;
    }
  }
  report(state, before, body.size());
}

// zlib alone on the packet's bytes: the floor that compression sets.
void BM_DeflateOnly(benchmark::State &state) {
  Env &e = env();
  std::string packet = e.metadata.SerializeAsString();
  std::string out(compressBound(packet.size()), '\0');
  z_stream stream{};
  deflateInit(&stream, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    deflateReset(&stream);
    stream.next_in = reinterpret_cast<Bytef *>(&packet[0]);
    stream.avail_in = static_cast<uInt>(packet.size());
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
      state.SkipWithError("deflate failed");
      break;
    }
  }
  deflateEnd(&stream);
}

}  // namespace

BENCHMARK(BM_PacketExchange)->Arg(6)->Arg(0)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BareCurlPost)->Arg(6)->Arg(0)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_DeflateOnly)->Arg(6)->MeasureProcessCPUTime();
