#include "runtime/nvc_utf8.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/nv_test_util.h"

namespace {

std::wstring codepoints(std::initializer_list<uint32_t> list) {
  std::wstring out;
  for (uint32_t cp : list) out += static_cast<wchar_t>(cp);
  return out;
}

}  // namespace

TEST(Utf8Decode, BadInputBecomesOneReplacementPerRun) {
  struct {
    const char *name;
    std::string bytes;
    std::wstring expected;
  } cases[] = {
      {"two bad bytes", "a\xFF\xFE" "b", codepoints({'a', 0xFFFD, 'b'})},
      {"cut sequence at the end", "ab\xE2\x82", codepoints({'a', 'b', 0xFFFD})},
      {"cut sequence then text", "\xF0\x9F" "c", codepoints({0xFFFD, 'c'})},
      {"separate runs", "\xFF" "a\xFF", codepoints({0xFFFD, 'a', 0xFFFD})},
      {"overlong form", "\xC0\xAF" "x", codepoints({0xFFFD, 'x'})},
      {"encoded surrogate", "\xED\xA0\x80", codepoints({0xFFFD})},
      {"stray continuation bytes", "\x80\x80\x80", codepoints({0xFFFD})},
      {"valid multibyte", "\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9", codepoints({0x20AC, 0x1F600, 0xE9})},
      {"literal replacement kept", "\xEF\xBF\xBD\xFF", codepoints({0xFFFD, 0xFFFD})},
      {"empty", "", L""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nvc_utf8_to_wstring(c.bytes.data(), static_cast<ptrdiff_t>(c.bytes.size())),
              c.expected);
  }
}

TEST(Utf8Encode, WideCharactersWithoutUtf8FormAreReplaced) {
  struct {
    const char *name;
    std::wstring wide;
    std::string expected;
  } cases[] = {
      {"lone surrogate", codepoints({'a', 0xD800, 'b'}), "a\xEF\xBF\xBD" "b"},
      {"run beyond the code space", codepoints({0x110000, 0x7FFFFFFF, 'z'}), "\xEF\xBF\xBDz"},
      {"valid", codepoints({0x20AC, 0x1F600, 'q'}), "\xE2\x82\xAC\xF0\x9F\x98\x80q"},
      // Each character needs more bytes than the first target offers.
      {"growth", std::wstring(1000, static_cast<wchar_t>(0x1F600)), [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }()},
      {"growth around a replacement", codepoints({0x20AC, 0x20AC, 0xD800, 0xDC00}),
       "\xE2\x82\xAC\xE2\x82\xAC\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nvc_utf8_from_wstring(c.wide.data(), static_cast<ptrdiff_t>(c.wide.size())),
              c.expected);
  }
}

TEST(Utf8Strings, LengthMinusOneStopsAtTheNulAndNullIsEmpty) {
  EXPECT_EQ(nvc_utf8_to_wstring("ab\0cd", -1), L"ab");
  EXPECT_EQ(nvc_utf8_to_wstring("ab\0cd", 5), std::wstring(L"ab\0cd", 5));
  EXPECT_EQ(nvc_utf8_to_wstring(nullptr, -1), L"");
  EXPECT_EQ(nvc_utf8_from_wstring(L"xy\0z", -1), "xy");
  EXPECT_EQ(nvc_utf8_from_wstring(nullptr, 3), "");
}

TEST(Utf8Buffers, CountTheNulAndRefuseWhatDoesNotFit) {
  wchar_t wide[4];
  EXPECT_EQ(nvc_utf8_to_wide("a\xFF" "b", -1, wide, 4), 4u);
  EXPECT_EQ(std::wstring(wide), codepoints({'a', 0xFFFD, 'b'}));
  EXPECT_EQ(nvc_utf8_to_wide("abcd", -1, wide, 4), 0u);
  EXPECT_EQ(nvc_utf8_to_wide("abc", -1, wide, 0), 0u);
  EXPECT_EQ(nvc_utf8_to_wide(nullptr, -1, wide, 4), 1u);
  EXPECT_EQ(wide[0], L'\0');

  char bytes[4];
  EXPECT_EQ(nvc_utf8_from_wide(codepoints({0x20AC}).c_str(), -1, bytes, 4), 4u);
  EXPECT_STREQ(bytes, "\xE2\x82\xAC");
  EXPECT_EQ(nvc_utf8_from_wide(codepoints({0x20AC}).c_str(), -1, bytes, 3), 0u);
  EXPECT_EQ(nvc_utf8_from_wide(L"ab", 1, bytes, 4), 2u);
  EXPECT_STREQ(bytes, "a");
}

TEST(Utf8Decode, ShortTargetAsksForMoreRoomAndResumes) {
  const std::string input = "x\xFF\xFEy\xE2\x82\xAC";
  std::mbstate_t state{};
  const char *from = input.data();
  const char *end = from + input.size();
  wchar_t target[8];
  wchar_t *to = target;
  wchar_t *after = nullptr;

  // Room for two characters only: the caller must be told to enlarge.
  EXPECT_FALSE(nvc_utf8_decode(&state, false, &from, end, &to, target + 2, &after));
  EXPECT_EQ(to, target + 2);
  // Same positions, larger target: the run of bad bytes still gives one replacement.
  EXPECT_TRUE(nvc_utf8_decode(&state, false, &from, end, &to, target + 8, &after));
  EXPECT_TRUE(nvc_utf8_decode(&state, true, &from, end, &to, target + 8, &after));
  EXPECT_EQ(std::wstring(target, to), codepoints({'x', 0xFFFD, 'y', 0x20AC}));
}

TEST(Utf8Init, CharacterConversionFollowsTheEnvironmentAndNumbersStayC) {
  // A locale whose numbers differ from "C", built into a private directory.
  nv_test::TempDir temp;
  const std::string &locales = temp.path();
  std::string build = "localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8' >/dev/null 2>&1";
  int built = system(build.c_str());
  if (built != 0) GTEST_SKIP() << "localedef could not build de_DE.UTF-8";

  // The locale set-up is process-wide: check it in a child.
  EXPECT_EXIT(
      {
        setenv("LOCPATH", locales.c_str(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        unsetenv("LC_NUMERIC");
        setenv("LANG", "de_DE.UTF-8", 1);
        nvc_utf8_init();
        nvc_utf8_init();  // a second call changes nothing
        char text[64];
        snprintf(text, sizeof text, "%ls|%.1f", L"\u00e9", 1234.5);
        std::ostringstream stream;
        stream << 1234.5 << "|" << 1234567;
        fprintf(stderr, "c=%s cpp=%s\n", text, stream.str().c_str());
        // Skips the leak check at exit: glibc keeps a small block from
        // loading a locale through LOCPATH.
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "c=\xC3\xA9\\|1234\\.5 cpp=1234\\.5\\|1234567\n");
}
