/*
 * Opens and configures libcurl sessions for HTTP requests; each session pairs one easy handle with
 * its own multi handle. nvc_socket_init runs before any session: it sends libcurl's allocations
 * through the agent's memory wrappers and builds the process-wide cookie share, guarded by the
 * system lock. nvc_socket_connect_ex turns an nvc_http_conn into a session through set_options,
 * which sets the base URL, routing, header list, TLS and timeouts; nvc_socket_close frees it. The
 * session's header list is only changed while detached from the easy handle, then set again.
 * Tracing masks credentials in headers, URLs and received bodies before anything reaches the log.
 */
#include "transport/nvc_socket.h"

#include <ctype.h>
#include <openssl/ssl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_url_mask.h"
#include "runtime/zrt_system.h"
#include "transport/nvc_config.h"
#include "transport/nvc_encoding.h"
#include "transport/nvc_packet.h"

namespace {

// Process-wide share handle that sessions join to exchange cookies. nvc_socket_init sets it only
// after every share option succeeded, and a non-null value makes later init calls return at once.
CURLSH *nvc_socket_share = nullptr;

// A receive buffer larger than this (8 MiB) is freed instead of cleared when the receive state is
// reset, so one large body does not keep its memory for the rest of the session.
const uint64_t receive_release_size = 8388608;
// Used for both the connect and the transfer timeout when the setting is 0 or negative: 120000 ms,
// two minutes.
const int32_t default_timeout_ms = 120000;
// Also the length reference for nvc_socket_role_header_fits, which subtracts the "%s" and the NUL
// from its size.
const char role_header_format[] = "X-Role-Inst-ID: %s";
// The longest header line that append_curl_header adds.
const size_t max_header_line = 255;

// libcurl may ask for zero bytes; the agent's wrappers answer that with no
// block, which libcurl would take for exhaustion.
void *curl_alloc(size_t size) { return nvc_mem_alloc(size ? size : 1); }
// Same rule as curl_alloc: a zero size becomes 1, so a shrink to zero still returns a block.
void *curl_realloc(void *block, size_t size) { return nvc_mem_realloc(block, size ? size : 1); }
// Both factors are raised to at least 1, so a zero count or size gives a one-byte block, never
// null.
void *curl_calloc(size_t count, size_t size) {
  return nvc_mem_calloc(count ? count : 1, size ? size : 1);
}
char *curl_strdup(const char *text) { return nvc_mem_strdup(text); }

// Every kind of shared data libcurl locks is mapped onto the single system lock; the access mode
// and user pointer are ignored.
void nvc_socket_share_lock(CURL *, curl_lock_data, curl_lock_access, void *) {
  nvc_system_lock();
}

void nvc_socket_share_unlock(CURL *, curl_lock_data, void *) { nvc_system_unlock(); }

// Applies the header list; the list is detached first so libcurl never holds
// a list being changed.
int apply_header_list(nvc_socket_session *session, const char *routine) {
  // Sets the whole current list in one call; callers detach the list before changing it, so this
  // is the step that hands the edited list back to libcurl.
  CURLcode rc = curl_easy_setopt(session->easy, CURLOPT_HTTPHEADER, session->header_list);
  if (rc != CURLE_OK) {
    nvc_log_write(routine, session->log_level, "NVC00302", 0, 0, "Unable to set %s: (%d) %s",
                  "CURLOPT_HTTPHEADER", rc, nvc_socket_error_text(session, rc));
    return -1;
  }
  return 0;
}

// A host with a colon is taken as an IPv6 literal unless it already starts with a bracket.
// Example: "::1" needs brackets, "[::1]" and "ctrl.local" do not.
bool needs_brackets(const char *host) { return strchr(host, ':') && host[0] != '['; }

// An IPv6 literal must be bracketed in a URL and in a routing entry.
std::string bracketed(const char *host) {
  if (!needs_brackets(host)) return host;
  return std::string("[") + host + "]";
}

// ---- trace

// Header names whose values never reach the log, in either direction.
const char *const masked_headers[] = {
    "Authorization",        "Proxy-authorization",      "X-Norvane-API-Key",
    "X-Norvane-Identity-Token", "X-AWS-EC2-Metadata-Token", "Cookie",
    "Set-Cookie",
};

// Compares only the name before the first colon, case-insensitively and by exact length, so
// "Cookie2: x" does not match "Cookie". On a match, value_at points just past the colon: for
// "Cookie: a=b" the name length is 6 and value_at is 7.
bool is_masked_header(const char *line, size_t len, size_t *value_at) {
  const char *colon = static_cast<const char *>(memchr(line, ':', len));
  if (!colon) return false;
  size_t name_len = static_cast<size_t>(colon - line);
  for (const char *name : masked_headers) {
    if (strlen(name) == name_len && strncasecmp(line, name, name_len) == 0) {
      *value_at = name_len + 1;
      return true;
    }
  }
  return false;
}

// Works on a copy, so libcurl's buffer is never changed. A masked header keeps its spaces and
// loses every other value character: "Cookie: a=b" is logged as "Cookie: ***". Any other line only
// has URL passwords and validate keys masked.
void trace_line(CURL *easy, char marker, const char *line, size_t len) {
  std::string text(line, len);
  size_t value_at = 0;
  if (is_masked_header(line, len, &value_at)) {
    for (size_t i = value_at; i < text.size(); ++i)
      if (text[i] != ' ') text[i] = '*';
  } else {
    nvc_socket_mask_url(&text);
  }
  nvc_log_write("debug_callback", nvc_log_level::trace, "NVC00354", 0, 0, "Session %p: %c %.*s",
                static_cast<void *>(easy), marker, static_cast<int>(text.size()), text.c_str());
}

// Splits a block into lines at each LF, drops a trailing CR and skips runs of empty lines.
// Example: "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" gives exactly two trace lines, "HTTP/1.1 200 OK" and
// "A: b".
void trace_text_block(CURL *easy, char marker, const char *data, size_t size) {
  size_t at = 0;
  while (at < size) {
    while (at < size && (data[at] == '\r' || data[at] == '\n')) ++at;
    if (at >= size) break;
    const char *end = static_cast<const char *>(memchr(data + at, '\n', size - at));
    size_t stop = end ? static_cast<size_t>(end - data) : size;
    size_t len = stop - at;
    if (len > 0 && data[at + len - 1] == '\r') --len;
    trace_line(easy, marker, data + at, len);
    at = stop;
  }
}

// Text and header blocks are traced line by line with the markers '*', '<' and '>'; body and TLS
// data fall through to a length-and-hex dump marked '[', ']', '{' or '}', with '?' for any other
// kind. libcurl requires 0 as the return value.
int debug_callback(CURL *easy, curl_infotype type, char *data, size_t size, void *) {
  switch (type) {
    case CURLINFO_TEXT:
      trace_text_block(easy, '*', data, size);
      return 0;
    case CURLINFO_HEADER_IN:
      trace_text_block(easy, '<', data, size);
      return 0;
    case CURLINFO_HEADER_OUT:
      trace_text_block(easy, '>', data, size);
      return 0;
    default:
      break;
  }
  char marker = '?';
  if (type == CURLINFO_DATA_IN) marker = '[';
  if (type == CURLINFO_DATA_OUT) marker = ']';
  if (type == CURLINFO_SSL_DATA_IN) marker = '{';
  if (type == CURLINFO_SSL_DATA_OUT) marker = '}';
  if (nvc_log_get_level() <= nvc_log_level::trace) return 0;
  char hex[1024];
  // Received bodies carry credentials (the provisioning answer's private key,
  // metadata session tokens), also compressed where no marker shows: their
  // bytes never reach the log, only their length.
  if (type == CURLINFO_DATA_IN) {
    snprintf(hex, sizeof(hex), "%s", "********");
  } else {
    // At most 511 bytes are dumped: two hex characters each make 1022, which with the NUL fits the
    // 1024-byte buffer.
    size_t dump = size < 511 ? size : 511;
    if (nvc_http_hex_encode(reinterpret_cast<const uint8_t *>(data), dump, hex, sizeof(hex)) < 0)
      hex[0] = '\0';
  }
  nvc_log_write("debug_callback", nvc_log_level::debug, "NVC00355", 0, 0,
                "Session %p: %c %u bytes: %s", static_cast<void *>(easy), marker,
                static_cast<unsigned>(size), hex);
  return 0;
}

// ---- TLS context for HTTP/2 with prior knowledge

const unsigned char h2_protocols[] = {0x02, 'h', '2'};

// The handshake goes on with SSL_TLSEXT_ERR_OK whatever SSL_select_next_proto finds in the
// server's list.
int npn_select_callback(SSL *, unsigned char **out, unsigned char *outlen,
                        const unsigned char *in, unsigned int inlen, void *) {
  SSL_select_next_proto(out, outlen, in, inlen, h2_protocols, sizeof(h2_protocols));
  return SSL_TLSEXT_ERR_OK;
}

// Installed only for HTTPS with HTTP/2 prior knowledge. The protocol list is in the TLS wire
// format, a length byte followed by the name, so only "h2" is offered.
CURLcode ssl_ctx_callback(CURL *, void *ssl_ctx, void *) {
  SSL_CTX *ctx = static_cast<SSL_CTX *>(ssl_ctx);
  SSL_CTX_set_next_proto_select_cb(ctx, npn_select_callback, nullptr);
  SSL_CTX_set_alpn_protos(ctx, h2_protocols, sizeof(h2_protocols));
  return CURLE_OK;
}

// ---- opening

template <typename T>
bool set_easy(nvc_socket_session *session, CURLoption option, const char *name, T value) {
  // The macros below pass the option's own spelling as name, so a failure log names the exact
  // option that libcurl rejected.
  CURLcode rc = curl_easy_setopt(session->easy, option, value);
  if (rc == CURLE_OK) return true;
  nvc_log_write("nvc_socket_connect_ex", session->log_level, "NVC00302", 0, 0,
                "Unable to set %s: (%d) %s", name, rc, nvc_socket_error_text(session, rc));
  return false;
}

// Multi-handle counterpart of set_easy; it logs with curl_multi_strerror, since a multi handle has
// no error buffer.
template <typename T>
bool set_multi(nvc_socket_session *session, CURLMoption option, const char *name, T value) {
  CURLMcode rc = curl_multi_setopt(session->multi, option, value);
  if (rc == CURLM_OK) return true;
  nvc_log_write("nvc_socket_connect_ex", session->log_level, "NVC00365", 0, 0,
                "Unable to set %s: (%d) %s", name, rc, curl_multi_strerror(rc));
  return false;
}

// The stringified option, for example "CURLOPT_MAXCONNECTS", becomes the name in the failure log.
#define SET_EASY(s, opt, value) set_easy(s, opt, #opt, value)
#define SET_MULTI(s, opt, value) set_multi(s, opt, #opt, value)

// Also frees half-built sessions from nvc_socket_connect_ex, so each step checks its handle. The
// easy handle leaves the multi handle before either is cleaned up. The receive buffer is zeroed
// before it is released.
void free_session(nvc_socket_session *session) {
  if (session->multi && session->easy) curl_multi_remove_handle(session->multi, session->easy);
  if (session->multi) curl_multi_cleanup(session->multi);
  if (session->easy) curl_easy_cleanup(session->easy);
  curl_slist_free_all(session->connect_to);
  curl_slist_free_all(session->header_list);
  nvc_buffer_free(&session->response_headers);
  nvc_buffer_free(&session->post_body);
  session->upload = nvc_socket_upload{};
  reset_receive_state(&session->receive, true);
  free(session->subject_id);
  free(session);
}

// Always returns true, since a failure only loses cookie sharing. The system lock is held while
// the share is joined, the same lock the share's lock callbacks take.
bool join_cookie_share(nvc_socket_session *session) {
  nvc_system_lock();
  // A session without the share still works, only without shared cookies.
  if (SET_EASY(session, CURLOPT_SHARE, nvc_socket_share)) {
    SET_EASY(session, CURLOPT_COOKIEFILE, "");
  }
  nvc_system_unlock();
  return true;
}

// Each non-null configured header is checked for CR, LF and NUL before it is appended, and one bad
// line fails the whole session. An accept type also turns on accept_check and is kept in
// content_type. "Expect:" with an empty value stops libcurl from sending its own Expect header.
bool build_header_list(nvc_socket_session *session, const nvc_http_conn *settings) {
  const char *r = "nvc_socket_connect_ex";
  for (int32_t i = 0; i < settings->header_count; ++i) {
    if (!settings->headers || !settings->headers[i]) continue;
    const char *line = settings->headers[i];
    if (!nvc_socket_header_line_ok(r, line, strlen(line))) return false;
    session->header_list = nvc_socket_slist_append(session->header_list, line);
  }
  if (settings->accept_type && settings->accept_type[0]) {
    std::string accept = std::string("Accept: ") + settings->accept_type;
    if (!nvc_socket_header_line_ok(r, accept.c_str(), accept.size())) return false;
    snprintf(session->content_type, sizeof(session->content_type), "%s", settings->accept_type);
    session->accept_check = 1;
    char line[64];
    snprintf(line, sizeof(line), "Accept: %s", settings->accept_type);
    session->header_list = nvc_socket_slist_append(session->header_list, line);
  }
  session->header_list = nvc_socket_slist_append(session->header_list, "Expect:");
  return SET_EASY(session, CURLOPT_HTTPHEADER, session->header_list);
}

// Any value other than the three listed, including an unset one, selects HTTP/1.1.
long curl_http_version(int32_t version) {
  switch (version) {
    case NVC_HTTP_1_0:
      return CURL_HTTP_VERSION_1_0;
    case NVC_HTTP_2:
      return CURL_HTTP_VERSION_2_0;
    case NVC_HTTP_2_PRIOR_KNOWLEDGE:
      return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    default:
      return CURL_HTTP_VERSION_1_1;
  }
}

// Verification uses the CA file named by ca_path, or ca_path plus ".current" when that file exists
// and is readable: for "/etc/ca.pem" that is "/etc/ca.pem.current". The peer check is on or off
// with verify_server, and the host check uses 2, which makes libcurl match the name against the
// certificate. A client certificate and key are set only when client_cert is set.
bool set_tls_options(nvc_socket_session *session, const nvc_http_conn *settings) {
  if (settings->verify_server) {
    const char *chosen = settings->ca_path;
    char current[4096];
    // A CA bundle being replaced is written beside the old one first. Without
    // a CA path there is no such copy: ".current" alone would name a file in
    // whatever the working directory is.
    if (settings->ca_path && settings->ca_path[0]) {
      int n = snprintf(current, sizeof(current), "%s.current", settings->ca_path);
      if (n > 0 && static_cast<size_t>(n) < sizeof(current) && access(current, R_OK) == 0)
        chosen = current;
    }
    if (!SET_EASY(session, CURLOPT_CAINFO, chosen)) return false;
  }
  if (!SET_EASY(session, CURLOPT_SSL_VERIFYPEER, settings->verify_server ? 1L : 0L)) return false;
  if (!SET_EASY(session, CURLOPT_SSL_VERIFYHOST, settings->verify_server ? 2L : 0L)) return false;
  if (settings->client_cert) {
    if (!SET_EASY(session, CURLOPT_SSLCERT, settings->cert_path)) return false;
    if (!SET_EASY(session, CURLOPT_SSLKEY, settings->key_path)) return false;
  }
  return true;
}

// Option order matters: the error buffer is set first, so later failures can report libcurl's own
// text through nvc_socket_error_text. One connection per handle, no pipelining and a single stream
// keep every request on one connection, reused for at most 600 seconds. Any failed required option
// fails the whole session; only cookie sharing, content decoding, verbose tracing and quick exit
// may fail without that.
bool set_options(nvc_socket_session *session, const nvc_http_conn *settings, bool subject_header,
                 bool role_header, bool verbose, int32_t connect_timeout) {
  if (!SET_EASY(session, CURLOPT_ERRORBUFFER, session->error_buf)) return false;
  if (settings->share_cookies) join_cookie_share(session);
  if (!SET_EASY(session, CURLOPT_MAXCONNECTS, 1L)) return false;
  if (!SET_MULTI(session, CURLMOPT_MAXCONNECTS, 1L)) return false;
  if (!SET_MULTI(session, CURLMOPT_PIPELINING, 0L)) return false;
  if (!SET_MULTI(session, CURLMOPT_MAX_CONCURRENT_STREAMS, 1L)) return false;
  if (!SET_EASY(session, CURLOPT_MAXAGE_CONN, 600L)) return false;
  if (settings->unix_socket_path &&
      !SET_EASY(session, CURLOPT_UNIX_SOCKET_PATH, settings->unix_socket_path))
    return false;

  session->url_host = settings->url_host;
  if (set_base_url(session, session->base_url, settings->https != 0,
                   settings->host ? settings->host : "", settings->port, settings->user,
                   settings->password) != 0)
    return false;
  snprintf(session->path, sizeof(session->path), "%s", settings->path ? settings->path : "");
  if (!build_header_list(session, settings)) return false;

  session->subject_header = subject_header ? 1 : 0;
  session->role_header = role_header ? 1 : 0;
  session->subject_id = nvc_mem_strdup("");
  if (update_session_headers(session, nullptr) != 0) return false;

  if (settings->accept_encoding) {
    // Without decoding the body still arrives, only undecoded.
    session->decode_content = SET_EASY(session, CURLOPT_ACCEPT_ENCODING, "") ? 1 : 0;
  }
  int32_t version = settings->http_version;
  if (!SET_EASY(session, CURLOPT_HTTP_VERSION, curl_http_version(version))) return false;
  // libcurl has dropped NPN (the option is a no-op now); ALPN carries the offer.
  long negotiate = settings->https && version == NVC_HTTP_2 ? 1L : 0L;
  if (!SET_EASY(session, CURLOPT_SSL_ENABLE_ALPN, negotiate)) return false;
  if (settings->https && version == NVC_HTTP_2_PRIOR_KNOWLEDGE &&
      !SET_EASY(session, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback))
    return false;
  if (!SET_EASY(session, CURLOPT_TCP_NODELAY, 1L)) return false;
  if (settings->proxy) {
    std::string shown = settings->proxy;
    nvc_url_mask_password(&shown);
    nvc_log_write("nvc_socket_connect_ex", nvc_log_level::trace, "NVC00351", 0, 0,
                  "Using explicit proxy: %s", shown.c_str());
    if (!SET_EASY(session, CURLOPT_PROXY, settings->proxy)) return false;
  } else {
    nvc_log_write("nvc_socket_connect_ex", nvc_log_level::trace, "NVC00352", 0, 0,
                  "Using default proxy");
  }
  if (!SET_EASY(session, CURLOPT_FOLLOWLOCATION, 0L)) return false;
  if (settings->https && !set_tls_options(session, settings)) return false;
  session->scheme = settings->https ? NVC_SCHEME_HTTPS : NVC_SCHEME_HTTP;
  if (verbose) {
    curl_easy_setopt(session->easy, CURLOPT_DEBUGFUNCTION, debug_callback);
    curl_easy_setopt(session->easy, CURLOPT_VERBOSE, 1L);
  }
  if (!SET_EASY(session, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout)))
    return false;
  if (!SET_EASY(session, CURLOPT_NOPROGRESS, 1L)) return false;
  if (!SET_EASY(session, CURLOPT_NOSIGNAL, 1L)) return false;
  // libcurl joins its resolver thread when a transfer ends, so a name lookup
  // that outlasts the request's budget (tens of seconds with a name server
  // that never answers) would hold the request until the lookup gives up.
  // With this the thread is left to end with its lookup and to free what it
  // holds; the request ends within its budget. Failing to set it only makes
  // such a request late.
  SET_EASY(session, CURLOPT_QUICK_EXIT, 1L);
  return true;
}

}  // namespace

// Never returns null: an allocation failure ends the process. Callers therefore assign the result
// straight back to their list without losing it.
curl_slist *nvc_socket_slist_append(curl_slist *list, const char *text) {
  curl_slist *result = curl_slist_append(list, text);
  if (!result) {
    nvc_system_fatal(12, "Failed to allocate slist element");
    abort();
  }
  return result;
}

// The masked text lives in a thread-local string, so the pointer stays valid only until the next
// call on the same thread. Without libcurl's error-buffer text, the generic text for the code is
// returned.
const char *nvc_socket_error_text(const nvc_socket_session *session, CURLcode code) {
  if (!session->error_buf[0]) return curl_easy_strerror(code);
  thread_local std::string shown;
  shown = session->error_buf;
  nvc_socket_mask_url(&shown);
  return shown.c_str();
}

void nvc_socket_mask_url(std::string *text) {
  nvc_url_mask_password(text);
  static const char marker[] = "/validate/";
  size_t at = text->find(marker);
  if (at == std::string::npos) return;
  size_t end = text->find_first_of(" ?", at + sizeof(marker) - 1);
  if (end == std::string::npos) end = text->size();
  for (size_t i = at + sizeof(marker) - 1; i < end; ++i) (*text)[i] = '*';
}

// The line is the 16-character "X-Role-Inst-ID: " prefix plus the id, so ids up to 239 bytes fit
// the 255-byte limit; a 36-character id gives a 52-character line.
bool nvc_socket_role_header_fits(const char *role_id, size_t length) {
  // A receiver strips the blanks around a header's value: an id that
  // begins or ends with one would reach the controller as another id.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (length > 0 && (blank(role_id[0]) || blank(role_id[length - 1]))) return false;
  // The format's "%s" gives way to the id.
  return sizeof(role_header_format) - 3 + length <= max_header_line &&
         !memchr(role_id, '\r', length) && !memchr(role_id, '\n', length) &&
         !memchr(role_id, '\0', length);
}

// Accepts a line only when none of its first length bytes is CR, LF or NUL. Example: for "X-Key:
// a\r\nb" the scan stops at the CR, and only "X-Key" is logged.
bool nvc_socket_header_line_ok(const char *routine, const char *line, size_t length) {
  size_t clean = 0;
  while (clean < length && line[clean] != '\r' && line[clean] != '\n' && line[clean] != '\0')
    ++clean;
  if (clean == length) return true;
  // Only the name is logged: the value may be a key or a token.
  size_t name = strcspn(line, ":\r\n");
  if (name > length) name = length;
  nvc_log_write(routine, nvc_log_level::error, "NVC00391", 0, 0,
                "Header %.*s holds a line break or NUL; not sent", static_cast<int>(name), line);
  return false;
}

// Passing null only clears the route. The old list is detached from the easy handle before it is
// freed, so libcurl never holds a freed list. The libcurl code is returned as an int, 0 on
// success.
int nvc_socket_set_route(nvc_socket_session *session, const char *entry) {
  curl_easy_setopt(session->easy, CURLOPT_CONNECT_TO, nullptr);
  curl_slist_free_all(session->connect_to);
  session->connect_to = entry ? nvc_socket_slist_append(nullptr, entry) : nullptr;
  CURLcode rc = curl_easy_setopt(session->easy, CURLOPT_CONNECT_TO, session->connect_to);
  if (rc != CURLE_OK) {
    nvc_log_write("set_base_url", session->log_level, "NVC00302", 0, 0,
                  "Unable to set %s: (%d) %s", "CURLOPT_CONNECT_TO", rc,
                  nvc_socket_error_text(session, rc));
  }
  return rc;
}

// ---- process set-up

bool nvc_socket_init() {
  // A repeated call is a no-op once the share exists. Each failure below undoes the global init,
  // so a later call can start again from scratch.
  if (nvc_socket_share) return true;
  CURLcode rc = curl_global_init_mem(CURL_GLOBAL_ALL, curl_alloc, free, curl_realloc, curl_strdup,
                                     curl_calloc);
  if (rc != CURLE_OK) {
    nvc_log_write("nvc_socket_init", nvc_log_level::error, "NVC00348", 0, 0,
                  "Failed to initialize cURL library (%d)", rc);
    return false;
  }
  CURLSH *share = curl_share_init();
  if (!share) {
    nvc_log_write("nvc_socket_init", nvc_log_level::error, "NVC00349", 0, 0,
                  "Failed to initialize cURL share handle");
    curl_global_cleanup();
    return false;
  }
  // The lock and unlock callbacks are installed before cookies are shared, so the shared cookie
  // data is never reached without the lock.
  struct {
    CURLSHoption option;
    const char *name;
  } const steps[] = {
      {CURLSHOPT_LOCKFUNC, "CURLSHOPT_LOCKFUNC"},
      {CURLSHOPT_UNLOCKFUNC, "CURLSHOPT_UNLOCKFUNC"},
      {CURLSHOPT_SHARE, "CURLSHOPT_SHARE"},
  };
  for (const auto &step : steps) {
    CURLSHcode src = CURLSHE_OK;
    if (step.option == CURLSHOPT_LOCKFUNC)
      src = curl_share_setopt(share, step.option, nvc_socket_share_lock);
    else if (step.option == CURLSHOPT_UNLOCKFUNC)
      src = curl_share_setopt(share, step.option, nvc_socket_share_unlock);
    else
      src = curl_share_setopt(share, step.option, CURL_LOCK_DATA_COOKIE);
    if (src != CURLSHE_OK) {
      nvc_log_write("nvc_socket_init", nvc_log_level::error, "NVC00350", 0, 0,
                    "Unable to set %s: (%d) %s", step.name, src, curl_share_strerror(src));
      curl_share_cleanup(share);
      curl_global_cleanup();
      return false;
    }
  }
  nvc_socket_share = share;
  return true;
}

// ---- sessions

nvc_socket_session *nvc_socket_connect_ex(const nvc_http_conn *settings, bool subject_header,
                                          bool role_header, bool verbose) {
  // Zero or a negative value selects two minutes for each timeout. The connect timeout goes to
  // libcurl here; the transfer timeout is only stored in the session.
  int32_t connect_timeout =
      settings->connect_timeout_ms > 0 ? settings->connect_timeout_ms : default_timeout_ms;
  int32_t transfer_timeout =
      settings->transfer_timeout_ms > 0 ? settings->transfer_timeout_ms : default_timeout_ms;

  // The block is zeroed, so every pointer and flag starts null or 0; the fields set below are the
  // ones whose start value is not 0.
  nvc_socket_session *session =
      static_cast<nvc_socket_session *>(nvc_mem_calloc(1, sizeof(nvc_socket_session)));
  session->fd = -1;
  // -1 marks the remaining content length as unknown, the same value reset_receive_state restores.
  session->receive.content_remaining = -1;
  // A quiet session logs its failures at trace level instead of error level.
  session->log_level = settings->quiet ? nvc_log_level::trace : nvc_log_level::error;
  session->record_headers = settings->record_headers;
  session->ignore_errors = settings->ignore_errors;
  session->follow_redirects = settings->follow_redirects;
  session->retry = settings->retry;
  // A max_retries of 0 or below becomes 10.
  session->max_retries = settings->max_retries > 0 ? static_cast<uint32_t>(settings->max_retries)
                                                   : 10;
  session->max_answer_size = NVC_SOCKET_DEFAULT_MAX_ANSWER_SIZE;

  // Each failure below goes through free_session, which copes with whichever handles exist so far.
  session->multi = curl_multi_init();
  if (!session->multi) {
    nvc_log_write("nvc_socket_connect_ex", session->log_level, "NVC00366", 0, 0,
                  "Unable to do curl_multi_init");
    free_session(session);
    return nullptr;
  }
  session->easy = curl_easy_init();
  if (!session->easy) {
    nvc_log_write("nvc_socket_connect_ex", session->log_level, "NVC00300", 0, 0,
                  "Unable to do curl_easy_init");
    free_session(session);
    return nullptr;
  }
  if (!set_options(session, settings, subject_header, role_header, verbose, connect_timeout)) {
    free_session(session);
    return nullptr;
  }
  session->transfer_timeout_ms = static_cast<uint32_t>(transfer_timeout);
  return session;
}

// Builds the session for controller traffic from the agent configuration, with fixed protocol
// headers and the protocol media type as accept type. Over HTTPS the client key's file access is
// restricted first; over plain HTTP, agent and remote kinds send the subject header instead of a
// certificate. Only the agent kind sends the role header.
nvc_socket_session *nvc_socket_connect() {
  nvc_http_conn conn{};
  nvc_config_init_http_conn(&conn);
  static const char *const fixed_headers[] = {"X-Proto-Version: 1.0",
                                              "Content-Type: application/x-nvc-proto"};
  conn.header_count = 2;
  conn.headers = fixed_headers;
  conn.accept_type = "application/x-nvc-proto";
  conn.share_cookies = 1;
  bool subject_header = false;
  if (conn.https) {
    if (conn.key_path) nvc_system_restrict_access(conn.key_path);
  } else {
    nvc_kind kind = nvc_config_get_kind();
    // Without a client certificate the controller learns the host from this header.
    subject_header = kind == NVC_KIND_AGENT || kind == NVC_KIND_REMOTE;
  }
  bool role_header = nvc_config_get_kind() == NVC_KIND_AGENT;
  nvc_socket_session *session =
      nvc_socket_connect_ex(&conn, subject_header, role_header, nvc_config_get_debug_http() != 0);
  // Controller answers may be larger than the default answer limit, so the packet layer's maximum
  // body size is used instead.
  if (session) nvc_socket_set_max_answer_size(session, NVC_PACKET_MAX_RECEIVED_BODY);
  return session;
}

// Null is accepted. With clear_cookies, "ALL" drops every cookie the handle knows; as the handle
// is in the share, that is the shared cookie store.
void nvc_socket_close(nvc_socket_session *session, bool clear_cookies) {
  if (!session) return;
  if (clear_cookies) {
    nvc_log_write("nvc_socket_close", nvc_log_level::trace, "NVC00353", 0, 0,
                  "Clearing HTTP session cookies");
    CURLcode rc = curl_easy_setopt(session->easy, CURLOPT_COOKIELIST, "ALL");
    if (rc != CURLE_OK)
      nvc_log_write("nvc_socket_close", session->log_level, "NVC00302", 0, 0,
                    "Unable to set %s: (%d) %s", "CURLOPT_COOKIELIST", rc,
                    nvc_socket_error_text(session, rc));
  }
  free_session(session);
}

int set_base_url(nvc_socket_session *session, char *out_url, bool https, const char *host,
                 uint16_t port, const char *user, const char *password) {
  bool named = session->url_host && session->url_host[0];
  bool routed = named && strcmp(session->url_host, host) != 0;
  // A URL naming url_host itself (a relative redirect) keeps the routing
  // entry: it stays on the server that answered.
  std::string url = https ? "https://" : "http://";
  if (user && user[0]) {
    url += user;
    if (password && password[0]) url += std::string(":") + password;
    url += '@';
  }
  // A port of 0 leaves the port out of both the URL and the route, so the scheme's default port
  // applies.
  url += bracketed(routed ? session->url_host : host);
  if (port) url += ":" + std::to_string(port);
  // A shortened URL would name another host; only the length is logged, as
  // the URL may hold a password.
  if (url.size() > NVC_SOCKET_MAX_URL_LENGTH) {
    nvc_log_write("set_base_url", session->log_level, "NVC00390", 0, 0,
                  "Base URL of %zu characters is longer than %zu", url.size(), NVC_SOCKET_MAX_URL_LENGTH);
    return CURLE_URL_MALFORMAT;
  }
  if (routed) {
    // An empty source host and port match every request, so each connection of this handle goes to
    // host. With port 0 the entry ends in a colon and keeps the request's own port.
    std::string entry = "::" + bracketed(host) + ":";
    if (port) entry += std::to_string(port);
    int rc = nvc_socket_set_route(session, entry.c_str());
    if (rc != CURLE_OK) return rc;
  }
  // The length was checked above, so the copy with its NUL fits out_url; on any failure out_url is
  // left unchanged.
  memcpy(out_url, url.c_str(), url.size() + 1);
  return 0;
}

// The line is formatted into a 256-byte buffer; a line longer than 255 characters would be cut
// short, so it is refused instead, and so is any encoding error. The logged text is the format,
// not the formatted line, so a key in the arguments is not logged.
int append_curl_header(nvc_socket_session *session, const char *format, ...) {
  char line[max_header_line + 1];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) > max_header_line) {
    nvc_log_write("append_curl_header", session->log_level, "NVC00325", 0, 0,
                  "Unable to add header %s", format);
    return -1;
  }
  if (!nvc_socket_header_line_ok("append_curl_header", line, static_cast<size_t>(n))) return -1;
  curl_easy_setopt(session->easy, CURLOPT_HTTPHEADER, nullptr);
  session->header_list = nvc_socket_slist_append(session->header_list, line);
  return apply_header_list(session, "append_curl_header");
}

// Matches either the whole line or, with whole false, a prefix. Only the first match is removed;
// the list is set again even when nothing matched.
int remove_curl_header(nvc_socket_session *session, const char *text, bool whole) {
  curl_easy_setopt(session->easy, CURLOPT_HTTPHEADER, nullptr);
  size_t text_len = strlen(text);
  // Walking a pointer to the link lets the head and inner nodes be unlinked the same way.
  curl_slist **link = &session->header_list;
  while (*link) {
    curl_slist *node = *link;
    bool match = whole ? strcmp(node->data, text) == 0 : strncmp(node->data, text, text_len) == 0;
    if (match) {
      *link = node->next;
      node->next = nullptr;
      // The node is cut off from the rest of the list first, since curl_slist_free_all frees
      // everything reachable from it.
      curl_slist_free_all(node);
      break;
    }
    link = &node->next;
  }
  return apply_header_list(session, "remove_curl_header");
}

// Adjusts the per-request headers: the certificate subject line, the role id once per session, and
// Content-Encoding. Returns 0 or -1; on -1 a header may already have been removed.
int update_session_headers(nvc_socket_session *session, const char *content_encoding) {
  const char *host_id = nvc_config_get_host_uuid();
  if (!host_id) host_id = "00000000-0000-0000-0000-000000000000";
  // The subject line is rebuilt whenever the host uuid differs from the session's subject_id,
  // replacing any earlier subject line.
  if (session->subject_header && strcmp(host_id, session->subject_id) != 0) {
    if (remove_curl_header(session, "X-SSL-Certificate-Subject: ", false) != 0) return -1;
    if (append_curl_header(session,
                           "X-SSL-Certificate-Subject: /C=%s/ST=%s/O=Norvane, inc./OU=%s/OU=%s/CN=%s",
                           NV_CERT_COUNTRY, NV_CERT_STATE, nvc_config_get_cust_uuid(),
                           nvc_config_get_reg_inst_type_name(), host_id) != 0)
      return -1;
  }
  const char *role_id = nvc_config_get_role_instance_uuid();
  if (session->role_header && role_id && role_id[0]) {
    // An id stored before it was checked must not cut the agent off from
    // its controller: the line is left out, once per session.
    size_t role_length = strlen(role_id);
    if (!nvc_socket_role_header_fits(role_id, role_length)) {
      nvc_log_write("update_session_headers", nvc_log_level::warning, "NVC00397", 0, 0,
                    "Role instance id of %zu characters cannot be sent; X-Role-Inst-ID left out",
                    role_length);
    } else if (append_curl_header(session, role_header_format, role_id) != 0) {
      return -1;
    }
    session->role_header = 0;
  }
  // The encoding is tracked in the session, so the header list is only touched on a change.
  // Example: going from "gzip" to null removes the Content-Encoding line, adds none and stores "".
  const char *wanted = content_encoding ? content_encoding : "";
  if (strcmp(wanted, session->content_encoding) != 0) {
    if (remove_curl_header(session, "Content-Encoding: ", false) != 0) return -1;
    if (content_encoding && append_curl_header(session, "Content-Encoding: %s", content_encoding) != 0)
      return -1;
    snprintf(session->content_encoding, sizeof(session->content_encoding), "%s", wanted);
  }
  return 0;
}

// Keeps the buffer across the reset of every other field, so its block can be reused when release
// is false and it is at most 8 MiB.
void reset_receive_state(nvc_socket_receive_state *state, bool release) {
  nvc_buffer buffer = state->buffer;
  *state = nvc_socket_receive_state{};
  state->content_remaining = -1;
  // Bodies may hold key material: what was received never lingers.
  if (buffer.data && buffer.len) memset(buffer.data, 0, buffer.len);
  if (release || buffer.len > receive_release_size) {
    nvc_buffer_free(&buffer);
  } else {
    nvc_buffer_clear(&buffer);
  }
  state->buffer = buffer;
}

// Clamps the level into 1 to 6: 0 becomes 1, 9 becomes 6.
void nvc_socket_set_log_level(nvc_socket_session *session, int level) {
  if (level <= 0) level = 1;
  if (level >= 7) level = 6;
  session->log_level = level;
}

int nvc_socket_get_log_level(const nvc_socket_session *session) { return session->log_level; }

// Replaces the limit of NVC_SOCKET_DEFAULT_MAX_ANSWER_SIZE set when the session was opened.
void nvc_socket_set_max_answer_size(nvc_socket_session *session, uint64_t bytes) {
  session->max_answer_size = bytes;
}

// Milliseconds, two minutes when the setting was not positive; the library never receives it as an
// option.
uint32_t nvc_socket_get_transfer_timeout(const nvc_socket_session *session) {
  return session->transfer_timeout_ms;
}

int32_t nvc_socket_get_scheme(const nvc_socket_session *session) { return session->scheme; }
