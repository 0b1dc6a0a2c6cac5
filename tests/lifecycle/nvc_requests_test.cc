// The library's own requests and messages and the check-in message, against
// the loopback test controller: each request arrives as a real packet, the
// handler prepares the answer, and what the controller receives is read
// back. Settings entries go to temporary root and share directories.
#include "lifecycle/nvc_requests.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lifecycle/nvc_host.h"
#include "proto/nvc_control_proto.pb.h"
#include "runtime/nvc_system.h"
#include "tests/peers/nvpeers_controller.h"
#include "tests/transport/nvc_controller_fixture.h"
#include "tests/transport/nvc_http_fixture.h"
#include "tests/transport/nvc_identity_fixture.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_packet.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_stored_config.h"
#include "transport/nvc_transport.h"

namespace {

using nvc_test::exists;
using nvpeers::request_answer;

// What the controller received, with its header read back.
struct Received {
  // Filled by send(): exchange is the single POST the controller recorded, with its body, payload,
  // sections and headers; header is parsed from that body. A Received returned early keeps a
  // default header, so a caller's has_response() or has_message() assertion fails instead of
  // reading empty data.
  nvpeers::Exchange exchange;
  nvc_proto::header header;
};

// A null id leaves its field absent, while "" sets it present but empty. The error table relies on
// both: an agent with a null host and a remote with an empty host are both refused with "no host
// uuid for agent registration".
nvc_control_proto::register_input register_input(const char *host, const char *role) {
  nvc_control_proto::register_input input;
  if (host) input.set_host_uuid(host);
  if (role) input.set_role_instance_uuid(role);
  return input;
}

nvc_control_proto::transport_config_input transport_input(const char *account,
                                                          const char *version) {
  nvc_control_proto::transport_config_input input;
  transport_config::config *config = input.mutable_config();
  config->set_account_id(account);
  transport::uri *endpoint = config->add_endpoints();
  endpoint->set_host("127.0.0.1");
  endpoint->set_port(9);
  endpoint->set_uri_ref("/ingest");
  config->add_enabled_types("hostmeta");
  if (version) input.set_config_version(version);
  return input;
}

// A null version leaves config_version unset. ConfigIsAppliedAndStoredByAgentAndRemote sets
// compression to 0 first, then expects applying the normal level here to bring
// s_->compression_level back to 6.
nvc_control_proto::config_input library_config(const char *version) {
  nvc_control_proto::config_input input;
  nvc_config::config *config = input.mutable_config();
  // The fixture's own log settings, so that applying it changes nothing else.
  config->set_log_level(nvc_config::debug);
  config->set_log_mode(nvc_config::log_mode_embed);
  config->set_compress_level(nvc_config::compress_level_normal);
  if (version) input.set_config_version(version);
  return input;
}

// The controller is started once for the whole suite under the instance id "master", which every
// response's instance_id is checked against.
class RequestsTest : public nvtest::ControllerTest<nvc_test::SettingsTest> {
 protected:
  static void SetUpTestSuite() { start_controller("master"); }

  // The early return keeps the inits and the session from running on a fixture whose base SetUp
  // already failed.
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    // "2.24.1" is what a check-in reports as both the app and the library version, and 6 is the
    // compression level the config test expects back.
    s_->version = "2.24.1";
    s_->host_type = NVC_HOST_TYPE_STANDALONE;
    s_->host_type_set = 1;
    s_->compression_level = 6;
    // Registration ties the ids to the host certificate.
    make_credentials();
    // The static inits run after the credentials exist and before a session is opened on them.
    nvc_transport_static_init();
    nvc_host_static_init();
    nvc_requests_static_init();
    // The controller outlives each test, so its script is reset to an empty one before this test's
    // session opens.
    controller_->script("{}");
    session_.reset(open_session());
    ASSERT_TRUE(session_);
  }

  // The session is closed before the stored transport config is removed and the settings
  // directories are torn down.
  void TearDown() override {
    session_.reset();
    nvc_transport_remove_config();
    SettingsTest::TearDown();
  }

  // POSTs the prepared packet; what the controller made of it.
  Received send() {
    // Counting exchanges first means only the exchange of this POST is inspected, even though the
    // suite-wide controller keeps earlier ones. Exactly one is expected. Otherwise out is returned
    // with a default header.
    Received out;
    size_t before = controller_->count();
    EXPECT_TRUE(nvc_proto_send_packet(session_.get(), 0));
    std::vector<nvpeers::Exchange> sent = controller_->exchanges(before);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return out;
    out.exchange = sent[0];
    EXPECT_EQ(out.exchange.error, "");
    nvc_packet_view view;
    EXPECT_EQ(nvc_packet_parse(reinterpret_cast<const uint8_t *>(out.exchange.body.data()),
                               out.exchange.body.size(), &out.header, &view),
              NVC_PACKET_OK);
    return out;
  }

  // The controller's next packet is the request name(payload); the handler
  // answers it and the answer is sent.
  Received answer(const std::string &name, const std::string &payload,
                  nvc_on_request_fn on_request = nullptr, int32_t expected_result = 0) {
    // Round trip: script one answer carrying the request, then send nvc_ready so the controller
    // replies with that request. The handler is run on the body using the size from the header,
    // and must return expected_result. Whatever response it prepared is then sent, and what the
    // controller saw is read back. On a missing request an empty Received is returned.
    controller_->script("{\"answers\": [" + request_answer(name, payload) + "]}");
    EXPECT_TRUE(nvc_proto_make_message("nvc_ready", nullptr));
    EXPECT_TRUE(nvc_proto_send_packet(session_.get(), 0));
    const uint8_t *body = nullptr;
    const nvc_proto::header *header = nvc_proto_receive_packet(session_.get(), &body);
    EXPECT_TRUE(header && header->has_request());
    if (!header || !header->has_request()) return {};
    EXPECT_EQ(handle_request(header->request().name().c_str(), body, header->request().size(),
                             on_request),
              expected_result);
    // The handled request is dropped from the receive buffer before the prepared answer is sent.
    nvc_proto_trim_receive_buffer();
    return send();
  }

  // Builds and sends the check-in, then reports it as sent.
  // RegisteredProgramSaysHelloUntilTheHelloWasSent skips that last call and gets hello a second
  // time.
  Received first_message() {
    EXPECT_TRUE(nvc_build_first_message());
    Received r = send();
    nvc_first_message_sent();
    return r;
  }

  // Owns the controller connection opened in SetUp; TearDown resets it first.
  nvtest::Session session_;
};

// Section names in the order they arrived, so the tests also check the order, e.g. host_metadata
// before deployment_json.
std::vector<std::string> section_names(const Received &r) {
  std::vector<std::string> names;
  for (const nvpeers::Section &s : r.exchange.sections) names.push_back(s.name);
  return names;
}

// Every refused or failed request: the status, the error code or reason
// sent back, and the line logged.
TEST_F(RequestsTest, RequestsThatCannotBeCarriedOutAreAnsweredWithTheirError) {
  // A status of 1000 means a protocol error: the code and details travel in the response header
  // and the payload is empty. Any other status carries an error_details payload whose reason is
  // compared. The prepare hook, when set, runs before the request is answered.
  struct Case {
    const char *what;
    nvc_kind kind;
    const char *name;
    std::string payload;
    int status;
    int protocol_code;
    const char *details_or_reason;
    const char *log;
    void (*prepare)(RequestsTest *) = nullptr;
  } const cases[] = {
      {"unknown name without on_request", NVC_KIND_AGENT, "nvc_unknown", "", 1000, 404,
       "no request handler is registered", "E [handle_request] received unknown request: nvc_unknown"},
      {"register payload not wire format", NVC_KIND_AGENT, "nvc_register", "\xff\xff\xff", 1000,
       400, "failed to parse request parameters",
       "E [nvc_bad_request] [PROTO] failed to parse request nvc_register"},
      {"config without its required config", NVC_KIND_AGENT, "nvc_config", "", 1000, 400,
       "failed to parse request parameters", "[PROTO] failed to parse request nvc_config"},
      {"transport config cut short", NVC_KIND_AGENT, "nvc_transport_config", "\x0a\x05xy", 1000,
       400, "failed to parse request parameters",
       "[PROTO] failed to parse request nvc_transport_config"},
      {"agent registered with a role only", NVC_KIND_AGENT, "nvc_register",
       register_input(nullptr, "R-1").SerializeAsString(), 500, 0,
       "no host uuid for agent registration",
       "E [handle_register_request] no host uuid for agent registration"},
      {"remote registered with an empty host uuid", NVC_KIND_REMOTE, "nvc_register",
       register_input("", "R-1").SerializeAsString(), 500, 0, "no host uuid for agent registration",
       "NVC register request, host uuid: , role instance R-1"},
      // A role instance id goes out in a header line of at most 255
      // characters, which ends at a line break.
      {"role instance too long for its header", NVC_KIND_AGENT, "nvc_register",
       register_input("H-1", std::string(240, 'R').c_str()).SerializeAsString(), 500, 0,
       "role instance uuid cannot be sent in a header",
       "E [handle_register_request] role instance uuid cannot be sent in a header"},
      {"role instance holding a line feed", NVC_KIND_AGENT, "nvc_register",
       register_input("H-1", "R-1\nX-Injected: 1").SerializeAsString(), 500, 0,
       "role instance uuid cannot be sent in a header",
       "E [handle_register_request] role instance uuid cannot be sent in a header"},
      // The receiver strips the blanks around a header's value.
      {"role instance with a leading blank", NVC_KIND_AGENT, "nvc_register",
       register_input("H-1", " R-1").SerializeAsString(), 500, 0,
       "role instance uuid cannot be sent in a header",
       "E [handle_register_request] role instance uuid cannot be sent in a header"},
      {"role instance with a trailing tab", NVC_KIND_AGENT, "nvc_register",
       register_input("H-1", "R-1\t").SerializeAsString(), 500, 0,
       "role instance uuid cannot be sent in a header",
       "E [handle_register_request] role instance uuid cannot be sent in a header"},
      {"host metadata in a program of kind local", NVC_KIND_LOCAL, "nvc_get_host_metadata", "",
       500, 0, "failed to fetch host metadata",
       "T [handle_get_host_metadata_request] NVC host_metadata request"},
      {"transport config refused", NVC_KIND_AGENT, "nvc_transport_config",
       transport_input("", "tv-2").SerializeAsString(), 500, 0,
       "No valid account ID in transport config",
       "E [handle_transport_config_request] No valid account ID in transport config"},
      // Last: the root's etc folder becomes a file, so no entry can be written.
      {"registration that cannot be stored", NVC_KIND_AGENT, "nvc_register",
       register_input("H-1", nullptr).SerializeAsString(), 500, 0,
       "failed to store registration info",
       "E [handle_register_request] failed to store registration info",
       [](RequestsTest *t) {
         // Replaces the etc folder with an empty file of the same name. Every later entry write in
         // this loop fails, which is why this case comes last.
         std::filesystem::remove_all(t->root_ + "/etc");
         nvc_test::write_file(t->root_ + "/etc", "");
       }},
  };
  // All cases share one session and one controller; only the kind and the case's preparation
  // change between them.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    s_->kind = c.kind;
    if (c.prepare) c.prepare(this);
    nvtest::LogCapture log;
    Received r = answer(c.name, c.payload);
    std::string logged = log.take();
    ASSERT_TRUE(r.header.has_response());
    const nvc_proto::response &response = r.header.response();
    EXPECT_EQ(response.request_name(), c.name);
    EXPECT_EQ(response.instance_id(), "master");
    EXPECT_EQ(static_cast<int>(response.status()), c.status);
    // Protocol errors are checked in the header; failures with status 500 are checked in the
    // decoded payload.
    if (c.status == 1000) {
      EXPECT_EQ(static_cast<int>(response.protocol_error_code()), c.protocol_code);
      EXPECT_EQ(response.protocol_error_details(), c.details_or_reason);
      EXPECT_EQ(r.exchange.payload, "");
    } else {
      nvc_control_proto::error_details error;
      ASSERT_TRUE(error.ParseFromString(r.exchange.payload));
      EXPECT_EQ(error.reason(), c.details_or_reason);
    }
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
  }
  // After every case, nothing was stored: no registration, no role instance file, and no transport
  // version. So no refused request left partial state.
  EXPECT_FALSE(nvc_config_is_registered());
  EXPECT_FALSE(exists(root_entry("role_instance_uuid")));
  EXPECT_EQ(nvc_transport_get_config_version(), nullptr);
}

// Both an empty payload and bytes that are not a message are answered with status 200, a size
// present and equal to zero, and an empty payload.
TEST_F(RequestsTest, InitializeAnswersOkWhateverItCarries) {
  for (std::string payload : {std::string(), std::string("\xff not a message")}) {
    Received r = answer("nvc_initialize", payload);
    ASSERT_TRUE(r.header.has_response());
    EXPECT_EQ(static_cast<int>(r.header.response().status()), 200);
    EXPECT_TRUE(r.header.response().has_size());
    EXPECT_EQ(r.header.response().size(), 0u);
    EXPECT_EQ(r.exchange.payload, "");
  }
}

// A kind that registers hosts needs a host uuid; kind local registers with
// whatever it is given.
TEST_F(RequestsTest, RegisterStoresTheIdsAndMarksTheMetadataStale) {
  // The longest role instance id whose header line still fits.
  const std::string longest_role(255 - strlen("X-Role-Inst-ID: "), 'R');
  // The longest role id is 255 - 16 = 239 characters, since "X-Role-Inst-ID: " takes 16; the
  // refused case in the error table uses 240. Kind local registers with a role id only, and the
  // remote case registers with a host id only.
  struct Case {
    nvc_kind kind;
    const char *host;
    const char *role;
  } const cases[] = {
      {NVC_KIND_AGENT, "H-1", "R-1"},
      {NVC_KIND_REMOTE, "H-2", nullptr},
      {NVC_KIND_LOCAL, nullptr, "R-3"},
      {NVC_KIND_AGENT, "H-4", longest_role.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    // Each case starts from a fresh state, so ids and files from the previous case cannot satisfy
    // its checks.
    restart();
    s_->kind = c.kind;
    // A registration asks for the host type again; pin it so that no cloud
    // metadata service is probed from the host's network.
    s_->host_type = NVC_HOST_TYPE_STANDALONE;
    // For kinds that fetch metadata, fetching first makes it fresh. The stale flag checked
    // afterwards is therefore set by the registration itself.
    if (c.kind != NVC_KIND_LOCAL) {
      ASSERT_NE(nvc_host_acquire_metadata(), nullptr);
      nvc_host_release_metadata();
      ASSERT_FALSE(nvc_host_metadata_is_stale());
    }
    nvtest::LogCapture log;
    Received r = answer("nvc_register", register_input(c.host, c.role).SerializeAsString());
    std::string logged = log.take();
    ASSERT_TRUE(r.header.has_response());
    EXPECT_EQ(static_cast<int>(r.header.response().status()), 200);
    // Maps a null id to "(none)", so an absent id can be compared with a null case. The same word
    // appears in the expected log line.
    auto text = [](const char *id) { return std::string(id ? id : "(none)"); };
    EXPECT_EQ(text(nvc_config_get_host_uuid()), text(c.host));
    EXPECT_EQ(text(nvc_config_get_role_instance_uuid()), text(c.role));
    // A root entry exists for each id that was given and for no other.
    EXPECT_EQ(exists(root_entry("host_uuid")), c.host != nullptr);
    EXPECT_EQ(exists(root_entry("role_instance_uuid")), c.role != nullptr);
    EXPECT_TRUE(nvc_config_is_registered());
    EXPECT_TRUE(nvc_host_metadata_is_stale());
    std::string line = std::string("NVC register request, host uuid: ") +
                       (c.host ? c.host : "(none)") + ", role instance " +
                       (c.role ? c.role : "(none)");
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
  }
}

// A role instance id stored before it was checked (by hand, or by an agent
// that took any) leaves out only its own header line: the requests still go.
TEST_F(RequestsTest, AStoredRoleIdThatCannotBeSentLeavesOnlyItsHeaderOut) {
  // Each id is written straight into the settings, bypassing the registration checks. "blank
  // inside" is still sent, because only blanks around a value are stripped. 240 characters is one
  // more than the 239 that fit.
  const struct {
    const char *what;
    std::string id;
    bool sent;
  } cases[] = {
      {"fits", "R-1", true},
      {"too long", std::string(240, 'R'), false},
      {"line feed", "S3CR3T-ROLE\nX-Injected: 1", false},
      {"carriage return and line feed", "S3CR3T-ROLE\r\nX-Injected: 1", false},
      {"trailing blank", "S3CR3T-ROLE ", false},
      {"blank inside", "R 1", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The settings hold a malloc'd copy, so the previous case's copy is freed before it is
    // replaced.
    free(s_->role_instance_uuid);
    s_->role_instance_uuid = strdup(c.id.c_str());
    // A new connection is opened for each case, so its headers are built from the id just stored.
    const nvc_http_conn conn =
        nvpeers::controller_conn(controller_->https_port(), *cert_, ca_path_);
    nvtest::LogCapture log;
    // As the controller connection of an agent: with the role-instance line.
    nvtest::Session role_session(nvc_socket_connect_ex(&conn, false, true, false));
    ASSERT_TRUE(role_session);
    ASSERT_TRUE(nvc_proto_make_message("nvc_ready", nullptr));
    // Only the exchange from this one send is looked at.
    const size_t before = controller_->count();
    EXPECT_TRUE(nvc_proto_send_packet(role_session.get(), 0));
    const std::string logged = log.take();
    std::vector<nvpeers::Exchange> sent = controller_->exchanges(before);
    ASSERT_EQ(sent.size(), 1u) << logged;
    std::vector<std::string> role_lines;
    // All X-Role-Inst-ID lines are collected, so a duplicated line would fail too. No X-Injected
    // header may ever appear, even one split out of a stored line break.
    for (const auto &header : sent[0].headers)
      if (header.first == "X-Role-Inst-ID") role_lines.push_back(header.second);
    EXPECT_EQ(role_lines, c.sent ? std::vector<std::string>{c.id} : std::vector<std::string>{});
    EXPECT_FALSE(sent[0].has_header("X-Injected"));
    // Only the id's length is told.
    EXPECT_EQ(logged.find("S3CR3T"), std::string::npos) << logged;
    // The warning names only the length, e.g. "240 characters" for the too-long id, and must
    // appear exactly when the line is left out.
    const std::string left_out = "NVC00397W [update_session_headers] Role instance id of " +
                                 std::to_string(c.id.size()) +
                                 " characters cannot be sent; X-Role-Inst-ID left out";
    EXPECT_EQ(logged.find(left_out) != std::string::npos, !c.sent) << logged;
  }
}

// The configuration is applied in every kind and stored only by the kinds
// that register hosts.
TEST_F(RequestsTest, ConfigIsAppliedAndStoredByAgentAndRemote) {
  // Each kind restarts, with compression set to 0 and the stored conf file removed. The applied
  // level and the stored file then both come from this request alone.
  for (nvc_kind kind : {NVC_KIND_AGENT, NVC_KIND_REMOTE, NVC_KIND_LOCAL}) {
    SCOPED_TRACE(kind);
    restart();
    s_->kind = kind;
    s_->compression_level = 0;
    std::filesystem::remove(root_entry("master.nvc.conf"));
    nvtest::LogCapture log;
    Received r = answer("nvc_config", library_config("cv-1").SerializeAsString());
    std::string logged = log.take();
    ASSERT_TRUE(r.header.has_response());
    EXPECT_EQ(static_cast<int>(r.header.response().status()), 200);
    EXPECT_EQ(s_->compression_level, 6);
    EXPECT_NE(logged.find("T [handle_config_request] NVC config request"), std::string::npos);
    // Kind local applies the configuration but neither writes master.nvc.conf nor keeps its
    // version, so the version reads back null.
    bool saved = kind != NVC_KIND_LOCAL;
    EXPECT_EQ(exists(root_entry("master.nvc.conf")), saved);
    const char *version = nvc_config_get_config_version();
    EXPECT_EQ(version ? std::string(version) : "(none)", saved ? "cv-1" : "(none)");
  }
}

// Metadata is fetched first so it is fresh. The stale check after the store then shows that
// storing a transport config marks it stale.
TEST_F(RequestsTest, TransportConfigIsStoredRemovedOrRefused) {
  // A whole configuration is stored and its version reported.
  ASSERT_NE(nvc_host_acquire_metadata(), nullptr);
  nvc_host_release_metadata();
  Received r = answer("nvc_transport_config", transport_input("acct", "tv-1").SerializeAsString());
  ASSERT_TRUE(r.header.has_response());
  EXPECT_EQ(static_cast<int>(r.header.response().status()), 200);
  EXPECT_TRUE(exists(root_entry(NVC_TRANSPORT_ENTRY)));
  ASSERT_NE(nvc_transport_get_config_version(), nullptr);
  EXPECT_STREQ(nvc_transport_get_config_version(), "tv-1");
  EXPECT_TRUE(nvc_host_metadata_is_stale());

  // A refused one keeps what was stored.
  r = answer("nvc_transport_config", transport_input("", "tv-2").SerializeAsString());
  // Status 500 leaves tv-1 in place, both as version and as entry.
  EXPECT_EQ(static_cast<int>(r.header.response().status()), 500);
  EXPECT_STREQ(nvc_transport_get_config_version(), "tv-1");

  // A configuration without its version switches the direct transport off.
  r = answer("nvc_transport_config", transport_input("acct", nullptr).SerializeAsString());
  // A missing version is still answered 200, yet the entry is deleted and the version reads back
  // null.
  EXPECT_EQ(static_cast<int>(r.header.response().status()), 200);
  EXPECT_FALSE(exists(root_entry(NVC_TRANSPORT_ENTRY)));
  EXPECT_EQ(nvc_transport_get_config_version(), nullptr);
}

// The payload is ignored even when it is not wire format. The answer must match the cached
// metadata byte for byte once serialized.
TEST_F(RequestsTest, HostMetadataRequestAnswersWithTheCachedMetadata) {
  Received r = answer("nvc_get_host_metadata", "\xff ignored");
  ASSERT_TRUE(r.header.has_response());
  EXPECT_EQ(static_cast<int>(r.header.response().status()), 200);
  nvc_control_proto::get_host_metadata_output output;
  ASSERT_TRUE(output.ParseFromString(r.exchange.payload));
  // Acquire and release are paired, as everywhere in this file.
  host_metadata::metadata *cached = nvc_host_acquire_metadata();
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(output.metadata().SerializeAsString(), cached->SerializeAsString());
  nvc_host_release_metadata();
}

// A global, because the request and message callbacks are plain function pointers with no context
// argument. result is what the callback returns, and calls counts how often it ran.
struct SlotCall {
  std::string name;
  std::string payload;
  int32_t result = 0;
  int calls = 0;
};
SlotCall g_slot;

// Records the call and prepares its own OK response with the reason "handled"; the test then reads
// that reason back from the payload the controller received.
int32_t record_request(const char *name, const uint8_t *payload, uint32_t size) {
  ++g_slot.calls;
  g_slot.name = name;
  g_slot.payload.assign(reinterpret_cast<const char *>(payload), size);
  nvc_control_proto::error_details answer;
  answer.set_reason("handled");
  nvc_proto_make_ok_response(&answer, nullptr);
  return g_slot.result;
}

// Names the library does not own go to the program, names it owns never do.
TEST_F(RequestsTest, OtherRequestsGoToTheProgramsHandler) {
  // Reset so that calls and name reflect only this test.
  g_slot = {};
  Received r = answer("master_clients", "abc", record_request, 0);
  EXPECT_EQ(g_slot.calls, 1);
  EXPECT_EQ(g_slot.name, "master_clients");
  EXPECT_EQ(g_slot.payload, "abc");
  ASSERT_TRUE(r.header.has_response());
  EXPECT_EQ(r.header.response().request_name(), "master_clients");
  nvc_control_proto::error_details answer_payload;
  ASSERT_TRUE(answer_payload.ParseFromString(r.exchange.payload));
  EXPECT_EQ(answer_payload.reason(), "handled");

  // nvc_initialize is a library-owned name, so the callback is not called and calls stays at 1.
  answer("nvc_initialize", "", record_request, 0);
  EXPECT_EQ(g_slot.calls, 1);

  // When the callback returns 2, handle_request is expected to return 100.
  g_slot.result = 2;
  answer("master_clients", "", record_request, 100);
  EXPECT_EQ(g_slot.calls, 2);
}

// Unlike record_request, it prepares no response; only the returned value decides what comes next.
int32_t message_slot(const char *name, const uint8_t *payload, uint32_t size) {
  ++g_slot.calls;
  g_slot.name = name;
  g_slot.payload.assign(reinterpret_cast<const char *>(payload), size);
  return g_slot.result;
}

// The serialized idle message with the given timeout.
std::string idle(uint32_t timeout) {
  nvc_control_proto::idle_message m;
  m.set_timeout(timeout);
  return m.SerializeAsString();
}

// idle_seconds starts at 300 and changes only on a parseable idle message. A timeout of 4294967295
// lands in the int32 as -1. Callback results map as follows: 0 to idle, 1 to send, 3 to shutdown,
// and both 2 and -1 to end. nvc_shutdown with a callback still never calls it.
TEST_F(RequestsTest, MessagesChooseTheNextStateAndTheIdleSeconds) {
  struct Case {
    const char *what;
    const char *name;
    std::string payload;
    bool with_slot;
    int32_t slot_result;
    nvc_message_next next;
    int32_t idle_seconds;  // starting from 300
    const char *log;
  } const cases[] = {
      {"idle 42", "nvc_idle", idle(42), true, 0, NVC_MESSAGE_NEXT_IDLE, 42,
       "T [handle_idle_message] NVC idle message, timeout 42"},
      {"idle 0", "nvc_idle", idle(0), false, 0, NVC_MESSAGE_NEXT_IDLE, 0, "timeout 0"},
      {"idle past 2^31-1 is negative", "nvc_idle", idle(4294967295u), false, 0,
       NVC_MESSAGE_NEXT_IDLE, -1, "timeout -1"},
      {"idle not wire format", "nvc_idle", "\xff\xff", false, 0, NVC_MESSAGE_NEXT_IDLE, 300,
       "E [nvc_bad_message] [PROTO] failed to parse message nvc_idle"},
      {"idle without its timeout", "nvc_idle", "", false, 0, NVC_MESSAGE_NEXT_IDLE, 300,
       "failed to parse message nvc_idle"},
      {"shutdown", "nvc_shutdown", "junk", true, 0, NVC_MESSAGE_NEXT_SHUTDOWN, 300,
       "I [handle_message] received shutdown request, exiting"},
      {"unknown without on_message", "custom", "", false, 0, NVC_MESSAGE_NEXT_IDLE, 300,
       "E [handle_message] received unknown message: custom"},
      {"on_message 0", "custom", "p", true, 0, NVC_MESSAGE_NEXT_IDLE, 300,
       "T [handle_message] Receive message: custom"},
      {"on_message 1", "custom", "p", true, 1, NVC_MESSAGE_NEXT_SEND, 300, "Receive message"},
      {"on_message 3", "custom", "p", true, 3, NVC_MESSAGE_NEXT_SHUTDOWN, 300, "Receive message"},
      {"on_message 2", "custom", "p", true, 2, NVC_MESSAGE_NEXT_END, 300, "Receive message"},
      {"on_message -1", "custom", "p", true, -1, NVC_MESSAGE_NEXT_END, 300, "Receive message"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_slot = {};
    g_slot.result = c.slot_result;
    // The starting value, so cases that must not touch it can check it is still 300.
    int32_t idle_seconds = 300;
    nvtest::LogCapture log;
    nvc_message_next next =
        handle_message(c.name, reinterpret_cast<const uint8_t *>(c.payload.data()),
                       static_cast<uint32_t>(c.payload.size()),
                       c.with_slot ? message_slot : nullptr, &idle_seconds);
    std::string logged = log.take();
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(idle_seconds, c.idle_seconds);
    // The test treats names with the "nvc_" prefix as the library's. The callback must run once
    // for any other name when one is given, and never otherwise.
    bool library_message = strncmp(c.name, "nvc_", 4) == 0;
    EXPECT_EQ(g_slot.calls, c.with_slot && !library_message ? 1 : 0);
    if (g_slot.calls) {
      EXPECT_EQ(g_slot.payload, c.payload);
    }
    EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
  }
}

// A fixed app configuration version, wired into the settings for the second check-in.
const char *app_config_version() { return "app-7"; }

// The first check-in has nothing applied, so all three optional versions are absent. The second
// sets a program version, a library config version, an app config version and a transport version,
// and every one must appear.
TEST_F(RequestsTest, CheckinMessageCarriesTheVersionsThatExist) {
  // Nothing applied or loaded: only the program's and the library's versions.
  ASSERT_TRUE(make_complex_message("nvc_coredump"));
  Received r = send();
  ASSERT_TRUE(r.header.has_message());
  EXPECT_EQ(r.header.message().name(), "nvc_coredump");
  nvc_control_proto::checkin_message checkin;
  ASSERT_TRUE(checkin.ParseFromString(r.exchange.payload));
  EXPECT_EQ(checkin.app_version(), "2.24.1");
  EXPECT_EQ(checkin.nvc_version(), "2.24.1");
  EXPECT_EQ(checkin.platform(), NV_PLATFORM);
  EXPECT_FALSE(checkin.has_nvc_config_version());
  EXPECT_FALSE(checkin.has_app_config_version());
  EXPECT_FALSE(checkin.has_transport_config_version());

  s_->version = "9.1";
  // Applies cv-9 directly, without going through a request.
  nvc_config_update(library_config("cv-9"), true);
  s_->get_app_config_version = app_config_version;
  nvc_control_proto::transport_config_error error;
  ASSERT_TRUE(nvc_transport_config_set(transport_input("acct", "tv-3"), &error));
  ASSERT_TRUE(make_complex_message("nvc_hello"));
  r = send();
  ASSERT_TRUE(checkin.ParseFromString(r.exchange.payload));
  EXPECT_EQ(checkin.app_version(), "9.1");
  EXPECT_EQ(checkin.nvc_config_version(), "cv-9");
  EXPECT_EQ(checkin.app_config_version(), "app-7");
  EXPECT_EQ(checkin.transport_config_version(), "tv-3");
}

// A fresh host: announced unregistered with its metadata and deployment
// document, registered by the controller, then hello, ready with fresh
// metadata, and ready without it while it stays fresh.
TEST_F(RequestsTest, CheckInsOfAFreshHostFollowTheRegistration) {
  // The settings point into this local string, which outlives each check-in built in the test.
  std::string deployment = "{\"site\": \"lab\"}";
  s_->deployment_json = &deployment[0];
  ASSERT_FALSE(nvc_config_is_registered());

  Received r = first_message();
  ASSERT_TRUE(r.header.has_message());
  EXPECT_EQ(r.header.message().name(), "nvc_unregistered");
  EXPECT_EQ(r.exchange.payload, "");
  // An unregistered check-in has an empty payload and carries the metadata first and the
  // deployment document second.
  EXPECT_EQ(section_names(r), (std::vector<std::string>{"host_metadata", "deployment_json"}));
  EXPECT_EQ(r.exchange.sections[1].data, deployment);

  // Not yet registered: the next check-in still announces the host.
  r = first_message();
  EXPECT_EQ(r.header.message().name(), "nvc_unregistered");

  answer("nvc_register", register_input("H-1", nullptr).SerializeAsString());
  ASSERT_TRUE(nvc_config_is_registered());

  // Each first_message() also reports the send as done, so hello appears once and the later
  // check-ins are ready.
  struct Step {
    const char *name;
    std::vector<std::string> sections;
  } const steps[] = {
      {"nvc_hello", {"host_metadata"}},
      {"nvc_ready", {"host_metadata"}},
      {"nvc_ready", {}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    r = first_message();
    ASSERT_TRUE(r.header.has_message());
    EXPECT_EQ(r.header.message().name(), step.name);
    nvc_control_proto::checkin_message checkin;
    EXPECT_TRUE(checkin.ParseFromString(r.exchange.payload));
    EXPECT_EQ(checkin.app_version(), "2.24.1");
    EXPECT_EQ(section_names(r), step.sections);
    // When metadata is sent, it already carries the host id that the registration stored.
    if (!step.sections.empty()) {
      host_metadata::metadata sent;
      ASSERT_TRUE(sent.ParseFromString(r.exchange.sections[0].data));
      EXPECT_EQ(sent.host_uuid(), "H-1");
    }
  }

  // Unregistered again later: announced again, and hello after registering.
  {
    // Unregistering is done under the shared guard, which the block releases before the next
    // check-in is built.
    nvc_system_shared_guard lock;
    nvc_config_unregister();
  }
  EXPECT_EQ(first_message().header.message().name(), "nvc_unregistered");
  answer("nvc_register", register_input("H-2", nullptr).SerializeAsString());
  EXPECT_EQ(first_message().header.message().name(), "nvc_hello");
}

// A registered program checks in with hello after every start, and says
// hello again when the hello could not be sent.
TEST_F(RequestsTest, RegisteredProgramSaysHelloUntilTheHelloWasSent) {
  // The registration is stored directly, so the check-in that follows sees a registered program
  // without any request.
  ASSERT_TRUE(nvc_config_store_registration("H-1", nullptr));
  ASSERT_TRUE(nvc_build_first_message());
  Received r = send();
  EXPECT_EQ(r.header.message().name(), "nvc_hello");
  EXPECT_EQ(section_names(r), std::vector<std::string>{"host_metadata"});
  // The loop did not report the send as done.
  ASSERT_TRUE(nvc_build_first_message());
  r = send();
  EXPECT_EQ(r.header.message().name(), "nvc_hello");
}

// A plain test with no fixture: the program version is cleared, and building a check-in must stop
// the process with a message containing "gives no version".
TEST(RequestsDeath, CheckinWithoutAProgramVersionStopsTheProcess) {
  nvc_config_get_settings()->version = nullptr;
  EXPECT_DEATH(make_complex_message("nvc_ready"), "gives no version");
}

}  // namespace
