// C++ side of the test controller and the ingestion endpoints: starts
// `python3 -m nvpeers.controller` or `nvpeers.ingest` in a temporary
// directory of its own, scripts it and reads back what it recorded.
// Header-only, for tests and benchmarks.
#pragma once

#include <jansson.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/peers/nvpeers_harness.h"
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"

namespace nvpeers {

inline std::string base64_encode(const std::string &bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(n >> shift) & 63]);
  }
  size_t left = bytes.size() - i;
  if (left) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? alphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A `python3 -m <module>` child that writes <work>/ready.json once it
// listens, and is stopped (SIGTERM, then SIGKILL) when this goes away. It can
// be stopped and started again in the same work directory.
class PeerProcess {
 public:
  PeerProcess(const std::string &module, const std::vector<std::string> &extra_args) {
    dirs_ = Dirs::find();
    work_ = temp_dir("nvctl");
    if (work_.empty()) return;
    argv_ = {"/usr/bin/python3", "-m", module, "--work", work_, "--ca-dir", dirs_.pki,
             "--name", Peer::controller_name()};
    argv_.insert(argv_.end(), extra_args.begin(), extra_args.end());
    start(argv_);
  }
  PeerProcess(const PeerProcess &) = delete;
  PeerProcess &operator=(const PeerProcess &) = delete;
  ~PeerProcess() {
    stop();
    remove_tree(work_);
  }

  bool ok() const { return ready_ != nullptr; }
  json_t *ready() const { return ready_; }
  const std::string &work() const { return work_; }
  const Dirs &dirs() const { return dirs_; }

  // Ends the child; its records stay in the work directory.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!gone) sleep_ms(50);
      }
      if (!gone) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (ready_) json_decref(ready_);
    ready_ = nullptr;
  }

  // Starts the child again with these arguments added to the first ones.
  bool restart(const std::vector<std::string> &more_args) {
    stop();
    unlink((work_ + "/ready.json").c_str());
    std::vector<std::string> argv = argv_;
    argv.insert(argv.end(), more_args.begin(), more_args.end());
    start(argv);
    return ok();
  }

 private:
  void start(const std::vector<std::string> &argv) {
    pid_ = spawn(argv, dirs_.peers, false);
    if (pid_ < 0) return;
    // Key generation and the schema compiler take a second or two.
    for (int i = 0; i < 1200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      json_error_t error;
      ready_ = json_loads(read_text(work_ + "/ready.json").c_str(), 0, &error);
      if (ready_) return;
      sleep_ms(50);
    }
  }

  Dirs dirs_;
  std::string work_;
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  json_t *ready_ = nullptr;
};

inline std::string json_b64(json_t *object, const char *key) {
  return base64_decode(json_text(object, key));
}

inline std::vector<std::pair<std::string, std::string>> json_headers(json_t *object) {
  std::vector<std::pair<std::string, std::string>> out;
  json_t *headers = json_object_get(object, "headers");
  for (size_t i = 0; i < json_array_size(headers); ++i) {
    json_t *pair = json_array_get(headers, i);
    const char *name = json_string_value(json_array_get(pair, 0));
    const char *value = json_string_value(json_array_get(pair, 1));
    out.emplace_back(name ? name : "", value ? value : "");
  }
  return out;
}

// Calls each(object) for every line of a JSON-lines file from line `from`
// on; the lines before are skipped unparsed (records of large bodies are big).
template <typename Fn>
void for_each_json_line(const std::string &path, Fn each, size_t from = 0) {
  std::istringstream lines(read_text(path));
  std::string line;
  for (size_t skipped = 0; skipped < from && std::getline(lines, line);) ++skipped;
  while (std::getline(lines, line)) {
    json_error_t error;
    json_t *root = json_loads(line.c_str(), 0, &error);
    if (!root) continue;
    each(root);
    json_decref(root);
  }
}

struct Section {
  std::string name;
  bool has_size = false;
  uint32_t size = 0;
  std::string data;
};

// One POST the controller received, after its strict reading; body is the
// inflated packet.
struct Exchange : Request {
  double time = 0;
  std::string answered;  // what the controller did, as the journal says
  bool has_content_encoding = false;
  std::string content_encoding;
  std::string wire;   // as received
  std::string error;  // why the packet was refused; empty when well formed
  std::string kind;   // "response" or "message"
  bool size_present = false;
  std::string payload;
  std::vector<Section> sections;
  // The name of the message, or of the request a response answers.
  std::string name;

  const Section *section(const std::string &wanted) const {
    for (const Section &s : sections)
      if (s.name == wanted) return &s;
    return nullptr;
  }
  size_t section_count(const std::string &wanted) const {
    return static_cast<size_t>(std::count_if(sections.begin(), sections.end(),
                                             [&](const Section &s) { return s.name == wanted; }));
  }
};

// The test controller: HTTPS with client certificates, and plain HTTP.
class Controller {
 public:
  Controller() : process_("nvpeers.controller", {"--proto-dir", proto_dir()}) {}

  // The controller goes away: connections to its ports are refused.
  void stop() { process_.stop(); }
  // Back on the ports it had before.
  bool restart(uint16_t https, uint16_t http) {
    return process_.restart(
        {"--https-port", std::to_string(https), "--http-port", std::to_string(http)});
  }

  static std::string proto_dir() { return Dirs::find().peers + "/../../proto"; }

  bool ok() const { return process_.ok(); }
  uint16_t https_port() const { return port("https"); }
  uint16_t http_port() const { return port("http"); }
  const std::string &work() const { return process_.work(); }

  // {"on": {...}, "answers": [...], "default": {...}}; see controller.py.
  void script(const std::string &json) { write_text(work() + "/script.json", json); }

  // The conversation of a fresh host: "nvc_unregistered" is answered with
  // the register request for host_uuid, its response and "nvc_hello" with
  // an idle message of idle_seconds, the first `readies` "nvc_ready" with
  // idle messages too and the next one with "nvc_shutdown". Extra rules
  // (`"KEY": ANSWER` pairs) come first.
  static std::string fresh_host_script(const std::string &host_uuid, int idle_seconds = 0,
                                       int readies = 1, const std::string &extra_rules = "") {
    const std::string idle = idle_answer(idle_seconds);
    std::string ready_answers;
    for (int i = 0; i < readies; ++i) ready_answers += idle + ", ";
    ready_answers += "{\"message\": {\"name\": \"nvc_shutdown\", \"instance_id\": true}}";
    return "{\"on\": {" + extra_rules + (extra_rules.empty() ? "" : ", ") +
           "\"message:nvc_unregistered\": {\"request\": {\"name\": \"nvc_register\"}, "
           "\"payload_pb\": {\"type\": \"nvc_control_proto.register_input\", "
           "\"fields\": {\"host_uuid\": \"" + host_uuid + "\"}}}, "
           "\"response:nvc_register\": " + idle + ", \"message:nvc_hello\": " + idle +
           ", \"message:nvc_ready\": [" + ready_answers + "]}}";
  }

  // provision.json of the provisioning service on the same ports (see
  // provision.py): {"answers": [...], "default": {...}, "valid_keys": [...]}.
  void provision_script(const std::string &json) {
    write_text(work() + "/provision.json", json);
  }

  struct ProvisionRequest : Request {
    std::string kind;  // "provision" or "validate"
    int status = 0;
  };
  std::vector<ProvisionRequest> provision_requests() const {
    std::vector<ProvisionRequest> out;
    for_each_json_line(work() + "/provision.jsonl", [&](json_t *root) {
      ProvisionRequest r;
      r.seq = static_cast<int>(json_integer_value(json_object_get(root, "seq")));
      r.kind = json_text(root, "kind");
      r.method = json_text(root, "method");
      r.path = json_text(root, "path");
      r.headers = json_headers(root);
      r.body = json_b64(root, "body_b64");
      r.tls = json_is_true(json_object_get(root, "tls"));
      r.client_cn = json_text(root, "client_cn");
      r.status = static_cast<int>(json_integer_value(json_object_get(root, "status")));
      out.push_back(std::move(r));
    });
    return out;
  }

  // An "nvc_idle" answer.
  static std::string idle_answer(int seconds) {
    return "{\"message\": {\"name\": \"nvc_idle\", \"instance_id\": true}, "
           "\"payload_pb\": {\"type\": "
           "\"nvc_control_proto.idle_message\", \"fields\": {\"timeout\": " +
           std::to_string(seconds) + "}}}";
  }

  // Number of exchanges recorded so far.
  size_t count() const {
    std::string text = read_text(work() + "/exchanges.jsonl");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The exchanges from index `from` on.
  std::vector<Exchange> exchanges(size_t from = 0) const {
    std::vector<Exchange> out;
    for_each_json_line(work() + "/exchanges.jsonl", [&](json_t *root) {
      Exchange e;
      e.seq = static_cast<int>(json_integer_value(json_object_get(root, "seq")));
      e.time = json_number_value(json_object_get(root, "time"));
      e.conn = static_cast<int>(json_integer_value(json_object_get(root, "conn")));
      e.answered = json_text(root, "answered");
      json_t *header = json_object_get(root, "header");
      json_t *sub = json_object_get(header, json_text(root, "kind").c_str());
      e.name = json_text(sub, json_is_string(json_object_get(sub, "request_name")) ? "request_name"
                                                                                   : "name");
      e.path = json_text(root, "path");
      e.method = json_text(root, "method");
      e.headers = json_headers(root);
      e.has_content_encoding = json_is_string(json_object_get(root, "content_encoding"));
      e.content_encoding = json_text(root, "content_encoding");
      e.wire = read_text(work() + "/" + json_text(root, "wire_file"));
      if (json_is_string(json_object_get(root, "body_file")))
        e.body = read_text(work() + "/" + json_text(root, "body_file"));
      e.error = json_text(root, "error");
      e.kind = json_text(root, "kind");
      e.size_present = json_is_true(json_object_get(root, "size_present"));
      e.payload = slice(e.body, json_object_get(root, "payload"));
      json_t *sections = json_object_get(root, "sections");
      for (size_t i = 0; i < json_array_size(sections); ++i) {
        json_t *s = json_array_get(sections, i);
        Section section;
        section.name = json_text(s, "name");
        section.has_size = json_is_true(json_object_get(s, "has_size"));
        section.size = static_cast<uint32_t>(json_integer_value(json_object_get(s, "size")));
        section.data = slice(e.body, json_object_get(s, "data"));
        e.sections.push_back(section);
      }
      out.push_back(std::move(e));
    }, from);
    return out;
  }

 private:
  uint16_t port(const char *name) const {
    return static_cast<uint16_t>(json_integer_value(json_object_get(process_.ready(), name)));
  }
  // [offset, size] within text.
  static std::string slice(const std::string &text, json_t *range) {
    size_t at = static_cast<size_t>(json_integer_value(json_array_get(range, 0)));
    size_t size = static_cast<size_t>(json_integer_value(json_array_get(range, 1)));
    return at <= text.size() ? text.substr(at, size) : std::string();
  }
  PeerProcess process_;
};

// A script answer that carries the request `name` with these payload bytes.
inline std::string request_answer(const std::string &name, const std::string &payload) {
  return "{\"request\": {\"name\": \"" + name + "\"}, \"payload_b64\": \"" +
         base64_encode(payload) + "\"}";
}

// The controller connection as the agent sets it up (verified mutual TLS,
// the packet headers, no proxy), routed to a test controller on
// 127.0.0.1:port. The texts stay the caller's and must outlive the session.
inline nvc_http_conn controller_conn(uint16_t port, const Cert &cert, const std::string &ca_path) {
  static const char *const packet_headers[] = {"X-Proto-Version: 1.0",
                                               "Content-Type: application/x-nvc-proto"};
  nvc_http_conn c{};
  c.host = "127.0.0.1";
  c.port = port;
  c.url_host = Peer::controller_name();
  c.path = "/controller";
  c.https = 1;
  c.verify_server = 1;
  c.client_cert = 1;
  c.ca_path = ca_path.c_str();
  c.cert_path = cert.cert.c_str();
  c.key_path = cert.key.c_str();
  c.proxy = "";
  c.header_count = 2;
  c.headers = packet_headers;
  c.accept_type = "application/x-nvc-proto";
  c.transfer_timeout_ms = 60000;
  c.connect_timeout_ms = 10000;
  return c;
}

// The settings' controller connection routed the same way: verified mutual
// TLS to 127.0.0.1:port, no proxy. The texts stay the caller's.
inline void route_controller(nvc_config_settings *s, uint16_t port, const Cert &cert,
                             const std::string &ca_path) {
  s->controller_host = "127.0.0.1";
  s->controller_port = port;
  s->use_https = 1;
  s->https_verify_server = 1;
  s->ca_cert_path = ca_path.c_str();
  s->host_cert_path = cert.cert.c_str();
  s->host_key_path = cert.key.c_str();
  s->proxy = "";
}

// One request an ingestion endpoint received; body is as received.
struct IngestRequest : Request {
  double time = 0;
  std::string data;  // inflated
  std::string inflate_error;
};

// count ingestion endpoints, each with an HTTPS and a plain HTTP port.
class Ingest {
 public:
  explicit Ingest(int count = 2)
      : process_("nvpeers.ingest", {"--count", std::to_string(count)}) {}

  bool ok() const { return process_.ok(); }
  uint16_t https_port(int index) const { return port(index, "https"); }
  uint16_t http_port(int index) const { return port(index, "http"); }

  // routes.json of endpoint index, as for the scriptable server.
  void script(int index, const std::string &json) {
    write_text(folder(index) + "/routes.json", json);
  }

  std::vector<IngestRequest> requests(int index) const {
    std::vector<IngestRequest> out;
    for_each_json_line(folder(index) + "/requests.jsonl", [&](json_t *root) {
      IngestRequest r;
      r.time = json_real_value(json_object_get(root, "time"));
      r.conn = static_cast<int>(json_integer_value(json_object_get(root, "conn")));
      r.method = json_text(root, "method");
      r.path = json_text(root, "path");
      r.headers = json_headers(root);
      r.body = json_b64(root, "body_b64");
      r.data = json_b64(root, "data_b64");
      r.inflate_error = json_text(root, "inflate_error");
      out.push_back(std::move(r));
    });
    return out;
  }

 private:
  std::string folder(int index) const { return process_.work() + "/ep" + std::to_string(index); }
  uint16_t port(int index, const char *name) const {
    json_t *endpoint =
        json_array_get(json_object_get(process_.ready(), "endpoints"), static_cast<size_t>(index));
    return static_cast<uint16_t>(json_integer_value(json_object_get(endpoint, name)));
  }
  PeerProcess process_;
};

}  // namespace nvpeers
