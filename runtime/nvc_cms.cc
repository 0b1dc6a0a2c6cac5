#include "runtime/nvc_cms.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "runtime/nvc_config_view.h"
#include "runtime/nvc_log.h"

namespace {

template <auto Free>
struct openssl_free {
  template <typename T>
  void operator()(T *object) const {
    Free(object);
  }
};
struct x509_stack_free {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

using bio_ptr = std::unique_ptr<BIO, openssl_free<BIO_free_all>>;
using x509_ptr = std::unique_ptr<X509, openssl_free<X509_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_free<EVP_PKEY_free>>;
using cms_ptr = std::unique_ptr<CMS_ContentInfo, openssl_free<CMS_ContentInfo_free>>;
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_free>;

constexpr size_t kMaxErrorText = 1024;

// Drains OpenSSL's error queue into one line, oldest error first.
std::string take_openssl_errors() {
  std::string text;
  const char *data = nullptr;
  int flags = 0;
  for (unsigned long code; (code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags));) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
    if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING)) {
      text += ":";
      text += data;
    }
  }
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  return text;
}

// Opened with close-on-exec, which BIO_new_file does not give; failures go
// to the error queue like OpenSSL's own so that the caller's log says why.
bio_ptr open_pem_file(const char *path) {
  if (path == nullptr || *path == '\0') {
    ERR_raise_data(ERR_LIB_SYS, ENOENT, "no file path configured");
    return nullptr;
  }
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    int error = errno;
    ERR_raise_data(ERR_LIB_SYS, error, "calling fopen(%s, r)", path);
    return nullptr;
  }
  bio_ptr bio(BIO_new_fp(file, BIO_CLOSE));
  if (!bio) fclose(file);
  return bio;
}

// The host key is never protected by a pass phrase; refusing one keeps
// OpenSSL from prompting on a terminal.
int refuse_pass_phrase(char *, int, int, void *) { return -1; }

pkey_ptr load_private_key() {
  bio_ptr file = open_pem_file(nvc_config_get_host_key_path());
  if (!file) return nullptr;
  return pkey_ptr(PEM_read_bio_PrivateKey(file.get(), nullptr, refuse_pass_phrase, nullptr));
}

// A read-only view of the bytes; BIO_new_mem_buf takes an int length and
// refuses a null pointer even for empty input.
bio_ptr open_source(const void *data, size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) {
    ERR_raise(ERR_LIB_BIO, ERR_R_PASSED_INVALID_ARGUMENT);
    return nullptr;
  }
  return bio_ptr(BIO_new_mem_buf(size == 0 ? "" : data, static_cast<int>(size)));
}

// Hands the sink's memory to the caller; freeing the sink leaves it alone.
BUF_MEM *detach_sink(BIO *sink) {
  BUF_MEM *memory = nullptr;
  BIO_get_mem_ptr(sink, &memory);
  if (memory != nullptr) BIO_set_close(sink, BIO_NOCLOSE);
  return memory;
}

BUF_MEM *encode(const void *data, size_t size) {
  x509_ptr cert(nvc_crypt_load_certificate());
  if (!cert) return nullptr;
  x509_stack_ptr recipients(sk_X509_new_null());
  if (!recipients || !sk_X509_push(recipients.get(), cert.get())) return nullptr;
  bio_ptr source = open_source(data, size);
  bio_ptr sink(BIO_new(BIO_s_mem()));
  if (!source || !sink) return nullptr;
  // CMS_encrypt takes its own reference to each recipient certificate.
  cms_ptr cms(CMS_encrypt(recipients.get(), source.get(), EVP_aes_256_cbc(), CMS_BINARY));
  if (!cms || !i2d_CMS_bio(sink.get(), cms.get())) return nullptr;
  return detach_sink(sink.get());
}

const char kKeyMismatch[] = "Private key does not match certificate public key";

// Null with *why set to the failure's text.
BUF_MEM *decode(const void *data, size_t size, std::string *why) {
  x509_ptr cert(nvc_crypt_load_certificate());
  if (!cert) return nullptr;
  pkey_ptr key = load_private_key();
  if (!key) return nullptr;
  // -2 means the key type cannot be compared; CMS_decrypt is then the judge.
  int same = EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get());
  if (same == 0 || same == -1) {
    *why = kKeyMismatch;
    return nullptr;
  }
  bio_ptr source = open_source(data, size);
  bio_ptr sink(BIO_new(BIO_s_mem()));
  if (!source || !sink) return nullptr;
  cms_ptr cms(d2i_CMS_bio(source.get(), nullptr));
  if (!cms) return nullptr;
  if (!CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, sink.get(), CMS_BINARY)) {
    return nullptr;
  }
  return detach_sink(sink.get());
}

}  // namespace

X509 *nvc_crypt_load_certificate() {
  bio_ptr file = open_pem_file(nvc_config_get_host_cert_path());
  if (!file) return nullptr;
  return PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr);
}

BUF_MEM *nvc_crypt_encode_bin(const void *data, size_t size) {
  ERR_clear_error();
  BUF_MEM *result = encode(data, size);
  if (result == nullptr) {
    nvc_log_write("nvc_crypt_encode_bin", nvc_log_level::error, "NVC01700", 0, 0,
                  "Failed to encode binary of size %llu: %s",
                  static_cast<unsigned long long>(size), take_openssl_errors().c_str());
  }
  ERR_clear_error();
  return result;
}

BUF_MEM *nvc_crypt_decode_bin(const void *data, size_t size) {
  ERR_clear_error();
  std::string why;
  BUF_MEM *result = decode(data, size, &why);
  if (result == nullptr) {
    if (why.empty()) why = take_openssl_errors();
    nvc_log_write("nvc_crypt_decode_bin", nvc_log_level::error, "NVC01701", 0, 0,
                  "Failed to decode binary of size %llu: %s",
                  static_cast<unsigned long long>(size), why.c_str());
  }
  ERR_clear_error();
  return result;
}

const uint8_t *nvc_crypt_buffer_data(const BUF_MEM *buffer, size_t *out_length) {
  if (buffer == nullptr) {
    if (out_length != nullptr) *out_length = 0;
    return nullptr;
  }
  if (out_length != nullptr) *out_length = buffer->length;
  return reinterpret_cast<const uint8_t *>(buffer->data);
}

// BUF_MEM_free clears the bytes before it releases them.
void nvc_crypt_buffer_free(BUF_MEM *buffer) { BUF_MEM_free(buffer); }
