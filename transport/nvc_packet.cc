#include "transport/nvc_packet.h"

#include <limits.h>

namespace {

void put_u32_be(uint8_t *at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

uint32_t get_u32_be(const uint8_t *at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | static_cast<uint32_t>(at[3]);
}

}  // namespace

void nvc_packet_make_preamble(uint32_t header_len, uint8_t out[NVC_PACKET_PREAMBLE_SIZE]) {
  out[0] = NVC_PACKET_VERSION;
  out[1] = 0;
  put_u32_be(out + 2, header_len);
}

void nvc_packet_make_section_prefix(uint32_t section_header_len, uint8_t out[4]) {
  put_u32_be(out, section_header_len);
}

nvc_packet_parse_result nvc_packet_parse(const uint8_t *body, uint64_t size,
                                         nvc_proto::header *header, nvc_packet_view *view) {
  header->Clear();
  *view = nvc_packet_view{0, nullptr, 0};
  if (!body || size < NVC_PACKET_PREAMBLE_SIZE) return NVC_PACKET_SHORT;

  // Bytes 0 and 1 (version and reserved) are not checked on receipt.
  uint32_t header_len = get_u32_be(body + 2);
  view->header_len = header_len;
  uint64_t after_preamble = size - NVC_PACKET_PREAMBLE_SIZE;
  if (header_len > after_preamble) return NVC_PACKET_HEADER_PAST_END;
  // The protobuf runtime takes an int; a header that long is no header.
  if (header_len > static_cast<uint32_t>(INT_MAX)) return NVC_PACKET_BAD_HEADER;

  // Partial parse plus our own check, so that the runtime does not log a
  // missing required field on its own: the caller reports the packet once.
  const uint8_t *header_bytes = body + NVC_PACKET_PREAMBLE_SIZE;
  if (!header->ParsePartialFromArray(header_bytes, static_cast<int>(header_len)) ||
      !header->IsInitialized()) {
    header->Clear();
    return NVC_PACKET_BAD_HEADER;
  }

  uint64_t after_header = after_preamble - header_len;
  uint32_t payload_size = 0;
  if (header->has_request())
    payload_size = header->request().size();
  else if (header->has_message())
    payload_size = header->message().size();
  if (payload_size > after_header) {
    header->Clear();
    return NVC_PACKET_PAYLOAD_PAST_END;
  }
  view->payload = header_bytes + header_len;
  view->payload_size = payload_size;
  return NVC_PACKET_OK;
}
