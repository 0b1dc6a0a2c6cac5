#include "transport/nvc_http.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_time.h"
#include "runtime/zrt_system.h"
#include "transport/nvc_config.h"

namespace {

// 2700000 ms (45 minutes) for the whole download, counted from the second it started; the session
// also gets it as its transfer timeout.
const uint32_t download_budget_ms = 2700000;
const int32_t download_chunk = 32768;
// Cap on the bytes already stored plus the bytes still announced.
const unsigned long long download_max_size = 2147483647ULL;

// Deleters for unique_ptr, so the temporary file and the digest context are released on every
// path.
struct file_closer {
  void operator()(FILE *file) const { fclose(file); }
};
struct digest_freer {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Bytes the answer still announces, 0 when its length is unknown. Read from
// the session itself: the getter caps at 2147483647, so a length far above
// the cap would look like one just at it.
unsigned long long announced_bytes(const nvc_socket_session *session) {
  // A length the session does not know, or one already used up, counts as zero.
  double left = session->receive.content_remaining;
  return left > 0 ? static_cast<unsigned long long>(left) : 0;
}

// Pulls the body into the open temporary file; 0 once the body is complete,
// -1 on any failure (logged).
int receive_into_file(nvc_socket_session *session, const char *path, const char *temp_name,
                      FILE *file, EVP_MD_CTX *digest, int64_t start, unsigned long long *stored) {
  std::vector<uint8_t> buffer(static_cast<size_t>(download_chunk));
  // The first chunk comes back with the request itself; stream is true, so the rest follows
  // through nvc_socket_recv_data.
  int32_t got = nvc_http_request(session, path, nullptr, 0, nullptr, 0, buffer.data(),
                                 download_chunk, 0, NVC_HTTP_GET, true);
  nvc_log_write("nvc_http_download", nvc_log_level::debug, "NVC00806", 0, 0, "Got %d bytes",
                got < 0 ? 0 : got);
  // A positive result is data. A -11 result stores nothing and waits at most one second, within
  // the remaining budget, before receiving again. 0 ends the body, and any other negative result
  // fails.
  while (got > 0 || got == -11) {
    uint32_t remaining = nvc_time_remaining_ms(start, download_budget_ms);
    if (remaining == 0) {
      nvc_log_write("nvc_http_download", nvc_log_level::error, "NVC00814", 0, 0,
                    "Transfer of %s took longer than %u ms", path, download_budget_ms);
      return -1;
    }
    // Checked before any byte arrives too: an announced length over the cap
    // is refused at once instead of after waiting for its first bytes.
    unsigned long long total = *stored + static_cast<unsigned long long>(got > 0 ? got : 0) +
                               announced_bytes(session);
    // With 2147000000 bytes stored, a 32768-byte chunk and 1000000 bytes still announced, the
    // total passes the cap and the download stops.
    if (total > download_max_size) {
      nvc_log_write("nvc_http_download", nvc_log_level::error, "NVC00815", 0, 0,
                    "Download size for %s exceeds %llu", path, download_max_size);
      return -1;
    }
    if (got == -11) {
      nvc_http_wait(session, remaining < 1000 ? remaining : 1000);
    } else {
      // The digest sees exactly the bytes written, in the same order, so it covers the whole file.
      if (digest) EVP_DigestUpdate(digest, buffer.data(), static_cast<size_t>(got));
      if (fwrite(buffer.data(), 1, static_cast<size_t>(got), file) != static_cast<size_t>(got)) {
        nvc_log_write("nvc_http_download", nvc_log_level::error, "NVC00809", 0, 0,
                      "Unable to write file %s", temp_name);
        return -1;
      }
      *stored += static_cast<unsigned long long>(got);
    }
    got = nvc_socket_recv_data(session, buffer.data(), download_chunk);
    nvc_log_write("nvc_http_download", nvc_log_level::debug, "NVC00808", 0, 0, "Got %d bytes", got);
  }
  return got == 0 ? 0 : -1;
}

}  // namespace

nvc_socket_session *nvc_http_open(const nvc_http_conn *settings) {
  return nvc_socket_connect_ex(settings, false, false, nvc_config_get_debug_http() != 0);
}

int32_t nvc_http_request(nvc_socket_session *session, const char *path,
                         const char *const *header_lines, int32_t count, const uint8_t *body,
                         int32_t body_size, uint8_t *response, int32_t response_size,
                         uint32_t timeout_ms, nvc_http_method method, bool stream) {
  // Negative sizes are refused before anything is sent.
  if (body_size < 0 || response_size < 0) return -1;
  int result = nvc_socket_request(session, path, header_lines, count, body, body_size, timeout_ms,
                                  method, stream);
  // After a successful send, a nonzero response_size reads the first part of the body. Otherwise
  // the send result itself is returned.
  if (result == 0 && response_size != 0)
    return nvc_socket_recv_data(session, response, response_size);
  return result;
}

int32_t nvc_http_request_simple(nvc_socket_session *session, const char *path,
                                const uint8_t *body, int32_t body_size, uint8_t *response,
                                int32_t response_size) {
  // A body makes the request a POST and no body makes it a GET, with no extra headers and timeout
  // 0.
  return nvc_http_request(session, path, nullptr, 0, body, body_size, response, response_size, 0,
                          body_size > 0 ? NVC_HTTP_POST : NVC_HTTP_GET, false);
}

int32_t nvc_http_recv(nvc_socket_session *session, uint8_t *buffer, int32_t size) {
  if (size < 0) return -1;
  return nvc_socket_recv_data(session, buffer, size);
}

int32_t nvc_http_get_remaining(nvc_socket_session *session) {
  return nvc_socket_get_remaining(session);
}

void nvc_http_close(nvc_socket_session *session) { nvc_socket_close(session, false); }

int64_t nvc_http_get_response_code(nvc_socket_session *session) {
  return nvc_socket_get_response_code(session);
}

uint32_t nvc_http_get_retry_after(nvc_socket_session *session) {
  return nvc_socket_get_retry_after(session);
}

const char *nvc_http_get_header(nvc_socket_session *session, const char *name) {
  return nvc_socket_get_header(session, name);
}

const char *nvc_http_get_redirect(nvc_socket_session *session, uint16_t *port) {
  return nvc_socket_get_redirect(session, port);
}

bool nvc_http_get_via_seen(nvc_socket_session *session) { return nvc_socket_get_via_seen(session); }

void nvc_http_set_log_level(nvc_socket_session *session, int level) {
  nvc_socket_set_log_level(session, level);
}

void nvc_http_set_max_answer_size(nvc_socket_session *session, uint64_t bytes) {
  nvc_socket_set_max_answer_size(session, bytes);
}

int nvc_http_get_log_level(nvc_socket_session *session) {
  return nvc_socket_get_log_level(session);
}

uint32_t nvc_http_get_transfer_timeout(nvc_socket_session *session) {
  return nvc_socket_get_transfer_timeout(session);
}

void nvc_http_set_transfer_timeout(nvc_socket_session *session, uint32_t ms) {
  session->transfer_timeout_ms = ms ? ms : 1;
}

const char *nvc_http_get_content_type(nvc_socket_session *session) {
  return nvc_socket_get_content_type(session);
}

int32_t nvc_http_get_wait_fd(nvc_socket_session *session) {
  return nvc_socket_get_wait_fd(session);
}

int32_t nvc_http_send_raw(nvc_socket_session *session, const uint8_t *data, int32_t length) {
  return nvc_socket_send_raw(session, data, length);
}

// Blocks until the session's socket is readable or ms elapses. It returns nothing, so callers
// check the session again afterwards.
void nvc_http_wait(nvc_socket_session *session, uint32_t ms) {
  int32_t fd = nvc_socket_get_wait_fd(session);
  if (fd < 0) {
    nvc_log_write("nvc_http_wait", nvc_log_level::trace, "NVC00813", 0, 0,
                  "HTTP socket not in waitable state");
    return;
  }
  if (fd >= FD_SETSIZE) {
    // select cannot watch this descriptor; a short sleep keeps the caller's
    // loop from spinning.
    nvc_system_sleep_ms(ms < 20 ? ms : 20);
    return;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  // For example, 1500 ms becomes 1 s and 500000 microseconds.
  timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  // An interrupted select is not logged; in every case control returns to the caller's loop.
  if (select(fd + 1, &readable, nullptr, nullptr, &timeout) < 0 && errno != EINTR) {
    nvc_log_write("nvc_http_wait", nvc_log_level::trace, "NVC00812", 1, errno,
                  "Failed select() for HTTP socket");
  }
}

bool nvc_http_download(const char *path, const char *file, const char *host, uint16_t port,
                       const char *user, const char *password, bool https, bool verify,
                       const uint8_t *expected_sha1) {
  const char *r = "nvc_http_download";
  int64_t start = static_cast<int64_t>(time(nullptr));
  nvc_http_conn conn{};
  // Starts from the configured connection. A given host replaces the address, credentials and TLS
  // choices, and clears url_host.
  nvc_config_init_http_conn(&conn);
  if (host) {
    conn.host = host;
    conn.port = port;
    conn.user = user;
    conn.password = password;
    conn.https = https ? 1 : 0;
    conn.verify_server = verify ? 1 : 0;
    conn.url_host = nullptr;
  }
  conn.transfer_timeout_ms = static_cast<int32_t>(download_budget_ms);
  conn.accept_encoding = 1;

  nvc_socket_session *session = nvc_http_open(&conn);
  const char *conn_host = conn.host ? conn.host : "";
  if (!session) {
    nvc_log_write(r, nvc_log_level::error, "NVC00802", 0, 0, "Unable to connect to %s:%d",
                  conn_host, conn.port);
    return false;
  }
  nvc_log_write(r, nvc_log_level::debug, "NVC00805", 0, 0, "Opened HTTP handle for %s:%d",
                conn_host, conn.port);

  char temp_name[4096];
  // Names longer than the buffer are cut by snprintf.
  snprintf(temp_name, sizeof(temp_name), "%s.tmp", file);
  nvc_path_make_parent_dirs_a(file);
  // 'w+b' truncates any file already present under the temporary name.
  std::unique_ptr<FILE, file_closer> out(fopen(temp_name, "w+b"));
  if (!out) {
    nvc_log_write(r, nvc_log_level::error, "NVC00807", 0, 0, "Unable to create file %s", file);
    nvc_http_close(session);
    return false;
  }

  std::unique_ptr<EVP_MD_CTX, digest_freer> digest;
  if (expected_sha1) {
    digest.reset(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
      // Failing to set up SHA-1 ends the process; abort follows in case control comes back.
      nvc_system_fatal(12, "Failed to start SHA-1");
      abort();
    }
  }

  unsigned long long stored = 0;
  int result = receive_into_file(session, path, temp_name, out.get(), digest.get(), start, &stored);
  // The session is closed before the file is finished, whatever the transfer result.
  nvc_http_close(session);
  bool complete = result == 0;
  // The bytes reach the disk before the file takes its final name, so that
  // after a power cut that name never stands for an empty or cut file.
  int write_error = complete ? nvc_path_sync_stream(out.get()) : 0;
  // A close error counts only when syncing succeeded; with errno 0 it is reported as EIO.
  if (fclose(out.release()) != 0 && write_error == 0) write_error = errno != 0 ? errno : EIO;
  // Write errors are logged only for an otherwise complete transfer, because the other failures
  // already logged their cause.
  if (write_error != 0 && complete) {
    nvc_log_write(r, nvc_log_level::error, "NVC00810", 1, write_error, "Unable to write file %s",
                  temp_name);
    complete = false;
  }
  if (complete && digest) {
    uint8_t actual[EVP_MAX_MD_SIZE];
    unsigned int actual_len = 0;
    EVP_DigestFinal_ex(digest.get(), actual, &actual_len);
    // SHA-1 digests are 20 bytes; any other length or any differing byte rejects the file.
    if (actual_len != 20 || memcmp(actual, expected_sha1, 20) != 0) {
      nvc_log_write(r, nvc_log_level::error, "NVC00811", 0, 0,
                    "Unable to download %s: hash mismatch", path);
      complete = false;
    }
  }
  if (!complete) {
    nvc_log_write(r, nvc_log_level::error, "NVC00803", 0, 0, "Unable to get %s", path);
    // The temporary file is removed, and the final name is not touched.
    unlink(temp_name);
    return false;
  }
  if (!nvc_system_rename(temp_name, file)) {
    nvc_log_write(r, nvc_log_level::error, "NVC00804", 0, 0, "Unable to rename %s", temp_name);
    unlink(temp_name);
    return false;
  }
  // The new directory entry too: the file is complete under its name, only
  // a power cut could still take the name back.
  int dir_error = nvc_path_sync_parent_dir_a(file);
  // A failed directory flush is only a warning; the download still succeeds.
  if (dir_error != 0)
    nvc_log_write(r, nvc_log_level::warning, "NVC00817", 1, dir_error,
                  "Unable to flush the directory of %s", file);
  nvc_log_write(r, nvc_log_level::trace, "NVC00816", 0, 0, "Downloaded %s to %s, size %llu", path,
                file, stored);
  return true;
}
