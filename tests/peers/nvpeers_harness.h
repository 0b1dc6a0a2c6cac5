// C++ side of the test peers: starts `python3 -m nvpeers serve` as a child in
// a temporary directory of its own, scripts it through routes.json and reads
// back what it recorded. Header-only, for tests and benchmarks.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace nvpeers {

inline std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void write_text(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

inline std::string temp_dir(const char *stem = "nvpeers") {
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

inline void remove_tree(const std::string &path) {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

inline bool sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  return nanosleep(&ts, nullptr) == 0;
}

// Where the peers and the test PKI live: the test executables are told at
// build time; other programs (benchmarks) find them next to their sources
// and their build directory.
struct Dirs {
  std::string peers;
  std::string pki;
  static Dirs find() {
    Dirs dirs;
#ifdef NV_TEST_PEERS_DIR
    dirs.peers = NV_TEST_PEERS_DIR;
#else
    dirs.peers = std::filesystem::path(__FILE__).parent_path().string();
#endif
#ifdef NV_TEST_PKI_DIR
    dirs.pki = NV_TEST_PKI_DIR;
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    dirs.pki = (exe.parent_path().parent_path() / "test-pki").string();
#endif
    if (const char *pki = getenv("NV_TEST_PKI_DIR")) dirs.pki = pki;
    return dirs;
  }
};

// Starts argv[0] with PYTHONPATH set to pythonpath (the peers' folder);
// with quiet its output goes to /dev/null. The child's pid, or -1.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &pythonpath,
                   bool quiet) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "PYTHONPATH=", 11) != 0) env_text.push_back(*e);
  env_text.push_back("PYTHONPATH=" + pythonpath);
  std::vector<char *> env;
  for (auto &e : env_text) env.push_back(const_cast<char *>(e.c_str()));
  env.push_back(nullptr);
  // Tools such as openssl chatter on both streams; the exit status is what counts.
  posix_spawn_file_actions_t silence;
  posix_spawn_file_actions_init(&silence);
  posix_spawn_file_actions_addopen(&silence, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&silence, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], quiet ? &silence : nullptr, nullptr, args.data(),
                            env.data());
  posix_spawn_file_actions_destroy(&silence);
  return spawned == 0 ? pid : -1;
}

// Stops a child: SIGTERM, up to 5 s to go, then SIGKILL; always reaped.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    sleep_ms(50);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs a command to its end within timeout_s; its exit status, -1 on failure.
inline int run(const std::vector<std::string> &argv, const std::string &pythonpath,
               int timeout_s = 120, bool quiet = true) {
  pid_t pid = spawn(argv, pythonpath, quiet);
  if (pid < 0) return -1;
  for (int waited = 0; waited < timeout_s * 20; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    sleep_ms(50);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

struct Cert {
  std::string cert;
  std::string key;
};

// A client certificate signed by the build's test CA.
inline Cert make_client_cert(const std::string &out_dir, const std::string &cn = "test-host") {
  Dirs dirs = Dirs::find();
  std::vector<std::string> argv = {"/usr/bin/python3", "-m",   "nvpeers", "pki",    "client",
                                    "--ca-dir",        dirs.pki, "--out",   out_dir, "--cn",
                                    cn,                "--stem", cn};
  if (run(argv, dirs.peers) != 0) return {};
  return {out_dir + "/" + cn + ".crt", out_dir + "/" + cn + ".key"};
}

// A loopback port on which nothing listens (one the kernel just handed out
// and took back).
inline uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr *>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A loopback port that takes connections and never answers: a peer that
// is there but silent. The connections stay open while this lives.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener &) = delete;
  SilentListener &operator=(const SilentListener &) = delete;
  ~SilentListener() {
    for (int fd : accepted_) close(fd);
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // Connections made to it so far.
  size_t connections() {
    for (int fd; (fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) accepted_.push_back(fd);
    return accepted_.size();
  }
  // The newest of them (a blocking descriptor that this still owns), or -1.
  int last_connection() const { return accepted_.empty() ? -1 : accepted_.back(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// Clears the proxy variables, so that only tests that set them see a proxy
// between them and the loopback peers.
inline void clear_proxy_environment() {
  for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    unsetenv(name);
}

// A client certificate in a temporary directory of its own, removed with it;
// cert stays empty when it could not be made.
struct TempCert : Cert {
  explicit TempCert(const char *stem = "nvcerts", const std::string &cn = "test-host")
      : dir(temp_dir(stem)) {
    static_cast<Cert &>(*this) = make_client_cert(dir, cn);
  }
  TempCert(const TempCert &) = delete;
  TempCert &operator=(const TempCert &) = delete;
  ~TempCert() { remove_tree(dir); }

  std::string dir;
};

struct Request {
  int seq = 0;
  int conn = 0;
  int port = 0;
  bool tls = false;
  std::string sni;
  std::string client_cn;
  std::string method;
  std::string path;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case), or "" when none.
  std::string header(const std::string &name) const {
    for (const auto &h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
  }
  bool has_header(const std::string &name) const {
    for (const auto &h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

struct Stats {
  int handshakes = 0;
  int handshake_failures = 0;
  int connections = 0;
  std::vector<std::string> failure_reasons;
};

inline std::string json_text(json_t *object, const char *key) {
  const char *value = json_string_value(json_object_get(object, key));
  return value ? value : "";
}

inline std::string base64_decode(const std::string &text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t at = alphabet.find(c);
    if (at == std::string::npos) continue;
    bits = (bits << 6) | static_cast<uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// One `nvpeers serve` process: HTTPS (client certificate required), plain
// HTTP and a CONNECT proxy, on ephemeral ports of the bind address.
class Peer {
 public:
  explicit Peer(const std::vector<std::string> &extra_args = {},
                const std::string &bind = "127.0.0.1") {
    dirs_ = Dirs::find();
    work_ = temp_dir("nvpeer");
    if (work_.empty()) return;
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "nvpeers", "serve",
                                     "--work", work_, "--ca-dir", dirs_.pki, "--name",
                                     controller_name(), "--bind", bind};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    start(argv);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    stop(pid_);
    remove_tree(work_);
  }

  static const char *controller_name() {
#ifdef NV_DEFAULT_CONTROLLER
    return NV_DEFAULT_CONTROLLER;
#else
    return "controller.norvane.invalid";
#endif
  }

  bool ok() const { return https_port_ != 0; }
  uint16_t https_port() const { return https_port_; }
  uint16_t http_port() const { return http_port_; }
  uint16_t proxy_port() const { return proxy_port_; }
  // Plain HTTP on a Unix-domain socket, with "--unix-socket"; else empty.
  const std::string &unix_path() const { return unix_path_; }
  const std::string &work() const { return work_; }
  const Dirs &dirs() const { return dirs_; }

  void set_routes(const std::string &json) { write_text(work_ + "/routes.json", json); }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::istringstream lines(read_text(work_ + "/requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
      json_error_t error;
      json_t *root = json_loads(line.c_str(), 0, &error);
      if (!root) continue;
      Request r;
      r.seq = static_cast<int>(json_integer_value(json_object_get(root, "seq")));
      r.conn = static_cast<int>(json_integer_value(json_object_get(root, "conn")));
      r.port = static_cast<int>(json_integer_value(json_object_get(root, "port")));
      r.tls = json_is_true(json_object_get(root, "tls"));
      r.sni = json_text(root, "sni");
      r.client_cn = json_text(root, "client_cn");
      r.method = json_text(root, "method");
      r.path = json_text(root, "path");
      r.version = json_text(root, "version");
      r.body = base64_decode(json_text(root, "body_b64"));
      json_t *headers = json_object_get(root, "headers");
      for (size_t i = 0; i < json_array_size(headers); ++i) {
        json_t *pair = json_array_get(headers, i);
        const char *name = json_string_value(json_array_get(pair, 0));
        const char *value = json_string_value(json_array_get(pair, 1));
        r.headers.emplace_back(name ? name : "", value ? value : "");
      }
      json_decref(root);
      out.push_back(std::move(r));
    }
    return out;
  }

  Stats stats() const {
    Stats s;
    json_error_t error;
    json_t *root = json_loads(read_text(work_ + "/stats.json").c_str(), 0, &error);
    if (!root) return s;
    s.handshakes = static_cast<int>(json_integer_value(json_object_get(root, "handshakes")));
    s.handshake_failures =
        static_cast<int>(json_integer_value(json_object_get(root, "handshake_failures")));
    s.connections = static_cast<int>(json_integer_value(json_object_get(root, "connections")));
    json_t *reasons = json_object_get(root, "failure_reasons");
    for (size_t i = 0; i < json_array_size(reasons); ++i) {
      const char *text = json_string_value(json_array_get(reasons, i));
      s.failure_reasons.push_back(text ? text : "");
    }
    json_decref(root);
    return s;
  }

  // What the proxy was asked for, one "METHOD target" per request.
  std::vector<std::string> proxy_requests() const {
    std::vector<std::string> out;
    std::istringstream lines(read_text(work_ + "/proxy.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
      json_error_t error;
      json_t *root = json_loads(line.c_str(), 0, &error);
      if (!root) continue;
      out.push_back(json_text(root, "method") + " " + json_text(root, "target"));
      json_decref(root);
    }
    return out;
  }

 private:
  void start(const std::vector<std::string> &argv) {
    pid_ = spawn(argv, dirs_.peers, false);
    if (pid_ < 0) return;
    // Key generation and start-up take a second or two; never wait unbounded.
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      json_error_t error;
      json_t *root = json_loads(read_text(work_ + "/ready.json").c_str(), 0, &error);
      if (root) {
        https_port_ = static_cast<uint16_t>(json_integer_value(json_object_get(root, "https")));
        http_port_ = static_cast<uint16_t>(json_integer_value(json_object_get(root, "http")));
        proxy_port_ = static_cast<uint16_t>(json_integer_value(json_object_get(root, "proxy")));
        unix_path_ = json_text(root, "unix");
        json_decref(root);
        return;
      }
      sleep_ms(50);
    }
  }

  Dirs dirs_;
  std::string work_;
  pid_t pid_ = -1;
  uint16_t https_port_ = 0;
  uint16_t http_port_ = 0;
  uint16_t proxy_port_ = 0;
  std::string unix_path_;
};

// Byte i of a pattern body is i % 251 (the server's "pattern" answer).
inline std::string pattern_bytes(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

}  // namespace nvpeers
