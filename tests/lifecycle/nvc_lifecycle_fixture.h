// Shared pieces of the lifecycle tests: reading the log records that travel
// in "nvc_logs" sections, and a client certificate with the test CA for
// talking to the loopback test controller.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/peers/nvpeers_controller.h"

namespace nvc_lifecycle_test {

struct log_record {
  uint32_t time = 0;
  std::string text;
};

inline uint32_t get_u32_be(const std::string &data, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(data[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3]));
}

// The records of one section: a big-endian length (the whole record, a
// multiple of 4), a big-endian time and the NUL-padded line. A record that
// does not fit is reported as one with the text "<bad record>".
inline std::vector<log_record> parse_records(const std::string &data) {
  std::vector<log_record> out;
  size_t at = 0;
  while (at < data.size()) {
    uint32_t length = data.size() - at >= 8 ? get_u32_be(data, at) : 0;
    if (length < 8 || length % 4 != 0 || length > data.size() - at) {
      out.push_back({0, "<bad record>"});
      break;
    }
    log_record record;
    record.time = get_u32_be(data, at + 4);
    std::string text = data.substr(at + 8, length - 8);
    record.text = text.substr(0, text.find('\0'));
    out.push_back(record);
    at += length;
  }
  return out;
}

// The log lines of a packet, in order. A ring that wraps goes as two
// sections and a record may straddle them: the sections are one stream.
inline std::vector<std::string> log_lines(const nvpeers::Exchange &exchange) {
  std::string stream;
  for (const nvpeers::Section &section : exchange.sections)
    if (section.name == "nvc_logs") stream += section.data;
  std::vector<std::string> out;
  for (const log_record &record : parse_records(stream)) out.push_back(record.text);
  return out;
}

inline bool contains_line(const std::vector<std::string> &lines, const std::string &needle) {
  for (const std::string &line : lines)
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace nvc_lifecycle_test
