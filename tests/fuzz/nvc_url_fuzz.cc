// Any text, with or without a NUL inside, must split without reaching outside
// itself, and every part handed out must lie inside the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "transport/nvc_url.h"

namespace {

void check_inside(const char *part, const std::vector<char> &text) {
  if (!part) return;
  if (part < text.data() || part >= text.data() + text.size()) abort();
  if (*part == '\0') abort();  // present parts are never empty
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  bool https = false;
  char *user, *password, *host, *path;
  uint16_t port = 0;
  bool valid = nvc_http_parse_url(text.data(), &https, &user, &password, &host, &port, &path);
  for (const char *part : {user, password, host, path}) check_inside(part, text);
  if (valid && !host) abort();
  if (!user && password && valid) abort();

  std::vector<char> again(data, data + size);
  again.push_back('\0');
  nvc_http_parse_url(again.data(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return 0;
}
