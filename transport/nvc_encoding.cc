/*
 * Converts bytes to and from text: lower-case hexadecimal by hand, and base64 through OpenSSL's
 * block routines. Each function checks its arguments and the buffer size before it writes
 * anything, and returns -1 on any refusal. The encoders empty the text buffer first, so a refused
 * call still leaves a valid empty string.
 */
#include "transport/nvc_encoding.h"

#include <string.h>

#include <openssl/evp.h>

namespace {

// The largest length the base64 routines accept, 2^31 - 1, because the OpenSSL block calls take an
// int length.
constexpr uint64_t kMaxBase64Length = 2147483647;

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Null text fails. A length of -1 becomes strlen(text), and any other negative length fails.
bool resolve_length(const char *text, int64_t *length) {
  if (!text) return false;
  if (*length == -1) *length = static_cast<int64_t>(strlen(text));
  return *length >= 0;
}

}  // namespace

int64_t nvc_http_hex_encode(const void *bytes, size_t length, char *text, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  if (!text || size == 0) return -1;
  text[0] = '\0';
  // The first test keeps 2 * length + 1 from wrapping around; three bytes need a size of at least
  // 7.
  if (length > (SIZE_MAX - 1) / 2 || size < 2 * length + 1) return -1;
  if (length && !bytes) return -1;
  const auto *in = static_cast<const uint8_t *>(bytes);
  for (size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[in[i] >> 4];
    text[2 * i + 1] = kDigits[in[i] & 0x0f];
  }
  text[2 * length] = '\0';
  return static_cast<int64_t>(2 * length);
}

int64_t nvc_http_hex_decode(const char *text, int64_t length, void *bytes, size_t size) {
  if (!resolve_length(text, &length)) return -1;
  // Odd lengths fail at once; six characters need a size of at least 3 bytes.
  if (length % 2 != 0 || static_cast<uint64_t>(length / 2) > size) return -1;
  if (length && !bytes) return -1;
  auto *out = static_cast<uint8_t *>(bytes);
  for (int64_t i = 0; i < length; i += 2) {
    int high = hex_digit_value(text[i]);
    int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return -1;
    out[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return length / 2;
}

int64_t nvc_http_base64_encode(const void *bytes, size_t length, char *text, size_t size) {
  if (!text || size == 0) return -1;
  text[0] = '\0';
  // Bounding the length first keeps 4 * ceil(length / 3) + 1 from overflowing.
  if (length > kMaxBase64Length) return -1;
  // Five input bytes round up to two groups: 4 * 2 + 1 = 9 characters, NUL included.
  uint64_t need = 4 * ((static_cast<uint64_t>(length) + 2) / 3) + 1;
  if (need > size || need > kMaxBase64Length) return -1;
  if (length && !bytes) return -1;
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text),
                                static_cast<const unsigned char *>(bytes), static_cast<int>(length));
  return written;
}

int64_t nvc_http_base64_decode(const char *text, int64_t length, void *bytes, size_t size) {
  if (!resolve_length(text, &length)) return -1;
  // Eight characters need a size of at least 6 bytes, padding positions included.
  if (length % 4 != 0 || static_cast<uint64_t>(length) > kMaxBase64Length) return -1;
  if (static_cast<uint64_t>(length / 4 * 3) > size) return -1;
  // Empty text returns 0 before bytes is checked, so a null buffer is accepted in that case.
  if (length == 0) return 0;
  if (!bytes) return -1;
  int decoded = EVP_DecodeBlock(static_cast<unsigned char *>(bytes),
                                reinterpret_cast<const unsigned char *>(text),
                                static_cast<int>(length));
  return decoded < 0 ? -1 : decoded;
}
