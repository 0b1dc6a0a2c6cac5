// Shared pieces of the updater tests: the download peer (nvpeers.files),
// optionally the test controller on the same ports, and what the controller
// received as the updater's responses.
#pragma once

#include <jansson.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "runtime/nvc_system.h"
#include "tests/peers/nvpeers_controller.h"
#include "transport/nvc_encoding.h"

namespace updater_test {

// The SHA-1 of data in hex, as the update lists carry it.
inline std::string sha1_hex(const std::string &data) {
  uint8_t digest[20];
  nvc_system_sha1(data.data(), data.size(), digest);
  char hex[41];
  nvc_http_hex_encode(digest, sizeof(digest), hex, sizeof(hex));
  return hex;
}

// One response the controller received: the request it answers, its status
// and its payload.
struct Response {
  std::string request_name;
  int status = 0;
  std::string payload;
};

// `python3 -m nvpeers.files`: downloads over HTTPS (client certificate
// required) and plain HTTP; with as_controller also the controller's packets.
class FilesPeer {
 public:
  explicit FilesPeer(bool as_controller = false)
      : process_("nvpeers.files",
                 as_controller
                     ? std::vector<std::string>{"--proto-dir", nvpeers::Controller::proto_dir()}
                     : std::vector<std::string>{}) {}

  bool ok() const { return process_.ok(); }
  uint16_t https_port() const { return port("https"); }
  uint16_t http_port() const { return port("http"); }
  const std::string &work() const { return process_.work(); }

  // routes.json: GET answers, with {"file": PATH} bodies.
  void set_routes(const std::string &json) { nvpeers::write_text(work() + "/routes.json", json); }
  // script.json of the controller (controller.py).
  void script(const std::string &json) { nvpeers::write_text(work() + "/script.json", json); }

  // The GETs received: "<https|http> <path>" in order.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    nvpeers::for_each_json_line(work() + "/requests.jsonl", [&](json_t *root) {
      if (nvpeers::json_text(root, "method") != "GET") return;
      out.push_back(std::string(json_is_true(json_object_get(root, "tls")) ? "https " : "http ") +
                    nvpeers::json_text(root, "path"));
    });
    return out;
  }

  // The TLS GETs received: "<server name> <client certificate's name>".
  std::vector<std::string> tls_peers() const {
    std::vector<std::string> out;
    nvpeers::for_each_json_line(work() + "/requests.jsonl", [&](json_t *root) {
      if (nvpeers::json_text(root, "method") != "GET" ||
          !json_is_true(json_object_get(root, "tls")))
        return;
      out.push_back(nvpeers::json_text(root, "sni") + " " + nvpeers::json_text(root, "client_cn"));
    });
    return out;
  }

  // The responses among the packets received, in order.
  std::vector<Response> responses() const {
    std::vector<Response> out;
    nvpeers::for_each_json_line(work() + "/exchanges.jsonl", [&](json_t *root) {
      if (nvpeers::json_text(root, "kind") != "response") return;
      json_t *response = json_object_get(json_object_get(root, "header"), "response");
      Response r;
      r.request_name = nvpeers::json_text(response, "request_name");
      r.status = static_cast<int>(json_integer_value(json_object_get(response, "status")));
      std::string body = nvpeers::read_text(work() + "/" + nvpeers::json_text(root, "body_file"));
      json_t *range = json_object_get(root, "payload");
      size_t at = static_cast<size_t>(json_integer_value(json_array_get(range, 0)));
      size_t size = static_cast<size_t>(json_integer_value(json_array_get(range, 1)));
      if (at <= body.size()) r.payload = body.substr(at, size);
      out.push_back(r);
    });
    return out;
  }

  // The URL paths of the packets received, in order.
  std::vector<std::string> packet_paths() const {
    std::vector<std::string> out;
    nvpeers::for_each_json_line(work() + "/exchanges.jsonl", [&](json_t *root) {
      out.push_back(nvpeers::json_text(root, "path"));
    });
    return out;
  }

 private:
  uint16_t port(const char *name) const {
    return static_cast<uint16_t>(json_integer_value(json_object_get(process_.ready(), name)));
  }
  nvpeers::PeerProcess process_;
};

}  // namespace updater_test
