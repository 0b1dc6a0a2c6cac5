// The request cycle on an HTTP(S) session: the body, the URL, the transfer
// through the session's multi handle, retries of overloaded peers and
// redirects, the Content-Type and Content-Length checks, buffered and
// streamed receiving, the recorded response headers and raw data after a
// protocol switch.
#pragma once

#include <stdint.h>

#include "transport/nvc_socket.h"

enum nvc_http_method : int32_t { NVC_HTTP_GET = 0, NVC_HTTP_POST = 1, NVC_HTTP_PUT = 2 };

// Makes the header bytes the first part of the next request's body.
int nvc_socket_send_header(nvc_socket_session *session, const uint8_t *header, int32_t header_len,
                           int32_t packet_len, const char *content_encoding);
// POSTs the prepared header followed by the data; buffered response.
int nvc_socket_send_data(nvc_socket_session *session, const char *path,
                         const char *const *header_lines, int32_t count, const uint8_t *data,
                         int32_t size, uint32_t timeout_ms);
int nvc_socket_request(nvc_socket_session *session, const char *path,
                       const char *const *header_lines, int32_t count, const uint8_t *body,
                       int32_t body_size, uint32_t timeout_ms, nvc_http_method method, bool stream);
int nvc_socket_send_request(nvc_socket_session *session, nvc_http_method method, const char *path,
                            const char *const *header_lines, int32_t count, uint32_t timeout_ms,
                            bool stream);

// Bytes copied, 0 at the end of the body, -11 when nothing is there yet
// (streamed), -1 on error.
int32_t nvc_socket_recv_data(nvc_socket_session *session, uint8_t *buffer, int32_t size);
uint64_t nvc_socket_get_received_size(const nvc_socket_session *session);
int32_t nvc_socket_get_remaining(const nvc_socket_session *session);
const char *nvc_socket_get_content_type(const nvc_socket_session *session);
bool nvc_socket_get_via_seen(const nvc_socket_session *session);
int64_t nvc_socket_get_response_code(const nvc_socket_session *session);
uint32_t nvc_socket_get_retry_after(const nvc_socket_session *session);
const char *nvc_socket_get_redirect(const nvc_socket_session *session, uint16_t *port);
// Names are recorded in lower case; callers pass lower-case names.
const char *nvc_socket_get_header(const nvc_socket_session *session, const char *name);
int32_t nvc_socket_get_wait_fd(const nvc_socket_session *session);
int32_t nvc_socket_send_raw(nvc_socket_session *session, const uint8_t *data, int32_t length);

// Sleeps whole seconds unless the shutdown flag comes to differ from
// shutdown_before (its value when the caller's work began), which ends the
// sleep within a second; false when it did.
bool nvc_socket_sleep(uint32_t seconds, uint8_t shutdown_before);
