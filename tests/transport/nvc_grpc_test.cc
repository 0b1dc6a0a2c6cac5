// The unary gRPC client against two peers on Unix sockets: a scripted HTTP/2
// peer written here, which answers with exactly the frames a case needs
// (status in headers or trailers, broken message prefixes), and a real gRPC
// server from python3-grpcio.
#include "transport/nvc_grpc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_log.h"
#include "tests/support/nv_test_util.h"
#include "transport/nvc_config.h"
#include "transport/nvc_http.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One step of the scripted answer: a header block, or body bytes.
struct Step {
  bool headers;
  Headers fields;
  std::string data;
  bool end_stream;
};

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string &payload) {
  std::string out;
  size_t n = payload.size();
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  return out + payload;
}

void hpack_int(std::string *out, size_t value) {
  if (value < 127) {
    *out += static_cast<char>(value);
    return;
  }
  *out += static_cast<char>(127);
  value -= 127;
  while (value >= 128) {
    *out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  *out += static_cast<char>(value);
}

// Literal fields without indexing: no table state to share with the client.
std::string hpack(const Headers &fields) {
  std::string out;
  for (const auto &f : fields) {
    out += '\0';
    hpack_int(&out, f.first.size());
    out += f.first;
    hpack_int(&out, f.second.size());
    out += f.second;
  }
  return out;
}

std::string grpc_message(const std::string &bytes, uint8_t flag = 0) {
  std::string out(1, static_cast<char>(flag));
  uint32_t n = static_cast<uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  return out + bytes;
}

bool read_exact(int fd, std::string *out, size_t n) {
  out->clear();
  while (out->size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    ssize_t got = read(fd, buf, std::min(sizeof(buf), n - out->size()));
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Serves one HTTP/2 connection with prior knowledge on a Unix socket and
// answers stream 1 with the script, in one write, answer_delay_ms after the
// request has ended.
class ScriptedPeer {
 public:
  ScriptedPeer(const std::string &path, std::vector<Step> script, int answer_delay_ms = 0)
      : path_(path), answer_delay_ms_(answer_delay_ms) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    listen(listener_, 1);
    thread_ = std::thread([this, script] { serve(script); });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }
  // The request body as received (valid after the client's call returned).
  std::string body() {
    if (thread_.joinable()) thread_.join();
    return body_;
  }
  // When the answer was written (valid after body()).
  std::chrono::steady_clock::time_point answered_at() const { return answered_at_; }

 private:
  void serve(const std::vector<Step> &script) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string preface;
    if (read_exact(fd, &preface, 24)) {
      send(fd, frame(4, 0, 0, ""));
      bool ended = false;
      std::string head, payload;
      while (!ended && read_exact(fd, &head, 9)) {
        size_t len = (static_cast<uint8_t>(head[0]) << 16) | (static_cast<uint8_t>(head[1]) << 8) |
                     static_cast<uint8_t>(head[2]);
        uint8_t type = static_cast<uint8_t>(head[3]), flags = static_cast<uint8_t>(head[4]);
        if (!read_exact(fd, &payload, len)) break;
        if (type == 4 && !(flags & 1)) send(fd, frame(4, 1, 0, ""));
        if (type == 0) body_ += payload;
        if ((type == 0 || type == 1) && (flags & 1)) ended = true;
      }
      std::string answer;
      for (const Step &s : script) {
        uint8_t end = s.end_stream ? 1 : 0;
        if (s.headers)
          answer += frame(1, static_cast<uint8_t>(end | 4), 1, hpack(s.fields));
        else
          answer += frame(0, end, 1, s.data);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms_));
      send(fd, answer);
      answered_at_ = std::chrono::steady_clock::now();
      // Until the client hangs up, so that it reads everything first.
      std::string rest;
      while (read_exact(fd, &rest, 1)) {
      }
    }
    close(fd);
  }
  void send(int fd, const std::string &bytes) {
    // A client that stopped reading has closed the socket: no SIGPIPE.
    ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)ignored;
  }

  std::string path_;
  int answer_delay_ms_;
  int listener_ = -1;
  std::string body_;
  std::chrono::steady_clock::time_point answered_at_;
  std::thread thread_;
};

nvc_socket_session *open_on(const std::string &socket_path, int32_t transfer_ms) {
  nvc_http_conn conn{};
  conn.host = "localhost";
  conn.url_host = "localhost";
  conn.port = 80;
  conn.unix_socket_path = socket_path.c_str();
  conn.proxy = "";
  conn.connect_timeout_ms = 5000;
  conn.transfer_timeout_ms = transfer_ms;
  conn.accept_type = "text/plain";  // must be dropped by the gRPC open
  conn.accept_encoding = 1;
  return nvc_grpc_open(&conn);
}

class GrpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(nvc_socket_init()); }
};

const Headers ok_head = {{":status", "200"}, {"content-type", "application/grpc"}};
Step head(Headers h, bool end = false) { return Step{true, std::move(h), "", end}; }
Step data(std::string d, bool end = false) { return Step{false, {}, std::move(d), end}; }
Step trailers(const std::string &status, const std::string &message = "") {
  Headers t = {{"grpc-status", status}};
  if (!message.empty()) t.push_back({"grpc-message", message});
  return head(t, true);
}

// The answer to a call: the headers, bytes in DATA frames of the largest
// size a peer may send unasked, status 0 in the trailers.
std::vector<Step> answer_in_frames(const std::string &bytes) {
  std::vector<Step> script = {head(ok_head)};
  for (size_t at = 0; at < bytes.size(); at += 16384)
    script.push_back(data(bytes.substr(at, 16384)));
  script.push_back(trailers("0"));
  return script;
}

TEST_F(GrpcTest, ScriptedAnswers) {
  struct Case {
    const char *name;
    std::vector<Step> script;
    bool ok;
    std::string output;
    const char *log;  // expected code, or null
  };
  const std::string three = grpc_message("abc"), five = grpc_message("defgh");
  Headers error_head = ok_head;
  error_head.push_back({"grpc-status", "5"});
  error_head.push_back({"grpc-message", "not found"});
  const std::vector<Case> cases = {
      {"status 0, no frames", {head(ok_head), trailers("0")}, true, "", nullptr},
      {"two frames joined",
       {head(ok_head), data(three), data(five), trailers("0")},
       true,
       "abcdefgh",
       "NVC02110"},
      {"frames split across DATA",
       {head(ok_head), data(three.substr(0, 2)), data(three.substr(2) + five), trailers("0")},
       true,
       "abcdefgh",
       nullptr},
      {"status of two zeros", {head(ok_head), data(three), trailers("00")}, true, "abc", nullptr},
      {"error status in the headers only", {head(error_head, true)}, false, "", "(5) not found"},
      {"error status in the trailers",
       {head(ok_head), data(three), trailers("13", "boom")},
       false,
       "",
       "(13) boom"},
      {"status missing",
       {head(ok_head), data(three), head({{"x-other", "1"}}, true)},
       false,
       "",
       "NVC02101"},
      {"status empty", {head(ok_head), trailers("")}, false, "", "NVC02101"},
      {"status zero with more", {head(ok_head), trailers("0x", "fine")}, false, "", "(0x) fine"},
      {"compressed frame",
       {head(ok_head), data(grpc_message("abc", 1)), trailers("0")},
       false,
       "",
       "compressed = 1, size = 3"},
      {"oversized length",
       {head(ok_head), data(std::string("\0\x80\0\0\0", 5)), trailers("0")},
       false,
       "",
       "size = 2147483648"},
      {"body ends inside the prefix",
       {head(ok_head), data(three + five.substr(0, 3)), trailers("0")},
       false,
       "",
       "NVC02102"},
      {"body ends inside the message",
       {head(ok_head), data(three + five.substr(0, 7)), trailers("0")},
       false,
       "",
       "(2 of 5 bytes)"},
      {"HTTP error", {head({{":status", "500"}}, true)}, false, "", "NVC02100"},
  };
  nv_test::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string sock = dir.At("peer.sock");
    ScriptedPeer peer(sock, c.script);
    nvc_socket_session *session = open_on(sock, 5000);
    ASSERT_NE(session, nullptr);
    nvc_grpc_set_log_level(session, nvc_log_level::error);
    nvc_buffer request{};
    nvc_buffer_append(&request, "req", 3);
    nvc_buffer response{};
    nvc_buffer_append(&response, "stale", 5);
    bool ok = false;
    std::string log = nv_test::CaptureLog(nvc_log_level::debug, [&] {
      ok = nvc_grpc_call_raw(session, "/runtime.v1.RuntimeService/Version", &request, &response);
    });
    EXPECT_EQ(ok, c.ok) << log;
    EXPECT_NE(log.find("NVC02105"), std::string::npos) << log;
    EXPECT_NE(log.find("'/runtime.v1.RuntimeService/Version', 3 bytes"), std::string::npos);
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(response.data), response.len), c.output);
    } else {
      EXPECT_EQ(response.data, nullptr);  // storage released on failure
      EXPECT_EQ(response.len, 0u);
    }
    nvc_grpc_close(&session);
    EXPECT_EQ(session, nullptr);
    nvc_grpc_close(&session);  // already closed: nothing happens
    EXPECT_EQ(peer.body(), grpc_message("req"));
    nvc_buffer_free(&request);
    nvc_buffer_free(&response);
  }
}

// An answer that libcurl has taken off the socket whole (HTTP/2 frames read
// along with earlier ones) is handed over at once, not after a wait for
// socket activity that never comes. The answer comes once the connection is
// older than libcurl's own connect timer (200 ms), so that no timer ends
// such a wait either.
TEST_F(GrpcTest, AnswerAlreadyReceivedIsTakenAtOnce) {
  nv_test::TempDir dir;
  std::string sock = dir.At("peer.sock");
  const std::string message(60000, 'm');
  ScriptedPeer peer(sock, answer_in_frames(grpc_message(message)), 300);
  nvc_socket_session *session = open_on(sock, 5000);
  ASSERT_NE(session, nullptr);
  nvc_buffer request{}, response{};
  nvc_buffer_append(&request, "req", 3);
  bool ok = nvc_grpc_call_raw(session, "/runtime.v1.RuntimeService/ListContainers", &request,
                              &response);
  auto returned = std::chrono::steady_clock::now();
  nvc_grpc_close(&session);
  peer.body();
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(returned - peer.answered_at()).count();
  EXPECT_TRUE(ok);
  EXPECT_EQ(response.len, message.size());
  // A wait for the socket would last a second or more; taking the answer
  // costs a few milliseconds.
  EXPECT_LT(took, 250);
  nvc_buffer_free(&request);
  nvc_buffer_free(&response);
}

// A runtime decides how long its answer is: one past the largest message
// stops the transfer while it arrives.
TEST_F(GrpcTest, AnswerPastTheLargestMessageIsRefusedWhileItArrives) {
  nv_test::TempDir dir;
  std::string sock = dir.At("peer.sock");
  const uint64_t cap = NVC_GRPC_MAX_MESSAGE_SIZE;
  ScriptedPeer peer(sock, answer_in_frames(grpc_message(std::string(cap + 1, 'm'))));
  nvc_socket_session *session = open_on(sock, 30000);
  ASSERT_NE(session, nullptr);
  nvc_buffer request{}, response{};
  nvc_buffer_append(&request, "req", 3);
  bool ok = true;
  std::string log = nv_test::CaptureLog(nvc_log_level::error, [&] {
    ok = nvc_grpc_call_raw(session, "/runtime.v1.RuntimeService/ListContainers", &request,
                           &response);
  });
  EXPECT_FALSE(ok);
  // The whole answer is one message and its five-byte prefix.
  EXPECT_NE(log.find("is longer than " + std::to_string(cap + 5) + " bytes; transfer stopped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("NVC02100"), std::string::npos) << log;
  EXPECT_LE(nvc_socket_get_received_size(session), cap + 5);
  EXPECT_EQ(response.data, nullptr);
  nvc_grpc_close(&session);
  nvc_buffer_free(&request);
}

// A real gRPC server: echoes the request bytes, reports the time-out it saw
// and the client's user agent, and fails with the status a request asks for.
const char server_py[] = R"PY(
import sys, grpc
from concurrent import futures
def echo(req, ctx):
    # Requests and answers are value messages holding one short text (field 3).
    text = req[2:].decode('latin-1')
    if text.startswith('fail:'):
        ctx.abort(grpc.StatusCode.NOT_FOUND, 'asked to fail')
    if text == 'meta':
        ua = dict(ctx.invocation_metadata()).get('user-agent', '')
        text = '%.3f|%s' % (ctx.time_remaining(), ua)
    out = text.encode('latin-1')
    return b'\x1a' + bytes([len(out)]) + out
handler = grpc.method_handlers_generic_handler('test.Echo', {
    'Call': grpc.unary_unary_rpc_method_handler(echo)})
server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
server.add_generic_rpc_handlers((handler,))
server.add_insecure_port('unix:' + sys.argv[1])
server.start()
open(sys.argv[2], 'w').close()
server.wait_for_termination()
)PY";

class RealServer {
 public:
  explicit RealServer(const nv_test::TempDir &dir) : sock_(dir.At("grpc.sock")) {
    const std::string script = dir.At("server.py"), ready = dir.At("ready");
    nv_test::WriteFile(script, server_py);
    server_ = std::make_unique<nv_test::ServerChild>(
        std::vector<std::string>{"/usr/bin/python3", script, sock_, ready}, ready, "", SIGKILL,
        5000);
  }
  bool started() const { return server_->started(); }
  const std::string &socket() const { return sock_; }

 private:
  std::string sock_;
  std::unique_ptr<nv_test::ServerChild> server_;
};

std::string call_text(nvc_socket_session *session, const std::string &text, bool *ok) {
  nvc_dict::value request, response;
  request.set_str(text);
  *ok = nvc_grpc_call(session, "/test.Echo/Call", false, &request, &response);
  return response.str();
}

TEST_F(GrpcTest, RealServerEchoesStatusAndTimeout) {
  if (access("/usr/bin/python3", X_OK) != 0 ||
      system("/usr/bin/python3 -c 'import grpc' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-grpcio is not installed";
  nv_test::TempDir dir;
  RealServer server(dir);
  ASSERT_TRUE(server.started());

  nvc_socket_session *session = open_on(server.socket(), 5000);
  ASSERT_NE(session, nullptr);
  bool ok = false;
  EXPECT_EQ(call_text(session, "hello", &ok), "hello");
  EXPECT_TRUE(ok);
  std::string log = nv_test::CaptureLog(nvc_log_level::error,
                                        [&] { EXPECT_EQ(call_text(session, "fail:5", &ok), ""); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Received gRPC error response for '/test.Echo/Call': (5) asked to fail"),
            std::string::npos)
      << log;
  // The session stays usable after an error answer.
  EXPECT_EQ(call_text(session, "again", &ok), "again");
  EXPECT_TRUE(ok);
  std::string meta = call_text(session, "meta", &ok);
  EXPECT_NE(meta.find("|grpc-c-nv_"), std::string::npos) << meta;
  EXPECT_NE(meta.find(" (" NV_PLATFORM ")"), std::string::npos) << meta;
  double remaining = atof(meta.c_str());
  EXPECT_GT(remaining, 3.0);
  EXPECT_LE(remaining, 5.0);
  nvc_grpc_close(&session);

  // Large budgets switch to seconds so the value keeps to eight digits.
  struct {
    int32_t budget_ms;
    double low, high;
  } budgets[] = {{99999999, 99999.5, 100000.0}, {200000000, 199990.0, 200000.0}};
  for (const auto &b : budgets) {
    session = open_on(server.socket(), b.budget_ms);
    ASSERT_NE(session, nullptr);
    meta = call_text(session, "meta", &ok);
    EXPECT_TRUE(ok);
    remaining = atof(meta.c_str());
    EXPECT_GT(remaining, b.low) << b.budget_ms;
    EXPECT_LE(remaining, b.high) << b.budget_ms;
    nvc_grpc_close(&session);
  }
}

TEST_F(GrpcTest, UnparsableAnswerClearsTheResponse) {
  nv_test::TempDir dir;
  std::string sock = dir.At("peer.sock");
  // Field 3 (str) with a length past the end.
  ScriptedPeer peer(
      sock, {head(ok_head), data(grpc_message(std::string("\x1a\x09xy", 4))), trailers("0")});
  nvc_socket_session *session = open_on(sock, 5000);
  ASSERT_NE(session, nullptr);
  nvc_dict::value request, response;
  request.set_str("q");
  response.set_str("stale");
  bool ok = true;
  std::string log = nv_test::CaptureLog(nvc_log_level::error, [&] {
    ok = nvc_grpc_call(session, "/x/Y", false, &request, &response);
  });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("NVC02108"), std::string::npos) << log;
  EXPECT_NE(log.find("with size 4"), std::string::npos) << log;
  EXPECT_FALSE(response.has_str());
  nvc_grpc_close(&session);
}

}  // namespace
