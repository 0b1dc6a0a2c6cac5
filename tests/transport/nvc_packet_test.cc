// The reader of received packets: well-formed bodies give their header and
// payload; ill-formed ones are refused without a byte read past what arrived
// (each body sits in an allocation of exactly its size, so the sanitizer
// build catches any over-read).
#include "transport/nvc_packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Big-endian 32-bit encoding, for example 1000 gives 00 00 03 e8.
std::string u32_be(uint32_t value) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
  return out;
}

// Preamble with the given header length, then the header bytes, then rest.
std::string body(uint32_t header_len, const std::string &header, const std::string &rest = "") {
  // Builds the 6-byte preamble: two leading bytes, then the header length big-endian. The length
  // may be set to disagree with the header bytes that follow.
  return std::string("\x01\x00", 2) + u32_be(header_len) + header + rest;
}

std::string packet(const nvc_proto::header &header, const std::string &rest = "") {
  // The partial serializer allows headers that lack required fields, such as a message without
  // instance_id, to be put on the wire.
  std::string bytes = header.SerializePartialAsString();
  return body(static_cast<uint32_t>(bytes.size()), bytes, rest);
}

// A header whose request section carries a name and the payload size the parser must find after
// the header.
nvc_proto::header request(const char *name, uint32_t size) {
  nvc_proto::header h;
  h.mutable_request()->set_name(name);
  h.mutable_request()->set_size(size);
  return h;
}

// A message header. A null instance leaves instance_id unset, which the parser must refuse.
nvc_proto::header message(const char *name, const char *instance, uint32_t size) {
  nvc_proto::header h;
  h.mutable_message()->set_name(name);
  if (instance) h.mutable_message()->set_instance_id(instance);
  h.mutable_message()->set_size(size);
  return h;
}

// Parses a copy that owns exactly size bytes.
struct Parsed {
  nvc_packet_parse_result result;
  nvc_proto::header header;
  nvc_packet_view view;
  // A fresh allocation holding just the body, with nothing after it.
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

std::unique_ptr<Parsed> parse(const std::string &text) {
  auto p = std::make_unique<Parsed>();
  p->size = text.size();
  p->bytes.reset(new uint8_t[text.size()]);
  // memcpy is skipped for empty input. new uint8_t[0] still yields a valid pointer to pass to the
  // parser.
  if (!text.empty()) memcpy(p->bytes.get(), text.data(), text.size());
  p->result = nvc_packet_parse(p->bytes.get(), p->size, &p->header, &p->view);
  return p;
}

TEST(PacketParse, RefusesIllFormedBodiesWithinTheReceivedBytes) {
  std::string garbage("\xff\xff\xff", 3);
  struct Case {
    const char *what;
    std::string bytes;
    nvc_packet_parse_result expected;
    // header_len 0 means view.header_len is not checked for that case.
    uint32_t header_len;
  } const cases[] = {
      {"empty", "", NVC_PACKET_SHORT, 0},
      {"one byte", "\x01", NVC_PACKET_SHORT, 0},
      {"five bytes with a huge length", std::string("\x01\x00\xff\xff\xff", 5), NVC_PACKET_SHORT,
       0},
      {"header length 1000, 50 bytes", body(1000, std::string(44, '\x0a')),
       NVC_PACKET_HEADER_PAST_END, 1000},
      {"header length one past the end", body(5, std::string(4, '\0')),
       NVC_PACKET_HEADER_PAST_END, 5},
      {"header length at the 32-bit limit", body(0xffffffffu, "x"), NVC_PACKET_HEADER_PAST_END,
       0xffffffffu},
      {"header not wire format", body(3, garbage), NVC_PACKET_BAD_HEADER, 3},
      {"request without name", body(2, std::string("\x0a\x00", 2)), NVC_PACKET_BAD_HEADER, 2},
      {"message without instance_id", packet(message("nvc_idle", nullptr, 0)),
       NVC_PACKET_BAD_HEADER, 0},
      {"request size 500, 20 bytes follow", packet(request("nvc_config", 500), std::string(20, 'p')),
       NVC_PACKET_PAYLOAD_PAST_END, 0},
      {"message size one past the end", packet(message("m", "i", 4), "abc"),
       NVC_PACKET_PAYLOAD_PAST_END, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto p = parse(c.bytes);
    EXPECT_EQ(p->result, c.expected);
    // The reported header length is checked only where the case gives one, as for the cases whose
    // length runs past the end.
    if (c.header_len) {
      EXPECT_EQ(p->view.header_len, c.header_len);
    }
    // Whatever the failure, no payload pointer is given and the header holds neither a request nor
    // a message.
    EXPECT_EQ(p->view.payload, nullptr);
    EXPECT_FALSE(p->header.has_request());
    EXPECT_FALSE(p->header.has_message());
  }
}

// "abc" has 6 bytes of preamble and the header before it, and "SECTIONS" after it lies beyond the
// request's size of 3.
TEST(PacketParse, GivesHeaderAndPayloadInPlace) {
  auto p = parse(packet(request("nvc_register", 3), "abcSECTIONS"));
  ASSERT_EQ(p->result, NVC_PACKET_OK);
  EXPECT_EQ(p->header.request().name(), "nvc_register");
  EXPECT_EQ(p->view.payload_size, 3u);
  // The payload points into the caller's bytes, right after the 6-byte preamble and the header, so
  // nothing is copied.
  EXPECT_EQ(p->view.payload, p->bytes.get() + 6 + p->view.header_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p->view.payload), 3), "abc");

  // A payload that ends exactly at the end of the body.
  auto exact = parse(packet(message("nvc_idle", "nv-master", 2), "xy"));
  ASSERT_EQ(exact->result, NVC_PACKET_OK);
  // A payload that ends exactly at the body's end is accepted; one byte more is refused by the
  // earlier test.
  EXPECT_EQ(exact->view.payload + exact->view.payload_size, exact->bytes.get() + exact->size);
}

TEST(PacketParse, IgnoresVersionAndReservedBytes) {
  std::string bytes = packet(request("nvc_initialize", 0));
  // The two leading preamble bytes are changed; parsing still succeeds.
  bytes[0] = '\x07';
  bytes[1] = '\x09';
  EXPECT_EQ(parse(bytes)->result, NVC_PACKET_OK);
}

// With both sections set, the request wins, so the payload size comes from the request (2) and not
// from the message (0).
TEST(PacketParse, HeaderWithRequestAndMessageIsARequest) {
  nvc_proto::header h = request("nvc_config", 2);
  h.mutable_message()->set_name("nvc_idle");
  h.mutable_message()->set_instance_id("x");
  h.mutable_message()->set_size(0);
  auto p = parse(packet(h, "zz"));
  ASSERT_EQ(p->result, NVC_PACKET_OK);
  EXPECT_TRUE(p->header.has_request());
  EXPECT_EQ(p->view.payload_size, 2u);
}

TEST(PacketParse, HeaderWithNeitherRequestNorMessageIsLeftToTheCaller) {
  // The client loop answers such a packet with a protocol error; the reader
  // only vouches for its framing.
  nvc_proto::header h;
  h.mutable_response()->set_status(nvc_proto::RESPONSE_OK);
  h.mutable_response()->set_instance_id("a");
  h.mutable_response()->set_request_name("b");
  h.mutable_response()->set_size(1000);  // a response's size is not ours to check
  auto p = parse(packet(h));
  ASSERT_EQ(p->result, NVC_PACKET_OK);
  EXPECT_EQ(p->view.payload_size, 0u);

  // A header length of 0 parses as an empty header and is still OK at this layer.
  auto empty = parse(body(0, ""));
  EXPECT_EQ(empty->result, NVC_PACKET_OK);
}

TEST(PacketFormat, PreambleAndSectionPrefixAreBigEndian) {
  uint8_t preamble[NVC_PACKET_PREAMBLE_SIZE];
  // Both writers put the most significant byte first, the preamble after its two leading bytes.
  nvc_packet_make_preamble(0x01020304u, preamble);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(preamble), 6),
            std::string("\x01\x00\x01\x02\x03\x04", 6));
  uint8_t prefix[4];
  nvc_packet_make_section_prefix(0xa0b0c0d0u, prefix);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(prefix), 4), std::string("\xa0\xb0\xc0\xd0", 4));
}

}  // namespace
