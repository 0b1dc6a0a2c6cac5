// The direct transport against loopback ingestion endpoints: validation and
// owner-only storage of the configuration, reloading by digest, the request
// it makes, rotation, Retry-After, the budget, the local switch for direct
// endpoints, error outcomes and print-config.
#include "transport/nvc_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "proto/transport_config.pb.h"
#include "runtime/nvc_log.h"
#include "runtime/zrt_config.h"
#include "tests/peers/nvpeers_controller.h"
#include "tests/transport/nvc_http_fixture.h"
#include "transport/nvc_config.h"

namespace {

using nvtest::LogCapture;
using nvpeers::closed_port;

// Inflates a whole zlib stream so a request body can be compared with what was sent. The buffer
// starts at eight times the wire size plus 1024 bytes, so a 12-byte body gets 1120 bytes. Any
// failure of uncompress, including a buffer that is too small, returns the marker text instead of
// a partial result, and no comparison can match that text.
std::string inflate_all(const std::string &wire) {
  std::string out(wire.size() * 8 + 1024, '\0');
  uLongf length = out.size();
  if (uncompress(reinterpret_cast<Bytef *>(&out[0]), &length,
                 reinterpret_cast<const Bytef *>(wire.data()), wire.size()) != Z_OK)
    return "<not a zlib stream>";
  // uncompress has set length to the bytes it wrote, so this cuts off the unused zero padding.
  out.resize(length);
  return out;
}

// The permission bits of path, masked with 0777, so a regular file with mode 0100600 gives 0600. A
// failed stat returns 0, which fails a check against 0600 instead of passing it.
mode_t file_mode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// F_OK checks only that the path exists, not whether it can be read.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// How a test sends.
struct Options {
  // The send's budget in milliseconds. The default 120000 is the 120 s that the back-off test sets
  // against a Retry-After of 3600 s, and a budget of 0 ends a send before any request is made.
  uint32_t budget_ms = 120000;
  // The last segment of the request path /in/acct/data/<type>. It must exactly equal an enabled
  // type, so "host" does not match "hostmeta".
  const char *type = "hostmeta";
  // Null and "" both send a path with no '?'; the plain request in the posting test shows this for
  // "".
  const char *query = nullptr;
  // Extra header lines written as "Name: value". They are passed as a pointer and a count.
  std::vector<const char *> lines;
  // With 0 the request carries no Content-Encoding header; with 6 it is sent deflated.
  int32_t level = 0;
  // The HTTP layer's own retries; off unless a test needs Retry-After,
  // which that layer reads only when it may retry.
  int32_t max_retries = 0;
};

// Every test shares one certificate and two ingestion endpoints, index 0 and 1. Each test gets its
// own root and share directories, and the global settings it changes are put back in TearDown.
class TransportTest : public ::testing::Test {
 protected:
  // If an assertion here fails, only this function returns and ingest_ stays null. SetUp's first
  // check then fails every test with a clear message.
  static void SetUpTestSuite() {
    ASSERT_TRUE(nvc_socket_init());
    cert_ = new nvpeers::TempCert();
    ingest_ = new nvpeers::Ingest(2);
  }
  // Deletes in the reverse order of creation and nulls each pointer.
  static void TearDownTestSuite() {
    delete ingest_;
    ingest_ = nullptr;
    delete cert_;
    cert_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ingest_ && ingest_->ok()) << "the ingestion endpoints did not start";
    ASSERT_FALSE(cert_->cert.empty());
    nvc_log_set_level(nvc_log_level::debug);
    root_ = nvpeers::temp_dir("nvroot");
    share_ = nvpeers::temp_dir("nvshare");
    ca_path_ = nvpeers::Dirs::find().pki + "/ca.crt";
    nvc_config_settings *s = nvc_config_get_settings();
    // A copy of the whole settings struct for TearDown. The pointers set below point into root_
    // and share_, which belong to this test object, so they must not outlive it.
    saved_ = *s;
    // root_dirs ends with a null entry. With a single root the stored entry lands at entry_path().
    s->root_dirs[0] = &root_[0];
    s->root_dirs[1] = nullptr;
    s->share_dir = &share_[0];
    // The controller's connection; endpoints without a host go there.
    nvpeers::route_controller(s, ingest_->https_port(1), *cert_, ca_path_);
    // Allows endpoints that name their own host. The local-switch test turns this off to show
    // which endpoints it stops.
    s->use_direct_transport = 1;
    // The level nvc_transport_send uses when it is given none; the default-send test expects
    // deflate because of it.
    s->compression_level = 6;
    // The endpoints outlive each test. Each one is scripted back to a plain 200, and its request
    // count so far is recorded so requests() sees only this test's traffic.
    for (int i = 0; i < 2; ++i) {
      ingest_->script(i, R"({"default": {"status": 200}})");
      seen_[i] = requests(i).size();
    }
  }

  // What endpoint index received during this test.
  std::vector<nvpeers::IngestRequest> requests(int index) const {
    // Drops the requests that came before this test. For example, with 5 recorded at SetUp and 7
    // now, the last 2 are returned.
    std::vector<nvpeers::IngestRequest> all = ingest_->requests(index);
    return std::vector<nvpeers::IngestRequest>(all.begin() + static_cast<long>(seen_[index]),
                                               all.end());
  }

  // Removes the configuration while the settings still point at this test's root, so the entry and
  // digest deleted are this test's. Only then are the settings restored and the directories
  // removed.
  void TearDown() override {
    nvc_transport_remove_config();
    *nvc_config_get_settings() = saved_;
    nvpeers::remove_tree(root_);
    nvpeers::remove_tree(share_);
  }

  // The tests also expect a sibling file with ".sha1" added to this path, with the same owner-only
  // mode.
  std::string entry_path() const { return root_ + "/etc/transport.conf"; }

  // An endpoint with its own schema, host and port. Tests that only store the configuration use
  // port 1 and never send to it.
  static transport::uri direct(uint16_t port) {
    transport::uri uri;
    uri.set_schema(transport::https);
    uri.set_host("127.0.0.1");
    uri.set_port(port);
    uri.set_uri_ref("/in");
    return uri;
  }
  // No schema or host. The printed form shows it going to the controller over https, and a port of
  // 0 is shown as ingest endpoint 1's port.
  static transport::uri via_controller(uint16_t port) {
    transport::uri uri;
    uri.set_port(port);
    uri.set_uri_ref("/in");
    return uri;
  }

  // A valid input: account "acct", one X-Token header and the given endpoints and types. The
  // account and type form the request path /in/acct/data/<type> under the endpoint's "/in".
  static nvc_control_proto::transport_config_input config(
      const std::vector<transport::uri> &endpoints, const char *version = "v1",
      std::vector<std::string> types = {"hostmeta"}) {
    nvc_control_proto::transport_config_input input;
    input.set_config_version(version);
    transport_config::config *c = input.mutable_config();
    c->set_account_id("acct");
    for (const auto &e : endpoints) *c->add_endpoints() = e;
    for (const auto &t : types) c->add_enabled_types(t);
    nvc_dict::elem *header = c->mutable_request_headers()->add_elem();
    header->set_key("X-Token");
    header->mutable_value()->set_str("abc");
    return input;
  }

  // ASSERT_TRUE here returns only from this helper. The test is marked failed but carries on.
  static void store(const nvc_control_proto::transport_config_input &input) {
    nvc_control_proto::transport_config_error error;
    ASSERT_TRUE(nvc_transport_config_set(input, &error)) << error.reason();
  }

  // Returns whether an endpoint took the data. status is filled in on failure too, and the failure
  // tests read its code, error and details after a false return.
  static bool send(const std::string &data, transport::status *status,
                   const Options &o = Options()) {
    return nvc_transport_send_ex(data.data(), static_cast<int32_t>(data.size()), o.type, true,
                                 "application/octet-stream", o.lines.data(),
                                 static_cast<int32_t>(o.lines.size()), o.query, o.level, 10000,
                                 o.budget_ms, o.max_retries, 900000, status);
  }

  // Static inline members, so one instance is shared by every test in the suite.
  static inline nvpeers::Ingest *ingest_ = nullptr;
  static inline nvpeers::TempCert *cert_ = nullptr;
  std::string root_, share_, ca_path_;
  nvc_config_settings saved_{};
  // Request counts per endpoint taken at SetUp, which requests() skips.
  size_t seen_[2] = {0, 0};
};

// A valid v1 is stored first. Each case then spoils one field of an otherwise valid v2 input, and
// the refusal must leave v1 as the stored version. Port 70000 is above 65535. A header value
// holding an integer and a header with no value get the same reason.
TEST_F(TransportTest, RefusedConfigurationsStoreNothing) {
  store(config({direct(1)}, "v1"));
  struct Case {
    const char *reason;
    std::function<void(transport_config::config *)> spoil;
  } const cases[] = {
      {"No valid account ID in transport config", [](auto *c) { c->set_account_id(""); }},
      {"No endpoints in transport config", [](auto *c) { c->clear_endpoints(); }},
      {"Invalid host for transport endpoint",
       [](auto *c) { c->mutable_endpoints(0)->set_host(""); }},
      {"Invalid port for transport endpoint",
       [](auto *c) { c->mutable_endpoints(0)->set_port(70000); }},
      {"Invalid header key in transport config",
       [](auto *c) { c->mutable_request_headers()->mutable_elem(0)->set_key(""); }},
      {"Invalid header value in transport config",
       [](auto *c) {
         nvc_dict::value *v = c->mutable_request_headers()->mutable_elem(0)->mutable_value();
         // After this the value holds an integer instead of a string.
         v->clear_str();
         v->set_i(7);
       }},
      {"Invalid header value in transport config",
       [](auto *c) { c->mutable_request_headers()->mutable_elem(0)->clear_value(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    nvc_control_proto::transport_config_input input = config({direct(1)}, "v2");
    c.spoil(input.mutable_config());
    nvc_control_proto::transport_config_error error;
    EXPECT_FALSE(nvc_transport_config_set(input, &error));
    EXPECT_EQ(error.reason(), c.reason);
    const char *version = nvc_transport_get_config_version();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "v1");  // the stored configuration stays
  }
}

// umask(0) takes away the process mask, so 0600 can only come from the mode the code itself asks
// for. umask is process-wide, so it is put back at once.
TEST_F(TransportTest, EntryIsOwnerOnlyFromCreation) {
  mode_t old = umask(0);
  store(config({direct(1)}));
  umask(old);
  EXPECT_EQ(file_mode(entry_path()), 0600u);
  EXPECT_EQ(file_mode(entry_path() + ".sha1"), 0600u);
}

TEST_F(TransportTest, ReloadsOnlyWhenTheStoredBytesChange) {
  ingest_->script(0, R"({"default": {"status": 200}})");
  store(config({direct(ingest_->https_port(0))}));
  transport::status status;
  {
    LogCapture log;
    ASSERT_TRUE(send("one", &status));
    // The first send loads the stored configuration and logs its version.
    EXPECT_NE(log.take().find("Loaded new transport config (v1)"), std::string::npos);
  }
  {
    // The same bytes stored again: nothing reloaded, the session kept.
    store(config({direct(ingest_->https_port(0))}));
    LogCapture log;
    ASSERT_TRUE(send("two", &status));
    std::string text = log.take();
    EXPECT_NE(text.find("Transport config is up to date (v1)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Loaded new transport config"), std::string::npos) << text;
  }
  std::vector<nvpeers::IngestRequest> got = requests(0);
  ASSERT_GE(got.size(), 2u);
  // The same connection for the last two requests shows the session was kept across the repeated
  // store.
  EXPECT_EQ(got[got.size() - 1].conn, got[got.size() - 2].conn);
  {
    // Only the version is queried, with no send. The new bytes are still unloaded and reloaded, so
    // the check is not tied to sending.
    store(config({direct(ingest_->https_port(0))}, "v2"));
    LogCapture log;
    EXPECT_STREQ(nvc_transport_get_config_version(), "v2");
    std::string text = log.take();
    EXPECT_NE(text.find("Unloaded transport config (v1)"), std::string::npos) << text;
    EXPECT_NE(text.find("Loaded new transport config (v2)"), std::string::npos) << text;
  }
  {
    // Bytes that do not parse, stored by someone else: no configuration.
    ASSERT_TRUE(zrt_config_store_entry_to(root_.c_str(), "transport.conf", "\xff\xff", 2, 1,
                                          ZRT_CONFIG_MODE_OWNER_ONLY));
    LogCapture log;
    EXPECT_FALSE(send("three", &status));
    EXPECT_EQ(status.request_error(), 22);
    EXPECT_NE(log.take().find("E [update_transport_config] Could not parse transport config"),
              std::string::npos);
  }
}

TEST_F(TransportTest, PostsToTheEndpointWithHeadersPathAndEncoding) {
  store(config({direct(ingest_->https_port(0))}));
  const std::string data(5000, 'd');
  transport::status status;
  Options deflated_options;
  deflated_options.query = "a=1&b=2";
  deflated_options.lines = {"X-Extra: 1"};
  deflated_options.level = 6;
  // A query, an extra header and level 6 go together in one request; a second request follows with
  // none of them.
  ASSERT_TRUE(send(data, &status, deflated_options));
  EXPECT_EQ(status.response_code(), 200);
  EXPECT_EQ(status.request_error(), 0);
  EXPECT_FALSE(status.has_details());

  Options plain_options;
  plain_options.query = "";
  ASSERT_TRUE(send(data, &status, plain_options));
  std::vector<nvpeers::IngestRequest> got = requests(0);
  ASSERT_EQ(got.size(), 2u);
  const nvpeers::IngestRequest &deflated = got[0];
  EXPECT_EQ(deflated.method, "POST");
  EXPECT_EQ(deflated.path, "/in/acct/data/hostmeta?a=1&b=2");
  EXPECT_EQ(deflated.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(deflated.header("Content-Encoding"), "deflate");
  EXPECT_EQ(deflated.header("X-Token"), "abc");
  EXPECT_EQ(deflated.header("X-Extra"), "1");
  EXPECT_EQ(deflated.inflate_error, "");
  // data is the body after inflating. A smaller body shows the 5000 repeated bytes were really
  // compressed.
  EXPECT_TRUE(deflated.data == data);
  EXPECT_LT(deflated.body.size(), data.size());

  const nvpeers::IngestRequest &plain = got[1];
  EXPECT_EQ(plain.path, "/in/acct/data/hostmeta");
  EXPECT_FALSE(plain.has_header("Content-Encoding"));
  EXPECT_TRUE(plain.body == data);
}

TEST_F(TransportTest, DefaultSendUsesTheConfiguredLevel) {
  store(config({direct(ingest_->https_port(0))}));
  transport::status status;
  // Gives no level, so the configured level 6 applies, and the body must inflate back to the four
  // bytes sent.
  ASSERT_TRUE(nvc_transport_send("meta", 4, "hostmeta", "application/x-protobuf", &status));
  std::vector<nvpeers::IngestRequest> got = requests(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Content-Encoding"), "deflate");
  EXPECT_EQ(inflate_all(got[0].body), "meta");
}

// Having no configuration and sending a type that is not enabled give the same code and message,
// and neither reaches an endpoint.
TEST_F(TransportTest, TypeNotEnabledOrNoConfigurationSendsNothing) {
  transport::status status;
  EXPECT_FALSE(send("x", &status));
  EXPECT_EQ(status.response_code(), 0);
  EXPECT_EQ(status.request_error(), 22);
  EXPECT_EQ(status.details(), "No transport config or data type hostmeta is not enabled");
  EXPECT_FALSE(nvc_transport_enabled("hostmeta"));

  store(config({direct(ingest_->https_port(0))}, "v1", {"other"}));
  EXPECT_FALSE(nvc_transport_enabled("hostmeta"));
  EXPECT_TRUE(nvc_transport_enabled("other"));
  Options prefix;
  prefix.type = "host";  // exact names only
  EXPECT_FALSE(send("x", &status, prefix));
  EXPECT_EQ(status.request_error(), 22);
  EXPECT_EQ(status.details(), "No transport config or data type host is not enabled");
  EXPECT_TRUE(requests(0).empty());
}

TEST_F(TransportTest, RotatesAfterAFailureHonouringRetryAfter) {
  // The HTTP layer retries the first 503 at once; the second, with its
  // Retry-After, is the endpoint's final answer.
  ingest_->script(0, R"({"routes": {"/in/*": [{"status": 503},
      {"status": 503, "headers": [["Retry-After", "2"]], "body": "busy"}]}})");
  // Endpoint 0 fails with 503, so the send moves on to endpoint 1, which answers the fixture's
  // 200.
  store(config({direct(ingest_->https_port(0)), direct(ingest_->https_port(1))}));
  transport::status status;
  Options retrying;
  retrying.max_retries = 1;
  LogCapture log;
  ASSERT_TRUE(send("x", &status, retrying));
  EXPECT_EQ(status.response_code(), 200);
  std::string text = log.take();
  EXPECT_NE(text.find("Received 503 response transporting to endpoint (0) https://127.0.0.1:" +
                      std::to_string(ingest_->https_port(0)) + "/in/acct/data/hostmeta: busy"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Retry-After: sleeping for "), std::string::npos) << text;
  std::vector<nvpeers::IngestRequest> first = requests(0);
  std::vector<nvpeers::IngestRequest> second = requests(1);
  // Two requests to endpoint 0: the first 503 and one retry by the HTTP layer with max_retries 1.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  // The wait is whole seconds of a 2-second back-off measured in seconds.
  EXPECT_GE(second[0].time - first[1].time, 0.9);

  // The next send begins with the endpoint that took the data.
  ASSERT_TRUE(send("y", &status, retrying));
  // Endpoint 0's count stays at 2, so the second send went straight to endpoint 1.
  EXPECT_EQ(requests(0).size(), 2u);
  EXPECT_EQ(requests(1).size(), 2u);
}

TEST_F(TransportTest, BackOffOrBudgetBeyondWhatIsLeftEndsTheSendAtOnce) {
  ingest_->script(0, R"({"default": {"status": 503, "headers": [["Retry-After", "3600"]]}})");
  store(config({direct(ingest_->https_port(0))}));
  transport::status status;
  Options retrying;  // the HTTP layer finds 3600 s too long to wait itself
  retrying.max_retries = 1;
  // The first send reports the endpoint's 503 with no request error. The transport keeps the
  // back-off for the next send.
  EXPECT_FALSE(send("x", &status, retrying));
  EXPECT_EQ(status.response_code(), 503);
  EXPECT_EQ(status.request_error(), 0);

  // 3600 s are capped at 900 s, still more than the 120 s budget.
  const char *expired = "Transfer timeout has expired or back-off period exceeds remaining timeout";
  EXPECT_FALSE(send("x", &status, retrying));
  EXPECT_EQ(status.response_code(), 0);
  EXPECT_EQ(status.request_error(), 11);
  EXPECT_EQ(status.details(), expired);
  // The second send made no request: still the single one from the first send.
  EXPECT_EQ(requests(0).size(), 1u);

  // A new configuration forgets the back-off; an empty budget still ends it.
  ingest_->script(0, R"({"default": {"status": 200}})");
  // Endpoint 0 is scripted back to 200 and a new version is stored. The send with a budget of 0
  // fails with error 11, and then a normal send reaches the endpoint, making 2 requests.
  store(config({direct(ingest_->https_port(0))}, "v2"));
  Options no_budget;
  no_budget.budget_ms = 0;
  EXPECT_FALSE(send("x", &status, no_budget));
  EXPECT_EQ(status.request_error(), 11);
  EXPECT_EQ(status.details(), expired);
  EXPECT_TRUE(send("x", &status));
  EXPECT_EQ(requests(0).size(), 2u);
}

// A shutdown requested while a send waits ends it: no endpoint is tried
// after it, whether the send was sleeping out a back-off or waiting for an
// endpoint that takes the connection and never answers.
TEST_F(TransportTest, AShutdownRequestEndsTheSend) {
  Options retrying;
  retrying.max_retries = 1;
  transport::status status;
  // Sends with a shutdown requested once `ready` holds; how long after it
  // the send ended.
  const auto send_into_shutdown = [&](std::function<bool()> ready, bool *sent) {
    LogCapture log;
    int64_t took = -1;
    {
      // Raises a shutdown once ready returns true. ms_since_raised gives how long after that the
      // send returned, and -1 stays if it never did.
      nvtest::ShutdownWhen shutdown(ready, 0);
      *sent = send("y", &status, retrying);
      took = shutdown.ms_since_raised();
    }
    std::string text = log.take();
    EXPECT_NE(text.find("NVC01617T [nvc_transport_send_ex] Transfer ended by shutdown request"),
              std::string::npos)
        << text;
    EXPECT_GE(took, 0) << text;
    EXPECT_LT(took, 3000) << text;
  };

  // 20 s are more than the HTTP layer may wait within 10 s; the transport
  // keeps them and would sleep them out before the next send's request.
  ingest_->script(0, R"({"default": {"status": 503, "headers": [["Retry-After", "20"]]}})");
  store(config({direct(ingest_->https_port(0))}));
  // A budget of 10000 makes the first send give up on the 20 s wait and keep it for the next send.
  retrying.budget_ms = 10000;
  EXPECT_FALSE(send("x", &status, retrying));
  ASSERT_EQ(status.response_code(), 503);
  ingest_->script(0, R"({"default": {"status": 200}})");
  retrying.budget_ms = 120000;
  bool sent = true;
  // The send is sleeping by then: it began at once and has 19 s to sleep.
  const auto begin = std::chrono::steady_clock::now();
  send_into_shutdown(
      [&] { return std::chrono::steady_clock::now() - begin > std::chrono::seconds(2); }, &sent);
  EXPECT_FALSE(sent);
  EXPECT_EQ(status.response_code(), 0);
  EXPECT_EQ(status.request_error(), 11);
  EXPECT_EQ(status.details(), "Transfer ended by shutdown request");
  // Still one request: nothing was sent after the shutdown.
  EXPECT_EQ(requests(0).size(), 1u);

  // A silent first endpoint: the second one, which would take the data, is
  // not tried; the status is the first one's.
  nvpeers::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  store(config({direct(silent.port()), direct(ingest_->https_port(1))}, "v2"));
  // The shutdown is raised once the silent endpoint has accepted a connection.
  send_into_shutdown([&] { return silent.connections() > 0; }, &sent);
  EXPECT_FALSE(sent);
  // Error 5 is the same outcome a closed port gives in the failed-answers test.
  EXPECT_EQ(status.request_error(), 5);
  EXPECT_EQ(status.details(), "Could not transport data to endpoint (0) https://127.0.0.1:" +
                                  std::to_string(silent.port()) + "/in/acct/data/hostmeta");
  EXPECT_EQ(silent.connections(), 1u);
  EXPECT_TRUE(requests(1).empty());
}

TEST_F(TransportTest, LocalSwitchStopsDirectEndpointsOnly) {
  // With direct transport off, the send skips the endpoint that names a host and uses the one
  // routed through the controller.
  nvc_config_get_settings()->use_direct_transport = 0;
  store(config({direct(ingest_->https_port(0)), via_controller(ingest_->https_port(1))}));
  transport::status status;
  EXPECT_TRUE(send("x", &status));
  EXPECT_TRUE(requests(0).empty());
  std::vector<nvpeers::IngestRequest> got = requests(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/in/acct/data/hostmeta");

  store(config({direct(ingest_->https_port(0))}, "v2"));
  EXPECT_FALSE(send("x", &status));
  EXPECT_EQ(status.response_code(), 0);
  // Only a direct endpoint is left, so the send fails with error 1. The message gives the
  // endpoint's index and URL without its path.
  EXPECT_EQ(status.request_error(), 1);
  EXPECT_EQ(status.details(), "Transport endpoint (0) https://127.0.0.1:" +
                                  std::to_string(ingest_->https_port(0)) +
                                  " is disabled by local config");
  EXPECT_TRUE(requests(0).empty());
}

TEST_F(TransportTest, FailedAnswersAndRequestsReportTheirOutcome) {
  // A 3000-byte body of repeating letters. The details keep only its first 1000 bytes.
  std::string body(3000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ingest_->script(0, "{\"default\": {\"status\": 404, \"body\": \"" + body + "\"}}");
  store(config({direct(ingest_->https_port(0))}));
  transport::status status;
  EXPECT_FALSE(send("x", &status));
  EXPECT_EQ(status.response_code(), 404);
  EXPECT_EQ(status.request_error(), 0);
  EXPECT_EQ(status.details(), body.substr(0, 1000));

  // No listener on this port, so the request itself fails with error 5 and no response code.
  uint16_t port = closed_port();
  store(config({direct(port)}, "v2"));
  EXPECT_FALSE(send("x", &status));
  EXPECT_EQ(status.response_code(), 0);
  EXPECT_EQ(status.request_error(), 5);
  EXPECT_EQ(status.details(), "Could not transport data to endpoint (0) https://127.0.0.1:" +
                                  std::to_string(port) + "/in/acct/data/hostmeta");
}

TEST_F(TransportTest, RemovalDeletesTheEntryAndUnloads) {
  store(config({direct(1)}));
  EXPECT_STREQ(nvc_transport_get_config_version(), "v1");
  LogCapture log;
  // Removing the configuration logs the unloaded version and deletes both the entry and its
  // digest. Afterwards there is no version and no control parameters.
  nvc_transport_remove_config();
  EXPECT_NE(log.take().find("Unloaded transport config (v1)"), std::string::npos);
  EXPECT_FALSE(exists(entry_path()));
  EXPECT_FALSE(exists(entry_path() + ".sha1"));
  EXPECT_EQ(nvc_transport_get_config_version(), nullptr);
  const char *account = nullptr;
  int32_t count = -1;
  const char *const *lines = nullptr;
  EXPECT_FALSE(nvc_transport_get_control_params(&account, &count, &lines));
}

TEST_F(TransportTest, PrintsTheConfiguration) {
  // Endpoint 1 has its schema switched to http and port 0, and it is printed without a port.
  // via_controller with port 0 takes ingest endpoint 1's port, while 9000 is kept. Types are
  // joined with commas.
  nvc_control_proto::transport_config_input input =
      config({direct(8443), direct(0), via_controller(0), via_controller(9000)}, "v7",
             {"hostmeta", "events"});
  input.mutable_config()->mutable_endpoints(1)->set_schema(transport::http);
  store(input);
  // Captures stdout so the printed text can be compared exactly, blank lines included.
  testing::internal::CaptureStdout();
  nvc_transport_print_config();
  std::string controller =
      std::string("https://") + nvpeers::Peer::controller_name() + ":";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n*** transport config ***\n\n"
            "account_id = acct\n"
            "headers_0 = X-Token: abc\n"
            "endpoints_0 = https://127.0.0.1:8443/in\n"
            "endpoints_1 = http://127.0.0.1/in\n"
            "endpoints_2 = " + controller + std::to_string(ingest_->https_port(1)) + "/in\n" +
            "endpoints_3 = " + controller + "9000/in\n" +
            "enabled_types = hostmeta,events\n" + "version = v7\n");
}

}  // namespace
