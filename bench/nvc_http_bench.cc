// HTTP(S) session costs against the loopback test peer (mutual TLS):
// round trips on one kept-alive session beside a bare libcurl easy-handle
// loop doing the same POST with the same TLS options, and a 200 MB download
// with its throughput and peak memory.
//
// Needs a build configured with -DNV_TEST_CA=ON (the peer's certificates are
// signed with that CA); NV_TEST_PKI_DIR overrides where it is looked for.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/bench_peers.h"
#include "runtime/nvc_log.h"
#include "transport/nvc_config.h"
#include "transport/nvc_http.h"

namespace {

const size_t body_size = 256;
const size_t download_size = 200u * 1024 * 1024;

struct Env {
  nvbench::Credentials creds;
  std::unique_ptr<nvpeers::Peer> peer;
  bool ok = false;

  Env() {
    nvc_log_set_level(nvc_log_level::error);
    if (!nvc_socket_init()) return;
    creds.make();
    peer = std::make_unique<nvpeers::Peer>();
    ok = creds.ok() && peer->ok();
    if (!ok) return;
    peer->set_routes(R"({"routes": {
        "/echo": {"status": 200, "content_type": "application/x-nvc-proto", "echo": true},
        "/big": {"pattern": {"size": 209715200}, "piece_size": 262144}}})");
  }
};

Env &env() {
  static Env instance;
  return instance;
}

void BM_SessionRoundTrip(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) {
    state.SkipWithError("the test peer did not start (configure with -DNV_TEST_CA=ON)");
    return;
  }
  nvc_http_conn c = nvpeers::controller_conn(e.peer->https_port(), *e.creds.cert, e.creds.ca);
  c.path = "/echo";
  nvc_socket_session *session = nvc_socket_connect_ex(&c, false, false, false);
  std::string body(body_size, 'p');
  uint8_t answer[1024];
  for (auto _ : state) {
    if (nvc_socket_request(session, nullptr, nullptr, 0,
                           reinterpret_cast<const uint8_t *>(body.data()),
                           static_cast<int32_t>(body.size()), 0, NVC_HTTP_POST, false) != 0 ||
        nvc_socket_recv_data(session, answer, sizeof(answer)) != static_cast<int32_t>(body_size)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  nvc_socket_close(session, false);
  state.SetItemsProcessed(state.iterations());
}

// The same POST with the same TLS options through a plain easy handle.
void BM_BareCurlRoundTrip(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) {
    state.SkipWithError("the test peer did not start (configure with -DNV_TEST_CA=ON)");
    return;
  }
  std::string body(body_size, 'p');
  nvbench::BareCurlPost post(e.creds, e.peer->https_port(), "/echo", body);
  for (auto _ : state) {
    if (!post.perform() || post.answer().size() != body_size) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

long status_kib(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof(line), f))
    if (strncmp(line, field, n) == 0) value = strtol(line + n, nullptr, 10);
  fclose(f);
  return value;
}

void BM_Download200MB(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) {
    state.SkipWithError("the test peer did not start (configure with -DNV_TEST_CA=ON)");
    return;
  }
  nvpeers::route_controller(nvc_config_get_settings(), e.peer->https_port(), *e.creds.cert,
                            e.creds.ca);
  std::string target = e.creds.cert->dir + "/big.bin";
  long before = status_kib("VmRSS:");
  long peak = 0;
  for (auto _ : state) {
    // Resets the peak resident size, so VmHWM covers this download only.
    FILE *reset = fopen("/proc/self/clear_refs", "w");
    if (reset) {
      fputs("5", reset);
      fclose(reset);
    }
    if (!nvc_http_download("/big", target.c_str(), "127.0.0.1", e.peer->https_port(), nullptr,
                           nullptr, true, true, nullptr)) {
      state.SkipWithError("download failed");
      break;
    }
    long hwm = status_kib("VmHWM:");
    if (hwm > peak) peak = hwm;
    unlink(target.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * download_size));
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

}  // namespace

BENCHMARK(BM_SessionRoundTrip)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BareCurlRoundTrip)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Download200MB)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
