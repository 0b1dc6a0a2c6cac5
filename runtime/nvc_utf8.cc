#include "runtime/nvc_utf8.h"

#include <locale.h>
#include <string.h>

#include <algorithm>
#include <locale>

#include <boost/locale/utf8_codecvt.hpp>

namespace {

using utf8_facet = boost::locale::utf8_codecvt<wchar_t>;

static_assert(sizeof(wchar_t) == 4, "wide characters are expected to be code points");

constexpr wchar_t kWideReplacement = 0xFFFD;
constexpr char kUtf8Replacement[] = "\xEF\xBF\xBD";
constexpr size_t kUtf8ReplacementLength = sizeof kUtf8Replacement - 1;

struct utf8_state {
  bool locale_done;
  // Kept for the life of the process: streams and facets made later refer to it.
  std::locale *global_locale;
};
utf8_state g_utf8 = {false, nullptr};

// The facet is made on first use, so that the converters also work in code
// that never ran the locale set-up. A reference count of 1 keeps std::locale
// from ever deleting it; it is never released.
const utf8_facet &facet() {
  static const utf8_facet *const instance = new utf8_facet(1);
  return *instance;
}

// Runs a normal pass and a flush pass of the given converter into a target
// that doubles until everything fits; the result is cut to what was produced.
template <typename From, typename To, typename Convert>
std::basic_string<To> convert_growing(const From *text, size_t length, Convert convert) {
  std::basic_string<To> out;
  out.resize(std::max<size_t>(length, static_cast<size_t>(facet().max_length())));
  std::mbstate_t state{};
  const From *from = text;
  const From *from_end = text + length;
  size_t to_offset = 0;
  ptrdiff_t replacement_offset = -1;
  for (bool flush : {false, true}) {
    for (;;) {
      To *base = &out[0];
      To *to = base + to_offset;
      To *after = replacement_offset >= 0 ? base + replacement_offset : nullptr;
      bool done = convert(&state, flush, &from, from_end, &to, base + out.size(), &after);
      to_offset = static_cast<size_t>(to - base);
      replacement_offset = after ? after - base : -1;
      if (done) break;
      out.resize(out.size() * 2);
    }
  }
  out.resize(to_offset);
  return out;
}

// The buffer forms: one normal and one flush pass into the buffer minus its
// last unit, which takes the NUL; 0 when the text does not fit.
template <typename From, typename To, typename Convert>
size_t convert_into(const From *text, size_t length, To *buffer, size_t count, Convert convert) {
  if (count == 0) return 0;
  std::mbstate_t state{};
  const From *from = text;
  To *to = buffer;
  To *after = nullptr;
  bool done = convert(&state, false, &from, text + length, &to, buffer + count - 1, &after) &&
              convert(&state, true, &from, text + length, &to, buffer + count - 1, &after);
  *to = To();
  return done ? static_cast<size_t>(to - buffer) + 1 : 0;
}

// A null text is the empty text whatever length comes with it.
size_t text_length(const char **text, ptrdiff_t length) {
  if (!*text) {
    *text = "";
    return 0;
  }
  return length < 0 ? strlen(*text) : static_cast<size_t>(length);
}

size_t text_length(const wchar_t **text, ptrdiff_t length) {
  if (!*text) {
    *text = L"";
    return 0;
  }
  return length < 0 ? wcslen(*text) : static_cast<size_t>(length);
}

}  // namespace

void nvc_utf8_init() {
  if (g_utf8.locale_done) return;
  g_utf8.locale_done = true;

  // Only character classification and conversion follow the environment;
  // numbers, collation and messages stay in the "C" form.
  std::locale mixed = std::locale::classic();
  try {
    mixed = std::locale(std::locale::classic(), std::locale(""), std::locale::ctype);
  } catch (const std::exception &) {
    mixed = std::locale::classic();
  }
  std::locale::global(mixed);
  g_utf8.global_locale = new std::locale(mixed);

  setlocale(LC_ALL, "C");
  setlocale(LC_CTYPE, "");

  facet();
}

bool nvc_utf8_decode(std::mbstate_t *state, bool flush, const char **from, const char *from_end,
                     wchar_t **to, wchar_t *to_end, wchar_t **after_replacement) {
  for (;;) {
    std::codecvt_base::result result;
    if (!flush) {
      const char *from_next = *from;
      wchar_t *to_next = *to;
      result = facet().in(*state, *from, from_end, from_next, *to, to_end, to_next);
      *from = from_next;
      *to = to_next;
    } else {
      result = std::mbsinit(state) ? std::codecvt_base::ok : std::codecvt_base::error;
    }

    if (result == std::codecvt_base::ok) return *from == from_end;
    if (result == std::codecvt_base::partial && to_end - *to < 1) return false;

    if (*to != *after_replacement) {
      if (to_end - *to < 1) return false;
      *(*to)++ = kWideReplacement;
      *after_replacement = *to;
    }
    if (*from == from_end) return true;
    *state = std::mbstate_t{};
    ++*from;
  }
}

bool nvc_utf8_encode(std::mbstate_t *state, bool flush, const wchar_t **from,
                     const wchar_t *from_end, char **to, char *to_end, char **after_replacement) {
  for (;;) {
    std::codecvt_base::result result;
    if (!flush) {
      const wchar_t *from_next = *from;
      char *to_next = *to;
      result = facet().out(*state, *from, from_end, from_next, *to, to_end, to_next);
      *from = from_next;
      *to = to_next;
    } else {
      char *to_next = *to;
      result = facet().unshift(*state, *to, to_end, to_next);
      if (result == std::codecvt_base::noconv) return true;
      *to = to_next;
    }

    if (result == std::codecvt_base::ok) return *from == from_end;
    if (result == std::codecvt_base::partial && to_end - *to < facet().max_length()) return false;

    if (*to != *after_replacement) {
      if (to_end - *to < static_cast<ptrdiff_t>(kUtf8ReplacementLength)) return false;
      memcpy(*to, kUtf8Replacement, kUtf8ReplacementLength);
      *to += kUtf8ReplacementLength;
      *after_replacement = *to;
    }
    if (*from == from_end) return true;
    *state = std::mbstate_t{};
    ++*from;
  }
}

std::string nvc_utf8_from_wstring(const wchar_t *text, ptrdiff_t length) {
  size_t n = text_length(&text, length);
  return convert_growing<wchar_t, char>(text, n, nvc_utf8_encode);
}

std::wstring nvc_utf8_to_wstring(const char *text, ptrdiff_t length) {
  size_t n = text_length(&text, length);
  return convert_growing<char, wchar_t>(text, n, nvc_utf8_decode);
}

size_t nvc_utf8_from_wide(const wchar_t *text, ptrdiff_t length, char *buffer, size_t size) {
  size_t n = text_length(&text, length);
  return convert_into(text, n, buffer, size, nvc_utf8_encode);
}

size_t nvc_utf8_to_wide(const char *text, ptrdiff_t length, wchar_t *buffer, size_t count) {
  size_t n = text_length(&text, length);
  return convert_into(text, n, buffer, count, nvc_utf8_decode);
}
