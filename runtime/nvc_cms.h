// Settings entries kept encrypted to the host's own certificate: the bytes
// travel in a CMS EnvelopedData (one recipient, the host certificate;
// AES-256-CBC; binary content; DER) and come back with the host key.
#pragma once

#include <openssl/types.h>
#include <stddef.h>
#include <stdint.h>

// The host certificate (PEM at nvc_config_get_host_cert_path), or null when
// it cannot be opened or read; OpenSSL's error queue then says why. The
// caller frees it with X509_free.
X509 *nvc_crypt_load_certificate();

// The DER envelope of the bytes, or null (logged as NVC01700).
BUF_MEM *nvc_crypt_encode_bin(const void *data, size_t size);
// The bytes inside a DER envelope, or null (logged as NVC01701).
BUF_MEM *nvc_crypt_decode_bin(const void *data, size_t size);

// The buffer's bytes and their count; null and 0 for a null buffer.
const uint8_t *nvc_crypt_buffer_data(const BUF_MEM *buffer, size_t *out_length);
// Releases a result buffer; its bytes are wiped first. Null is ignored.
void nvc_crypt_buffer_free(BUF_MEM *buffer);
