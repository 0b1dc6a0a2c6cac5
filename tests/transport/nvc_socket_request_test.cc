// The request cycle against the loopback test peer: retries, redirects,
// content checks, bodies, buffered and streamed receiving.
#include "transport/nvc_socket_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/nvc_http_fixture.h"
#include "transport/nvc_http.h"

namespace {

using nvtest::count_of;
using nvtest::HttpTest;
using nvtest::LogCapture;
using nvtest::Session;
using nvtest::ShutdownWhen;

int get(nvc_socket_session *session, const char *path, bool stream = false,
        uint32_t timeout_ms = 0) {
  return nvc_socket_request(session, path, nullptr, 0, nullptr, 0, timeout_ms, NVC_HTTP_GET,
                            stream);
}

// Reads a streamed body in pieces of `size`, waiting on the socket between
// tries; the sizes of the pieces, ending with the final 0 or -1.
std::vector<int32_t> stream_pieces(nvc_socket_session *session, int32_t size, std::string *body) {
  std::vector<int32_t> pieces;
  std::vector<uint8_t> buf(static_cast<size_t>(size) + 1);
  for (int tries = 0; tries < 2000; ++tries) {
    int32_t n = nvc_socket_recv_data(session, buf.data(), size);
    if (n == -11) {
      nvc_http_wait(session, 100);
      continue;
    }
    pieces.push_back(n);
    if (n <= 0) break;
    body->append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
  }
  return pieces;
}

class RequestTest : public HttpTest {};

TEST_F(RequestTest, RetryTable) {
  const struct {
    const char *name;
    const char *answers;  // the list of answers for /r
    bool retry;
    int32_t max_retries;
    uint32_t timeout_ms;
    bool ignore_errors;
    int result;
    int64_t code;
    size_t attempts;
    std::vector<std::string> logged;
  } cases[] = {
      {"retry-after honoured",
       R"([{"status": 503, "headers": [["Retry-After", "1"]]}, {"body": "done"}])", true, 0,
       30000, false, 0, 200, 2,
       {"NVC00363T [header_callback] Requested Retry-After: 1 (1000 ms from now)",
        "NVC00364T [nvc_socket_send_request] Retrying (503) failed request",
        "NVC00362T [nvc_socket_send_request] Retry-After: sleeping for 1000 ms"}},
      {"a date in the past waits nothing",
       R"([{"status": 429, "headers": [["Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"]]},
           {"body": "done"}])",
       true, 0, 30000, false, 0, 200, 2, {"(0 ms from now)"}},
      {"wait beyond the budget",
       R"([{"status": 503, "headers": [["Retry-After", "10"]]}, {"body": "done"}])", true, 0, 3000,
       false, -1, 503, 1,
       {"NVC00359T [nvc_socket_send_request] Retrying response 503 would exceed remaining "
        "transfer timeout (",
        " ms left, 10000 ms requested)",
        "NVC00315E [nvc_socket_send_request] Response http code is 503"}},
      {"retry budget of one", R"([{"status": 503}, {"status": 503}, {"body": "done"}])", true, 1,
       30000, false, -1, 503, 2,
       {"NVC00357T [nvc_socket_send_request] No more retries available (1 allowed)"}},
      {"retries off", R"([{"status": 503}, {"body": "done"}])", false, 0, 30000, false, -1, 503, 1,
       {"NVC00358T [nvc_socket_send_request] Retries for response 503 not enabled",
        "NVC00315E"}},
      {"not a retry code", R"([{"status": 404}, {"body": "done"}])", true, 0, 30000, false, -1,
       404, 1, {"Retries for response 404 not enabled"}},
      {"errors ignored", R"([{"status": 404, "body": "missing"}])", false, 0, 30000, true, 0, 404,
       1, {"NVC00342T [nvc_socket_send_request] Response code 404 ignored"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    peer_->set_routes(std::string(R"({"routes": {"/r": )") + c.answers + "}}");
    nvc_http_conn cn = conn();
    cn.retry = c.retry;
    cn.max_retries = c.max_retries;
    cn.ignore_errors = c.ignore_errors;
    Session s = open(cn);
    ASSERT_TRUE(s);
    size_t seen = peer_->requests().size();
    const uint8_t body[] = "payload";
    LogCapture log;
    int rc = nvc_socket_request(s.get(), "/r", nullptr, 0, body, 7, c.timeout_ms, NVC_HTTP_POST,
                                false);
    std::string text = log.take();
    EXPECT_EQ(rc, c.result) << text;
    EXPECT_EQ(nvc_socket_get_response_code(s.get()), c.code);
    for (const auto &line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
    auto got = requests_since(seen);
    EXPECT_EQ(got.size(), c.attempts);
    // Every attempt carries the whole body again.
    for (const auto &r : got) EXPECT_EQ(r.body, "payload");
    if (c.result == 0) {
      EXPECT_EQ(body_of(s.get()), c.ignore_errors ? "missing" : "done");
    }
  }
}

TEST_F(RequestTest, RetryWaitsGrowWithoutRetryAfter) {
  peer_->set_routes(
      R"({"routes": {"/r": [{"status": 500}, {"status": 500}, {"status": 500}, {"body": "x"}]}})");
  nvc_http_conn cn = conn();
  cn.retry = 1;
  Session s = open(cn);
  LogCapture log;
  ASSERT_EQ(get(s.get(), "/r"), 0);
  std::string text = log.take();
  // No wait before the second attempt, 1 s before the third, 1 to 3 s after.
  EXPECT_EQ(count_of(text, "Retry-After: sleeping for"), 2u) << text;
  size_t first = text.find("sleeping for 1000 ms");
  ASSERT_NE(first, std::string::npos);
  size_t second = text.find("sleeping for ", first + 1);
  ASSERT_NE(second, std::string::npos);
  std::string wait = text.substr(second + 13, 4);
  EXPECT_TRUE(wait == "1000" || wait == "2000" || wait == "3000") << wait;
}

// A Retry-After wait is spent from the request's budget: the next attempt
// gets only what is left after it, so a hanging answer ends the request
// within its budget.
TEST_F(RequestTest, AttemptAfterAWaitGetsWhatIsLeftOfTheBudget) {
  peer_->set_routes(R"({"routes": {"/r": [{"status": 503, "headers": [["Retry-After", "2"]]},
                       {"status": 200, "body": "late", "delay_ms": 10000}]}})");
  nvc_http_conn cn = conn();
  cn.retry = 1;
  Session s = open(cn);
  const uint32_t budget_ms = 5000, wait_ms = 2000;
  LogCapture log;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(get(s.get(), "/r", false, budget_ms), -1);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - begin)
                  .count();
  std::string text = log.take();
  size_t at = text.find("NVC00364T [nvc_socket_send_request] Retrying (503) failed request");
  ASSERT_NE(at, std::string::npos) << text;
  size_t value = text.find("(#1, timeout ", at);
  ASSERT_NE(value, std::string::npos) << text;
  EXPECT_LE(strtoul(text.c_str() + value + 13, nullptr, 10), budget_ms - wait_ms) << text;
  EXPECT_NE(text.find("Retry-After: sleeping for 2000 ms"), std::string::npos);
  EXPECT_NE(text.find("NVC00313E [perform_curl_request] Unable to transfer data for session"),
            std::string::npos)
      << text;
  // Without the budget spent on the wait, the request would take 7 s.
  EXPECT_LT(took, budget_ms + 1500) << text;
}

// The URL of a request is never shortened: one that does not fit is refused
// before anything is sent.
TEST_F(RequestTest, OverlongUrlIsRefusedNotCut) {
  peer_->set_routes(R"({"default": {"status": 200, "body": "ok"}})");
  Session s = open(conn());
  ASSERT_TRUE(s);
  size_t base = strlen(s->base_url);
  for (size_t length : {size_t{255}, size_t{256}, size_t{400}}) {
    SCOPED_TRACE(length);
    std::string path = "/" + std::string(length - base - 1, 'p');
    size_t seen = peer_->requests().size();
    LogCapture log;
    int rc = get(s.get(), path.c_str());
    std::string text = log.take();
    auto got = requests_since(seen);
    if (length <= 255) {
      EXPECT_EQ(rc, 0) << text;
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].path, path);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(got.empty());
      EXPECT_NE(text.find("NVC00390E [nvc_socket_send_request] Request URL of " +
                          std::to_string(length) + " characters is longer than 255; request "
                          "not sent"),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find("ppppp"), std::string::npos);
    }
  }
}

class RedirectTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    HttpTest::SetUpTestSuite();
    target_ = new nvpeers::Peer();
  }
  static void TearDownTestSuite() {
    delete target_;
    target_ = nullptr;
    HttpTest::TearDownTestSuite();
  }
  static inline nvpeers::Peer *target_ = nullptr;
};

// Permanent redirects move the session; temporary ones serve one request and
// later requests reach the original peer again.
TEST_F(RedirectTest, PermanentMovesTheSessionTemporaryDoesNot) {
  ASSERT_TRUE(target_->ok());
  std::string location = "https://127.0.0.1:" + std::to_string(target_->https_port()) + "/moved";
  target_->set_routes(R"({"default": {"status": 200, "body": "target"}})");
  const struct {
    int code;
    bool permanent;
  } cases[] = {{300, true}, {301, true}, {305, true}, {308, true},
               {302, false}, {303, false}, {307, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    peer_->set_routes(R"({"routes": {"/start": {"status": )" + std::to_string(c.code) +
                      R"(, "headers": [["Location", ")" + location +
                      R"("]]}}, "default": {"status": 200, "body": "origin"}})");
    nvc_http_conn cn = conn();
    cn.follow_redirects = 1;
    Session s = open(cn);
    size_t seen_target = target_->requests().size();
    size_t seen_origin = peer_->requests().size();
    ASSERT_EQ(get(s.get(), "/start"), 0);
    EXPECT_EQ(body_of(s.get()), "target");
    uint16_t port = 0;
    const char *host = nvc_socket_get_redirect(s.get(), &port);
    if (c.permanent) {
      ASSERT_NE(host, nullptr);
      EXPECT_STREQ(host, "127.0.0.1");
      EXPECT_EQ(port, target_->https_port());
    } else {
      EXPECT_EQ(host, nullptr);
    }
    ASSERT_EQ(get(s.get(), "/later"), 0);
    EXPECT_EQ(body_of(s.get()), c.permanent ? "target" : "origin");

    auto at_target = target_->requests();
    at_target.erase(at_target.begin(), at_target.begin() + static_cast<long>(seen_target));
    ASSERT_FALSE(at_target.empty());
    EXPECT_EQ(at_target[0].path, "/moved");
    // The TLS name and Host stay the controller's on the new peer.
    EXPECT_EQ(at_target[0].sni, nvpeers::Peer::controller_name());
    EXPECT_EQ(requests_since(seen_origin).size(), c.permanent ? 1u : 2u);
  }
}

// A redirect target is followed as it stands, however long; a target whose
// base URL does not fit is refused rather than cut to another host.
TEST_F(RedirectTest, LongTargetsAreFollowedWholeOrRefused) {
  ASSERT_TRUE(target_->ok());
  target_->set_routes(R"({"default": {"status": 200, "body": "target"}})");
  std::string long_path = "/" + std::string(600, 'q');
  const struct {
    std::string location;
    bool followed;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(target_->https_port()) + long_path, true},
      {"https://user:" + std::string(250, 'w') + "@127.0.0.1:" +
           std::to_string(target_->https_port()) + "/short",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location.substr(0, 40));
    peer_->set_routes(R"({"routes": {"/start": {"status": 302, "headers": [["Location", ")" +
                      c.location + R"("]]}}})");
    nvc_http_conn cn = conn();
    cn.follow_redirects = 1;
    Session s = open(cn);
    size_t seen = target_->requests().size();
    LogCapture log;
    EXPECT_EQ(get(s.get(), "/start"), c.followed ? 0 : -1);
    std::string text = log.take();
    auto got = target_->requests();
    got.erase(got.begin(), got.begin() + static_cast<long>(seen));
    if (c.followed) {
      ASSERT_EQ(got.size(), 1u) << text;
      EXPECT_EQ(got[0].path, long_path);
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_NE(text.find("NVC00390E [set_base_url] Base URL of "), std::string::npos) << text;
      EXPECT_NE(text.find("NVC00360E"), std::string::npos) << text;
    }
  }
}

TEST_F(RedirectTest, RefusedRedirects) {
  const struct {
    std::string location;
    bool follow;
    const char *logged;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(peer_->http_port()) + "/plain", true,
       "NVC00360E [nvc_socket_send_request] Redirect response 301 has no valid Location header"},
      {"", true, "NVC00360E"},
      {"https://127.0.0.1:99999/x", true, "NVC00360E"},
      {"https://127.0.0.1:1/x", false, "Retries for response 301 not enabled"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.location);
    std::string headers =
        c.location.empty() ? "[]" : R"([["Location", ")" + c.location + R"("]])";
    peer_->set_routes(R"({"routes": {"/start": {"status": 301, "headers": )" + headers + "}}}");
    nvc_http_conn cn = conn();
    cn.follow_redirects = c.follow;
    Session s = open(cn);
    LogCapture log;
    EXPECT_EQ(get(s.get(), "/start"), -1);
    std::string text = log.take();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    EXPECT_NE(text.find("NVC00315E [nvc_socket_send_request] Response http code is 301"),
              std::string::npos);
    EXPECT_EQ(nvc_socket_get_redirect(s.get(), nullptr), nullptr);
  }
}

TEST_F(RequestTest, ContentTypeMustMatchTheAcceptType) {
  const struct {
    const char *content_type;  // "" sends none
    int result;
  } cases[] = {
      {"application/x-nvc-proto", 0},
      {"Application/X-NVC-Proto; version=1", 0},
      {"", 0},
      {"application/x-nvc", -1},
      {"text/html", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content_type);
    std::string answer = *c.content_type ? std::string(R"({"status": 200, "headers":
        [["Content-Type", ")") + c.content_type + R"("]], "body": "b"})"
                                         : R"({"status": 200, "body": "b"})";
    peer_->set_routes(R"({"default": )" + answer + "}");
    nvc_http_conn cn = conn();
    cn.accept_type = "application/x-nvc-proto";
    Session s = open(cn);
    LogCapture log;
    EXPECT_EQ(get(s.get(), "/t"), c.result);
    std::string text = log.take();
    if (c.result != 0) {
      EXPECT_NE(text.find("NVC00345E [nvc_socket_send_request] Response Content-Type \"" +
                          std::string(c.content_type) +
                          "\" does not match Accept type \"application/x-nvc-proto\""),
                std::string::npos)
          << text;
    }
    EXPECT_STREQ(nvc_socket_get_content_type(s.get()), "application/x-nvc-proto");
  }
}

TEST_F(RequestTest, BodiesMethodsAndRequestLines) {
  peer_->set_routes(R"({"default": {"status": 200, "echo": true}})");
  Session s = open(conn());
  size_t seen = peer_->requests().size();
  const uint8_t header[] = "HEAD";
  const uint8_t data[] = "-data";
  ASSERT_EQ(nvc_socket_send_header(s.get(), header, 4, 9, "deflate"), 0);
  const char *const lines[] = {"X-Once: 1"};
  ASSERT_EQ(nvc_socket_send_data(s.get(), "/packet", lines, 1, data, 5, 0), 0);
  EXPECT_EQ(body_of(s.get()), "HEAD-data");
  EXPECT_EQ(nvc_socket_get_received_size(s.get()), 9u);
  const uint8_t put_body[] = "put-body";
  ASSERT_EQ(nvc_socket_request(s.get(), "noslash", nullptr, 0, put_body, 8, 0, NVC_HTTP_PUT,
                               false),
            0);
  ASSERT_EQ(update_session_headers(s.get(), nullptr), 0);
  ASSERT_EQ(get(s.get(), "/get"), 0);

  auto got = requests_since(seen);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "HEAD-data");
  EXPECT_EQ(got[0].header("X-Once"), "1");
  EXPECT_EQ(got[0].header("Content-Encoding"), "deflate");
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].path, "/noslash");
  EXPECT_EQ(got[1].body, "put-body");
  EXPECT_FALSE(got[1].has_header("X-Once"));
  EXPECT_EQ(got[2].method, "GET");
  EXPECT_EQ(got[2].body, "");
  EXPECT_FALSE(got[2].has_header("Content-Encoding"));
  EXPECT_FALSE(got[2].has_header("Content-Length"));
}

TEST_F(RequestTest, InvalidSizesAreRefused) {
  Session s = open(conn());
  uint8_t buf[4];
  LogCapture log;
  EXPECT_EQ(nvc_socket_send_header(s.get(), buf, -1, 4, nullptr), -1);
  EXPECT_EQ(nvc_socket_send_header(s.get(), buf, 4, 3, nullptr), -1);
  EXPECT_EQ(nvc_socket_send_data(s.get(), nullptr, nullptr, 0, buf, -2, 0), -1);
  EXPECT_EQ(nvc_socket_recv_data(s.get(), buf, -3), -1);
  EXPECT_EQ(nvc_socket_send_raw(s.get(), buf, 4), -1);
  std::string text = log.take();
  for (const char *line :
       {"NVC00326E [nvc_socket_send_header] Invalid data sizes (header_len -1, packet_len 4)",
        "Invalid data sizes (header_len 4, packet_len 3)",
        "NVC00327E [nvc_socket_send_data] Invalid data size (-2)",
        "NVC00328E [nvc_socket_recv_data] Invalid data size (-3)",
        "NVC00384E [nvc_socket_send_raw] Cannot send data outside HTTP requests before "
        "successful protocol switch"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(RequestTest, BufferedLengthChecks) {
  const struct {
    const char *answer;
    bool decode;
    int result;
    const char *body;
  } cases[] = {
      // Announced 12, sent 10, then the connection closes.
      {R"({"body": "0123456789", "content_length": 12, "close": true})", false, -1, ""},
      // Decoded bodies are longer than the encoded length they announce.
      {R"({"body": "a body long enough to shrink when zipped zipped zipped zipped", "gzip": true})",
       true, 0, "a body long enough to shrink when zipped zipped zipped zipped"},
      {R"({"body": "chunked body", "chunked": true})", false, 0, "chunked body"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    peer_->set_routes(std::string(R"({"default": )") + c.answer + "}");
    nvc_http_conn cn = conn();
    cn.accept_encoding = c.decode;
    Session s = open(cn);
    LogCapture log;
    EXPECT_EQ(get(s.get(), "/len"), c.result);
    std::string text = log.take();
    if (c.result == 0) {
      EXPECT_EQ(body_of(s.get()), c.body);
      EXPECT_EQ(text.find("NVC00340"), std::string::npos) << text;
    }
  }
}

// A buffered answer is held whole, so its length has a cap: past it the
// transfer stops with a line of its own and the request fails, whatever
// length the peer announced. Streamed bodies go to the caller piece by piece
// and are not counted.
TEST_F(RequestTest, BufferedAnswersPastTheirCapStopTheTransfer) {
  const uint64_t default_cap = NVC_SOCKET_DEFAULT_MAX_ANSWER_SIZE;
  const struct {
    const char *name;
    uint64_t cap;  // 0: the session's default
    uint64_t size;
    const char *shape;  // more members of the answer
    bool stream;
    int result;
  } cases[] = {
      {"just the cap", 1000, 1000, "", false, 0},
      {"one byte more", 1000, 1001, "", false, -1},
      {"no length announced", 1000, 5000, R"(, "chunked": true)", false, -1},
      {"streamed", 1000, 5000, "", true, 0},
      {"the default cap", 0, default_cap + 1, "", false, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    peer_->set_routes(R"({"default": {"pattern": {"size": )" + std::to_string(c.size) + "}" +
                      c.shape + "}}");
    Session s = open(conn());
    ASSERT_TRUE(s);
    uint64_t cap = c.cap ? c.cap : default_cap;
    if (c.cap) nvc_http_set_max_answer_size(s.get(), c.cap);
    LogCapture log;
    EXPECT_EQ(get(s.get(), "/big", c.stream), c.result);
    std::string text = log.take();
    std::string stopped = "is longer than " + std::to_string(cap) + " bytes; transfer stopped";
    if (c.result == 0) {
      std::string body;
      if (c.stream) {
        stream_pieces(s.get(), 4096, &body);
      } else {
        body = body_of(s.get());
      }
      EXPECT_EQ(body.size(), c.size);
      EXPECT_EQ(text.find("NVC00392"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("NVC00392E [writer_callback] Answer of session "), std::string::npos)
          << text;
      EXPECT_NE(text.find(stopped), std::string::npos) << text;
      EXPECT_LE(nvc_socket_get_received_size(s.get()), cap);
    }
  }
}

TEST_F(RequestTest, StreamedReadsInCallerSizedPieces) {
  const struct {
    const char *answer;
    int32_t size;
    std::vector<int32_t> pieces;
    const char *logged;
  } cases[] = {
      {R"({"body": "0123456789"})", 4, {4, 4, 2, 0}, "complete response received"},
      {R"({"body": "0123456789", "no_length": true})", 4, {4, 4, 2, 0}, "got EOF"},
      // Chunks may be merged into one read: only the end is fixed.
      {R"({"body": "0123456789", "chunked": true, "piece_size": 3, "piece_delay_ms": 20})", 4,
       {}, "got EOF"},
      {R"({"body": "0123456789", "cut_after": 6})", 4, {4, 2, -1},
       "interrupted with 4 bytes left to receive"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    peer_->set_routes(std::string(R"({"default": )") + c.answer + "}");
    nvc_log_set_level(nvc_log_level::debug);
    Session s = open(conn());
    LogCapture log;
    ASSERT_EQ(get(s.get(), "/s", true), 0);
    std::string body;
    std::vector<int32_t> pieces = stream_pieces(s.get(), c.size, &body);
    if (pieces.back() == 0) {
      // Later reads keep answering 0.
      uint8_t extra[4];
      EXPECT_EQ(nvc_socket_recv_data(s.get(), extra, 4), 0);
    }
    std::string text = log.take();
    nvc_log_set_level(nvc_log_level::trace);
    if (c.pieces.empty()) {
      EXPECT_EQ(body, "0123456789");
      EXPECT_EQ(pieces.back(), 0);
      for (int32_t n : pieces) EXPECT_LE(n, c.size);
    } else {
      EXPECT_EQ(pieces, c.pieces);
      EXPECT_EQ(body, std::string("0123456789").substr(0, body.size()));
    }
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
}

// The time budget bounds a request up to its final headers; a streamed body
// is then pulled at the caller's pace without libcurl's limit.
TEST_F(RequestTest, SlowAnswersAndTheTransferBudget) {
  peer_->set_routes(R"({"routes": {
      "/slow": {"status": 200, "body": "late", "delay_ms": 3000},
      "/trickle": {"status": 200, "body": "abcdef", "piece_size": 2, "piece_delay_ms": 600}}})");
  Session s = open(conn());
  {
    LogCapture log;
    EXPECT_EQ(get(s.get(), "/slow", false, 1000), -1);
    EXPECT_NE(log.take().find("Unable to transfer data for session"), std::string::npos);
  }
  ASSERT_EQ(get(s.get(), "/trickle", true, 1000), 0);
  std::string body;
  std::vector<int32_t> pieces = stream_pieces(s.get(), 64, &body);
  EXPECT_EQ(body, "abcdef");
  EXPECT_EQ(pieces.back(), 0);
}

// A shutdown requested while a request waits ends it within a second or
// so, whatever it waits for, instead of after the peer's 20 s. A request
// begun after the shutdown request (one that the program refused) runs.
TEST_F(RequestTest, ShutdownEndsEveryWaitOfARequestInProgress) {
  const struct {
    const char *name;
    const char *answers;
    bool stream;
    bool requested_before;
    int result;
    const char *logged;
  } cases[] = {
      {"an answer that does not come", R"({"status": 200, "body": "late", "delay_ms": 20000})",
       false, false, -1, "NVC00396I [perform_curl_request] Session "},
      {"a Retry-After wait",
       R"([{"status": 503, "headers": [["Retry-After", "20"]]}, {"body": "done"}])", false,
       false, -1, "NVC00396I [nvc_socket_send_request] Session "},
      {"a streamed body that stalls",
       R"({"status": 200, "body": "abcdef", "piece_size": 2, "piece_delay_ms": 20000})", true,
       false, -1, "NVC00396I [nvc_socket_recv_data] Session "},
      {"a request begun after", R"({"status": 200, "body": "late", "delay_ms": 1500})", false,
       true, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    peer_->set_routes(std::string(R"({"routes": {"/w": )") + c.answers + "}}");
    nvc_http_conn cn = conn();
    cn.retry = 1;
    Session s = open(cn);
    ASSERT_TRUE(s);
    const size_t seen = peer_->requests().size();
    LogCapture log;
    int rc = 0;
    int64_t took = -1;
    {
      // A second after the peer has the request, the answer or the
      // headers and first piece that it sends at once have arrived.
      std::unique_ptr<ShutdownWhen> shutdown(
          c.requested_before ? new ShutdownWhen()
                             : new ShutdownWhen([&] { return requests_since(seen).size() > 0; },
                                                1000));
      rc = get(s.get(), "/w", c.stream, 30000);
      std::string body;
      if (rc == 0 && c.stream) rc = stream_pieces(s.get(), 64, &body).back();
      took = shutdown->ms_since_raised();
    }
    std::string text = log.take();
    EXPECT_EQ(rc, c.result) << text;
    EXPECT_GE(took, 0) << text;
    EXPECT_LT(took, 3000) << text;
    EXPECT_EQ(text.find("NVC00396I") != std::string::npos, c.result != 0) << text;
    if (c.logged) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
  }
}

TEST_F(RequestTest, RecordedHeadersAreFoundByLowerCaseName) {
  peer_->set_routes(R"({"default": {"status": 200, "headers": [["Grpc-Status", "  7 "],
                       ["Via", "1.1 proxy"], ["X-Empty", ""]]}})");
  nvc_http_conn cn = conn();
  cn.record_headers = 1;
  Session s = open(cn);
  ASSERT_EQ(get(s.get(), "/h"), 0);
  ASSERT_NE(nvc_socket_get_header(s.get(), "grpc-status"), nullptr);
  EXPECT_STREQ(nvc_socket_get_header(s.get(), "grpc-status"), "7");
  EXPECT_EQ(nvc_socket_get_header(s.get(), "Grpc-Status"), nullptr);
  EXPECT_STREQ(nvc_socket_get_header(s.get(), "x-empty"), "");
  EXPECT_EQ(nvc_socket_get_header(s.get(), "x-none"), nullptr);
  EXPECT_TRUE(nvc_socket_get_via_seen(s.get()));
  peer_->set_routes(R"({"default": {"status": 200}})");
  ASSERT_EQ(get(s.get(), "/h"), 0);
  EXPECT_EQ(nvc_socket_get_header(s.get(), "grpc-status"), nullptr);
  EXPECT_FALSE(nvc_socket_get_via_seen(s.get()));
}

TEST_F(RequestTest, RequestsAfterAProtocolSwitchAreRefused) {
  peer_->set_routes(R"({"default": {"status": 101, "headers": [["Upgrade", "raw"],
                       ["Connection", "Upgrade"]]}})");
  Session s = open(conn());
  const char *const lines[] = {"Upgrade: raw", "Connection: Upgrade"};
  ASSERT_EQ(nvc_socket_request(s.get(), "/up", lines, 2, nullptr, 0, 0, NVC_HTTP_GET, false), 0);
  EXPECT_EQ(s->switched, 1);
  EXPECT_NE(s->ssl, nullptr);
  const uint8_t raw[] = "raw bytes";
  EXPECT_EQ(nvc_socket_send_raw(s.get(), raw, 9), 9);
  LogCapture log;
  EXPECT_EQ(get(s.get(), "/again"), -1);
  EXPECT_NE(log.take().find("NVC00381E [nvc_socket_send_request] Cannot run more HTTP requests "
                            "after successful protocol switch"),
            std::string::npos);
}

// Raw data after a switch to a peer that stops reading: once the socket
// buffers are full a write would have to be tried again, but not after a
// shutdown request.
TEST_F(RequestTest, RawWritesEndAtShutdown) {
  nvpeers::SilentListener listener;
  ASSERT_TRUE(listener.ok());
  int peer = -1;
  std::thread switcher([&] {
    for (int i = 0; i < 250 && listener.connections() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer = listener.last_connection();
    std::string head;
    char c;
    while (peer >= 0 && head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0 || read(peer, &c, 1) != 1) break;
      head += c;
    }
    const char answer[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: raw\r\n"
                          "Connection: Upgrade\r\n\r\n";
    if (peer >= 0) send(peer, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
  });
  nvc_http_conn cn = conn();
  cn.https = 0;
  cn.port = listener.port();
  Session s = open(cn);
  ASSERT_TRUE(s);
  const char *const lines[] = {"Upgrade: raw", "Connection: Upgrade"};
  int rc = nvc_socket_request(s.get(), "/up", lines, 2, nullptr, 0, 5000, NVC_HTTP_GET, false);
  switcher.join();
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(s->switched, 1);
  const std::vector<uint8_t> block(65536, 'r');
  int32_t n = 0;
  for (int i = 0; i < 4096 && (n = nvc_socket_send_raw(s.get(), block.data(), 65536)) > 0; ++i) {
  }
  ASSERT_EQ(n, -11);
  LogCapture log;
  {
    ShutdownWhen shutdown;
    n = nvc_socket_send_raw(s.get(), block.data(), 65536);
  }
  EXPECT_EQ(n, -1);
  EXPECT_NE(log.take().find("NVC00396I [handle_sock_error] Session "), std::string::npos);
}

}  // namespace
