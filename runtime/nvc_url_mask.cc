#include "runtime/nvc_url_mask.h"

std::string nvc_url_masked(const char *text) {
  std::string shown = text ? text : "";
  nvc_url_mask_password(&shown);
  return shown;
}

void nvc_url_mask_password(std::string *text) {
  static const char kScheme[] = "://";
  static const char kMask[] = "***";
  std::string out;
  out.reserve(text->size());
  // Each stretch begins after a "://" (the first one at the start of the
  // text) and ends where the next "://" begins: the stretch of one URL.
  size_t begin = 0;
  while (begin <= text->size()) {
    size_t next = text->find(kScheme, begin);
    size_t end = next == std::string::npos ? text->size() : next;
    size_t at = end > begin ? text->rfind('@', end - 1) : std::string::npos;
    size_t colon = at != std::string::npos && at >= begin ? text->find(':', begin) : std::string::npos;
    if (colon != std::string::npos && colon + 1 < at) {
      out.append(*text, begin, colon + 1 - begin);
      out.append(kMask);
      out.append(*text, at, end - at);
    } else {
      out.append(*text, begin, end - begin);
    }
    if (next == std::string::npos) break;
    out.append(kScheme);
    begin = next + sizeof(kScheme) - 1;
  }
  text->swap(out);
}
