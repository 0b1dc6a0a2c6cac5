// HTTP(S) session set-up against the loopback test peer: routing, headers,
// TLS with client certificates, cookies, proxies, the masked trace.
#include "transport/nvc_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/nv_test_util.h"
#include "tests/transport/nvc_http_fixture.h"
#include "transport/nvc_packet.h"
#include "transport/nvc_socket_request.h"

namespace {

using nvtest::count_of;
using nvtest::HttpTest;
using nvtest::LogCapture;
using nvtest::Session;

std::vector<std::string> header_lines(const nvc_socket_session *session) {
  std::vector<std::string> out;
  for (const curl_slist *node = session->header_list; node; node = node->next)
    out.push_back(node->data);
  return out;
}

int get(nvc_socket_session *session, const char *path) {
  return nvc_socket_request(session, path, nullptr, 0, nullptr, 0, 0, NVC_HTTP_GET, false);
}

const char *const ok_routes = R"({"default": {"status": 200, "body": "ok"}})";

class SocketTest : public HttpTest {};

TEST_F(SocketTest, OpeningAppliesDefaultsAndClampsLevels) {
  nvc_http_conn c{};
  c.host = "127.0.0.1";
  c.quiet = 1;
  Session s = open(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(nvc_socket_get_transfer_timeout(s.get()), 120000u);
  EXPECT_EQ(s->max_retries, 10u);
  EXPECT_EQ(nvc_socket_get_log_level(s.get()), 5);
  EXPECT_EQ(nvc_socket_get_scheme(s.get()), NVC_SCHEME_HTTP);
  EXPECT_EQ(s->fd, -1);
  const struct {
    int given;
    int kept;
  } levels[] = {{-3, 1}, {0, 1}, {1, 1}, {4, 4}, {6, 6}, {7, 6}, {100, 6}};
  for (const auto &l : levels) {
    nvc_socket_set_log_level(s.get(), l.given);
    EXPECT_EQ(nvc_socket_get_log_level(s.get()), l.kept) << l.given;
  }
}

TEST_F(SocketTest, BaseUrlNamesUrlHostAndRoutesToHost) {
  const struct {
    bool https;
    const char *url_host;
    const char *host;
    uint16_t port;
    const char *user;
    const char *password;
    const char *url;
    const char *route;  // "" for none
  } cases[] = {
      {true, "ctl.example", "10.1.2.3", 8443, nullptr, nullptr, "https://ctl.example:8443",
       "::10.1.2.3:8443"},
      {true, "ctl.example", "10.1.2.3", 0, nullptr, nullptr, "https://ctl.example", "::10.1.2.3:"},
      {true, "ctl.example", "ctl.example", 443, nullptr, nullptr, "https://ctl.example:443", ""},
      {false, nullptr, "10.1.2.3", 80, "u", "p", "http://u:p@10.1.2.3:80", ""},
      {false, nullptr, "10.1.2.3", 0, "u", nullptr, "http://u@10.1.2.3", ""},
      {false, nullptr, "10.1.2.3", 0, nullptr, "p", "http://10.1.2.3", ""},
      // IPv6 literals are bracketed in the URL and in the routing entry.
      {true, "ctl.example", "::1", 8443, nullptr, nullptr, "https://ctl.example:8443",
       "::[::1]:8443"},
      {true, nullptr, "::1", 8443, nullptr, nullptr, "https://[::1]:8443", ""},
      {true, "ctl.example", "[::1]", 0, nullptr, nullptr, "https://ctl.example", "::[::1]:"},
  };
  for (const auto &c : cases) {
    nvc_http_conn conn{};
    conn.host = c.host;
    conn.port = c.port;
    conn.url_host = c.url_host;
    conn.https = c.https;
    conn.user = c.user;
    conn.password = c.password;
    Session s = open(conn);
    ASSERT_TRUE(s) << c.url;
    EXPECT_STREQ(s->base_url, c.url);
    EXPECT_EQ(s->connect_to ? std::string(s->connect_to->data) : std::string(), c.route) << c.url;
  }
}

TEST_F(SocketTest, RoutingEntryStaysWhenTheUrlNamesUrlHostAgain) {
  nvc_http_conn c = conn();
  Session s = open(c);
  ASSERT_TRUE(s);
  ASSERT_NE(s->connect_to, nullptr);
  char url[256];
  std::string route = s->connect_to->data;
  ASSERT_EQ(set_base_url(s.get(), url, true, nvpeers::Peer::controller_name(), 9443, nullptr,
                         nullptr),
            0);
  ASSERT_NE(s->connect_to, nullptr);
  EXPECT_EQ(s->connect_to->data, route);
}

TEST_F(SocketTest, HeaderListMaintenance) {
  nvc_http_conn c{};
  c.host = "127.0.0.1";
  const char *const fixed[] = {"X-One: 1"};
  c.headers = fixed;
  c.header_count = 1;
  c.accept_type = "application/x-nvc-proto";
  Session s = open(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(header_lines(s.get()),
            (std::vector<std::string>{"X-One: 1", "Accept: application/x-nvc-proto", "Expect:"}));

  // A line of 256 characters or more is refused and the list stays.
  LogCapture log;
  std::string long_value(250, 'v');
  EXPECT_EQ(append_curl_header(s.get(), "X-Long: %s", long_value.c_str()), -1);
  EXPECT_NE(log.take().find("NVC00325E [append_curl_header] Unable to add header X-Long: %s"),
            std::string::npos);
  EXPECT_EQ(header_lines(s.get()).size(), 3u);

  // The encoding line follows the wanted encoding; the same one twice
  // changes nothing, none removes it.
  EXPECT_EQ(update_session_headers(s.get(), "deflate"), 0);
  EXPECT_EQ(header_lines(s.get()).back(), "Content-Encoding: deflate");
  curl_slist *before = s->header_list;
  EXPECT_EQ(update_session_headers(s.get(), "deflate"), 0);
  EXPECT_EQ(header_lines(s.get()).size(), 4u);
  EXPECT_EQ(s->header_list, before);
  EXPECT_EQ(update_session_headers(s.get(), nullptr), 0);
  EXPECT_EQ(header_lines(s.get()).size(), 3u);

  EXPECT_EQ(remove_curl_header(s.get(), "X-One: 1", true), 0);
  EXPECT_EQ(remove_curl_header(s.get(), "X-Absent", false), 0);
  EXPECT_EQ(header_lines(s.get()),
            (std::vector<std::string>{"Accept: application/x-nvc-proto", "Expect:"}));
}

TEST_F(SocketTest, RoleLineIsAddedOnceWhenTheIdArrives) {
  nvc_config_settings *settings = nvc_config_get_settings();
  char *saved = settings->role_instance_uuid;
  nvc_http_conn c{};
  c.host = "127.0.0.1";
  Session s(nvc_socket_connect_ex(&c, false, true, false));
  ASSERT_TRUE(s);
  EXPECT_EQ(count_of(testing::PrintToString(header_lines(s.get())), "X-Role-Inst-ID"), 0u);
  char role[] = "11111111-2222-3333-4444-555555555555";
  settings->role_instance_uuid = role;
  EXPECT_EQ(update_session_headers(s.get(), nullptr), 0);
  EXPECT_EQ(update_session_headers(s.get(), "gzip"), 0);
  std::vector<std::string> lines = header_lines(s.get());
  settings->role_instance_uuid = saved;
  EXPECT_EQ(count_of(testing::PrintToString(lines), "X-Role-Inst-ID: " + std::string(role)), 1u);
}

TEST_F(SocketTest, ManyRequestsShareOneTlsConnection) {
  peer_->set_routes(ok_routes);
  int before = peer_->stats().handshakes;
  size_t seen = peer_->requests().size();
  Session s = open(conn());
  ASSERT_TRUE(s);
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(get(s.get(), "/same"), 0) << i;
    EXPECT_EQ(body_of(s.get()), "ok");
  }
  EXPECT_EQ(peer_->stats().handshakes - before, 1);
  auto got = requests_since(seen);
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  for (const auto &r : got) EXPECT_EQ(r.conn, got[0].conn);
}

// The controller connection: headers exactly as the controller expects, the
// controller's name in the Host header and TLS while the connection goes to
// the configured address, and the key file made owner-only.
TEST_F(SocketTest, ControllerConnectionSendsItsHeaders) {
  peer_->set_routes(R"({"default": {"status": 200, "content_type": "application/x-nvc-proto",
                       "body": "answer"}})");
  nvc_config_settings *settings = nvc_config_get_settings();
  nvc_config_settings saved = *settings;
  ASSERT_EQ(chmod(cert_->key.c_str(), 0644), 0);
  std::string path = "/data/unified/agent/master";
  char role[] = "11111111-2222-3333-4444-555555555555";
  settings->controller_host = "127.0.0.1";
  settings->controller_port = peer_->https_port();
  settings->controller_url_path = path.c_str();
  settings->ca_cert_path = ca_path_.c_str();
  settings->host_cert_path = cert_->cert.c_str();
  settings->host_key_path = cert_->key.c_str();
  settings->kind = NVC_KIND_AGENT;
  settings->role_instance_uuid = role;
  settings->proxy = "";
  size_t seen = peer_->requests().size();

  Session s(nvc_socket_connect());
  *settings = saved;
  ASSERT_TRUE(s);
  struct stat st;
  ASSERT_EQ(stat(cert_->key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const uint8_t packet[] = "packet-bytes";
  ASSERT_EQ(nvc_socket_send_header(s.get(), packet, 6, 12, "deflate"), 0);
  ASSERT_EQ(nvc_socket_send_data(s.get(), nullptr, nullptr, 0, packet + 6, 6, 0), 0);
  EXPECT_EQ(body_of(s.get()), "answer");

  auto got = requests_since(seen);
  ASSERT_EQ(got.size(), 1u);
  const nvpeers::Request &r = got[0];
  std::string host = std::string(nvpeers::Peer::controller_name()) + ":" +
                     std::to_string(peer_->https_port());
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.sni, nvpeers::Peer::controller_name());
  EXPECT_EQ(r.client_cn, "test-host");
  EXPECT_EQ(r.body, "packet-bytes");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", host},
      {"X-Proto-Version", "1.0"},
      {"Content-Type", "application/x-nvc-proto"},
      {"Accept", "application/x-nvc-proto"},
      {"X-Role-Inst-ID", role},
      {"Content-Encoding", "deflate"},
      {"Content-Length", "12"},
  };
  EXPECT_EQ(r.headers, expected);
}

// Without TLS the controller learns the host from the subject header.
TEST_F(SocketTest, PlainControllerConnectionCarriesTheSubjectHeader) {
  peer_->set_routes(ok_routes);
  nvc_config_settings *settings = nvc_config_get_settings();
  nvc_config_settings saved = *settings;
  char host_id[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  settings->controller_host = "127.0.0.1";
  settings->controller_port = peer_->http_port();
  settings->controller_url_path = "/p";
  settings->use_https = 0;
  settings->kind = NVC_KIND_REMOTE;
  settings->host_uuid = host_id;
  settings->proxy = "";
  size_t seen = peer_->requests().size();
  Session s(nvc_socket_connect());
  ASSERT_TRUE(s);
  int rc = get(s.get(), nullptr);
  *settings = saved;
  ASSERT_EQ(rc, 0);
  auto got = requests_since(seen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("X-SSL-Certificate-Subject"),
            std::string("/C=") + NV_CERT_COUNTRY + "/ST=" + NV_CERT_STATE +
                "/O=Norvane, inc./OU=00000000-0000-0000-0000-000000000000/OU=appliance/CN=" +
                host_id);
  EXPECT_FALSE(got[0].has_header("X-Role-Inst-ID"));
}

// The controller's answer is a packet, held whole: it may be as large as a
// packet the controller sends can be, and not a byte more.
TEST_F(SocketTest, ControllerAnswerIsCappedAtTheLargestPacket) {
  nvc_config_settings *settings = nvc_config_get_settings();
  nvc_config_settings saved = *settings;
  settings->controller_host = "127.0.0.1";
  settings->controller_port = peer_->http_port();
  settings->controller_url_path = "/p";
  settings->use_https = 0;
  settings->kind = NVC_KIND_AGENT;
  settings->proxy = "";
  Session s(nvc_socket_connect());
  *settings = saved;
  ASSERT_TRUE(s);
  const uint64_t cap = NVC_PACKET_MAX_RECEIVED_BODY;
  for (uint64_t size : {cap, cap + 1}) {
    SCOPED_TRACE(size);
    peer_->set_routes(R"({"default": {"content_type": "application/x-nvc-proto", "pattern": )"
                      R"({"size": )" + std::to_string(size) + "}}}");
    const uint8_t packet[] = "packet";
    ASSERT_EQ(nvc_socket_send_header(s.get(), packet, 6, 6, nullptr), 0);
    LogCapture log;
    int rc = nvc_socket_send_data(s.get(), nullptr, nullptr, 0, packet, 0, 0);
    std::string text = log.take();
    if (size == cap) {
      EXPECT_EQ(rc, 0) << text;
      EXPECT_EQ(nvc_socket_get_received_size(s.get()), cap);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(text.find("is longer than " + std::to_string(cap) + " bytes; transfer stopped"),
                std::string::npos)
          << text;
      EXPECT_LE(nvc_socket_get_received_size(s.get()), cap);
    }
  }
}

TEST_F(SocketTest, HttpVersionChoice) {
  peer_->set_routes(ok_routes);
  const struct {
    int32_t version;
    const char *seen;
  } cases[] = {
      {NVC_HTTP_1_1, "HTTP/1.1"},
      {NVC_HTTP_1_0, "HTTP/1.0"},
      // The peer offers no h2 by ALPN: the session falls back to HTTP/1.1.
      {NVC_HTTP_2, "HTTP/1.1"},
  };
  for (const auto &c : cases) {
    nvc_http_conn cn = conn();
    cn.http_version = c.version;
    size_t seen = peer_->requests().size();
    Session s = open(cn);
    ASSERT_TRUE(s);
    ASSERT_EQ(get(s.get(), "/v"), 0) << c.version;
    auto got = requests_since(seen);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].version, c.seen) << c.version;
  }
}

TEST_F(SocketTest, UnixSocketPathReplacesTcp) {
  nvpeers::Peer peer({"--unix-socket"});
  ASSERT_TRUE(peer.ok());
  ASSERT_FALSE(peer.unix_path().empty());
  peer.set_routes(ok_routes);
  nvc_http_conn c{};
  c.host = "localhost";
  c.unix_socket_path = peer.unix_path().c_str();
  Session s = open(c);
  ASSERT_TRUE(s);
  ASSERT_EQ(get(s.get(), "/over-unix"), 0);
  EXPECT_EQ(body_of(s.get()), "ok");
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/over-unix");
  EXPECT_EQ(got[0].header("Host"), "localhost");
}

TEST_F(SocketTest, CurrentCaCopyIsPreferred) {
  peer_->set_routes(ok_routes);
  std::string dir = nvpeers::temp_dir("nvca");
  // An unrelated CA stands in for a stale bundle; its ".current" copy is the
  // right one.
  std::string stale = dir + "/bundle.pem";
  ASSERT_EQ(nvpeers::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                          "-days", "2", "-subj", "/CN=stale", "-keyout", dir + "/stale.key",
                          "-out", stale},
                         ""),
            0);
  std::filesystem::copy_file(ca_path_, stale + ".current");
  nvc_http_conn c = conn();
  c.ca_path = stale.c_str();
  {
    Session s = open(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(get(s.get(), "/ca"), 0);
  }
  std::filesystem::remove(stale + ".current");
  {
    LogCapture log;
    Session s = open(c);
    ASSERT_TRUE(s);
    EXPECT_EQ(get(s.get(), "/ca"), -1);
    EXPECT_NE(log.take().find("NVC00313E"), std::string::npos);
  }
  nvpeers::remove_tree(dir);
}

// Without a CA path no ".current" copy is looked for: a file of that name in
// the working directory (here the very CA that signed the peer) is not used,
// so the peer is checked against libcurl's default bundle and refused.
TEST_F(SocketTest, NoCaPathLooksForNoCurrentCopy) {
  peer_->set_routes(ok_routes);
  std::string dir = nvpeers::temp_dir("nvcwd");
  std::filesystem::copy_file(ca_path_, dir + "/.current");
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  nvc_http_conn c = conn();
  c.ca_path = nullptr;
  size_t seen = peer_->requests().size();
  LogCapture log;
  int rc = -2;
  {
    Session s = open(c);
    if (s) rc = get(s.get(), "/ca");
  }
  std::string text = log.take();
  std::filesystem::current_path(previous);
  nvpeers::remove_tree(dir);
  EXPECT_EQ(rc, -1) << text;
  EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;
  EXPECT_TRUE(requests_since(seen).empty());
}

// A peer the agent must not trust, or a client without its certificate,
// fails the request with a logged reason.
TEST_F(SocketTest, TlsFailuresAreLoggedClearly) {
  const struct {
    std::vector<std::string> peer_args;
    bool present_cert;
    const char *missing_cert_path;
    const char *expected;
  } cases[] = {
      {{"--other-ca"}, true, nullptr, "SSL certificate problem"},
      {{"--cert-name", "someone-else.invalid"}, true, nullptr,
       "no alternative certificate subject name matches"},
      {{}, false, nullptr, "NVC00313E"},
      {{}, true, "/nonexistent/client.crt", "could not load PEM client certificate"},
  };
  for (const auto &c : cases) {
    nvpeers::Peer peer(c.peer_args);
    ASSERT_TRUE(peer.ok());
    peer.set_routes(ok_routes);
    nvc_http_conn cn = conn(peer);
    cn.client_cert = c.present_cert;
    if (c.missing_cert_path) cn.cert_path = c.missing_cert_path;
    LogCapture log;
    Session s = open(cn);
    ASSERT_TRUE(s);
    EXPECT_EQ(get(s.get(), "/tls"), -1);
    std::string text = log.take();
    EXPECT_NE(text.find("NVC00313E [perform_curl_request] Unable to transfer data for session"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_TRUE(peer.requests().empty());
  }
}

TEST_F(SocketTest, SharedCookieStoreAndClearing) {
  peer_->set_routes(R"({"routes": {"/set": {"status": 200, "headers": [["Set-Cookie",
                       "sid=abc123; Path=/"]]}}, "default": {"status": 200}})");
  nvc_http_conn c = conn();
  c.share_cookies = 1;
  size_t seen = peer_->requests().size();
  Session a = open(c);
  Session b = open(c);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(get(a.get(), "/set"), 0);
  ASSERT_EQ(get(b.get(), "/other"), 0);
  nvc_socket_close(b.release(), true);
  ASSERT_EQ(get(a.get(), "/after-clear"), 0);
  nvc_http_conn lone = conn();
  Session d = open(lone);
  ASSERT_EQ(get(d.get(), "/unshared"), 0);

  auto got = requests_since(seen);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].header("Cookie"), "sid=abc123");
  EXPECT_FALSE(got[2].has_header("Cookie"));
  EXPECT_FALSE(got[3].has_header("Cookie"));
}

TEST_F(SocketTest, ProxyBySettingAndEnvironment) {
  peer_->set_routes(ok_routes);
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(peer_->proxy_port());
  std::string direct_target = "127.0.0.1:" + std::to_string(peer_->https_port());
  const struct {
    const char *setting;  // nullptr: the environment decides
    bool env_proxy;
    const char *no_proxy;
    bool via_proxy;
  } cases[] = {
      {proxy_url.c_str(), false, nullptr, true},
      {nullptr, true, nullptr, true},
      {nullptr, true, nvpeers::Peer::controller_name(), false},
      {"", true, nullptr, false},
      {nullptr, false, nullptr, false},
  };
  for (const auto &c : cases) {
    if (c.env_proxy) setenv("https_proxy", proxy_url.c_str(), 1);
    if (c.no_proxy) setenv("no_proxy", c.no_proxy, 1);
    size_t before = peer_->proxy_requests().size();
    size_t seen = peer_->requests().size();
    nvc_http_conn cn = conn();
    cn.proxy = c.setting;
    Session s = open(cn);
    ASSERT_TRUE(s);
    int rc = get(s.get(), "/proxied");
    unsetenv("https_proxy");
    unsetenv("no_proxy");
    ASSERT_EQ(rc, 0);
    auto through = peer_->proxy_requests();
    if (c.via_proxy) {
      ASSERT_EQ(through.size(), before + 1);
      EXPECT_EQ(through.back(), "CONNECT " + direct_target);
    } else {
      EXPECT_EQ(through.size(), before);
    }
    auto got = requests_since(seen);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sni, nvpeers::Peer::controller_name());
  }
}

// A header value holding CR, LF or NUL (a key from the settings, a token or
// id from the controller) could add lines of its own to the request: it is
// refused with the header named, never its value, and the session or the
// request fails before anything reaches the peer.
TEST_F(SocketTest, HeaderValuesWithLineBreaksAreNeverSent) {
  peer_->set_routes(ok_routes);
  nvc_config_settings *settings = nvc_config_get_settings();
  char *saved_role = settings->role_instance_uuid;
  char role[] = "S3CR3T-ROLE\r\nX-Injected: 1";
  const char *const key_crlf[] = {"X-Norvane-API-Key: S3CR3T-KEY\r\nX-Injected: 1"};
  const char *const token_lf[] = {"X-Norvane-Identity-Token: S3CR3T-TOK\nX-Injected: 1"};
  const char *const bare_cr[] = {"X-Norvane-API-Key: S3CR3T-KEY\rX-Injected: 1"};
  const struct {
    const char *name;
    const char *const *settings_line;  // one line in the session's settings
    const char *accept_type;
    bool role_id;                      // the role id carries the line break
    const char *const *request_line;   // one line for the request only
    const char *append_value;          // appended as "X-Norvane-Identity-Token: %s%c%s"
    char append_joint;                 // with this byte between the value and "X-Injected: 1"
    const char *routine;
    const char *header;
  } cases[] = {
      {"settings line, CR LF", key_crlf, nullptr, false, nullptr, nullptr, 0,
       "nvc_socket_connect_ex", "X-Norvane-API-Key"},
      {"settings line, LF", token_lf, nullptr, false, nullptr, nullptr, 0, "nvc_socket_connect_ex",
       "X-Norvane-Identity-Token"},
      {"accept type", nullptr, "text/plain\r\nX-Injected: 1", false, nullptr, nullptr, 0,
       "nvc_socket_connect_ex", "Accept"},
      {"request line, CR LF", nullptr, nullptr, false, key_crlf, nullptr, 0,
       "nvc_socket_send_request", "X-Norvane-API-Key"},
      {"request line, CR", nullptr, nullptr, false, bare_cr, nullptr, 0, "nvc_socket_send_request",
       "X-Norvane-API-Key"},
      {"appended, LF", nullptr, nullptr, false, nullptr, "S3CR3T-TOK", '\n',
       "append_curl_header", "X-Norvane-Identity-Token"},
      {"appended, NUL", nullptr, nullptr, false, nullptr, "S3CR3T-TOK", '\0',
       "append_curl_header", "X-Norvane-Identity-Token"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nvc_http_conn cn = conn();
    if (c.settings_line) {
      cn.headers = c.settings_line;
      cn.header_count = 1;
    }
    cn.accept_type = c.accept_type;
    if (c.role_id) settings->role_instance_uuid = role;
    size_t seen = peer_->requests().size();
    LogCapture log;
    Session s(nvc_socket_connect_ex(&cn, false, c.role_id, false));
    settings->role_instance_uuid = saved_role;
    bool refused = !s;
    if (s && c.append_value) {
      size_t before = header_lines(s.get()).size();
      refused = append_curl_header(s.get(), "X-Norvane-Identity-Token: %s%c%s", c.append_value,
                                   c.append_joint, "X-Injected: 1") == -1;
      EXPECT_EQ(header_lines(s.get()).size(), before);
    }
    if (s) {
      int rc = nvc_socket_request(s.get(), "/h", c.request_line, c.request_line ? 1 : 0, nullptr,
                                  0, 0, NVC_HTTP_GET, false);
      if (c.request_line) refused = rc == -1;
    }
    std::string text = log.take();
    EXPECT_TRUE(refused) << text;
    EXPECT_NE(text.find(std::string("NVC00391E [") + c.routine + "] Header " + c.header +
                        " holds a line break or NUL; not sent"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
    for (const auto &r : requests_since(seen)) EXPECT_FALSE(r.has_header("X-Injected"));
  }
}

// A proxy given with a password (in the settings or in the environment), and
// a session URL carrying one, show in no line of the trace: the proxy in the
// opening line and in libcurl's text, the proxy's header, and the URLs of a
// retried and of a redirected request are masked.
TEST_F(SocketTest, ProxyAndUrlPasswordsNeverReachTheLog) {
  std::string proxy_url = "http://user:password@127.0.0.1:" + std::to_string(peer_->proxy_port());
  std::string masked_proxy = "http://user:***@127.0.0.1:" + std::to_string(peer_->proxy_port());
  for (bool https : {true, false}) {
    uint16_t port = https ? peer_->https_port() : peer_->http_port();
    std::string scheme = https ? "https://" : "http://";
    // Every answer closes its connection: the proxy relays later requests of
    // a plain connection unchanged, in a form the peer would not route.
    std::string routes =
        R"({"routes": {"/retry": [{"status": 503, "close": true}, {"status": 200, "close": true}],
        "/start": {"status": 302, "close": true, "headers": [["Location", ")" + scheme +
        "user:password@127.0.0.1:" + std::to_string(port) +
        R"(/moved"]]}}, "default": {"status": 200, "body": "ok", "close": true}})";
    for (bool from_environment : {false, true}) {
      for (int level : {nvc_log_level::trace, nvc_log_level::debug}) {
        SCOPED_TRACE(scheme + (from_environment ? " environment " : " setting ") +
                     std::to_string(level));
        // A changed script restarts the answer lists.
        peer_->set_routes(routes + std::string(level, ' '));
        size_t proxied = peer_->proxy_requests().size();
        nvc_http_conn c = https ? conn() : nvc_http_conn{};
        if (!https) {
          c.host = "127.0.0.1";
          c.port = port;
        }
        const char *variable = https ? "https_proxy" : "http_proxy";
        if (from_environment) {
          c.proxy = nullptr;
          setenv(variable, proxy_url.c_str(), 1);
        } else {
          c.proxy = proxy_url.c_str();
        }
        c.user = "user";
        c.password = "password";
        c.retry = 1;
        c.follow_redirects = 1;
        nvc_log_set_level(level);
        LogCapture log;
        {
          Session s = open(c, true);
          EXPECT_TRUE(s);
          if (s) {
            EXPECT_EQ(get(s.get(), "/retry"), 0);
            EXPECT_EQ(get(s.get(), "/start"), 0);
            EXPECT_EQ(body_of(s.get()), "ok");
          }
        }
        std::string text = log.take();
        unsetenv(variable);
        nvc_log_set_level(nvc_log_level::trace);
        EXPECT_GT(peer_->proxy_requests().size(), proxied);
        std::vector<std::string> lines = {
            std::string("NVC00364T [nvc_socket_send_request] Retrying (503) failed request \"") +
                scheme + "user:***@",
            std::string("NVC00361T [nvc_socket_send_request] Following (302) redirect to \"") +
                scheme + "user:***@",
            "Proxy-Authorization: *****"};
        if (from_environment)
          lines.push_back(std::string("Uses proxy env variable ") + variable + " == '" +
                          masked_proxy + "'");
        else
          lines.push_back("NVC00351T [nvc_socket_connect_ex] Using explicit proxy: " + masked_proxy);
        for (const std::string &line : lines)
          EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        // Neither the password nor its base64 ("user:password") or hexadecimal form.
        for (const char *secret : {"password", "dXNlcjpwYXNzd29yZA", "70617373776f7264"})
          EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
      }
    }
  }
}

// libcurl refuses a proxy URL whose password holds a raw '/' or blank and
// quotes it whole in its error text: the logged failure shows no password.
TEST_F(SocketTest, ARefusedProxyUrlIsLoggedWithoutItsPassword) {
  const std::string proxy = "http://user:pa/ss wd@127.0.0.1:" + std::to_string(peer_->proxy_port());
  nvc_http_conn c = conn();
  c.proxy = proxy.c_str();
  LogCapture log;
  {
    Session s = open(c, true);
    ASSERT_TRUE(s);
    EXPECT_NE(get(s.get(), "/x"), 0);
  }
  std::string text = log.take();
  EXPECT_NE(text.find("Unsupported proxy syntax in 'http://user:***@127.0.0.1:"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("pa/ss"), std::string::npos) << text;
}

TEST_F(SocketTest, TraceMasksSecretsAtEveryLevel) {
  // The validation answer is redirected once (a relative target, which stays
  // on the routed peer), then carries a cookie and a key.
  std::string routes = std::string(R"({"routes": {"/ravek/validate/*": [{"status": 307,
      "headers": [["Location", "/ravek/validate/S3CR3TMOV3D"]]}, {"status": 200,
      "headers": [["Set-Cookie", "token=S3CR3TC00K1E"]], "body": ")") +
                       "CERT\\n-----BEGIN RSA PRIVATE KEY-----\\nS3CR3TK3YMAT3R1AL\\n" +
                       R"("}], "/gz": {"status": 200, "gzip": true, "body": "S3CR3TZ1PP3D"},
      "/latest/api/token": {"status": 200, "body": "S3CR3TT0K3N"}}})";
  const char *const secret_lines[] = {"X-Norvane-API-Key: S3CR3TAP1K3Y",
                                      "Authorization: Bearer S3CR3TB3AR3R",
                                      "Cookie: c=S3CR3TS3NT"};
  for (int level : {nvc_log_level::trace, nvc_log_level::debug}) {
    peer_->set_routes(routes + std::string(level, ' '));
    nvc_log_set_level(level);
    nvc_http_conn c = conn();
    c.accept_encoding = 1;
    c.follow_redirects = 1;
    LogCapture log;
    {
      Session s = open(c, true);
      ASSERT_TRUE(s);
      EXPECT_EQ(nvc_socket_request(s.get(), "/ravek/validate/S3CR3TURLK3Y", secret_lines, 3,
                                   nullptr, 0, 0, NVC_HTTP_GET, false),
                0);
      EXPECT_NE(body_of(s.get()).find("S3CR3TK3YMAT3R1AL"), std::string::npos);
      EXPECT_EQ(get(s.get(), "/gz"), 0);
      const uint8_t sent[] = "hello";
      EXPECT_EQ(nvc_socket_request(s.get(), "/latest/api/token", nullptr, 0, sent, 5, 0,
                                   NVC_HTTP_PUT, false),
                0);
      EXPECT_EQ(body_of(s.get()), "S3CR3TT0K3N");
    }
    std::string text = log.take();
    nvc_log_set_level(nvc_log_level::trace);
    EXPECT_NE(text.find("NVC00354T [debug_callback] Session"), std::string::npos) << level;
    EXPECT_NE(text.find("X-Norvane-API-Key: ************"), std::string::npos) << level;
    EXPECT_NE(text.find("GET /ravek/validate/************ HTTP/1.1"), std::string::npos) << level;
    EXPECT_NE(text.find("NVC00361T [nvc_socket_send_request] Following (307) redirect to \"https://" +
                        std::string(nvpeers::Peer::controller_name())),
              std::string::npos)
        << level << "\n"
        << text;
    // Neither the texts nor their hexadecimal form reach the log.
    for (const char *secret : {"S3CR3T", "533343523354"})
      EXPECT_EQ(text.find(secret), std::string::npos) << level << " " << secret << "\n" << text;
    if (level == nvc_log_level::debug) {
      EXPECT_NE(text.find("NVC00355D [debug_callback]"), std::string::npos);
      EXPECT_NE(text.find(": [ 11 bytes: ********"), std::string::npos) << text;
      // Sent bodies are still dumped.
      EXPECT_NE(text.find(": ] 5 bytes: 68656c6c6f"), std::string::npos) << text;
    }
  }
}

// A name server that never answers holds a name lookup for as long as the
// resolver tries (here 2 x 8 s); the request still ends within its budget,
// about a second over at most. Inside network and mount namespaces of a
// child's own, with its resolv.conf bound over the host's.
TEST_F(SocketTest, HangingNameLookupEndsWithTheBudget) {
  nv_test::TempDir dir;
  const std::string resolv = dir.At("resolv.conf");
  nv_test::WriteFile(resolv, "nameserver 127.0.0.1\noptions timeout:8 attempts:2\n");
  const int64_t budget_ms = 1000;
  std::string report = nv_test::RunInChild(
      [&]() -> std::string {
        if (unshare(CLONE_NEWNET) != 0) return "unshare -n refused";
        std::string mounts = nv_test::EnterPrivateMounts();
        if (!mounts.empty()) return mounts;
        if (system("ip link set lo up") != 0) return "ip failed";
        if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
          return "cannot bind resolv.conf";
        // Takes the queries and never answers them.
        int server = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
          return "no name server socket";
        nvc_http_conn c{};
        c.host = "hang.norvane.invalid";
        c.proxy = "";
        c.transfer_timeout_ms = static_cast<int32_t>(budget_ms);
        Session s = open(c);
        if (!s) return "no session";
        auto begin = std::chrono::steady_clock::now();
        int rc = get(s.get(), "/");
        s.reset();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begin)
                        .count();
        // The lookup's thread lives on; it must not take the signals that
        // the program's own threads wait for.
        int others = 0, taking = 0;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
          if (task.path().filename() == std::to_string(gettid())) continue;
          ++others;
          std::string status = nv_test::ReadFile(task.path().string() + "/status");
          size_t at = status.find("SigBlk:\t");
          unsigned long long blocked =
              at == std::string::npos ? 0 : strtoull(status.c_str() + at + 8, nullptr, 16);
          const unsigned long long wanted = (1ULL << (SIGCHLD - 1)) | (1ULL << (SIGTERM - 1));
          if ((blocked & wanted) != wanted) ++taking;
        }
        return "rc " + std::to_string(rc) + " took " + std::to_string(took) + " others " +
               std::to_string(others) + " taking " + std::to_string(taking);
      },
      60000);
  if (report.compare(0, 5, "skip:") == 0) GTEST_SKIP() << report;
  ASSERT_EQ(report.compare(0, 6, "rc -1 "), 0) << report;
  EXPECT_LT(atol(report.c_str() + report.find("took ") + 5), budget_ms + 2000) << report;
  EXPECT_GE(atol(report.c_str() + report.find("others ") + 7), 1) << report;
  EXPECT_EQ(atol(report.c_str() + report.find("taking ") + 7), 0) << report;
}

// An IPv6 controller address, reached inside a network namespace of the
// test's own: the same test binary runs the inner case there.
TEST_F(SocketTest, ReachesIpv6ControllerInOwnNetworkNamespace) {
  if (getenv("NV_HTTP_IN_NETNS")) GTEST_SKIP() << "outer case";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
  if (nvpeers::run({"/usr/bin/unshare", "-n", "/bin/true"}, "", 30) != 0)
    GTEST_SKIP() << "this machine refuses a new network namespace";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {"/usr/bin/unshare", "-n", "/usr/bin/env", "NV_HTTP_IN_NETNS=1",
                                   self, "--gtest_filter=SocketTest.Ipv6InnerCase"};
  EXPECT_EQ(nvpeers::run(argv, peer_->dirs().peers, 120, false), 0);
}

TEST_F(SocketTest, Ipv6InnerCase) {
  if (!getenv("NV_HTTP_IN_NETNS")) GTEST_SKIP() << "runs inside the namespace only";
  ASSERT_EQ(nvpeers::run({"/usr/sbin/ip", "link", "set", "lo", "up"}, ""), 0);
  nvpeers::Peer peer({}, "::1");
  ASSERT_TRUE(peer.ok());
  peer.set_routes(ok_routes);
  nvc_http_conn c = conn(peer);
  c.host = "::1";
  Session s = open(c);
  ASSERT_TRUE(s);
  ASSERT_EQ(get(s.get(), "/six"), 0);
  EXPECT_EQ(body_of(s.get()), "ok");
  auto got = peer.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sni, nvpeers::Peer::controller_name());
  EXPECT_EQ(got[0].header("Host"), std::string(nvpeers::Peer::controller_name()) + ":" +
                                       std::to_string(peer.https_port()));
}

}  // namespace
