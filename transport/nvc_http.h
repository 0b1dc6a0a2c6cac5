// The small HTTP client used for every peer but the controller's packet
// exchange: sessions handed out as opaque pointers, requests, streamed reads
// with a wait on the socket, and the download of a URL into a file.
#pragma once

#include <stdint.h>

#include <memory>

#include "transport/nvc_socket.h"
#include "transport/nvc_socket_request.h"

nvc_socket_session *nvc_http_open(const nvc_http_conn *settings);
// -1 on error; otherwise the result of a first read into response when
// response_size is not 0, else 0.
int32_t nvc_http_request(nvc_socket_session *session, const char *path,
                         const char *const *header_lines, int32_t count, const uint8_t *body,
                         int32_t body_size, uint8_t *response, int32_t response_size,
                         uint32_t timeout_ms, nvc_http_method method, bool stream);
// POST when body_size is positive, else GET; buffered, the session's timeout.
int32_t nvc_http_request_simple(nvc_socket_session *session, const char *path,
                                const uint8_t *body, int32_t body_size, uint8_t *response,
                                int32_t response_size);
int32_t nvc_http_recv(nvc_socket_session *session, uint8_t *buffer, int32_t size);
int32_t nvc_http_get_remaining(nvc_socket_session *session);
void nvc_http_close(nvc_socket_session *session);

// A session owned by one scope, closed when the scope ends.
struct nvc_http_session_closer {
  void operator()(nvc_socket_session *session) const { nvc_http_close(session); }
};
typedef std::unique_ptr<nvc_socket_session, nvc_http_session_closer> nvc_http_session_owner;
int64_t nvc_http_get_response_code(nvc_socket_session *session);
uint32_t nvc_http_get_retry_after(nvc_socket_session *session);
const char *nvc_http_get_header(nvc_socket_session *session, const char *name);
const char *nvc_http_get_redirect(nvc_socket_session *session, uint16_t *port);
bool nvc_http_get_via_seen(nvc_socket_session *session);
void nvc_http_set_log_level(nvc_socket_session *session, int level);
// The most bytes of a buffered answer the session's next requests take.
void nvc_http_set_max_answer_size(nvc_socket_session *session, uint64_t bytes);
int nvc_http_get_log_level(nvc_socket_session *session);
uint32_t nvc_http_get_transfer_timeout(nvc_socket_session *session);
// The wait of the session's next requests, in ms; 0 counts as 1 ms, since
// libcurl takes 0 for no limit at all.
void nvc_http_set_transfer_timeout(nvc_socket_session *session, uint32_t ms);
const char *nvc_http_get_content_type(nvc_socket_session *session);
int32_t nvc_http_get_wait_fd(nvc_socket_session *session);
int32_t nvc_http_send_raw(nvc_socket_session *session, const uint8_t *data, int32_t length);
// Waits up to ms for the streamed response's socket to become readable.
void nvc_http_wait(nvc_socket_session *session, uint32_t ms);

// Downloads path into file (through "<file>.tmp", renamed on success). Without
// host the download goes to the controller. With expected_sha1 (20 raw
// bytes) a body with another digest is refused.
bool nvc_http_download(const char *path, const char *file, const char *host, uint16_t port,
                       const char *user, const char *password, bool https, bool verify,
                       const uint8_t *expected_sha1);
