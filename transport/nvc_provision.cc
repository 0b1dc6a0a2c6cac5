#include "transport/nvc_provision.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_config.h"
#include "transport/nvc_http.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_socket.h"
#include "transport/nvc_stored_config.h"

namespace {

const char provision_routine[] = "nvc_config_provision_host";
const char pkcs1_key_marker[] = "-----BEGIN RSA PRIVATE KEY-----";
const char pkcs8_key_marker[] = "-----BEGIN PRIVATE KEY-----";
const char certificate_marker[] = "-----BEGIN CERTIFICATE-----";
const int32_t answer_read_size = 128;
// A certificate and a 4096-bit key fit without the buffer ever moving, so no
// stale copy of the key is left in freed memory.
const uint64_t answer_capacity = 16384;
const size_t header_size = 256;

nvc_provision_clock_fn g_clock = nullptr;

int64_t now_seconds() { return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr)); }

using session_ptr = nvc_http_session_owner;

struct text_freer {
  void operator()(char *text) const { free(text); }
};
using text_ptr = std::unique_ptr<char, text_freer>;

// A buffer that may hold key material: wiped before it is released.
struct wiped_buffer : nvc_buffer_owner {
  wiped_buffer() : nvc_buffer_owner(0, true) {}
};

// Header lines that may hold the key: wiped before they are released.
struct wiped_lines {
  std::vector<std::string> lines;
  ~wiped_lines() {
    for (auto &line : lines) std::fill(line.begin(), line.end(), '\0');
  }
};

void set_attempt_defaults(nvc_provision::error_description *error) {
  error->set_originator("agent");
  error->set_error_code("request_error");
  error->set_description("Failed to issue provisioning request");
  error->set_retry_wait_hint(static_cast<uint32_t>(30 + rand() % 30));
  if (!error->has_retry_timeout()) error->set_retry_timeout(120);
}

// One header line of at most 255 characters; false when it would be longer.
bool format_header(std::vector<std::string> *lines, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
bool format_header(std::vector<std::string> *lines, const char *format, ...) {
  char line[header_size];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) return false;
  lines->push_back(line);
  return true;
}

// The headers of the provisioning request in their order; false with the
// failure logged when one does not fit or holds a line break.
bool build_headers(const char *token, bool https, std::vector<std::string> *lines) {
  const nvc_config_settings *settings = nvc_config_get_settings();
  const char *inst_type = nvc_config_get_reg_inst_type_name();
  if (!inst_type) inst_type = "";
  if (settings->api_key && !format_header(lines, "X-Norvane-API-Key: %s", settings->api_key)) {
    nvc_log_write(provision_routine, nvc_log_level::error, "NVC00071", 0, 0, "API key is too long");
    return false;
  }
  if (!format_header(lines, "X-Norvane-Inst-Type: %s", inst_type)) {
    nvc_log_write(provision_routine, nvc_log_level::error, "NVC00081", 0, 0,
                  "Instance type is too long");
    return false;
  }
  // The identity token is a claim of identity like the key: both header
  // values are masked in any trace of the request.
  if (token[0] && !format_header(lines, "X-Norvane-Identity-Token: %s", token)) {
    nvc_log_write(provision_routine, nvc_log_level::error, "NVC00071", 0, 0,
                  "Identity token is too long");
    return false;
  }
  lines->push_back("Content-Type: application/json");
  if (!https) {
    const char *cust_uuid = nvc_config_get_cust_uuid();
    if (!format_header(lines,
                       "X-SSL-Certificate-Subject: /C=%s/ST=%s/O=Norvane, inc./OU=%s/OU=%s/CN=%s",
                       NV_CERT_COUNTRY, NV_CERT_STATE, cust_uuid ? cust_uuid : "", inst_type,
                       "00000000-0000-0000-0000-000000000000")) {
      nvc_log_write(provision_routine, nvc_log_level::error, "NVC00072", 0, 0,
                    "Provisioning UUID header is too long");
      return false;
    }
  }
  // A key or token holding a line break can never be sent: like a key that
  // does not fit, it is a prerequisite that no retry mends.
  for (const std::string &line : *lines)
    if (!nvc_socket_header_line_ok(provision_routine, line.data(), line.size())) return false;
  return true;
}

// Where the private key begins: the first line that opens a PKCS#1 RSA key,
// else the first that opens an unencrypted PKCS#8 key; null when none does.
const char *find_key_marker(const char *text) {
  for (const char *marker : {pkcs1_key_marker, pkcs8_key_marker}) {
    for (const char *at = strstr(text, marker); at; at = strstr(at + 1, marker)) {
      if (at == text || at[-1] == '\n') return at;
    }
  }
  return nullptr;
}

// No passphrase is ever asked for: an encrypted key does not load.
int no_passphrase(char *, int, int, void *) { return -1; }

// Whether the pair loads the way TLS loads it from the two files, and the key
// is the certificate's: the first certificate, any further ones as its chain
// up to the end of its part, and an unencrypted key. A pair that does not
// would replace working credentials with ones no connection can use.
bool pair_loads(const char *cert, size_t cert_size, const char *key, size_t key_size) {
  if (cert_size > INT_MAX || key_size > INT_MAX) return false;
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(cert, static_cast<int>(cert_size)), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(key, static_cast<int>(key_size)), BIO_free);
  if (!cert_bio || !key_bio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509(cert_bio.get(), nullptr, no_passphrase, nullptr), X509_free);
  bool ok = leaf != nullptr;
  // The chain is read to the end of the part, which shows as a missing start
  // line; any other error is a block that does not parse.
  for (bool more = ok; more;) {
    std::unique_ptr<X509, decltype(&X509_free)> chained(
        PEM_read_bio_X509(cert_bio.get(), nullptr, no_passphrase, nullptr), X509_free);
    if (chained) continue;
    unsigned long error = ERR_peek_last_error();
    ok = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    more = false;
  }
  if (ok) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> private_key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr), EVP_PKEY_free);
    ok = private_key && X509_check_private_key(leaf.get(), private_key.get()) == 1;
  }
  // OpenSSL's error queue is the thread's: nothing is left for libcurl to
  // find later.
  ERR_clear_error();
  return ok;
}

// Writes data to a file created afresh with mode (the umask applies). A file
// already at path is unlinked rather than truncated: the bytes never land in
// an inode with wider permissions or one that someone holds open. 0 or an
// errno value; on failure nothing is left at path.
int write_new_file(const char *path, const char *data, size_t size, mode_t mode) {
  nvc_path_make_parent_dirs_a(path);
  if (unlink(path) != 0 && errno != ENOENT) return errno;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  int error = 0;
  size_t done = 0;
  while (done < size && error == 0) {
    ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) unlink(path);
  return error;
}

// Steps from the registration body on; false on any failure, logged, with
// error filled.
bool request_credentials(int64_t time_remaining, nvc_provision::error_description *error) {
  const char *r = provision_routine;
  wiped_buffer body;
  wiped_buffer token;
  if (!nvc_autoclaim_fetch_registration_body_identity_token(time_remaining, &body.buf,
                                                            &token.buf)) {
    nvc_log_write(r, nvc_log_level::error, "NVC00069", 0, 0,
                  "Failed to fetch auto deployment document and identity token");
    return false;
  }

  nvc_http_conn conn{};
  nvc_config_init_http_conn(&conn);
  wiped_lines headers;
  std::vector<std::string> &lines = headers.lines;
  if (!build_headers(reinterpret_cast<const char *>(token.buf.data), conn.https != 0, &lines)) {
    error->set_error_code("prereq_not_met");
    return false;
  }
  std::vector<const char *> header_lines;
  for (const auto &line : lines) header_lines.push_back(line.c_str());
  conn.headers = header_lines.data();
  conn.header_count = static_cast<int32_t>(header_lines.size());
  conn.ignore_errors = 1;
  // The host presents the provisioning identity until it has one of its own.
  text_ptr prov_cert(zrt_config_get_entry_path("prov_crt.pem"));
  text_ptr prov_key(zrt_config_get_entry_path("prov_key.pem"));
  if (conn.https) {
    conn.cert_path = prov_cert.get();
    conn.key_path = prov_key.get();
  }
  text_ptr path(nvc_config_make_service_path("ravek", "new"));

  session_ptr session(nvc_http_open(&conn));
  if (!session) {
    nvc_log_write(r, nvc_log_level::error, "NVC00073", 0, 0,
                  "Cound not initialize provisioning request");
    return false;
  }
  if (nvc_http_request_simple(session.get(), path.get(), body.buf.data,
                              static_cast<int32_t>(body.buf.len), nullptr, 0) < 0) {
    nvc_log_write(r, nvc_log_level::error, "NVC00074", 0, 0,
                  "Could not issue provisioning request");
    return false;
  }

  wiped_buffer answer;
  nvc_buffer_init(&answer.buf, answer_capacity);
  for (;;) {
    nvc_buffer_reserve(&answer.buf, answer.buf.len + answer_read_size + 1);
    int32_t got = nvc_http_recv(session.get(), nvc_buffer_end(&answer.buf), answer_read_size);
    if (got < 0) {
      nvc_log_write(r, nvc_log_level::error, "NVC00075", 0, 0,
                    "Could not fetch provisioning response");
      return false;
    }
    answer.buf.len += static_cast<uint64_t>(got);
    if (got < answer_read_size) break;
  }
  answer.buf.data[answer.buf.len] = '\0';
  const char *text = reinterpret_cast<const char *>(answer.buf.data);

  int64_t status = nvc_http_get_response_code(session.get());
  if (status > 299) {
    nvc_autoclaim_provision_error(static_cast<uint32_t>(status), text, error);
    nvc_log_write(r, nvc_log_level::error, "NVC00120", 0, 0,
                  "Unable to provision an agent: (%s/%s) %s", error->originator().c_str(),
                  error->error_code().c_str(), error->description().c_str());
    return false;
  }

  const char *key = find_key_marker(text);
  if (!key) {
    nvc_log_write(r, nvc_log_level::error, "NVC00076", 0, 0,
                  "No private key eyecatcher in the provisioning response");
    return false;
  }
  // A key with nothing usable in front of it would leave the host with a
  // certificate file it can never connect with, and no API key to try again.
  size_t cert_size = static_cast<size_t>(key - text);
  if (!memmem(text, cert_size, certificate_marker, sizeof(certificate_marker) - 1)) {
    nvc_log_write(r, nvc_log_level::error, "NVC00076", 0, 0,
                  "No certificate in front of the private key in the provisioning response");
    return false;
  }

  if (!pair_loads(text, cert_size, key, answer.buf.len - cert_size)) {
    nvc_log_write(r, nvc_log_level::error, "NVC00117", 0, 0,
                  "Certificate and private key in the provisioning response do not load or do "
                  "not belong together");
    return false;
  }

  const char *cert_path = nvc_config_get_host_cert_path();
  int rc = write_new_file(cert_path, text, cert_size, 0666);
  if (rc != 0) {
    nvc_log_write(r, nvc_log_level::error, "NVC00077", 1, rc, "Could not save \"%s\"", cert_path);
    error->set_error_code("storage_error");
    return false;
  }
  const char *key_path = nvc_config_get_host_key_path();
  rc = write_new_file(key_path, key, answer.buf.len - cert_size, 0600);
  if (rc != 0) {
    nvc_log_write(r, nvc_log_level::error, "NVC00078", 1, rc, "Could not save \"%s\"", key_path);
    error->set_error_code("storage_error");
    return false;
  }

  uint16_t port = 0;
  if (const char *host = nvc_http_get_redirect(session.get(), &port))
    nvc_config_process_redirect_url(host, port);
  nvc_log_write(r, nvc_log_level::info, "NVC00080", 0, 0, "Fetched host certificate \"%s\", \"%s\"",
                cert_path, key_path);
  return true;
}

// The validation path with the key as one path segment: every byte outside
// the unreserved characters is percent-encoded, so that no '/', '?', '#' or
// blank in a key changes the target of the request. A key of "." or ".."
// would still be a dot segment, which URL normalisation removes together
// with the segment before it: its dots are encoded too.
bool format_validation_path(const char *key, char *path, size_t size) {
  static const char hex[] = "0123456789ABCDEF";
  static const char prefix[] = "/ravek/validate/";
  const bool dot_segment = strcmp(key, ".") == 0 || strcmp(key, "..") == 0;
  size_t at = sizeof(prefix) - 1;
  if (at >= size) return false;
  memcpy(path, prefix, at);
  for (const char *c = key; *c; ++c) {
    unsigned char byte = static_cast<unsigned char>(*c);
    bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                 (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~' ||
                 (byte == '.' && !dot_segment);
    if (at + (plain ? 1 : 3) >= size) return false;
    if (plain) {
      path[at++] = static_cast<char>(byte);
    } else {
      path[at++] = '%';
      path[at++] = hex[byte >> 4];
      path[at++] = hex[byte & 15];
    }
  }
  path[at] = '\0';
  return true;
}

void remove_file(const char *path) {
  if (path) unlink(path);
}

// Renames the new pair over the old one, key first. Until the certificate is
// in place too the old key keeps a second name, so a failed second rename
// puts the old pair back: the host is never left with a mismatched pair or
// none.
bool install_pair(const char *temp_key, const char *key_path, const char *temp_cert,
                  const char *cert_path) {
  const char *r = "nvc_config_reprovision_host";
  nvc_log_write(r, nvc_log_level::info, "NVC00086", 0, 0, "renaming %s to %s, %s to %s", temp_key,
                key_path, temp_cert, cert_path);
  text_ptr old_key(zrt_config_get_shared_entry_path("old_key.pem"));
  remove_file(old_key.get());
  bool kept = link(key_path, old_key.get()) == 0;
  bool done = false;
  if (rename(temp_key, key_path) != 0) {
    nvc_log_write(r, nvc_log_level::error, "NVC00087", 1, errno, "renaming failed");
  } else if (rename(temp_cert, cert_path) != 0) {
    nvc_log_write(r, nvc_log_level::error, "NVC00087", 1, errno, "renaming failed");
    if (kept ? rename(old_key.get(), key_path) != 0 : unlink(key_path) != 0)
      nvc_log_write(r, nvc_log_level::error, "NVC00087", 1, errno, "renaming failed");
  } else {
    done = true;
  }
  remove_file(temp_key);
  remove_file(temp_cert);
  remove_file(old_key.get());
  return done;
}

}  // namespace

bool nvc_config_provision_host(int64_t time_remaining, nvc_provision::error_description *error) {
  set_attempt_defaults(error);
  nvc_config_host_type host_type = nvc_config_get_host_type();
  nvc_log_write(provision_routine, nvc_log_level::trace, "NVC00068", 0, 0,
                "Trying to provision the host of type %s", nvc_config_get_host_type_name());
  const char *api_key = nvc_config_get_settings()->api_key;
  if ((!api_key || !api_key[0]) && !nvc_autoclaim_is_supported(host_type)) {
    nvc_log_write(provision_routine, nvc_log_level::error, "NVC00070", 0, 0,
                  "No API key configured, cannot automatically provision the host in the "
                  "environment that doesn't support autoclaim");
    error->set_error_code("prereq_not_met");
    return false;
  }
  if (!request_credentials(time_remaining, error)) {
    nvc_config_remove_host_credentials();
    return false;
  }
  // The key is not kept once the host has credentials.
  nvc_config_remove_api_key();
  error->Clear();
  return true;
}

uint32_t nvc_config_provision_time_left(int64_t start,
                                        const nvc_provision::error_description &error) {
  int32_t prov_timeout = nvc_config_get_settings()->prov_timeout;
  if (prov_timeout == 0) return 0;
  int64_t budget = prov_timeout > 0 ? prov_timeout : static_cast<int64_t>(error.retry_timeout());
  int64_t left = budget - (now_seconds() - start);
  if (left <= 0) return 0;
  return left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
}

bool nvc_config_validate_key(const char *key) {
  nvc_log_write("nvc_config_validate_key", nvc_log_level::trace, "NVC00401", 0, 0,
                "Trying to validate the host api_key");
  if (!nvc_config_has_credentials() || !key || !key[0]) return false;
  // The key is part of the URL that the service defines; the HTTP layer
  // masks it wherever the URL is logged or traced.
  char path[header_size];
  if (!format_validation_path(key, path, sizeof(path))) return false;
  nvc_http_conn conn{};
  nvc_config_init_http_conn(&conn);
  conn.path = path;
  conn.quiet = 1;
  session_ptr session(nvc_http_open(&conn));
  if (!session) {
    fputs("Failed to connect to the backend.\n", stdout);
    return false;
  }
  return nvc_http_request_simple(session.get(), nullptr, nullptr, 0, nullptr, 0) >= 0;
}

bool nvc_config_reprovision_host() {
  nvc_config_settings *settings = nvc_config_get_settings();
  const char *key_path = settings->host_key_path;
  const char *cert_path = settings->host_cert_path;
  text_ptr temp_key(zrt_config_get_shared_entry_path("tmp_key.pem"));
  text_ptr temp_cert(zrt_config_get_shared_entry_path("tmp_crt.pem"));
  // Provisioning writes into the temporary pair and, when it fails, removes
  // only that: the pair in use is never touched.
  settings->host_key_path = temp_key.get();
  settings->host_cert_path = temp_cert.get();
  nvc_provision::error_description error;
  bool provisioned = nvc_config_provision_host(0, &error);
  settings->host_key_path = key_path;
  settings->host_cert_path = cert_path;
  if (!provisioned) return false;
  if (!install_pair(temp_key.get(), key_path, temp_cert.get(), cert_path)) return false;
  // The new certificate changes the connection id: the host registers again.
  nvc_config_unregister();
  return true;
}

void nvc_provision_set_clock(nvc_provision_clock_fn clock) { g_clock = clock; }
