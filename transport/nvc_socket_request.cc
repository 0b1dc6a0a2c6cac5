/*
 * Runs HTTP requests on a libcurl session and hands their answers to the caller, either buffered
 * whole or streamed in pieces, and after a 101 protocol switch sends raw bytes on the kept
 * connection. nvc_socket_send_request adds the caller's header lines, then send_request sets the
 * URL and callbacks, prepare_upload chooses how the body goes out, and run_attempts repeats
 * perform_curl_request until finish_response accepts an answer or retries and redirects run out.
 * The callbacks communicate only through the session: header_callback sets via_seen,
 * retry_after_ms, encoded_body and the pause, and writer_callback fills the receive buffer or the
 * caller's buffer. A two-part body needs nvc_socket_send_header before nvc_socket_send_data. A
 * streamed or switched session is then read with nvc_socket_recv_data or written with
 * nvc_socket_send_raw.
 */
#include "transport/nvc_socket_request.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_time.h"
#include "transport/nvc_url.h"

namespace {

// Above this size (8 MiB), the response-header buffer is freed rather than cleared, so one very
// large answer does not keep its memory for the life of the session.
const uint64_t receive_release_size = 8388608;
// libcurl sends a body of up to 64 KiB together with the request head.
const uint64_t post_join_limit = 65536;
// Cap of every count returned as int32_t, so a larger remainder reads as this value instead of
// wrapping negative.
const int32_t max_int32 = 2147483647;

// libcurl's header lines are not NUL-terminated, so the match is bounded by len. For example,
// "via: proxy" of length 10 matches the prefix "Via:".
bool starts_with_nocase(const char *text, size_t len, const char *prefix) {
  size_t n = strlen(prefix);
  return len >= n && strncasecmp(text, prefix, n) == 0;
}

// Tests every start position of the NUL-terminated text. strncasecmp stops at the text's NUL, so a
// word that runs past the end simply does not match.
bool contains_nocase(const char *text, const char *word) {
  size_t n = strlen(word);
  for (const char *p = text; *p; ++p)
    if (strncasecmp(p, word, n) == 0) return true;
  return false;
}

// The C locale's whitespace set, written out so the result does not depend on the current locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a copy without leading or trailing whitespace, and an empty string for an all-blank
// input. For example, "  gzip\r\n" with len 8 gives "gzip".
std::string trimmed(const char *text, size_t len) {
  size_t first = 0;
  while (first < len && is_space(text[first])) ++first;
  while (len > first && is_space(text[len - 1])) --len;
  return std::string(text + first, len - first);
}

// Statuses worth another attempt when retry is enabled: 429 and the server errors 500, 502, 503
// and 504. Any other status, 501 included, is final.
bool is_retry_code(long code) {
  static const long codes[] = {429, 500, 502, 503, 504};
  for (long c : codes)
    if (c == code) return true;
  return false;
}

// A shutdown request (SIGINT, SIGTERM) ends whatever a request in progress
// waits for: the program is going away and must not first sit out the time
// limit of a peer that took the connection and never answers. A request
// begun after the shutdown request runs as usual, since a program may
// refuse a graceful shutdown and go on talking to its controller.
bool ended_by_shutdown(const nvc_socket_session *session, const char *routine) {
  // The flag is compared with its value when the request began, so only a shutdown requested
  // during this request ends it. Each ending is logged at info level.
  if (nvc_system_is_shutdown() == session->shutdown_at_start) return false;
  nvc_log_write(routine, nvc_log_level::info, "NVC00396", 0, 0,
                "Session %p transfer ended by shutdown request",
                static_cast<void *>(session->easy));
  return true;
}

// Runs before every attempt, so the recorded headers describe only the latest response and never
// mix in those of a redirect or a retried one.
void empty_response_headers(nvc_socket_session *session) {
  if (session->response_headers.len > receive_release_size)
    nvc_buffer_free(&session->response_headers);
  else
    nvc_buffer_clear(&session->response_headers);
}

// ---- callbacks

void note_retry_after(nvc_socket_session *session, const char *line, size_t len) {
  // The offset 12 skips "Retry-After:", which header_callback has matched; it has also checked
  // that len exceeds 12.
  std::string value = trimmed(line + 12, len - 12);
  // Bounds the text handed to curl_getdate and shown in the log to 63 characters.
  if (value.size() > 63) value.resize(63);
  uint64_t ms = 0;
  const char *p = value.c_str();
  while (is_space(*p)) ++p;
  // A value that starts with a digit is read as delta-seconds, and any other character in it makes
  // it a date instead.
  bool decimal = isdigit(static_cast<unsigned char>(*p)) != 0;
  uint64_t seconds = 0;
  for (const char *d = p; decimal && *d; ++d) {
    if (!isdigit(static_cast<unsigned char>(*d))) {
      decimal = false;
      break;
    }
    // Accumulation stops once seconds reaches 4294968, because 4294968 * 1000 already exceeds the
    // uint32 range. The clamp below then gives 4294967295 ms, and the value cannot overflow
    // however many digits follow.
    if (seconds < 4294968) seconds = seconds * 10 + static_cast<uint64_t>(*d - '0');
  }
  if (decimal) ms = seconds * 1000;
  // Only a date in the future counts; a past date or one curl_getdate cannot parse leaves no wait.
  // For example, a date 30 s ahead gives 30000 ms.
  if (ms == 0) {
    time_t date = curl_getdate(value.c_str(), nullptr);
    time_t now = time(nullptr);
    if (date != -1 && date > now) ms = static_cast<uint64_t>(date - now) * 1000;
  }
  // retry_after_ms is 32-bit, so a far date or a huge delta is capped rather than wrapped.
  if (ms > 4294967295ULL) ms = 4294967295ULL;
  session->retry_after_ms = static_cast<uint32_t>(ms);
  nvc_log_write("header_callback", nvc_log_level::trace, "NVC00363", 0, 0,
                "Requested Retry-After: %s (%u ms from now)", value.c_str(),
                session->retry_after_ms);
}

// Appends "name:value" with the name lowercased, the value trimmed and a closing NUL, one entry
// after another in response_headers, where nvc_socket_get_header walks them. Lines without a
// colon, such as a blank line, are skipped.
void record_header(nvc_socket_session *session, const char *line, size_t len) {
  const char *colon = static_cast<const char *>(memchr(line, ':', len));
  if (!colon) return;
  std::string entry(line, static_cast<size_t>(colon - line));
  for (char &c : entry) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  entry += ':';
  entry += trimmed(colon + 1, len - static_cast<size_t>(colon - line) - 1);
  nvc_buffer_append(&session->response_headers, entry.c_str(), entry.size() + 1);
}

// libcurl calls this for each header line of every response in a transfer, interim ones included.
// At most one of the branches below applies to a line, but recording at the end sees every line.
// Retry-After is taken only when redirects or retries are enabled, and only its first occurrence
// per attempt, since retry_after_ms is cleared before each attempt.
size_t header_callback(char *line, size_t size, size_t count, void *user) {
  nvc_socket_session *session = static_cast<nvc_socket_session *>(user);
  size_t len = size * count;
  if (!session->via_seen && starts_with_nocase(line, len, "Via:")) {
    session->via_seen = 1;
  } else if ((session->follow_redirects || session->retry) && session->retry_after_ms == 0 &&
             len > 12 && starts_with_nocase(line, len, "Retry-After:")) {
    note_retry_after(session, line, len);
  } else if (len == 2 && line[0] == '\r' && line[1] == '\n') {
    long code = 0;
    if (curl_easy_getinfo(session->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
        ((session->stream && code >= 200) || (session->upgrade && code == 101))) {
      nvc_log_write("header_callback", nvc_log_level::debug, "NVC00375", 0, 0,
                    "Session %p response headers received, pausing transfer",
                    static_cast<void *>(session->easy));
      curl_easy_pause(session->easy, CURLPAUSE_ALL);
      session->paused = 1;
    }
  } else if (session->decode_content && starts_with_nocase(line, len, "Content-Encoding:")) {
    std::string value = trimmed(line + 17, len - 17);
    session->encoded_body = !value.empty() && strcasecmp(value.c_str(), "identity") != 0;
  }
  if (session->record_headers) record_header(session, line, len);
  // Any return other than len would make libcurl abort the transfer.
  return len;
}

// Buffered requests collect the whole body in the receive buffer up to max_answer_size. Streamed
// requests copy into the caller's buffer that nvc_socket_recv_data set, using skip to pass over
// bytes already copied from a chunk libcurl hands back after a pause.
size_t writer_callback(char *data, size_t size, size_t count, void *user) {
  nvc_socket_session *session = static_cast<nvc_socket_session *>(user);
  nvc_socket_receive_state *receive = &session->receive;
  size_t n = size * count;
  if (!session->stream) {
    // A peer decides how long its answer is; past the cap the transfer
    // ends (libcurl takes a short count as a write error) before the
    // answer can take the process's memory.
    if (receive->buffer.len + n > session->max_answer_size) {
      // For example, with a 4 MiB cap and 4 MiB - 10 bytes already held, a 16-byte chunk stops the
      // transfer and none of it is kept.
      nvc_log_write("writer_callback", session->log_level, "NVC00392", 0, 0,
                    "Answer of session %p is longer than %llu bytes; transfer stopped",
                    static_cast<void *>(session->easy),
                    static_cast<unsigned long long>(session->max_answer_size));
      return 0;
    }
    nvc_buffer_append(&receive->buffer, data, n);
    return n;
  }
  nvc_log_write("writer_callback", nvc_log_level::debug, "NVC00373", 0, 0,
                "Session %p socket got %llu bytes, user len %llu, read offset %llu",
                static_cast<void *>(session->easy), static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(receive->user_len),
                static_cast<unsigned long long>(receive->skip));
  // Cleared on each chunk, so the flag only reports that the latest chunk filled the buffer.
  receive->user_full = 0;
  // A chunk no longer than what was already copied from it is consumed whole, and skip shrinks by
  // its size.
  if (n < receive->skip) {
    receive->skip -= n;
    return n;
  }
  // libcurl hands a paused chunk back whole; skip passes over what was
  // already copied from it.
  size_t fresh = n - receive->skip;
  const char *from = data + receive->skip;
  // Everything new fits: it is copied, the caller's buffer advances, and since the chunk is fully
  // taken nothing is left to skip.
  if (fresh <= receive->user_len) {
    if (fresh) memcpy(receive->user_buffer, from, fresh);
    receive->user_buffer += fresh;
    receive->user_len -= fresh;
    receive->skip = 0;
    return n;
  }
  // Only part fits, for example a 100-byte chunk with 30 bytes of room. The 30 bytes are copied,
  // skip becomes 30 and the transfer pauses. When libcurl hands the same 100 bytes back, the next
  // call copies the remaining 70.
  size_t part = receive->user_len;
  if (part) memcpy(receive->user_buffer, from, part);
  receive->user_buffer += part;
  receive->skip += part;
  receive->user_len = 0;
  receive->user_full = 1;
  nvc_log_write("writer_callback", nvc_log_level::debug, "NVC00374", 0, 0,
                "Session %p caller buffer is full, pausing transfer",
                static_cast<void *>(session->easy));
  // libcurl keeps the chunk and delivers it again once the transfer is unpaused.
  return CURL_WRITEFUNC_PAUSE;
}

// Serves the header part first, then the data part, from the shared offset, filling as much of
// libcurl's room as it can. For example, with a 10-byte header, 5 data bytes and room 8, the calls
// return 8, then 7, then 0, which ends the body.
size_t read_callback(char *destination, size_t size, size_t count, void *user) {
  nvc_socket_upload *upload = static_cast<nvc_socket_upload *>(user);
  size_t room = size * count;
  size_t served = 0;
  while (served < room) {
    const uint8_t *source = nullptr;
    uint64_t left = 0;
    if (upload->offset < upload->header_len) {
      source = upload->header + upload->offset;
      left = upload->header_len - upload->offset;
    } else if (upload->offset < upload->header_len + upload->data_len) {
      uint64_t at = upload->offset - upload->header_len;
      source = upload->data + at;
      left = upload->data_len - at;
    } else {
      break;
    }
    size_t take = left < room - served ? static_cast<size_t>(left) : room - served;
    memcpy(destination + served, source, take);
    served += take;
    upload->offset += take;
  }
  return served;
}

// libcurl rewinds the body when it must send it again. Only absolute positions from 0 to the total
// length are accepted, and anything else fails the rewind.
int seek_callback(void *user, curl_off_t position, int origin) {
  nvc_socket_upload *upload = static_cast<nvc_socket_upload *>(user);
  if (!upload) return CURL_SEEKFUNC_OK;
  if (origin != SEEK_SET || position < 0 ||
      static_cast<uint64_t>(position) > upload->header_len + upload->data_len)
    return CURL_SEEKFUNC_FAIL;
  upload->offset = static_cast<uint64_t>(position);
  return CURL_SEEKFUNC_OK;
}

// Only the main connection socket (IPCXN) is recorded. switch_protocols and nvc_socket_get_wait_fd
// use this descriptor.
int sockopt_callback(void *user, curl_socket_t socket, curlsocktype purpose) {
  nvc_socket_session *session = static_cast<nvc_socket_session *>(user);
  nvc_log_write("sockopt_callback", nvc_log_level::debug, "NVC00376", 0, 0,
                "Session %p opened socket %lld", static_cast<void *>(session->easy),
                static_cast<long long>(socket));
  if (purpose == CURLSOCKTYPE_IPCXN) session->fd = socket;
  return CURL_SOCKOPT_OK;
}

// libcurl leaves closing to this callback, so it must close the socket itself. The stored
// descriptor is forgotten first when it is the one being closed, so the session never refers to a
// closed number.
int closesocket_callback(void *user, curl_socket_t socket) {
  nvc_socket_session *session = static_cast<nvc_socket_session *>(user);
  nvc_log_write("closesocket_callback", nvc_log_level::debug, "NVC00377", 0, 0,
                "Session %p closing socket %lld", static_cast<void *>(session->easy),
                static_cast<long long>(socket));
  if (session->fd == socket) session->fd = -1;
  close(socket);
  return 0;
}

// ---- request preparation

template <typename T>
bool set_option(nvc_socket_session *session, const char *routine, CURLoption option,
                const char *name, T value) {
  // Failures are logged at the session's level with the option's name and libcurl's text.
  CURLcode rc = curl_easy_setopt(session->easy, option, value);
  if (rc == CURLE_OK) return true;
  nvc_log_write(routine, session->log_level, "NVC00302", 0, 0, "Unable to set %s: (%d) %s", name,
                rc, nvc_socket_error_text(session, rc));
  return false;
}

// Stringizes the option, so the log names it as written, for example "CURLOPT_URL".
#define SET_OPT(s, routine, opt, value) set_option(s, routine, opt, #opt, value)

// A POST body that libcurl can take from memory: the one part there is, or a
// small two-part body joined in the session's staging buffer. libcurl then
// writes the request head and the body in one go instead of a second send
// through the read callback, which costs a third of a round trip's CPU.
const uint8_t *contiguous_post_body(nvc_socket_session *session) {
  const nvc_socket_upload &upload = session->upload;
  if (upload.header_len == 0) return upload.data ? upload.data : reinterpret_cast<const uint8_t *>("");
  if (upload.data_len == 0) return upload.header;
  if (upload.header_len + upload.data_len > post_join_limit) return nullptr;
  // The staging buffer is reused across requests; nvc_socket_send_request wipes and clears it
  // after each one.
  nvc_buffer_clear(&session->post_body);
  nvc_buffer_append(&session->post_body, upload.header, upload.header_len);
  nvc_buffer_append(&session->post_body, upload.data, upload.data_len);
  return session->post_body.data;
}

// Every body option is reset to its neutral value first, so a body or method set by an earlier
// request on the same handle does not carry over. Returns false on the first option libcurl
// refuses.
bool prepare_upload(nvc_socket_session *session, nvc_http_method method) {
  const char *r = "prepare_upload";
  curl_off_t total = static_cast<curl_off_t>(session->upload.header_len + session->upload.data_len);
  // POSTFIELDS goes first: setting it also makes the request a POST.
  if (!SET_OPT(session, r, CURLOPT_POSTFIELDS, static_cast<const char *>(nullptr)) ||
      !SET_OPT(session, r, CURLOPT_UPLOAD, 0L) ||
      !SET_OPT(session, r, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1)) ||
      !SET_OPT(session, r, CURLOPT_POST, 0L) ||
      !SET_OPT(session, r, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1)))
    return false;
  const uint8_t *in_memory = nullptr;
  if (method == NVC_HTTP_POST) {
    in_memory = contiguous_post_body(session);
    if (in_memory &&
        !SET_OPT(session, r, CURLOPT_POSTFIELDS, reinterpret_cast<const char *>(in_memory)))
      return false;
    // The explicit size keeps libcurl from measuring the body with strlen, which would stop at the
    // first zero byte of binary data.
    if (!SET_OPT(session, r, CURLOPT_POST, 1L) ||
        !SET_OPT(session, r, CURLOPT_POSTFIELDSIZE_LARGE, total))
      return false;
  } else if (method == NVC_HTTP_PUT) {
    // PUT always sends through read_callback, with the size announced up front.
    if (!SET_OPT(session, r, CURLOPT_UPLOAD, 1L) ||
        !SET_OPT(session, r, CURLOPT_INFILESIZE_LARGE, total))
      return false;
  }
  // The read and seek callbacks are installed only when libcurl has to pull the body; otherwise
  // they are cleared, so a later request never reads through a stale upload pointer.
  bool body = (method == NVC_HTTP_POST && !in_memory) || method == NVC_HTTP_PUT;
  void *upload = body ? &session->upload : nullptr;
  curl_read_callback reader = body ? read_callback : nullptr;
  curl_seek_callback seeker = body ? seek_callback : nullptr;
  return SET_OPT(session, r, CURLOPT_READDATA, upload) &&
         SET_OPT(session, r, CURLOPT_READFUNCTION, reader) &&
         SET_OPT(session, r, CURLOPT_SEEKDATA, upload) &&
         SET_OPT(session, r, CURLOPT_SEEKFUNCTION, seeker);
}

// True when the header list carries an Upgrade line, or a Connection line naming upgrade anywhere
// after "Connection:" (which is 11 characters long). A 101 answer then counts as success and keeps
// the connection.
bool wants_upgrade(const nvc_socket_session *session) {
  for (const curl_slist *node = session->header_list; node; node = node->next) {
    size_t len = strlen(node->data);
    if (starts_with_nocase(node->data, len, "Upgrade:")) return true;
    if (starts_with_nocase(node->data, len, "Connection:") &&
        contains_nocase(node->data + 11, "upgrade"))
      return true;
  }
  return false;
}

// ---- the transfer

// Runs libcurl with every signal blocked in this thread. A name lookup runs
// on a thread that libcurl starts here and that inherits this mask; it may
// outlive its request (the session does not wait for it), and the
// program's shutdown and child signals must keep going to the threads that
// wait for them, not to a resolver.
CURLMcode perform_without_signals(nvc_socket_session *session, int *running) {
  sigset_t all, saved;
  sigfillset(&all);
  // The previous mask is restored immediately after the call, so only libcurl's work inside it
  // runs blocked.
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  CURLMcode mc = curl_multi_perform(session->multi, running);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return mc;
}

// Bytes of headers and body that libcurl has handed to the callbacks so far
// in the current transfer.
curl_off_t delivered_bytes(nvc_socket_session *session) {
  curl_off_t body = 0;
  long headers = 0;
  curl_easy_getinfo(session->easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl_easy_getinfo(session->easy, CURLINFO_HEADER_SIZE, &headers);
  return body + headers;
}

// Returns 0 when the transfer has completed with success or has paused (streamed body or upgrade).
// Returns -1 on a transfer error, a multi error or a shutdown request; each case is logged.
int perform_curl_request(nvc_socket_session *session) {
  const char *r = "perform_curl_request";
  for (;;) {
    // The transfer runs before any wait, and again at once as long as it
    // delivers something: libcurl may hold the rest of an answer (HTTP/2
    // frames read along with earlier ones) while the socket has nothing
    // more to read and no timer of libcurl's is due, so a wait would sit
    // out its whole time-out with the answer already there.
    int running = 0;
    curl_off_t before = delivered_bytes(session);
    CURLMcode mc = perform_without_signals(session, &running);
    if (mc == CURLM_OK && session->paused) {
      // The body of a streamed response is pulled by the caller at its own
      // pace; libcurl's time limit would cut a slow reader off.
      SET_OPT(session, r, CURLOPT_TIMEOUT_MS, 0L);
      return 0;
    }
    // Once nothing is running, the completion message for this handle decides the outcome;
    // messages for other handles or of other kinds are skipped.
    if (mc == CURLM_OK && !running) {
      int queued = 0;
      while (CURLMsg *msg = curl_multi_info_read(session->multi, &queued)) {
        if (msg->msg != CURLMSG_DONE || msg->easy_handle != session->easy) continue;
        CURLcode rc = msg->data.result;
        if (rc != CURLE_OK) {
          nvc_log_write(r, session->log_level, "NVC00313", 0, 0,
                        "Unable to transfer data for session %p: (%d) %s",
                        static_cast<void *>(session->easy), rc, nvc_socket_error_text(session, rc));
          return -1;
        }
        return 0;
      }
    }
    if (mc == CURLM_OK && running && delivered_bytes(session) != before) continue;
    // Seen before every wait; the signal itself also cuts a wait short.
    if (mc == CURLM_OK && ended_by_shutdown(session, r)) return -1;
    // Returns on socket activity or once libcurl's own time-out (a pending
    // step, the transfer limit) is due, after 1 s at the most; it also
    // sleeps when libcurl offers no socket at all.
    if (mc == CURLM_OK) mc = curl_multi_poll(session->multi, nullptr, 0, 1000, nullptr);
    // Covers both the failed perform step and a failed poll.
    if (mc != CURLM_OK) {
      nvc_log_write(r, session->log_level, "NVC00368", 0, 0,
                    "Unable to transfer data for session %p: (%d) %s",
                    static_cast<void *>(session->easy), mc, curl_multi_strerror(mc));
      return -1;
    }
  }
}

// Follows one redirect: the next attempt goes to the target; a permanent
// one is remembered for the session.
bool follow_redirect(nvc_socket_session *session, long code, uint32_t attempt, uint32_t remaining,
                     std::string *attempt_url) {
  // Logs under the public request routine's name, like the other steps of a request.
  const char *r = "nvc_socket_send_request";
  char *location = nullptr;
  curl_easy_getinfo(session->easy, CURLINFO_REDIRECT_URL, &location);
  std::vector<char> target;
  bool https = false;
  char *user = nullptr, *password = nullptr, *host = nullptr, *path = nullptr;
  uint16_t port = 0;
  char new_base[NVC_SOCKET_MAX_URL_LENGTH + 1];
  bool valid = location != nullptr;
  if (valid) {
    // The Location text is copied because nvc_http_parse_url returns pointers into the text it
    // parses. The copy must outlive host, user, password and path.
    target.assign(location, location + strlen(location) + 1);
    // A redirect that changes the scheme, in either direction, is refused like a missing Location.
    // set_base_url may also re-route the session when the host differs.
    valid = nvc_http_parse_url(target.data(), &https, &user, &password, &host, &port, &path) &&
            https == (session->scheme == NVC_SCHEME_HTTPS) &&
            set_base_url(session, new_base, https, host, port, user, password) == 0;
  }
  if (!valid) {
    nvc_log_write(r, session->log_level, "NVC00360", 0, 0,
                  "Redirect response %ld has no valid Location header", code);
    return false;
  }
  // path may be null, and a "/" is always placed between the base URL and the path.
  std::string url = std::string(new_base) + "/" + (path ? path : "");
  if (!SET_OPT(session, r, CURLOPT_URL, url.c_str())) return false;
  // Only these statuses are kept for the session. finish_response applies them to the base URL
  // once the request succeeds. Other redirects, such as 302 or 307, change only this request.
  if (code == 300 || code == 301 || code == 305 || code == 308) {
    snprintf(session->redirect_user, sizeof(session->redirect_user), "%s", user ? user : "");
    snprintf(session->redirect_password, sizeof(session->redirect_password), "%s",
             password ? password : "");
    snprintf(session->redirect_host, sizeof(session->redirect_host), "%s", host);
    session->redirect_port = port;
  }
  *attempt_url = url;
  std::string shown = url;
  nvc_socket_mask_url(&shown);
  nvc_log_write(r, nvc_log_level::trace, "NVC00361", 0, 0,
                "Following (%ld) redirect to \"%s\" (%s:%hu) (#%u, timeout %u ms)", code,
                shown.c_str(), host, port, attempt, remaining);
  return true;
}

// After a 101 answer, hands the connection over for raw use. With TLS, OpenSSL's SSL object is
// taken from libcurl; any other backend or a missing handle fails, reported as
// CURLE_SSL_ENGINE_NOTFOUND when the query itself succeeded.
int switch_protocols(nvc_socket_session *session) {
  const char *r = "nvc_socket_send_request";
  if (session->scheme == NVC_SCHEME_HTTPS) {
    curl_tlssessioninfo *info = nullptr;
    CURLcode rc = curl_easy_getinfo(session->easy, CURLINFO_TLS_SSL_PTR, &info);
    if (rc != CURLE_OK || !info || info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
      if (rc == CURLE_OK) rc = CURLE_SSL_ENGINE_NOTFOUND;
      nvc_log_write(r, session->log_level, "NVC00386", 0, 0,
                    "Failed to get TLS handle after protocol switch: (%d) %s", rc,
                    nvc_socket_error_text(session, rc));
      return -1;
    }
    session->ssl = static_cast<ssl_st *>(info->internals);
  }
  // The descriptor comes from sockopt_callback; without it, raw sends have nothing to write to.
  if (session->fd < 0) {
    nvc_log_write(r, session->log_level, "NVC00387", 0, 0,
                  "Failed to get socket fd after protocol switch");
    return -1;
  }
  // Non-blocking mode lets nvc_socket_send_raw return -11 instead of waiting on a full socket. A
  // failure is only logged, at warning level or higher, and the switch still completes.
  int flags = fcntl(session->fd, F_GETFL);
  if (flags < 0 || fcntl(session->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int level = session->log_level < nvc_log_level::warning ? nvc_log_level::warning
                                                            : session->log_level;
    nvc_log_write(r, level, "NVC00388", 1, errno,
                  "Failed to set non-blocking mode after protocol switch");
  }
  // From here on, stream makes reads go through the paused transfer, and switched refuses further
  // HTTP requests while allowing nvc_socket_send_raw.
  reset_receive_state(&session->receive, true);
  session->stream = 1;
  session->switched = 1;
  return 0;
}

// Steps after the final response: permanent redirect, switch, content checks.
int finish_response(nvc_socket_session *session, long code, bool success,
                    bool *permanent_applied) {
  const char *r = "nvc_socket_send_request";
  session->response_code = code;
  if (success) {
    // A permanent redirect seen during this request now becomes the session's base URL. Setting
    // permanent_applied stops the caller from undoing its route.
    if (session->redirect_host[0]) {
      set_base_url(session, session->base_url, session->scheme == NVC_SCHEME_HTTPS,
                   session->redirect_host, session->redirect_port, session->redirect_user,
                   session->redirect_password);
      *permanent_applied = true;
    }
    if (session->upgrade && session->paused && code == 101) return switch_protocols(session);
    char *type = nullptr;
    CURLcode rc = curl_easy_getinfo(session->easy, CURLINFO_CONTENT_TYPE, &type);
    if (rc != CURLE_OK) {
      nvc_log_write(r, session->log_level, "NVC00344", 0, 0,
                    "Unable to get content type info: (%d) %s", rc,
                    nvc_socket_error_text(session, rc));
      return -1;
    }
    // With accept_check, the media type without its parameters must equal the Accept type,
    // ignoring case. For example, "application/json; charset=utf-8" matches "application/json". An
    // answer without Content-Type passes.
    if (session->accept_check) {
      if (type) {
        const char *semi = strchr(type, ';');
        std::string media = trimmed(type, semi ? static_cast<size_t>(semi - type) : strlen(type));
        if (strcasecmp(media.c_str(), session->content_type) != 0) {
          nvc_log_write(r, session->log_level, "NVC00345", 0, 0,
                        "Response Content-Type \"%s\" does not match Accept type \"%s\"", type,
                        session->content_type);
          return -1;
        }
      }
    } else {
      // Without accept_check, the received type is stored for nvc_socket_get_content_type, cut to
      // 63 characters.
      snprintf(session->content_type, sizeof(session->content_type), "%s", type ? type : "");
    }
  }
  // -1 means the length is unknown; the streamed read then runs until libcurl ends the transfer.
  session->receive.content_remaining = -1;
  curl_off_t length = -1;
  CURLcode rc = curl_easy_getinfo(session->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (rc != CURLE_OK) {
    nvc_log_write(r, session->log_level, "NVC00307", 0, 0,
                  "Unable to get content length info: (%d) %s", rc,
                  nvc_socket_error_text(session, rc));
    return -1;
  }
  // A decoded body is longer than the Content-Length, which counts the
  // encoded bytes: its end is then known from the transfer alone.
  if (length >= 0 && !session->encoded_body)
    session->receive.content_remaining = static_cast<double>(length);
  // A buffered answer must be exactly as long as its Content-Length. A short or long body fails
  // the request.
  if (!session->stream && session->receive.content_remaining > -1 &&
      static_cast<uint64_t>(session->receive.content_remaining) != session->receive.buffer.len) {
    nvc_log_write(r, session->log_level, "NVC00340", 0, 0,
                  "Content-Length %llu does not match the actual data size %llu",
                  static_cast<unsigned long long>(session->receive.content_remaining),
                  static_cast<unsigned long long>(session->receive.buffer.len));
    return -1;
  }
  return 0;
}

// Runs attempts until one is accepted or the request fails, all within one budget of timeout ms
// counted from start. Every attempt resets the per-response state and adds the handle to the multi
// handle again, which starts a new transfer.
int run_attempts(nvc_socket_session *session, nvc_http_method method, uint32_t timeout,
                 int64_t start, const std::string &first_url, bool *permanent_applied) {
  const char *r = "nvc_socket_send_request";
  uint32_t attempt = 0;
  uint32_t previous_wait = 0;
  uint32_t attempt_timeout = timeout;
  std::string url = first_url;
  for (;;) {
    // The first attempt gets the whole budget; later ones get what remains after their wait.
    if (!SET_OPT(session, r, CURLOPT_TIMEOUT_MS, static_cast<long>(attempt_timeout))) return -1;
    session->error_buf[0] = '\0';
    if (!session->accept_check) session->content_type[0] = '\0';
    empty_response_headers(session);
    session->retry_after_ms = 0;
    session->encoded_body = 0;

    curl_multi_remove_handle(session->multi, session->easy);
    // A pause left by an earlier streamed request must not hold up the new transfer.
    session->paused = 0;
    curl_easy_pause(session->easy, CURLPAUSE_CONT);
    CURLMcode mc = curl_multi_add_handle(session->multi, session->easy);
    if (mc != CURLM_OK) {
      nvc_log_write(r, session->log_level, "NVC00367", 0, 0,
                    "Unable to associate curl handle %p: (%d) %s",
                    static_cast<void *>(session->easy), mc, curl_multi_strerror(mc));
      return -1;
    }
    if (perform_curl_request(session) != 0) return -1;

    long code = 0;
    CURLcode rc = curl_easy_getinfo(session->easy, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK) {
      nvc_log_write(r, session->log_level, "NVC00314", 0, 0, "Unable to get response code: (%d) %s",
                    rc, nvc_socket_error_text(session, rc));
      return -1;
    }
    // With an upgrade request, any code below 200 is accepted here; finish_response switches only
    // on 101 with the transfer paused.
    if ((code >= 200 && code <= 299) || (session->upgrade && code < 200))
      return finish_response(session, code, true, permanent_applied);

    bool final_failure = true;
    // Retries and redirects share one count against max_retries. With max_retries 3, at most 4
    // attempts run.
    if (attempt >= session->max_retries) {
      nvc_log_write(r, nvc_log_level::trace, "NVC00357", 0, 0,
                    "No more retries available (%u allowed)", session->max_retries);
    } else {
      ++attempt;
      bool redirect = code >= 300 && code <= 399 && session->follow_redirects;
      bool retry = is_retry_code(code) && session->retry;
      if (!redirect && !retry) {
        nvc_log_write(r, nvc_log_level::trace, "NVC00358", 0, 0,
                      "Retries for response %ld not enabled", code);
      } else {
        uint32_t remaining = nvc_time_remaining_ms(start, timeout);
        uint32_t wait = session->retry_after_ms;
        // Without Retry-After, the first retry runs at once, the second waits 1000 ms, and each
        // later one waits the previous wait times 1, 2 or 3 chosen at random. For example: 0,
        // 1000, then 1000 to 3000 ms. A redirect waits only for a Retry-After it carried.
        if (wait == 0 && retry && attempt >= 2) {
          uint64_t next = previous_wait == 0 ? 1000
                                             : static_cast<uint64_t>(previous_wait) *
                                                   static_cast<uint64_t>(1 + rand() % 3);
          wait = next > 4294967295ULL ? 4294967295U : static_cast<uint32_t>(next);
        }
        // The wait is part of the budget: the next attempt gets what is
        // left once the wait is over, and the log shows that.
        uint32_t after_wait = wait < remaining ? remaining - wait : 0;
        // A wait that would use up the rest of the budget makes this response final.
        if (wait >= remaining) {
          nvc_log_write(r, nvc_log_level::trace, "NVC00359", 0, 0,
                        "Retrying response %ld would exceed remaining transfer timeout (%u ms "
                        "left, %u ms requested)",
                        code, remaining, wait);
        } else if (redirect) {
          final_failure = !follow_redirect(session, code, attempt, after_wait, &url);
        } else {
          std::string shown = url;
          nvc_socket_mask_url(&shown);
          nvc_log_write(r, nvc_log_level::trace, "NVC00364", 0, 0,
                        "Retrying (%ld) failed request \"%s\" (#%u, timeout %u ms)", code,
                        shown.c_str(), attempt, after_wait);
          final_failure = false;
        }
        if (!final_failure) {
          if (wait > 0) {
            nvc_log_write(r, nvc_log_level::trace, "NVC00362", 0, 0,
                          "Retry-After: sleeping for %u ms", wait);
            // The sleep is in whole seconds: a 1500 ms wait sleeps 1 s, and a wait under 1000 ms
            // does not sleep at all. A shutdown requested during the sleep ends the request.
            if (!nvc_socket_sleep(wait / 1000, session->shutdown_at_start)) {
              ended_by_shutdown(session, r);
              return -1;
            }
          }
          // The body is sent again from its start.
          if (method == NVC_HTTP_POST || method == NVC_HTTP_PUT) session->upload.offset = 0;
          // The partial answer of the failed attempt is dropped, but its storage is kept.
          reset_receive_state(&session->receive, false);
          previous_wait = wait;
          // The budget is taken again after the sleep; 0 would mean no
          // limit at all to libcurl, so a spent budget still ends the attempt.
          uint32_t left = nvc_time_remaining_ms(start, timeout);
          // For example, with a 30000 ms budget, 12000 ms remaining and a 2000 ms wait, after_wait
          // is 10000; the next attempt gets the smaller of that and the budget measured again
          // after the sleep.
          attempt_timeout = left < after_wait ? left : after_wait;
          if (attempt_timeout == 0) attempt_timeout = 1;
          continue;
        }
      }
    }
    // The last response's code stays readable through nvc_socket_get_response_code even when the
    // request fails.
    session->response_code = code;
    if (!session->ignore_errors) {
      nvc_log_write(r, session->log_level, "NVC00315", 0, 0, "Response http code is %ld", code);
      return -1;
    }
    nvc_log_write(r, nvc_log_level::trace, "NVC00342", 0, 0, "Response code %d ignored",
                  static_cast<int>(code));
    return finish_response(session, code, false, permanent_applied);
  }
}

// A temporary redirect may have re-routed the session; later requests go to
// the session's own host again.
void restore_route(nvc_socket_session *session, bool had_route, const std::string &route) {
  // Comparing the entry text too catches a redirect that replaced one route with another.
  bool has_route = session->connect_to != nullptr;
  if (has_route == had_route && (!has_route || route == session->connect_to->data)) return;
  nvc_socket_set_route(session, had_route ? route.c_str() : nullptr);
}

// Builds the request URL from the session's base URL and the given path, or the session's path
// when none is given, adding a "/" if the path lacks one. It then points every callback at this
// session and sets up the body before running the attempts.
int send_request(nvc_socket_session *session, nvc_http_method method, const char *path,
                 uint32_t timeout_ms, int64_t start, bool *permanent_applied) {
  const char *r = "nvc_socket_send_request";
  session->upgrade = wants_upgrade(session) ? 1 : 0;
  const char *request_path = path ? path : session->path;
  std::string url = session->base_url;
  if (request_path[0] != '/') url += '/';
  url += request_path;
  // A shortened URL would reach another resource; the URL itself may hold
  // a key, so only its length is logged.
  if (url.size() > NVC_SOCKET_MAX_URL_LENGTH) {
    nvc_log_write(r, session->log_level, "NVC00390", 0, 0,
                  "Request URL of %zu characters is longer than %zu; request not sent", url.size(),
                  NVC_SOCKET_MAX_URL_LENGTH);
    return -1;
  }
  if (!SET_OPT(session, r, CURLOPT_URL, url.c_str()) ||
      !SET_OPT(session, r, CURLOPT_WRITEDATA, static_cast<void *>(session)) ||
      !SET_OPT(session, r, CURLOPT_WRITEFUNCTION, writer_callback) ||
      !SET_OPT(session, r, CURLOPT_HEADERDATA, static_cast<void *>(session)) ||
      !SET_OPT(session, r, CURLOPT_HEADERFUNCTION, header_callback) ||
      !SET_OPT(session, r, CURLOPT_SOCKOPTDATA, static_cast<void *>(session)) ||
      !SET_OPT(session, r, CURLOPT_SOCKOPTFUNCTION, sockopt_callback) ||
      !SET_OPT(session, r, CURLOPT_CLOSESOCKETDATA, static_cast<void *>(session)) ||
      !SET_OPT(session, r, CURLOPT_CLOSESOCKETFUNCTION, closesocket_callback))
    return -1;
  if (!prepare_upload(session, method)) return -1;
  session->via_seen = 0;
  // Only a permanent redirect seen during this request may be applied by finish_response.
  session->redirect_host[0] = '\0';
  session->redirect_user[0] = '\0';
  session->redirect_password[0] = '\0';
  session->redirect_port = 0;
  // A timeout of 0 falls back to the session's transfer time limit.
  uint32_t timeout = timeout_ms ? timeout_ms : session->transfer_timeout_ms;
  return run_attempts(session, method, timeout, start, url, permanent_applied);
}

}  // namespace

// The first of two steps of a two-part POST. It starts a fresh upload holding only the header part
// and updates the session's header list for the content encoding; nvc_socket_send_data adds the
// data part and sends. The caller's header bytes must stay valid until then. packet_len is only
// checked against header_len.
int nvc_socket_send_header(nvc_socket_session *session, const uint8_t *header, int32_t header_len,
                           int32_t packet_len, const char *content_encoding) {
  if (header_len < 0 || packet_len < header_len) {
    nvc_log_write("nvc_socket_send_header", nvc_log_level::error, "NVC00326", 0, 0,
                  "Invalid data sizes (header_len %d, packet_len %d)", header_len, packet_len);
    return -1;
  }
  session->upload = nvc_socket_upload{};
  reset_receive_state(&session->receive, false);
  session->upload.header = header;
  session->upload.header_len = static_cast<uint64_t>(header_len);
  return update_session_headers(session, content_encoding);
}

// Keeps the header part set by nvc_socket_send_header. For example, a 16-byte header and 100 data
// bytes go out as one 116-byte POST body. The request is always buffered, never streamed.
int nvc_socket_send_data(nvc_socket_session *session, const char *path,
                         const char *const *header_lines, int32_t count, const uint8_t *data,
                         int32_t size, uint32_t timeout_ms) {
  if (size < 0) {
    nvc_log_write("nvc_socket_send_data", nvc_log_level::error, "NVC00327", 0, 0,
                  "Invalid data size (%d)", size);
    return -1;
  }
  session->upload.data = data;
  session->upload.data_len = static_cast<uint64_t>(size);
  return nvc_socket_send_request(session, NVC_HTTP_POST, path, header_lines, count, timeout_ms,
                                 false);
}

// Sends one body, or none, with any method. A streamed request also frees the receive buffer's
// storage, which it will not use. A negative body_size counts as an empty body.
int nvc_socket_request(nvc_socket_session *session, const char *path,
                       const char *const *header_lines, int32_t count, const uint8_t *body,
                       int32_t body_size, uint32_t timeout_ms, nvc_http_method method,
                       bool stream) {
  session->upload = nvc_socket_upload{};
  reset_receive_state(&session->receive, stream);
  session->upload.data = body;
  session->upload.data_len = body_size > 0 ? static_cast<uint64_t>(body_size) : 0;
  return nvc_socket_send_request(session, method, path, header_lines, count, timeout_ms, stream);
}

int nvc_socket_send_request(nvc_socket_session *session, nvc_http_method method, const char *path,
                            const char *const *header_lines, int32_t count, uint32_t timeout_ms,
                            bool stream) {
  const char *r = "nvc_socket_send_request";
  // start is in whole seconds, and every attempt and wait of the request is measured from it.
  int64_t start = static_cast<int64_t>(time(nullptr));
  // Taken before anything else, so only a shutdown requested after this point ends the request's
  // waits.
  session->shutdown_at_start = nvc_system_is_shutdown();
  if (session->switched) {
    nvc_log_write(r, session->log_level, "NVC00381", 0, 0,
                  "Cannot run more HTTP requests after successful protocol switch");
    return -1;
  }
  session->stream = stream ? 1 : 0;
  // The route in force before the request, so a temporary redirect can be undone afterwards.
  bool had_route = session->connect_to != nullptr;
  std::string route = had_route ? session->connect_to->data : "";
  bool permanent_applied = false;

  // Lines of their own smuggled into a header value are never sent.
  for (int32_t i = 0; header_lines && i < count; ++i)
    if (!nvc_socket_header_line_ok(r, header_lines[i], strlen(header_lines[i]))) return -1;

  int result = 0;
  int32_t added = 0;
  // All lines were checked before any is added, so a bad line leaves the header list as it was.
  if (header_lines && count > 0) {
    for (; added < count; ++added)
      session->header_list = nvc_socket_slist_append(session->header_list, header_lines[added]);
    if (!SET_OPT(session, r, CURLOPT_HTTPHEADER, session->header_list)) result = -1;
  }
  if (result == 0)
    result = send_request(session, method, path, timeout_ms, start, &permanent_applied);
  // The caller's lines are removed again whatever the result, so they never go out with later
  // requests.
  for (int32_t i = 0; i < added; ++i)
    if (remove_curl_header(session, header_lines[i], true) != 0) result = -1;
  // The joined copy of a packet may hold secrets; it never outlives the request.
  if (session->post_body.len) {
    memset(session->post_body.data, 0, session->post_body.len);
    nvc_buffer_clear(&session->post_body);
  }
  if (!permanent_applied) restore_route(session, had_route, route);
  return result;
}

// A buffered session copies from what was already received and returns 0 once everything has been
// read. A streamed session unpauses and runs one perform step, which fills the buffer through
// writer_callback. It returns the bytes read; 0 at the end of the body or for a zero-sized buffer;
// -11 when nothing has arrived yet (poll nvc_socket_get_wait_fd and call again); and -1 on error
// or shutdown.
int32_t nvc_socket_recv_data(nvc_socket_session *session, uint8_t *buffer, int32_t size) {
  const char *r = "nvc_socket_recv_data";
  if (size < 0) {
    nvc_log_write(r, nvc_log_level::error, "NVC00328", 0, 0, "Invalid data size (%d)", size);
    return -1;
  }
  nvc_socket_receive_state *receive = &session->receive;
  if (!session->stream) {
    uint64_t unread = receive->buffer.len - receive->read_offset;
    if (unread > static_cast<uint64_t>(max_int32)) unread = static_cast<uint64_t>(max_int32);
    uint64_t n = unread < static_cast<uint64_t>(size) ? unread : static_cast<uint64_t>(size);
    if (n) memcpy(buffer, receive->buffer.data + receive->read_offset, n);
    receive->read_offset += n;
    return static_cast<int32_t>(n);
  }
  bool known = receive->content_remaining > -1;
  if (known) {
    if (receive->content_remaining < 1) {
      nvc_log_write(r, nvc_log_level::debug, "NVC00378", 0, 0,
                    "Session %p complete response received", static_cast<void *>(session->easy));
      return 0;
    }
    // Asks for no more than the body still owes. For example, with 40 bytes remaining, a 4096-byte
    // read is limited to 40.
    if (static_cast<double>(size) > receive->content_remaining)
      size = static_cast<int32_t>(receive->content_remaining);
  }
  receive->user_buffer = buffer;
  receive->user_len = static_cast<uint64_t>(size);
  receive->user_full = 0;
  curl_easy_pause(session->easy, CURLPAUSE_CONT);
  int running = 0;
  CURLMcode mc = perform_without_signals(session, &running);
  if (mc != CURLM_OK) {
    nvc_log_write(r, session->log_level, "NVC00370", 0, 0, "Session %p stream error: (%d) %s",
                  static_cast<void *>(session->easy), mc, curl_multi_strerror(mc));
    return -1;
  }
  int32_t got = size - static_cast<int32_t>(receive->user_len);
  receive->user_buffer = nullptr;
  receive->user_len = 0;
  // Counts down, so the known-length check above returns 0 once the whole body has been read.
  if (known) receive->content_remaining -= got;
  if (got > 0) {
    nvc_log_write(r, nvc_log_level::debug, "NVC00379", 0, 0,
                  "Session %p received %d bytes, %lld left", static_cast<void *>(session->easy),
                  got, static_cast<long long>(receive->content_remaining));
    return got;
  }
  if (running) {
    if (receive->user_full) return 0;
    // A caller waits for more after -11; at shutdown there is no more.
    return ended_by_shutdown(session, r) ? -1 : -11;
  }
  // The transfer ended while bytes of a known length were still missing.
  if (known) {
    nvc_log_write(r, session->log_level, "NVC00371", 0, 0,
                  "Session %p interrupted with %lld bytes left to receive: %s",
                  static_cast<void *>(session->easy),
                  static_cast<long long>(receive->content_remaining), session->error_buf);
    return -1;
  }
  int queued = 0;
  // With an unknown length, the end of the transfer is the end of the body, unless libcurl reports
  // an error. That error is kept in transport_error and reported on this call and every later one.
  while (CURLMsg *msg = curl_multi_info_read(session->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == session->easy &&
        msg->data.result != CURLE_OK)
      receive->transport_error = static_cast<uint32_t>(msg->data.result);
  }
  if (receive->transport_error) {
    CURLcode rc = static_cast<CURLcode>(receive->transport_error);
    nvc_log_write(r, session->log_level, "NVC00372", 0, 0, "Session %p got transport error: (%d) %s",
                  static_cast<void *>(session->easy), rc, nvc_socket_error_text(session, rc));
    return -1;
  }
  nvc_log_write(r, nvc_log_level::debug, "NVC00380", 0, 0, "Session %p got EOF",
                static_cast<void *>(session->easy));
  // Later calls then return 0 at once through the known-length branch.
  receive->content_remaining = 0;
  return 0;
}

// Returns true after sleeping the full time, and false as soon as the shutdown flag differs from
// shutdown_before. With 0 seconds it returns true at once unless the flag has already changed.
bool nvc_socket_sleep(uint32_t seconds, uint8_t shutdown_before) {
  using clock = std::chrono::steady_clock;
  const clock::time_point end = clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (nvc_system_is_shutdown() != shutdown_before) return false;
    int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    if (left <= 0) return true;
    // Slices of a second: a signal that came just before a slice began is
    // seen at its end. A slice that another signal (SIGCHLD) cut short is
    // slept out, so the peer's wait is kept whole.
    nvc_system_sleep_ms(static_cast<uint32_t>(left < 1000 ? left : 1000));
  }
}

// Counts every byte buffered so far, including bytes the caller has already read.
uint64_t nvc_socket_get_received_size(const nvc_socket_session *session) {
  return session->receive.buffer.len;
}

// For a streamed session, the body bytes still owed, or -1 when the length is unknown. For a
// buffered one, the bytes not yet read. Both are capped at the int32 maximum.
int32_t nvc_socket_get_remaining(const nvc_socket_session *session) {
  const nvc_socket_receive_state *receive = &session->receive;
  if (session->stream) {
    if (receive->content_remaining < 0) return -1;
    if (receive->content_remaining > max_int32) return max_int32;
    return static_cast<int32_t>(receive->content_remaining);
  }
  uint64_t unread = receive->buffer.len - receive->read_offset;
  return unread > static_cast<uint64_t>(max_int32) ? max_int32 : static_cast<int32_t>(unread);
}

const char *nvc_socket_get_content_type(const nvc_socket_session *session) {
  return session->content_type;
}

bool nvc_socket_get_via_seen(const nvc_socket_session *session) { return session->via_seen != 0; }

int64_t nvc_socket_get_response_code(const nvc_socket_session *session) {
  return session->response_code;
}

uint32_t nvc_socket_get_retry_after(const nvc_socket_session *session) {
  return session->retry_after_ms;
}

// The host of a permanent redirect seen by the latest request, or null when there was none; port
// is written only when given.
const char *nvc_socket_get_redirect(const nvc_socket_session *session, uint16_t *port) {
  if (!session->redirect_host[0]) return nullptr;
  if (port) *port = session->redirect_port;
  return session->redirect_host;
}

// Returns the value of the first recorded header with this name, or null. Names were stored in
// lowercase and are compared exactly, so a name containing capitals never matches. Entries exist
// only when record_headers is set. For example, the entry "retry-after:5" gives "5" for
// "retry-after".
const char *nvc_socket_get_header(const nvc_socket_session *session, const char *name) {
  const nvc_buffer *headers = &session->response_headers;
  size_t name_len = strlen(name);
  uint64_t at = 0;
  while (at < headers->len) {
    const char *entry = reinterpret_cast<const char *>(headers->data + at);
    // strnlen keeps the scan inside the buffer even if its last entry lacks a closing NUL.
    size_t entry_len = strnlen(entry, headers->len - at);
    if (entry_len > name_len && entry[name_len] == ':' && memcmp(entry, name, name_len) == 0)
      return entry + name_len + 1;
    at += entry_len + 1;
  }
  return nullptr;
}

int32_t nvc_socket_get_wait_fd(const nvc_socket_session *session) {
  double left = session->receive.content_remaining;
  // A descriptor to wait on is offered only while the transfer is paused and the body is not known
  // to be complete.
  if (session->paused && (left < 0 || left >= 1)) return session->fd;
  return -1;
}

namespace {

// Maps a failed SSL_write. Wanting to read or write means try again later (-11), unless a shutdown
// was requested. A clean TLS close gives 0, a system error is logged with errno, and anything else
// is logged with OpenSSL's code.
int32_t handle_ssl_error(nvc_socket_session *session, int result) {
  int error = SSL_get_error(session->ssl, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return ended_by_shutdown(session, "handle_ssl_error") ? -1 : -11;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      nvc_log_write("handle_ssl_error", session->log_level, "NVC00382", 1, errno,
                    "Session %p %s error", static_cast<void *>(session->easy), "send");
      return -1;
    default:
      nvc_log_write("handle_ssl_error", session->log_level, "NVC00383", 0, 0,
                    "Session %p %s error: (%d)", static_cast<void *>(session->easy), "send",
                    error);
      return -1;
  }
}

// An interrupted or would-block send means try again later (-11), unless a shutdown was requested;
// any other errno is logged and fails.
int32_t handle_sock_error(nvc_socket_session *session, int error) {
  if (error == EINTR || error == EAGAIN)
    return ended_by_shutdown(session, "handle_sock_error") ? -1 : -11;
  nvc_log_write("handle_sock_error", session->log_level, "NVC00389", 1, error,
                "Session %p %s error", static_cast<void *>(session->easy), "send");
  return -1;
}

}  // namespace

// Writes raw bytes on a connection that has switched protocols, through OpenSSL with TLS and
// directly to the socket without it. Returns the bytes written, which for a plain socket may be
// fewer than length; 0 for an empty write; -11 when the write should be retried; or -1 on error.
int32_t nvc_socket_send_raw(nvc_socket_session *session, const uint8_t *data, int32_t length) {
  const char *r = "nvc_socket_send_raw";
  if (!session->switched) {
    nvc_log_write(r, session->log_level, "NVC00384", 0, 0,
                  "Cannot send data outside HTTP requests before successful protocol switch");
    return -1;
  }
  if (length < 0) {
    nvc_log_write(r, nvc_log_level::error, "NVC00385", 0, 0, "Invalid data size (%d)", length);
    return -1;
  }
  if (length == 0) return 0;
  if (session->ssl) {
    // Clears the thread's OpenSSL error queue, so SSL_get_error judges only this write.
    ERR_clear_error();
    int n = SSL_write(session->ssl, data, length);
    return n > 0 ? n : handle_ssl_error(session, n);
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
  ssize_t n = send(session->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  return n >= 0 ? static_cast<int32_t>(n) : handle_sock_error(session, errno);
}
