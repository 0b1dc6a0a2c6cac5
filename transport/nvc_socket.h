// HTTP(S) sessions over libcurl: the connection settings of one peer, the
// session record, process-wide set-up with the shared cookie store, opening
// and closing a session, its base URL with the routing entry, its header
// list and the masked HTTP trace. The request cycle that runs on a session
// lives in transport/nvc_socket_request.h.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

#include <string>

#include "runtime/nvc_buffer.h"

struct ssl_st;

// Connection settings of one peer. The caller owns the record and its texts
// and zeroes it before filling; the session keeps only the url_host pointer,
// so that text must outlive the session.
struct nvc_http_conn {
  const char *host;
  uint16_t port;
  const char *url_host;
  const char *unix_socket_path;
  const char *user;
  const char *password;
  const char *path;
  int32_t header_count;
  const char *const *headers;
  // Null follows libcurl's default (the proxy environment variables); an
  // empty text disables every proxy.
  const char *proxy;
  uint8_t https;
  uint8_t verify_server;
  uint8_t client_cert;
  const char *ca_path;
  const char *cert_path;
  const char *key_path;
  int32_t connect_timeout_ms;
  int32_t transfer_timeout_ms;
  uint8_t quiet;
  uint8_t ignore_errors;
  uint8_t share_cookies;
  uint8_t follow_redirects;
  uint8_t retry;
  int32_t max_retries;
  const char *accept_type;
  int32_t http_version;
  uint8_t record_headers;
  uint8_t accept_encoding;
};

enum nvc_http_version : int32_t {
  NVC_HTTP_1_1 = 0,
  NVC_HTTP_1_0 = 1,
  NVC_HTTP_2 = 2,
  NVC_HTTP_2_PRIOR_KNOWLEDGE = 3,
};

enum nvc_socket_scheme : int32_t { NVC_SCHEME_HTTPS = 2, NVC_SCHEME_HTTP = 3 };

// Body of the current request: header bytes first, then data bytes. The
// bytes belong to the caller.
struct nvc_socket_upload {
  const uint8_t *header;
  uint64_t header_len;
  const uint8_t *data;
  uint64_t data_len;
  uint64_t offset;
};

struct nvc_socket_receive_state {
  nvc_buffer buffer;
  uint64_t read_offset;
  uint8_t *user_buffer;
  uint64_t user_len;
  uint64_t skip;
  double content_remaining;
  uint32_t transport_error;
  uint8_t user_full;
};

// Longest URL a request goes to, base URL included: a longer one is refused,
// never cut, since a shortened URL names another resource.
constexpr size_t NVC_SOCKET_MAX_URL_LENGTH = 255;

// Most bytes of a buffered answer that a session holds unless its opener
// sets a cap that fits what the peer carries: a document of a few MiB.
constexpr uint64_t NVC_SOCKET_DEFAULT_MAX_ANSWER_SIZE = 4ULL << 20;

struct nvc_socket_session {
  CURL *easy;
  CURLM *multi;
  int32_t fd;
  ssl_st *ssl;
  curl_slist *header_list;
  int32_t scheme;
  char base_url[NVC_SOCKET_MAX_URL_LENGTH + 1];
  const char *url_host;
  curl_slist *connect_to;
  char path[256];
  nvc_socket_upload upload;
  nvc_socket_receive_state receive;
  char content_type[64];
  uint8_t accept_check;
  uint8_t via_seen;
  uint8_t stream;
  uint8_t paused;
  char error_buf[CURL_ERROR_SIZE];
  uint8_t subject_header;
  uint8_t role_header;
  uint8_t upgrade;
  uint8_t switched;
  char content_encoding[64];
  char *subject_id;
  int32_t log_level;
  uint8_t record_headers;
  uint8_t ignore_errors;
  uint8_t follow_redirects;
  uint8_t retry;
  uint32_t max_retries;
  uint32_t retry_after_ms;
  char redirect_user[64];
  char redirect_password[64];
  char redirect_host[256];
  uint16_t redirect_port;
  uint32_t transfer_timeout_ms;
  int64_t response_code;
  nvc_buffer response_headers;

  // A small POST body of two parts joined, so libcurl sends it from memory.
  nvc_buffer post_body;
  // libcurl decodes bodies for this session (accept_encoding).
  uint8_t decode_content;
  // The final response of the current attempt names a content encoding, so
  // its Content-Length counts encoded bytes, not the bytes delivered.
  uint8_t encoded_body;
  // A buffered answer longer than this stops its transfer and fails the
  // request; streamed bodies go to the caller and are not counted.
  uint64_t max_answer_size;
  // The shutdown flag when the current request began: a shutdown requested
  // since ends its waits.
  uint8_t shutdown_at_start;
};

// Once per process, before any session.
bool nvc_socket_init();

nvc_socket_session *nvc_socket_connect_ex(const nvc_http_conn *settings, bool subject_header,
                                          bool role_header, bool verbose);
// The controller connection, built from the settings.
nvc_socket_session *nvc_socket_connect();
void nvc_socket_close(nvc_socket_session *session, bool clear_cookies);

// Writes the base URL (NVC_SOCKET_MAX_URL_LENGTH + 1 bytes) and replaces the routing entry when the
// session's url_host differs from host; 0 or libcurl's error code.
int set_base_url(nvc_socket_session *session, char *out_url, bool https, const char *host,
                 uint16_t port, const char *user, const char *password);

int append_curl_header(nvc_socket_session *session, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int remove_curl_header(nvc_socket_session *session, const char *text, bool whole);
int update_session_headers(nvc_socket_session *session, const char *content_encoding);

// Zeroes every field but the buffer, whose bytes are wiped; the storage is
// freed when release is set or the buffer holds more than 8 MiB.
void reset_receive_state(nvc_socket_receive_state *state, bool release);

// Appends one line to a libcurl list; running out of memory is fatal.
curl_slist *nvc_socket_slist_append(curl_slist *list, const char *text);
// Replaces the routing entry by the given one (none when entry is null) and
// hands it to libcurl; 0 or libcurl's error code.
int nvc_socket_set_route(nvc_socket_session *session, const char *entry);

// Whether a role instance id of length bytes can go out as the
// "X-Role-Inst-ID" line: it fits a header line, holds no CR, LF or NUL, and
// neither begins nor ends with a blank or a tab. Nothing is logged.
bool nvc_socket_role_header_fits(const char *role_id, size_t length);

// A header line of length bytes may be sent only when it holds no CR, LF or
// NUL, which would end it early or add lines of their own; otherwise
// NVC00391 names the header (never its value) under routine and the result
// is false.
bool nvc_socket_header_line_ok(const char *routine, const char *line, size_t length);

// Masks the secrets a URL in a log line may carry: the API key after
// "/validate/" of the key validation URL, written as asterisks up to a blank,
// a '?' or the end of the text, and the password of any "user:password@".
void nvc_socket_mask_url(std::string *text);
// libcurl's text for a failed call on the session: what it wrote into the
// session's error buffer, else the code's own text. libcurl quotes a proxy
// URL that it cannot use whole, so the text is masked as a URL is. Valid
// until the next call on the same thread.
const char *nvc_socket_error_text(const nvc_socket_session *session, CURLcode code);

void nvc_socket_set_log_level(nvc_socket_session *session, int level);
// The cap of the buffered answers of the session's next requests (bytes).
void nvc_socket_set_max_answer_size(nvc_socket_session *session, uint64_t bytes);
int nvc_socket_get_log_level(const nvc_socket_session *session);
uint32_t nvc_socket_get_transfer_timeout(const nvc_socket_session *session);
int32_t nvc_socket_get_scheme(const nvc_socket_session *session);

// Fills the controller's connection settings from the settings record into a
// record the caller has zeroed (defined with the settings-record code).
void nvc_config_init_http_conn(nvc_http_conn *conn);
