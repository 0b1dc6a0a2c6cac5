// Process locale set-up and UTF-8 <-> wide text conversion with replacement
// of malformed input.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <cwchar>
#include <string>

void nvc_utf8_init();
bool nvc_utf8_decode(std::mbstate_t *state, bool flush, const char **from, const char *from_end,
                     wchar_t **to, wchar_t *to_end, wchar_t **after_replacement);
bool nvc_utf8_encode(std::mbstate_t *state, bool flush, const wchar_t **from,
                     const wchar_t *from_end, char **to, char *to_end, char **after_replacement);
std::string nvc_utf8_from_wstring(const wchar_t *text, ptrdiff_t length);
std::wstring nvc_utf8_to_wstring(const char *text, ptrdiff_t length);
size_t nvc_utf8_from_wide(const wchar_t *text, ptrdiff_t length, char *buffer, size_t size);
size_t nvc_utf8_to_wide(const char *text, ptrdiff_t length, wchar_t *buffer, size_t count);
