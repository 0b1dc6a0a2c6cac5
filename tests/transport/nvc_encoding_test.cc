/*
 * Checks the hex and Base64 encoders and decoders with tables of inputs. Encoders return the text
 * length without its NUL, or -1, leaving only a NUL in a too-small nonzero buffer. Decoders return
 * the byte count or -1 and write in order, so a failure can leave a prefix. expect_decodes runs
 * each decode_case through one decoder and checks both the result and the written bytes.
 */
#include "transport/nvc_encoding.h"

#include <string.h>

#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

// A decoder's result and the bytes it wrote; bytes before a bad position
// count too, so they are checked on failure as well.
struct decode_case {
  const char *text;
  // -1 means the whole NUL-terminated text; other negative values make the call fail.
  int64_t length;
  // Capacity passed to the decoder; it must not exceed the 8 bytes expect_decodes decodes into.
  size_t size;
  int64_t expected;
  // Only this many leading bytes are compared, so writes past them go unchecked.
  std::string bytes;
};

typedef int64_t (*decoder)(const char *, int64_t, void *, size_t);

void expect_decodes(decoder decode, const decode_case *cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const decode_case &c = cases[i];
    uint8_t bytes[8];
    // A nonzero filler makes written zero bytes, such as Base64 padding, distinguishable.
    memset(bytes, 0x55, sizeof(bytes));
    EXPECT_EQ(decode(c.text, c.length, bytes, c.size), c.expected) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), c.bytes.size()), c.bytes) << c.text;
  }
}

TEST(HexEncode, WritesLowerCaseDigitsAndNul) {
  const uint8_t bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  char text[13];
  memset(text, 'x', sizeof(text));
  ASSERT_EQ(nvc_http_hex_encode(bytes, sizeof(bytes), text, sizeof(text)), 12);
  EXPECT_STREQ(text, "00017f80abff");

  EXPECT_EQ(nvc_http_hex_encode(bytes, 0, text, 1), 0);
  EXPECT_STREQ(text, "");
}

TEST(HexEncode, RefusesTooSmallBuffers) {
  const uint8_t bytes[10] = {};
  char text[21];
  memset(text, 'x', sizeof(text));
  EXPECT_EQ(nvc_http_hex_encode(bytes, 10, text, 20), -1);  // 21 needed
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(text[1], 'x');

  memset(text, 'x', sizeof(text));
  EXPECT_EQ(nvc_http_hex_encode(bytes, 10, text, 0), -1);
  EXPECT_EQ(text[0], 'x');  // size 0: nothing written
  // Doubling this length would wrap size_t, and the call is still refused.
  EXPECT_EQ(nvc_http_hex_encode(bytes, SIZE_MAX / 2 + 1, text, sizeof(text)), -1);
}

TEST(HexDecode, TableOfTexts) {
  const decode_case cases[] = {
      {"00017f80abff", -1, 6, 6, std::string("\x00\x01\x7f\x80\xab\xff", 6)},
      {"DeadBEEF", -1, 4, 4, "\xde\xad\xbe\xef"},
      {"abcd", 2, 1, 1, "\xab"},  // an explicit length wins over the string length
      {"", -1, 0, 0, ""},
      {"abc", -1, 8, -1, ""},     // odd length
      {"abcd", -1, 1, -1, ""},    // needs 2 bytes
      {"0g", -1, 8, -1, ""},
      {"+f", -1, 8, -1, ""},
      {" f", -1, 8, -1, ""},
      {"-1", -1, 8, -1, ""},
      {"0x", -1, 8, -1, ""},
      {"abzz", -1, 8, -1, "\xab"},  // bytes before the bad pair are written
      {"ab", -2, 8, -1, ""},
  };
  expect_decodes(nvc_http_hex_decode, cases, std::size(cases));
  EXPECT_EQ(nvc_http_hex_decode(nullptr, -1, nullptr, 0), -1);
  // A NUL inside the counted length is no digit.
  uint8_t byte = 0;
  EXPECT_EQ(nvc_http_hex_decode("a\0", 2, &byte, 1), -1);
}

TEST(Base64Encode, TableOfLengths) {
  struct {
    std::string bytes;
    const char *text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto &c : cases) {
    char text[16];
    // Each started group of 3 bytes takes 4 characters, plus the NUL: 5 bytes need 8 + 1. One less
    // must fail and leave just a NUL.
    size_t need = strlen(c.text) + 1;
    EXPECT_EQ(nvc_http_base64_encode(c.bytes.data(), c.bytes.size(), text, need),
              static_cast<int64_t>(need - 1));
    EXPECT_STREQ(text, c.text);
    if (need > 1) {
      text[0] = 'x';
      EXPECT_EQ(nvc_http_base64_encode(c.bytes.data(), c.bytes.size(), text, need - 1), -1);
      EXPECT_EQ(text[0], '\0');
    }
  }
  char text[4] = "xx";
  EXPECT_EQ(nvc_http_base64_encode("f", 1, text, 0), -1);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(nvc_http_base64_encode("f", SIZE_MAX, text, sizeof(text)), -1);
}

TEST(Base64Decode, CountsPaddingAsDecodedBytes) {
  // Every 4-character group decodes to 3 bytes, with padded positions written as zeros, so Zg==
  // returns 3. Lengths must be multiples of 4, and the buffer must hold 3 bytes per group.
  const decode_case cases[] = {
      {"Zm9vYmFy", -1, 6, 6, "foobar"},
      {"Zm9vYg==", -1, 6, 6, std::string("foob\0\0", 6)},
      {"Zg==", -1, 3, 3, std::string("f\0\0", 3)},
      {"Zm8=", -1, 3, 3, std::string("fo\0", 3)},
      {"+/8A", -1, 3, 3, std::string("\xfb\xff\x00", 3)},
      {"Zm9vYmFy", 4, 3, 3, "foo"},
      {"", -1, 0, 0, ""},
      {"Zm9vYmFy", -1, 5, -1, ""},  // 6 bytes needed
      {"Zm9", -1, 8, -1, ""},       // truncated
      {"Zm9vY", -1, 8, -1, ""},
      {"Zm9v", 3, 8, -1, ""},
      {"Zm*v", -1, 8, -1, ""},
      {"Zm9vYm.y", -1, 8, -1, ""},
      {"Zm9v", -5, 8, -1, ""},
  };
  expect_decodes(nvc_http_base64_decode, cases, std::size(cases));
  EXPECT_EQ(nvc_http_base64_decode(nullptr, -1, nullptr, 0), -1);
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += bytes.substr(0, 2);  // 258: a multiple of 3
  char text[400];
  int64_t written = nvc_http_base64_encode(bytes.data(), bytes.size(), text, sizeof(text));
  // 258 bytes are 86 groups of 3, giving 86 * 4 = 344 characters with no padding.
  ASSERT_EQ(written, 344);
  uint8_t decoded[258];
  ASSERT_EQ(nvc_http_base64_decode(text, written, decoded, sizeof(decoded)), 258);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(decoded), 258), bytes);
}

}  // namespace
