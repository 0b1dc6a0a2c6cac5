// Steady-state cost of one check-in exchange with the loopback test
// controller (mutual TLS, kept-alive session): an "nvc_ready" message, with
// or without this host's real standalone metadata, completed by
// nvc_main_send with a full 64 KiB log ring (and a health report), POSTed,
// and the controller's idle answer received and parsed. Compression levels
// 0, 6 and 9. CPU is the client process's own (the controller is another
// process); the ring is refilled outside the measured time. Counters:
// wire_bytes (the POST body as sent) and body_bytes (before compression).
//
// Needs a build configured with -DNV_TEST_CA=ON (the controller's
// certificates are signed with that CA); NV_TEST_PKI_DIR overrides where it
// is looked for.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_peers.h"
#include "lifecycle/nvc_host.h"
#include "lifecycle/nvc_outgoing.h"
#include "lifecycle/nvc_requests.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_config.h"
#include "transport/nvc_proto.h"

namespace {

constexpr uint64_t kRingSize = 65536;

struct Env {
  nvbench::Credentials creds;
  std::unique_ptr<nvpeers::Controller> controller;
  bool ok = false;

  Env() {
    nvc_system_init("nvc_checkin_bench");
    nvc_config_settings *settings = nvc_config_get_settings();
    settings->instance_id = "nv-master";
    settings->product = "unified";
    settings->kind = NVC_KIND_AGENT;
    settings->version = "2.24.1";
    settings->host_type = NVC_HOST_TYPE_STANDALONE;
    settings->host_type_set = 1;
    log_config log = {};
    log.level = nvc_log_level::info;
    log.mode = log_mode_embed;
    log.max_buffer_size = kRingSize;
    nvc_log_configure(&log);
    if (!nvc_proto_init(settings)) return;
    // The real metadata of this host, collected once as the cache would hold it.
    if (!nvc_host_acquire_metadata()) return;
    nvc_host_release_metadata();
    creds.make();
    controller = std::make_unique<nvpeers::Controller>();
    ok = creds.ok() && controller->ok();
    if (!ok) return;
    controller->script("{\"default\": " + nvpeers::Controller::idle_answer(60) + "}");
  }
};

Env &env() {
  static Env instance;
  return instance;
}

// Distinct lines until the ring is full, and a health report: what builds
// up between two check-ins of a busy client.
uint64_t fill_ring() {
  static uint64_t serial = 0;
  uint64_t written = 0;
  while (written < kRingSize) {
    ++serial;
    nvc_log_write("fill_ring", nvc_log_level::info, "NVC99990", 0, 0,
                  "collected %llu samples from /proc/%llu/status in %llu us",
                  static_cast<unsigned long long>(serial * 7919),
                  static_cast<unsigned long long>(serial % 32768),
                  static_cast<unsigned long long>(serial % 997));
    written += 96;  // about one record
  }
  nvc_health_report("fill_ring", nvc_health_type_warning, "NVC99991", 0, 0, "disk %d is slow",
                    static_cast<int>(serial % 8));
  return written;
}

bool check_in(nvc_socket_session *session, bool with_metadata) {
  if (!make_complex_message("nvc_ready")) return false;
  if (with_metadata) {
    host_metadata::metadata *metadata = nvc_host_acquire_metadata();
    if (!metadata) return false;
    bool added = nvc_proto_append_section("host_metadata", *metadata);
    nvc_host_release_metadata();
    if (!added) return false;
  }
  return nvc_main_send(session, 0) && nvc_proto_receive_packet(session, nullptr);
}

void BM_CheckIn(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) {
    state.SkipWithError("no controller or metadata (configure with -DNV_TEST_CA=ON)");
    return;
  }
  nvc_config_get_settings()->compression_level = static_cast<int32_t>(state.range(0));
  const bool with_metadata = state.range(1) != 0;
  nvc_socket_session *session = e.creds.open_session(e.controller->https_port());
  if (!session || !check_in(session, with_metadata)) {  // connects outside the measured loop
    state.SkipWithError("check-in failed");
    nvc_socket_close(session, false);
    return;
  }
  double wire = 0, body = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill_ring();
    state.ResumeTiming();
    if (!check_in(session, with_metadata)) {
      state.SkipWithError("check-in failed");
      break;
    }
    wire += static_cast<double>(nvc_proto_get_state()->send_buffer.len);
    body += static_cast<double>(nvc_proto_get_state()->payload_bytes);
  }
  double n = static_cast<double>(state.iterations() ? state.iterations() : 1);
  state.counters["wire_bytes"] = wire / n;
  state.counters["body_bytes"] = body / n;
  nvc_socket_close(session, false);
}

BENCHMARK(BM_CheckIn)
    ->ArgsProduct({{0, 6, 9}, {0, 1}})
    ->ArgNames({"level", "metadata"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
