/*
 * Makes unary gRPC calls over the HTTP session layer. nvc_grpc_open prepares a session for HTTP/2
 * with prior knowledge. nvc_grpc_call_raw wraps the request bytes in one length-prefixed frame and
 * posts it. It then checks the HTTP code and the grpc-status header, and joins the payloads of all
 * frames in the answer. nvc_grpc_call adds protobuf serialisation of the request and parsing of
 * the joined bytes. Failures are logged at the session's log level and return false with the
 * response released or cleared.
 */
#include "transport/nvc_grpc.h"

#include <curl/curl.h>
#include <google/protobuf/message_lite.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "runtime/nvc_log.h"
#include "transport/nvc_config.h"
#include "transport/nvc_http.h"

namespace {

// A frame whose announced size is 2^31 or more is refused before any of its payload is read.
constexpr uint32_t max_message_size = 0x80000000u;
// The compressed flag and the length before each message.
constexpr uint64_t frame_prefix_size = 5;

// Frees its buffer when it goes out of scope, so every return in nvc_grpc_call releases the
// serialised request and the raw answer.
struct buffer_owner {
  nvc_buffer buf{};
  ~buffer_owner() { nvc_buffer_free(&buf); }
};

uint32_t read_u32_be(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Only digits, at least one, all zero: "00" is a success, "0x" and "" are not.
bool status_is_ok(const char *status) {
  if (!status || !*status) return false;
  for (const char *p = status; *p; ++p)
    if (*p != '0') return false;
  return true;
}

// Releases the answer, so a failed call never hands back partial bytes.
bool fail_raw(nvc_buffer *response) {
  nvc_buffer_free(response);
  return false;
}

}  // namespace

nvc_socket_session *nvc_grpc_open(const nvc_http_conn *settings) {
  // Works on a copy, so the caller's settings keep their own version, header and encoding choices.
  nvc_http_conn conn = *settings;
  conn.http_version = NVC_HTTP_2_PRIOR_KNOWLEDGE;
  // Recorded headers let grpc-status and grpc-message be read after the body. No accept type and
  // no accept encoding keep the answer in identity encoding.
  conn.record_headers = 1;
  conn.ignore_errors = 0;
  conn.accept_type = nullptr;
  conn.accept_encoding = 0;
  nvc_socket_session *session = nvc_http_open(&conn);
  // libcurl 7.88 breaks a reused prior-knowledge HTTP/2 connection ("Error in
  // the HTTP2 framing layer" on the second request); a fresh connection per
  // call costs little on a local socket.
  if (session) {
    curl_easy_setopt(session->easy, CURLOPT_FORBID_REUSE, 1L);
    // The cap is one maximal frame with its five-byte prefix: 16 MiB + 5 bytes.
    nvc_http_set_max_answer_size(session, NVC_GRPC_MAX_MESSAGE_SIZE + frame_prefix_size);
  }
  return session;
}

void nvc_grpc_set_log_level(nvc_socket_session *session, int level) {
  nvc_http_set_log_level(session, level);
}

void nvc_grpc_close(nvc_socket_session **session) {
  if (!session || !*session) return;
  nvc_http_close(*session);
  *session = nullptr;
}

bool nvc_grpc_call_raw(nvc_socket_session *session, const char *path, const nvc_buffer *request,
                       nvc_buffer *response) {
  static const char r[] = "nvc_grpc_call_raw";
  const int level = nvc_http_get_log_level(session);

  char user_agent[64];
  const char *instance = nvc_config_get_instance_id();
  const char *version = nvc_config_get_version();
  snprintf(user_agent, sizeof(user_agent), "user-agent: grpc-c-nv_%s/%s (%s)",
           instance ? instance : "", version ? version : "", NV_PLATFORM);
  // grpc-timeout allows at most 8 digits.
  uint32_t budget = nvc_http_get_transfer_timeout(session);
  char timeout[64];
  // A budget of 5000 gives 'grpc-timeout: 5000m'. From 100000000 ms on, seconds are used; even the
  // largest uint32 gives 4294967S, seven digits.
  if (budget < 100000000u)
    snprintf(timeout, sizeof(timeout), "grpc-timeout: %um", budget);
  else
    snprintf(timeout, sizeof(timeout), "grpc-timeout: %uS", budget / 1000);
  const char *const lines[] = {"content-type: application/grpc", "te: trailers", user_agent,
                               "grpc-accept-encoding: identity", timeout};

  // The response buffer first holds the outgoing frame: flag byte 0 (uncompressed), the payload
  // length big-endian, then the payload. A 3-byte request therefore posts 8 bytes.
  nvc_buffer_clear(response);
  uint8_t flag = 0;
  nvc_buffer_append(response, &flag, 1);
  nvc_buffer_append_u32_be(response, static_cast<uint32_t>(request->len));
  if (request->len) nvc_buffer_append(response, request->data, request->len);

  nvc_log_write(r, nvc_log_level::debug, "NVC02105", 0, 0, "Issuing gRPC request '%s', %u bytes",
                path, static_cast<uint32_t>(request->len));
  // A response size of 0 makes nvc_http_request only send; the body is read frame by frame below.
  int32_t sent =
      nvc_http_request(session, path, lines, 5, response->data, static_cast<int32_t>(response->len),
                       nullptr, 0, 0, NVC_HTTP_POST, false);
  int64_t code = nvc_http_get_response_code(session);
  if (sent < 0 || code < 200 || code > 299) {
    nvc_log_write(r, level, "NVC02100", 0, 0, "Transport failed for gRPC request '%s'", path);
    return fail_raw(response);
  }

  const char *status = nvc_http_get_header(session, "grpc-status");
  // A missing grpc-status header is an error too, because status_is_ok refuses null.
  if (!status_is_ok(status)) {
    const char *message = nvc_http_get_header(session, "grpc-message");
    nvc_log_write(r, level, "NVC02101", 0, 0, "Received gRPC error response for '%s': (%s) %s",
                  path, status ? status : "", message ? message : "");
    return fail_raw(response);
  }

  // Cleared so that from here on the buffer holds only message payloads, joined in arrival order.
  nvc_buffer_clear(response);
  while (nvc_http_get_remaining(session) != 0) {
    uint8_t prefix[5];
    // The flag byte and the four length bytes are read in two calls; a short read on either one
    // ends the call.
    int32_t got = nvc_http_recv(session, prefix, 1);
    if (got == 1) {
      got = nvc_http_recv(session, prefix + 1, 4);
      if (got != 4) {
        nvc_log_write(r, level, "NVC02102", 0, 0,
                      "Failed to receive gRPC message header for '%s': (%d)", path, got);
        return fail_raw(response);
      }
    } else {
      nvc_log_write(r, level, "NVC02102", 0, 0,
                    "Failed to receive gRPC message header for '%s': (%d)", path, got);
      return fail_raw(response);
    }
    uint32_t size = read_u32_be(prefix + 1);
    // A nonzero flag marks a compressed frame, which is refused because only identity encoding is
    // offered.
    if (prefix[0] != 0 || size >= max_message_size) {
      nvc_log_write(r, level, "NVC02103", 0, 0,
                    "Received invalid gRPC message header for '%s' (compressed = %u, size = %u)",
                    path, prefix[0], size);
      return fail_raw(response);
    }
    int32_t remaining = nvc_http_get_remaining(session);
    // A negative remaining count skips this check, and the receive below then decides.
    if (remaining >= 0 && static_cast<uint32_t>(remaining) < size) {
      nvc_log_write(r, level, "NVC02104", 0, 0,
                    "Received runt gRPC message for '%s' (%d of %u bytes)", path, remaining, size);
      return fail_raw(response);
    }
    uint64_t at = response->len;
    nvc_buffer_extend(response, size);
    // An empty message (size 0) adds nothing and skips the receive.
    got = size ? nvc_http_recv(session, response->data + at, static_cast<int32_t>(size)) : 0;
    if (got < 0 || static_cast<uint32_t>(got) != size) {
      nvc_log_write(r, level, "NVC02104", 0, 0,
                    "Received runt gRPC message for '%s' (%d of %u bytes)", path, got, size);
      return fail_raw(response);
    }
    nvc_log_write(r, nvc_log_level::debug, "NVC02110", 0, 0,
                  "Received gRPC message for '%s', %u bytes", path, size);
  }
  // An answer with no frames yields true with an empty response.
  return true;
}

bool nvc_grpc_call(nvc_socket_session *session, const char *path, bool partial,
                   const google::protobuf::MessageLite *request,
                   google::protobuf::MessageLite *response) {
  static const char r[] = "nvc_grpc_call";
  const int level = nvc_http_get_log_level(session);
  response->Clear();
  if (!partial && !request->IsInitialized()) {
    nvc_log_write(r, level, "NVC02106", 0, 0,
                  "Failed to serialize gRPC input for '%s' with missing required fields: %s", path,
                  request->InitializationErrorString().c_str());
    return false;
  }
  size_t size = request->ByteSizeLong();
  buffer_owner in;
  // SerializePartialToArray and ParsePartialFromArray take int sizes, so both directions are
  // capped at 2^31 - 1 bytes.
  if (size > 0x7fffffffu) {
    nvc_log_write(r, level, "NVC02107", 0, 0,
                  "Failed to serialize gRPC input for '%s' with size %d", path, -1);
    return false;
  }
  // At least one byte is reserved, so an empty message is also serialised into a buffer.
  nvc_buffer_reserve(&in.buf, size ? size : 1);
  if (!request->SerializePartialToArray(in.buf.data, static_cast<int>(size))) {
    nvc_log_write(r, level, "NVC02107", 0, 0,
                  "Failed to serialize gRPC input for '%s' with size %d", path,
                  static_cast<int>(size));
    return false;
  }
  in.buf.len = size;

  buffer_owner out;
  if (!nvc_grpc_call_raw(session, path, &in.buf, &out.buf)) return false;
  if (out.buf.len > 0x7fffffffu ||
      !response->ParsePartialFromArray(out.buf.data, static_cast<int>(out.buf.len))) {
    nvc_log_write(r, level, "NVC02108", 0, 0, "Failed to parse gRPC output for '%s' with size %d",
                  path, static_cast<int>(out.buf.len));
    response->Clear();
    return false;
  }
  // With partial false, a response missing required fields is cleared and refused even though it
  // parsed.
  if (!partial && !response->IsInitialized()) {
    nvc_log_write(r, level, "NVC02109", 0, 0,
                  "Failed to parse gRPC output for '%s' with missing required fields: %s", path,
                  response->InitializationErrorString().c_str());
    response->Clear();
    return false;
  }
  return true;
}
