// The packet layer: the only writer and reader of controller packets. One
// send packet and one received packet per process. Building operations
// start a fresh packet in the send buffer and compress it while it is built,
// so no uncompressed copy of a whole packet is ever held; sending POSTs it
// on the controller session, whose answer is the next received packet,
// parsed in place. One thread uses the layer; its state is not locked.
//
// Calling order for one exchange: a building operation, zero or more
// sections, nvc_proto_send_packet, nvc_proto_receive_packet for the answer,
// handling of the payload, nvc_proto_trim_receive_buffer.
#pragma once

#include <google/protobuf/message_lite.h>
#include <stdint.h>

#include <string>

#include "proto/nvc_proto.pb.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_compress.h"
#include "transport/nvc_socket.h"

struct nvc_config_settings;

// Initial capacity of both buffers, and the largest message serialised
// without an allocation.
#define NVC_PROTO_BUFFER_SIZE 16384
// A buffer holding more than this is released after use.
#define NVC_PROTO_RELEASE_SIZE 8388608ULL

struct nvc_proto_state {
  // Uncompressed bytes fed into the current send packet (for the size log line).
  int32_t payload_bytes;
  nvc_compress_state *compressor;
  nvc_buffer send_buffer;  // the compressed body being built
  nvc_proto::header outgoing;
  nvc_proto::section_header section;
  std::string instance_id;
  nvc_buffer receive_buffer;  // the whole body of the last received packet
  nvc_proto::header incoming;
};

// The process-wide state, created before main; read-only for callers.
const nvc_proto_state *nvc_proto_get_state();
void nvc_proto_static_init();

// Sets up the HTTP layer, takes the settings' instance id and sizes the buffers.
bool nvc_proto_init(const nvc_config_settings *settings);
void nvc_proto_cleanup();

// ---- building the send packet: each of these starts a new packet.
// Status 200; size = the payload's size (0 without). Without a request name
// the received request's name is used.
bool nvc_proto_make_ok_response(const google::protobuf::MessageLite *payload,
                                const char *request_name);
bool nvc_proto_make_empty_ok_response();
// Status 500 to the current request with the error message as payload.
bool nvc_proto_make_error_response(const google::protobuf::MessageLite &error);
// Status 1000 without size or payload. code must be one of the six protocol
// error codes and details must be given: anything else ends the process.
bool nvc_proto_make_protocol_error_response(int32_t code, const char *details);
bool nvc_proto_make_message(const char *name, const google::protobuf::MessageLite *payload);
// The cleared outgoing header's response, with request_name and instance_id set.
nvc_proto::response *nvc_proto_make_response_header(const char *request_name);
// Writes preamble, outgoing header and payload into a fresh send packet.
bool nvc_proto_start_packet(const google::protobuf::MessageLite *payload);

// ---- sections after the payload
bool nvc_proto_append_section(const char *name, const google::protobuf::MessageLite &message);
// Null bytes: the section header holds the name alone and no data follows.
bool nvc_proto_append_raw_section(const char *name, const void *bytes, int32_t size);

// ---- exchange
// Finishes and POSTs the send packet; timeout 0 is the session's default.
bool nvc_proto_send_packet(nvc_socket_session *session, uint32_t timeout_ms);
// The header of the answer of the last POST, or null when no well-formed
// packet arrived; payload (when given) points at its payload. Both stay
// valid until the next receive or nvc_proto_trim_receive_buffer.
const nvc_proto::header *nvc_proto_receive_packet(nvc_socket_session *session,
                                                  const uint8_t **payload);
void nvc_proto_trim_receive_buffer();
