// The packet envelope exchanged with the controller: a six-byte preamble
// (version 1, a reserved 0, the header length big-endian), the serialised
// nvc_proto::header, the payload whose length the header gives, then any
// number of sections, each a big-endian length, a section header and its
// data. The writer lives in the packet layer (transport/nvc_proto.h); this
// module holds what both directions agree on and the reader of received
// bodies, which depends on nothing but the schema so that it can be fuzzed
// on its own.
#pragma once

#include <stdint.h>

#include "proto/nvc_proto.pb.h"

#define NVC_PACKET_PREAMBLE_SIZE 6
#define NVC_PACKET_VERSION 1
// Largest finished (compressed) body that may be sent.
#define NVC_PACKET_MAX_BODY 2147483647ULL
// Largest body received from the controller. A packet carries one request
// or message with its payload, and the largest payloads the requests carry
// (an execute's standard input, a client list) are small beside this; the
// sections after the payload are not read at all. A body past it is refused
// while it arrives, far below what a sent body may reach.
#define NVC_PACKET_MAX_RECEIVED_BODY (64ULL << 20)

// The six preamble bytes for a header of header_len bytes.
void nvc_packet_make_preamble(uint32_t header_len, uint8_t out[NVC_PACKET_PREAMBLE_SIZE]);
// The four-byte big-endian length that precedes a section header.
void nvc_packet_make_section_prefix(uint32_t section_header_len, uint8_t out[4]);

enum nvc_packet_parse_result : int32_t {
  NVC_PACKET_OK = 0,
  NVC_PACKET_SHORT = 1,             // fewer than the six preamble bytes
  NVC_PACKET_HEADER_PAST_END = 2,   // the header length runs past the body
  NVC_PACKET_BAD_HEADER = 3,        // not wire format, or a required field missing
  NVC_PACKET_PAYLOAD_PAST_END = 4,  // the request's or message's size runs past the body
};

// Where the parts of a received body are; pointers into the body.
struct nvc_packet_view {
  uint32_t header_len;     // H as read; 0 when the preamble did not arrive
  const uint8_t *payload;  // the byte after the header
  uint32_t payload_size;   // size of the request (else of the message), 0 for neither
};

// Reads a received body of size bytes. Nothing outside [body, body + size)
// is ever read: the preamble is checked to be there before the header
// length is taken, and the header length to fit before the header is
// parsed. header is cleared first and holds the parsed header on success.
// Logs nothing; the caller reports the outcome.
nvc_packet_parse_result nvc_packet_parse(const uint8_t *body, uint64_t size,
                                         nvc_proto::header *header, nvc_packet_view *view);
