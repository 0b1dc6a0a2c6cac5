// Hexadecimal and base64 text of bytes, in both directions.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Lower-case hexadecimal, NUL-terminated; the result is the number of
// characters written (2 per byte), or -1 when size cannot hold them and the
// NUL. The text is emptied first whenever size is not 0.
int64_t nvc_http_hex_encode(const void *bytes, size_t length, char *text, size_t size);
// length -1 means strlen(text). Each pair of characters must be two
// hexadecimal digits. The result is the number of bytes written, or -1 for an
// odd length, a too small buffer or a bad pair (bytes before it are written).
int64_t nvc_http_hex_decode(const char *text, int64_t length, void *bytes, size_t size);

// Standard base64 with '=' padding and no line breaks, NUL-terminated; the
// result is the number of characters without the NUL, or -1.
int64_t nvc_http_base64_encode(const void *bytes, size_t length, char *text, size_t size);
// length -1 means strlen(text); it must be a multiple of 4. The result is
// length / 4 * 3: padding positions count as decoded zero bytes. -1 on bad
// input or a too small buffer.
int64_t nvc_http_base64_decode(const char *text, int64_t length, void *bytes, size_t size);
