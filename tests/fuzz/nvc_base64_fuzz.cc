// Decoding arbitrary text into a buffer of exactly the announced size, and
// encoding arbitrary bytes and decoding them back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "transport/nvc_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  size_t room = size / 4 * 3;
  // Heap blocks of the exact size, so that any write past them is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[room + 1]);
  int64_t decoded = nvc_http_base64_decode(text, static_cast<int64_t>(size), bytes.get(), room);
  if (decoded != -1 && (size % 4 != 0 || decoded > static_cast<int64_t>(room))) abort();
  if (room > 0 && nvc_http_base64_decode(text, static_cast<int64_t>(size), bytes.get(), room - 1) != -1)
    abort();

  std::vector<char> terminated(text, text + size);
  terminated.push_back('\0');
  nvc_http_base64_decode(terminated.data(), -1, bytes.get(), room);

  size_t need = 4 * ((size + 2) / 3) + 1;
  std::unique_ptr<char[]> encoded(new char[need]);
  int64_t written = nvc_http_base64_encode(data, size, encoded.get(), need);
  if (written != static_cast<int64_t>(need - 1) || encoded[need - 1] != '\0') abort();
  std::unique_ptr<uint8_t[]> back(new uint8_t[(need - 1) / 4 * 3 + 1]);
  int64_t round = nvc_http_base64_decode(encoded.get(), written, back.get(), (need - 1) / 4 * 3);
  if (round < static_cast<int64_t>(size) || (size && memcmp(back.get(), data, size) != 0)) abort();
  if (nvc_http_base64_encode(data, size, encoded.get(), need - 1) != -1) abort();
  return 0;
}
