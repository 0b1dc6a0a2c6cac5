// A minimal unary gRPC client for the container runtime's Unix socket: one
// request message, one response, HTTP/2 with prior knowledge over the HTTP
// session layer, identity encoding only.
#pragma once

#include <stdint.h>

#include "runtime/nvc_buffer.h"
#include "transport/nvc_socket.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

// Largest message an answer may carry: what the container orchestrator
// itself takes from a runtime, several times a list of 500 containers. The
// session holds the whole answer, so one message with its prefix is the cap
// of the answer's bytes.
#define NVC_GRPC_MAX_MESSAGE_SIZE (16ULL << 20)

// Opens a session on a copy of settings, forced to HTTP/2 with prior
// knowledge and recorded headers (the status arrives in headers or trailers).
nvc_socket_session *nvc_grpc_open(const nvc_http_conn *settings);
void nvc_grpc_set_log_level(nvc_socket_session *session, int level);
void nvc_grpc_close(nvc_socket_session **session);

// One call on serialised bytes; response receives the joined message bytes.
bool nvc_grpc_call_raw(nvc_socket_session *session, const char *path, const nvc_buffer *request,
                       nvc_buffer *response);
// With partial, required fields are checked on neither message.
bool nvc_grpc_call(nvc_socket_session *session, const char *path, bool partial,
                   const google::protobuf::MessageLite *request,
                   google::protobuf::MessageLite *response);
