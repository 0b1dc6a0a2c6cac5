// Shared set-up of the HTTP session tests: one loopback peer per suite, a
// client certificate signed by the test CA, connection settings that route
// the build's controller name to the peer, and log capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "tests/peers/nvpeers_harness.h"
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"
#include "transport/nvc_socket_request.h"

namespace nvtest {

struct SessionCloser {
  void operator()(nvc_socket_session *session) const { nvc_socket_close(session, false); }
};
using Session = std::unique_ptr<nvc_socket_session, SessionCloser>;

// Everything written to standard error (the log writer's default) while alive.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Raises the shutdown flag (as SIGINT and SIGTERM do): at once without a
// condition, else from another thread once `ready` holds (asked every
// 20 ms, for 30 s at most) and `then_ms` more have passed. Lowers it again
// when it goes.
class ShutdownWhen {
 public:
  using Clock = std::chrono::steady_clock;

  ShutdownWhen() { raise(); }
  ShutdownWhen(std::function<bool()> ready, int then_ms)
      : thread_([this, ready, then_ms] {
          for (int i = 0; i < 1500 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          std::this_thread::sleep_for(std::chrono::milliseconds(then_ms));
          raise();
        }) {}
  ShutdownWhen(const ShutdownWhen &) = delete;
  ShutdownWhen &operator=(const ShutdownWhen &) = delete;
  ~ShutdownWhen() {
    if (thread_.joinable()) thread_.join();
    nvc_system_set_shutdown(0);
  }

  // Milliseconds from the raising of the flag to now; -1 before it.
  int64_t ms_since_raised() const {
    int64_t at = raised_at_.load();
    if (at < 0) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
               .count() -
           at;
  }

 private:
  void raise() {
    raised_at_.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                         Clock::now().time_since_epoch())
                         .count());
    nvc_system_set_shutdown(1);
  }

  std::atomic<int64_t> raised_at_{-1};
  std::thread thread_;
};

inline size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Per-suite peer and client certificate; the proxy variables of the
// environment are cleared so that only tests that set them see a proxy.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(nvc_socket_init());
    nvpeers::clear_proxy_environment();
    cert_ = new nvpeers::TempCert();
    peer_ = new nvpeers::Peer();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete cert_;
    cert_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(peer_ && peer_->ok()) << "the test peer did not start";
    ASSERT_FALSE(cert_->cert.empty()) << "no client certificate";
    nvc_log_set_level(nvc_log_level::trace);
    ca_path_ = peer_->dirs().pki + "/ca.crt";
  }

  // Settings for the suite's peer: TLS verified against the test CA, the
  // client certificate presented, the controller's name in the URL.
  nvc_http_conn conn(const nvpeers::Peer &peer) const {
    nvc_http_conn c{};
    c.host = "127.0.0.1";
    c.port = peer.https_port();
    c.url_host = nvpeers::Peer::controller_name();
    c.https = 1;
    c.verify_server = 1;
    c.client_cert = 1;
    c.ca_path = ca_path_.c_str();
    c.cert_path = cert_->cert.c_str();
    c.key_path = cert_->key.c_str();
    c.proxy = "";
    c.transfer_timeout_ms = 30000;
    c.connect_timeout_ms = 10000;
    return c;
  }
  nvc_http_conn conn() const { return conn(*peer_); }

  static Session open(const nvc_http_conn &c, bool verbose = false) {
    return Session(nvc_socket_connect_ex(&c, false, false, verbose));
  }

  // Requests the peer recorded from index `from` on.
  static std::vector<nvpeers::Request> requests_since(size_t from) {
    std::vector<nvpeers::Request> all = peer_->requests();
    if (from >= all.size()) return {};
    return std::vector<nvpeers::Request>(all.begin() + static_cast<long>(from), all.end());
  }

  static std::string body_of(nvc_socket_session *session) {
    std::string out;
    uint8_t buf[4096];
    int32_t n = 0;
    while ((n = nvc_socket_recv_data(session, buf, sizeof(buf))) > 0)
      out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    return out;
  }

  static inline nvpeers::Peer *peer_ = nullptr;
  static inline nvpeers::TempCert *cert_ = nullptr;
  std::string ca_path_;
};

}  // namespace nvtest

