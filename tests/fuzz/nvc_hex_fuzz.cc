// Decoding arbitrary text into a buffer of exactly the announced size, and
// encoding arbitrary bytes and decoding them back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "transport/nvc_encoding.h"

// Each input is used three ways: as hex text decoded into a block of exactly size/2 bytes, as a
// NUL-ended copy decoded with length -1, and as bytes encoded and decoded back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  // Two characters make one byte, so 7 characters give room 3; since 7 is odd, any success then
  // aborts.
  size_t room = size / 2;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[room + 1]);
  int64_t decoded = nvc_http_hex_decode(text, static_cast<int64_t>(size), bytes.get(), room);
  // A decode may succeed only on even-length text and must fill the whole room, e.g. 8 characters
  // give exactly 4 bytes.
  if (decoded != -1 && (size % 2 != 0 || decoded != static_cast<int64_t>(room))) abort();

  std::vector<char> terminated(text, text + size);
  terminated.push_back('\0');
  // Length -1 makes the decoder stop at the NUL; only memory access is checked here, not the
  // result.
  nvc_http_hex_decode(terminated.data(), -1, bytes.get(), room);

  // Two characters per byte plus the NUL: 5 bytes need 11.
  size_t need = 2 * size + 1;
  std::unique_ptr<char[]> encoded(new char[need]);
  if (nvc_http_hex_encode(data, size, encoded.get(), need) != static_cast<int64_t>(2 * size))
    abort();
  std::unique_ptr<uint8_t[]> back(new uint8_t[size + 1]);
  // This relies on the encoder having NUL-ended its output.
  if (nvc_http_hex_decode(encoded.get(), -1, back.get(), size) != static_cast<int64_t>(size)) abort();
  if (size && memcmp(back.get(), data, size) != 0) abort();
  // One character short of need must be refused with -1, so the NUL's room is required.
  if (nvc_http_hex_encode(data, size, encoded.get(), need - 1) != -1) abort();
  return 0;
}
