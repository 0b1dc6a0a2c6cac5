// HTTP(S) session costs against the loopback test peer (mutual TLS):
// round trips on one kept-alive session beside a bare libcurl easy-handle
// loop doing the same POST with the same TLS options, and a 200 MB download
// with its throughput and peak memory.
//
// Needs a build configured with -DNV_TEST_CA=ON (the peer's certificates are
// signed with that CA); NV_TEST_PKI_DIR overrides where it is looked for.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "runtime/nvc_log.h"
#include "tests/peers/nvpeers_harness.h"
#include "transport/nvc_config.h"
#include "transport/nvc_http.h"

namespace {

const size_t body_size = 256;
const size_t download_size = 200u * 1024 * 1024;

struct Env {
  std::string certs;
  nvpeers::Cert cert;
  std::unique_ptr<nvpeers::Peer> peer;
  std::string ca;
  bool ok = false;

  Env() {
    nvc_log_set_level(nvc_log_level::error);
    if (!nvc_socket_init()) return;
    certs = nvpeers::temp_dir("nvbench");
    cert = nvpeers::make_client_cert(certs);
    peer = std::make_unique<nvpeers::Peer>();
    ca = peer->dirs().pki + "/ca.crt";
    ok = !cert.cert.empty() && peer->ok();
    if (!ok) return;
    peer->set_routes(R"({"routes": {
        "/echo": {"status": 200, "content_type": "application/x-nvc-proto", "echo": true},
        "/big": {"pattern": {"size": 209715200}, "piece_size": 262144}}})");
  }
  ~Env() { nvpeers::remove_tree(certs); }
};

Env &env() {
  static Env instance;
  return instance;
}

const char *const packet_headers[] = {"X-Proto-Version: 1.0",
                                      "Content-Type: application/x-nvc-proto"};

void BM_SessionRoundTrip(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) {
    state.SkipWithError("the test peer did not start (configure with -DNV_TEST_CA=ON)");
    return;
  }
  nvc_http_conn c{};
  c.host = "127.0.0.1";
  c.port = e.peer->https_port();
  c.url_host = nvpeers::Peer::controller_name();
  c.https = c.verify_server = c.client_cert = 1;
  c.ca_path = e.ca.c_str();
  c.cert_path = e.cert.cert.c_str();
  c.key_path = e.cert.key.c_str();
  c.proxy = "";
  c.headers = packet_headers;
  c.header_count = 2;
  c.accept_type = "application/x-nvc-proto";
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

size_t collect(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// The same POST with the same TLS options through a plain easy handle.
void BM_BareCurlRoundTrip(benchmark::State &state) {
  Env &e = env();
  if (!e.ok) {
    state.SkipWithError("the test peer did not start (configure with -DNV_TEST_CA=ON)");
    return;
  }
  CURL *easy = curl_easy_init();
  std::string url = std::string("https://") + nvpeers::Peer::controller_name() + ":" +
                    std::to_string(e.peer->https_port()) + "/echo";
  std::string route = "::127.0.0.1:" + std::to_string(e.peer->https_port());
  curl_slist *routes = curl_slist_append(nullptr, route.c_str());
  curl_slist *headers = nullptr;
  for (const char *line : packet_headers) headers = curl_slist_append(headers, line);
  headers = curl_slist_append(headers, "Accept: application/x-nvc-proto");
  headers = curl_slist_append(headers, "Expect:");
  std::string body(body_size, 'p');
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, routes);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_CAINFO, e.ca.c_str());
  curl_easy_setopt(easy, CURLOPT_SSLCERT, e.cert.cert.c_str());
  curl_easy_setopt(easy, CURLOPT_SSLKEY, e.cert.key.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    answer.clear();
    if (curl_easy_perform(easy) != CURLE_OK || answer.size() != body_size) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(routes);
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
  nvc_config_settings *s = nvc_config_get_settings();
  s->ca_cert_path = e.ca.c_str();
  s->host_cert_path = e.cert.cert.c_str();
  s->host_key_path = e.cert.key.c_str();
  s->proxy = "";
  std::string target = e.certs + "/big.bin";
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
