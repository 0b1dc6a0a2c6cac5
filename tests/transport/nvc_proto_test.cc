// The packet layer against the loopback test controller: the bytes of what
// it sends (level 0 and 6), the response and message headers, parsing of the
// controller's answers in place, release of large buffers, control packets
// over the direct transport, and libprotobuf's diagnostics in the agent log.
#include "transport/nvc_proto.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "proto/nvc_control_proto.pb.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "tests/peers/nvpeers_controller.h"
#include "tests/transport/nvc_controller_fixture.h"
#include "tests/transport/nvc_http_fixture.h"
#include "transport/nvc_config.h"
#include "transport/nvc_packet.h"
#include "transport/nvc_transport.h"

namespace {

using nvtest::LogCapture;
using nvpeers::request_answer;

// Inflates a zlib stream, starting at four times the input plus 1024 bytes and doubling the buffer
// on Z_BUF_ERROR. Any other error returns a marker that no expected body can equal.
std::string inflate_all(const std::string &wire) {
  std::string out(wire.size() * 4 + 1024, '\0');
  for (;;) {
    uLongf length = out.size();
    int rc = uncompress(reinterpret_cast<Bytef *>(&out[0]), &length,
                        reinterpret_cast<const Bytef *>(wire.data()), wire.size());
    if (rc == Z_BUF_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    if (rc != Z_OK) return "<not a zlib stream>";
    out.resize(length);
    return out;
  }
}

std::string bytes(const char *text, size_t n) { return std::string(text, n); }

// Wraps raw bytes, base64-encoded under body_b64, as a JSON answer entry for the controller
// script.
std::string raw_answer(const std::string &body) {
  return "{\"body_b64\": \"" + nvpeers::base64_encode(body) + "\"}";
}

class ProtoTest : public nvtest::ControllerTest<> {
 protected:
  // When the base fixture has already failed fatally, setup stops before touching a controller
  // that may not exist.
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    nvc_log_set_level(nvc_log_level::debug);
    // Level 0 keeps bodies uncompressed, so tests compare wire bytes directly unless they set a
    // level themselves.
    nvc_config_get_settings()->compression_level = 0;
    controller_->script("{}");
    session_.reset(open_session());
    ASSERT_TRUE(session_);
  }

  // Sends the built packet and returns what the controller made of it.
  nvpeers::Exchange send() {
    size_t before = controller_->count();
    EXPECT_TRUE(nvc_proto_send_packet(session_.get(), 0));
    std::vector<nvpeers::Exchange> sent = controller_->exchanges(before);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].error, "");
    return sent[0];
  }

  // Receives the answer to a packet sent with the given script.
  const nvc_proto::header *exchange_for(const std::string &answer, const uint8_t **payload) {
    controller_->script("{\"answers\": [" + answer + "]}");
    EXPECT_TRUE(nvc_proto_make_message("nvc_ready", nullptr));
    EXPECT_TRUE(nvc_proto_send_packet(session_.get(), 0));
    return nvc_proto_receive_packet(session_.get(), payload);
  }

  nvtest::Session session_;
};

// The same packet at both levels: a 200 response carrying a payload, a
// message section, a raw section and a raw section without data.
TEST_F(ProtoTest, BodyHoldsHeaderPayloadAndSectionsInOrderAtLevels0And6) {
  transport::status payload;
  payload.set_response_code(7);
  payload.set_request_error(0);
  const std::string payload_bytes = bytes("\x08\x0e\x10\x00", 4);
  nvc_control_proto::transport_config_error section;
  section.set_reason("r");

  const std::string expected =
      // preamble: version, reserved, H = 33
      bytes("\x01\x00\x00\x00\x00\x21", 6) +
      // header.response {status 200, size 4, instance_id, request_name}
      bytes("\x12\x1f\x08\xc8\x01\x10\x04\xaa\x06\x07", 10) + "nv-test" +
      bytes("\xb2\x06\x0d", 3) + "master_update" +
      payload_bytes +
      // section "health" holding a 3-byte message
      bytes("\x00\x00\x00\x0a\x0a\x06", 6) + "health" + bytes("\x10\x03", 2) +
      bytes("\x0a\x01r", 3) +
      // raw section "nvc_logs" of 3 bytes
      bytes("\x00\x00\x00\x0c\x0a\x08", 6) + "nvc_logs" + bytes("\x10\x03", 2) + "abc" +
      // raw section "deployment_json" without data: the name alone
      bytes("\x00\x00\x00\x11\x0a\x0f", 6) + "deployment_json";

  // The expected body is the same at both levels; the level changes only what travels on the wire
  // and its Content-Encoding.
  for (int level : {0, 6}) {
    SCOPED_TRACE(level);
    nvc_config_get_settings()->compression_level = level;
    ASSERT_TRUE(nvc_proto_make_ok_response(&payload, "master_update"));
    ASSERT_TRUE(nvc_proto_append_section("health", section));
    ASSERT_TRUE(nvc_proto_append_raw_section("nvc_logs", "abc", 3));
    // A null pointer with size 0 yields a section with a name and no size field, as the check on
    // sections[2] below confirms.
    ASSERT_TRUE(nvc_proto_append_raw_section("deployment_json", nullptr, 0));
    nvpeers::Exchange e = send();
    EXPECT_EQ(e.body, expected);
    EXPECT_EQ(e.path, "/controller");
    EXPECT_EQ(e.header("Content-Type"), "application/x-nvc-proto");
    if (level == 0) {
      EXPECT_FALSE(e.has_content_encoding);
      EXPECT_EQ(e.wire, expected);
    } else {
      EXPECT_EQ(e.content_encoding, "deflate");
      ASSERT_GE(e.wire.size(), 2u);
      EXPECT_EQ(static_cast<uint8_t>(e.wire[0]), 0x78);  // zlib header, deflate
      EXPECT_EQ(inflate_all(e.wire), expected);
    }
    // The three appended sections are seen by the controller after the payload, the last one
    // without a size.
    ASSERT_EQ(e.sections.size(), 3u);
    EXPECT_FALSE(e.sections[2].has_size);
  }
}

TEST_F(ProtoTest, MessageWithoutPayloadIsPreambleAndHeaderOnly) {
  ASSERT_TRUE(nvc_proto_make_message("nvc_unregistered", nullptr));
  nvpeers::Exchange e = send();
  // header.message {name, size 0, instance_id}: H = 31
  EXPECT_EQ(e.body, bytes("\x01\x00\x00\x00\x00\x1f\x1a\x1d\x0a\x10", 10) + "nvc_unregistered" +
                        bytes("\x10\x00\x1a\x07", 4) + "nv-test");
}

TEST_F(ProtoTest, ResponseHeadersCarryStatusSizeAndNames) {
  nvc_control_proto::transport_config_error error;
  error.set_reason("Failed to save transport config");
  struct Case {
    const char *what;
    std::function<bool()> build;
    int status;
    bool has_size;
    std::string request_name;
    std::string payload;
  } const cases[] = {
      {"empty ok after nvc_initialize", [] { return nvc_proto_make_empty_ok_response(); }, 200,
       true, "nvc_initialize", ""},
      {"ok to a request never received",
       [] { return nvc_proto_make_ok_response(nullptr, "master_update"); }, 200, true,
       "master_update", ""},
      {"error to the current request", [&] { return nvc_proto_make_error_response(error); }, 500,
       true, "nvc_initialize", error.SerializeAsString()},
      {"protocol error",
       [] { return nvc_proto_make_protocol_error_response(400, "failed to parse request parameters"); },
       1000, false, "nvc_initialize", ""},
  };
  const uint8_t *payload = nullptr;
  // The nvc_initialize request received here becomes the current request. Responses built without
  // a name answer it, while the case given an explicit name keeps "master_update".
  ASSERT_NE(exchange_for(request_answer("nvc_initialize", "ignored"), &payload), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.build());
    nvpeers::Exchange e = send();
    nvc_proto::header header;
    nvc_packet_view view;
    ASSERT_EQ(nvc_packet_parse(reinterpret_cast<const uint8_t *>(e.body.data()), e.body.size(),
                               &header, &view),
              NVC_PACKET_OK);
    ASSERT_TRUE(header.has_response());
    const nvc_proto::response &r = header.response();
    EXPECT_EQ(static_cast<int>(r.status()), c.status);
    EXPECT_EQ(r.has_size(), c.has_size);  // present on the wire, even as 0
    EXPECT_EQ(r.size(), c.payload.size());
    EXPECT_EQ(r.request_name(), c.request_name);
    EXPECT_EQ(r.instance_id(), "nv-test");
    EXPECT_EQ(e.payload, c.payload);
    // Only the protocol-error case, with status 1000, carries the error code and details. The 400
    // passed in arrives as protocol_error_code, and that case has no size field.
    EXPECT_EQ(r.has_protocol_error_code(), c.status == 1000);
    if (c.status == 1000) {
      EXPECT_EQ(static_cast<int>(r.protocol_error_code()), 400);
      EXPECT_EQ(r.protocol_error_details(), "failed to parse request parameters");
    }
  }
}

TEST_F(ProtoTest, ReceivedPacketIsParsedInPlace) {
  const uint8_t *payload = nullptr;
  const nvc_proto::header *header =
      exchange_for(request_answer("nvc_register", bytes("\x0a\x02id", 4)), &payload);
  ASSERT_NE(header, nullptr);
  ASSERT_TRUE(header->has_request());
  EXPECT_EQ(header->request().name(), "nvc_register");
  ASSERT_EQ(header->request().size(), 4u);
  // The payload is not copied: it lies inside receive_buffer and its last byte is the buffer's
  // last byte.
  const nvc_buffer &buffer = nvc_proto_get_state()->receive_buffer;
  EXPECT_GE(payload, buffer.data);
  EXPECT_EQ(payload + 4, buffer.data + buffer.len);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(payload), 4), bytes("\x0a\x02id", 4));
}

TEST_F(ProtoTest, IllFormedAnswersAreRefusedWithTheReceivedSize) {
  nvc_proto::header no_instance;
  no_instance.mutable_message()->set_name("nvc_idle");
  no_instance.mutable_message()->set_size(0);
  std::string partial = no_instance.SerializePartialAsString();
  nvc_proto::header request_header;
  request_header.mutable_request()->set_name("nvc_config");
  request_header.mutable_request()->set_size(500);
  struct Case {
    const char *what;
    std::string answer;
    size_t received;
  } const cases[] = {
      {"three bytes", raw_answer(bytes("\x01\x00\x00", 3)), 3},
      {"header length 1000, 50 bytes", raw_answer(bytes("\x01\x00\x00\x00\x03\xe8", 6) +
                                                  std::string(44, '\x0a')),
       50},
      {"request size 500, 20 bytes follow",
       "{\"request\": {\"name\": \"nvc_config\", \"size\": 500}, \"payload_b64\": \"" +
           nvpeers::base64_encode(std::string(20, 'p')) + "\"}",
       6 + request_header.ByteSizeLong() + 20},
      {"message without instance_id",
       raw_answer(bytes("\x01\x00\x00\x00\x00", 5) + static_cast<char>(partial.size()) + partial),
       6 + partial.size()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const uint8_t *payload = nullptr;
    EXPECT_EQ(exchange_for(c.answer, &payload), nullptr);
    EXPECT_EQ(payload, nullptr);
    // Each refusal logs the number of bytes actually received. The header pointer and *payload
    // both come back null.
    std::string text = log.take();
    EXPECT_NE(text.find("E [receive_packet] Received an ill-formed protocol message (" +
                        std::to_string(c.received) + " bytes)"),
              std::string::npos)
        << text;
    // libprotobuf says nothing of its own on standard error.
    EXPECT_EQ(text.find("[libprotobuf"), std::string::npos) << text;
  }
}

TEST_F(ProtoTest, BuffersOverEightMegabytesAreReleasedAfterUse) {
  // 9 MiB of seeded pseudo-random bytes do not compress well, so even at level 6 the wire stays
  // above NVC_PROTO_RELEASE_SIZE.
  std::string big(9 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (char &c : big) c = static_cast<char>(random());
  for (int level : {0, 6}) {
    SCOPED_TRACE(level);
    nvc_config_get_settings()->compression_level = level;
    ASSERT_TRUE(nvc_proto_make_message("nvc_coredump", nullptr));
    ASSERT_TRUE(nvc_proto_append_raw_section("nvc_coredump_chunk", big.data(),
                                             static_cast<int32_t>(big.size())));
    nvpeers::Exchange e = send();
    ASSERT_EQ(e.sections.size(), 1u);
    EXPECT_TRUE(e.sections[0].data == big);
    EXPECT_GT(e.wire.size(), NVC_PROTO_RELEASE_SIZE);
    // After a send that large, the send buffer is freed rather than kept, leaving capacity 0 and a
    // null pointer.
    EXPECT_EQ(nvc_proto_get_state()->send_buffer.capacity, 0u);
    EXPECT_EQ(nvc_proto_get_state()->send_buffer.data, nullptr);
  }
  // The next packet grows the buffer again from nothing.
  ASSERT_TRUE(nvc_proto_make_message("nvc_ready", nullptr));
  EXPECT_EQ(send().kind, "message");

  // A received packet that large is released when the loop is done with it.
  const uint8_t *payload = nullptr;
  ASSERT_NE(exchange_for(request_answer("big", big), &payload), nullptr);
  EXPECT_TRUE(std::string(reinterpret_cast<const char *>(payload), big.size()) == big);
  // Trimming frees the receive buffer after the large packet, but keeps its capacity after a small
  // one.
  nvc_proto_trim_receive_buffer();
  EXPECT_EQ(nvc_proto_get_state()->receive_buffer.capacity, 0u);
  ASSERT_NE(exchange_for(request_answer("small", "x"), &payload), nullptr);
  nvc_proto_trim_receive_buffer();
  EXPECT_GT(nvc_proto_get_state()->receive_buffer.capacity, 0u);
}

TEST_F(ProtoTest, ControlPacketsGoThroughTheTransportConfiguration) {
  std::string root = nvpeers::temp_dir("nvroot");
  std::string share = nvpeers::temp_dir("nvshare");
  nvc_config_settings *settings = nvc_config_get_settings();
  nvc_config_settings saved = *settings;
  // The settings point into local strings. The saved copy is restored at the end, before those
  // strings go away.
  settings->root_dirs[0] = &root[0];
  settings->root_dirs[1] = nullptr;
  settings->share_dir = &share[0];
  settings->control_via_transport = 1;
  settings->slave_mode = 1;
  settings->is_master = 0;
  settings->product_word = "word";
  settings->product_subword = "sub";
  settings->product = "kiv";
  settings->kind = NVC_KIND_LOCAL;

  size_t before = controller_->count();
  {
    LogCapture log;
    ASSERT_TRUE(nvc_proto_make_message("nvc_hello", nullptr));
    // With control over the transport and no transport config set, the send fails and nothing
    // reaches the controller.
    EXPECT_FALSE(nvc_proto_send_packet(session_.get(), 0));
    EXPECT_NE(log.take().find("E [nvc_proto_send_packet] Could not get transport config for "
                              "control channel"),
              std::string::npos);
    EXPECT_EQ(controller_->count(), before);
  }

  nvc_control_proto::transport_config_input input;
  input.set_config_version("v1");
  transport_config::config *config = input.mutable_config();
  config->set_account_id("acct");
  transport::uri *endpoint = config->add_endpoints();
  endpoint->set_port(0);
  endpoint->set_uri_ref("/ingest");
  nvc_dict::elem *header = config->mutable_request_headers()->add_elem();
  header->set_key("X-Account-Token");
  header->mutable_value()->set_str("t0k");
  nvc_control_proto::transport_config_error error;
  ASSERT_TRUE(nvc_transport_config_set(input, &error)) << error.reason();

  ASSERT_TRUE(nvc_proto_make_message("nvc_hello", nullptr));
  nvpeers::Exchange e = send();
  // Once the config is set, the path is built from the product words, the account id, the product,
  // the kind and the instance.
  EXPECT_EQ(e.path, "/word/sub/acct/kiv/local/nv-test");
  EXPECT_EQ(e.header("X-Account-Token"), "t0k");

  nvc_transport_remove_config();
  *settings = saved;
  nvpeers::remove_tree(root);
  nvpeers::remove_tree(share);
}

TEST(ProtoLog, LibprotobufDiagnosticsGoThroughTheAgentLog) {
  nvc_log_set_level(nvc_log_level::debug);
  LogCapture log;
  nvc_proto::request request;
  // Missing its required name: the runtime complains while parsing.
  EXPECT_FALSE(request.ParseFromString(std::string("\x10\x01", 2)));
  std::string text = log.take();
  EXPECT_NE(text.find("NVC01227E [protobuf] "), std::string::npos) << text;
  EXPECT_NE(text.find("nvc_proto.request"), std::string::npos) << text;
  EXPECT_EQ(text.find("[libprotobuf"), std::string::npos) << text;
}

TEST(ProtoDeath, ProtocolErrorOutsideTheSixCodesStopsTheProcess) {
  // Status 418 stops the process, and so does 404 with null details.
  EXPECT_DEATH(nvc_proto_make_protocol_error_response(418, "teapot"), "");
  EXPECT_DEATH(nvc_proto_make_protocol_error_response(404, nullptr), "");
}

}  // namespace
