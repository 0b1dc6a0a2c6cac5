// What the benchmarks against the loopback test peers share: a client
// certificate signed by the test CA, and a bare libcurl easy handle making
// the agent's POST with the same TLS options, to compare against.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "tests/peers/nvpeers_controller.h"

namespace nvbench {

// The certificate and the CA file that verifies the peers; ok() is false
// when the certificate could not be made.
struct Credentials {
  std::unique_ptr<nvpeers::TempCert> cert;
  std::string ca = nvpeers::Dirs::find().pki + "/ca.crt";

  bool make() {
    cert = std::make_unique<nvpeers::TempCert>("nvbench");
    return ok();
  }
  bool ok() const { return cert && !cert->cert.empty(); }

  // A session to the test controller on 127.0.0.1:port, as the agent opens it.
  nvc_socket_session *open_session(uint16_t port) const {
    nvc_http_conn c = nvpeers::controller_conn(port, *cert, ca);
    return nvc_socket_connect_ex(&c, false, false, false);
  }
};

// POSTs body (which must outlive the handle) to path on 127.0.0.1:port under
// the controller's name, with the packet headers and extra_header when given;
// the answer is collected into answer().
class BareCurlPost {
 public:
  BareCurlPost(const Credentials &creds, uint16_t port, const char *path, const std::string &body,
               const char *extra_header = nullptr)
      : easy_(curl_easy_init()) {
    const std::string url = std::string("https://") + nvpeers::Peer::controller_name() + ":" +
                            std::to_string(port) + path;
    const std::string route = "::127.0.0.1:" + std::to_string(port);
    routes_ = curl_slist_append(nullptr, route.c_str());
    headers_ = curl_slist_append(nullptr, "X-Proto-Version: 1.0");
    headers_ = curl_slist_append(headers_, "Content-Type: application/x-nvc-proto");
    headers_ = curl_slist_append(headers_, "Accept: application/x-nvc-proto");
    if (extra_header) headers_ = curl_slist_append(headers_, extra_header);
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, routes_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_CAINFO, creds.ca.c_str());
    curl_easy_setopt(easy_, CURLOPT_SSLCERT, creds.cert->cert.c_str());
    curl_easy_setopt(easy_, CURLOPT_SSLKEY, creds.cert->key.c_str());
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
  }
  BareCurlPost(const BareCurlPost &) = delete;
  BareCurlPost &operator=(const BareCurlPost &) = delete;
  ~BareCurlPost() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(routes_);
  }

  bool perform() {
    answer_.clear();
    return curl_easy_perform(easy_) == CURLE_OK;
  }
  const std::string &answer() const { return answer_; }

 private:
  static size_t collect(char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
  }

  CURL *easy_;
  curl_slist *routes_ = nullptr;
  curl_slist *headers_ = nullptr;
  std::string answer_;
};

}  // namespace nvbench
