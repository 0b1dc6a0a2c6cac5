/*
 * Tests the JSON wrapper: loading any top-level value, reading scalars and containers by index,
 * key or cursor, compact dumping with sorted keys into an nvc_buffer, parse-error logging and
 * escaping a single text. JsonTest owns at most one loaded value and one output buffer and
 * releases both after each test, so an ASSERT that stops a test early still frees them.
 * stderr_capture redirects descriptor 2 to a temporary file, which lets tests read the log lines
 * that failures produce.
 */
#include "runtime/nvc_json.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/nvc_log.h"

namespace {

class JsonTest : public testing::Test {
 protected:
  // Runs once, before any test in the suite loads a document.
  static void SetUpTestSuite() { nvc_json_init(); }
  void TearDown() override {
    // Also runs for tests that never set value_, so release receives a null pointer there.
    nvc_json_release(&value_);
    nvc_buffer_free(&out_);
  }
  // Uses out_.len, so embedded and trailing NUL bytes stay visible to the escape tests.
  std::string text() const { return std::string(reinterpret_cast<char *>(out_.data), out_.len); }
  nvc_json_value *value_ = nullptr;
  nvc_buffer out_ = {};
};

// Captures what the log writer puts on standard error.
class stderr_capture {
 public:
  // Flushing first sends earlier buffered output to the real stream. The saved duplicate lets
  // finish put descriptor 2 back.
  stderr_capture() {
    fflush(stderr);
    saved_ = dup(2);
    file_ = tmpfile();
    dup2(fileno(file_), 2);
  }
  // Flushes again so that buffered log text reaches the file before descriptor 2 is restored, then
  // reads the file from the start.
  std::string finish() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string text;
    rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file_)) > 0) text.append(chunk, n);
    fclose(file_);
    return text;
  }

 private:
  int saved_;
  FILE *file_;
};

// Scalars are accepted as whole documents, and each kind is reported by get_value. Release sets
// the caller's pointer to null.
TEST_F(JsonTest, LoadsAnyValueAndReportsItsKind) {
  struct {
    const char *text;
    nvc_json_kind kind;
  } cases[] = {
      {"42", NVC_JSON_INTEGER}, {"null", NVC_JSON_NULL}, {"true", NVC_JSON_BOOL},
      {"-2.5", NVC_JSON_REAL},  {"\"s\"", NVC_JSON_STRING}, {"[1]", NVC_JSON_ARRAY},
      {"{}", NVC_JSON_OBJECT},
  };
  for (const auto &c : cases) {
    nvc_json_value *value = nvc_json_load(c.text, true);
    ASSERT_NE(value, nullptr) << c.text;
    nvc_json_scalar scalar;
    EXPECT_EQ(nvc_json_get_value(value, &scalar), c.kind) << c.text;
    nvc_json_release(&value);
    EXPECT_EQ(value, nullptr);
  }

  // -9007199254740993 has no exact double, so reading it back exactly shows integers are kept as
  // 64-bit integers.
  value_ = nvc_json_load("[42, -9007199254740993, 2.5, false, true, null, \"x\"]", true);
  ASSERT_NE(value_, nullptr);
  nvc_json_scalar s;
  ASSERT_EQ(nvc_json_get_item(value_, 0, nullptr, &s), NVC_JSON_INTEGER);
  EXPECT_EQ(s.value.integer, 42);
  ASSERT_EQ(nvc_json_get_item(value_, 1, nullptr, &s), NVC_JSON_INTEGER);
  EXPECT_EQ(s.value.integer, INT64_C(-9007199254740993));
  ASSERT_EQ(nvc_json_get_item(value_, 2, nullptr, &s), NVC_JSON_REAL);
  EXPECT_EQ(s.value.real, 2.5);
  ASSERT_EQ(nvc_json_get_item(value_, 3, nullptr, &s), NVC_JSON_BOOL);
  EXPECT_EQ(s.value.boolean, 0);
  ASSERT_EQ(nvc_json_get_item(value_, 4, nullptr, &s), NVC_JSON_BOOL);
  EXPECT_EQ(s.value.boolean, 1);
  ASSERT_EQ(nvc_json_get_item(value_, 5, nullptr, &s), NVC_JSON_NULL);
  // A null item leaves the value zeroed.
  EXPECT_EQ(s.value.integer, 0);
  EXPECT_EQ(nvc_json_get_value(nullptr, &s), NVC_JSON_NONE);
}

TEST_F(JsonTest, NulCharactersSurviveLoadAndDump) {
  const char document[] = "{\"k\":\"a\\u0000b\",\"list\":[\"\\u0000\"]}";
  value_ = nvc_json_load(document, true);
  ASSERT_NE(value_, nullptr);
  nvc_json_scalar s;
  ASSERT_EQ(nvc_json_get_member(value_, "k", &s), NVC_JSON_STRING);
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(std::string(s.value.string, s.length), std::string("a\0b", 3));
  ASSERT_TRUE(nvc_json_dump(value_, &out_));
  EXPECT_EQ(text(), document);
}

TEST_F(JsonTest, DumpIsCompactWithSortedKeysAndAppends) {
  value_ = nvc_json_load("{ \"b\" : 1, \"a\" : { \"z\": [1, 2], \"y\": \"\\u00e9\" } }", true);
  ASSERT_NE(value_, nullptr);
  nvc_buffer_append(&out_, "pre:", 4);
  ASSERT_TRUE(nvc_json_dump(value_, &out_));
  EXPECT_EQ(text(), "pre:{\"a\":{\"y\":\"\xc3\xa9\",\"z\":[1,2]},\"b\":1}");

  nvc_json_value *scalar = nvc_json_load("\"only\"", true);
  nvc_buffer_clear(&out_);
  ASSERT_TRUE(nvc_json_dump(scalar, &out_));
  EXPECT_EQ(text(), "\"only\"");
  nvc_json_release(&scalar);
  // Dumping a null value fails.
  EXPECT_FALSE(nvc_json_dump(nullptr, &out_));
}

// Objects are walked in insertion order (b, a, c), unlike the dump's sorted order.
TEST_F(JsonTest, WalksObjectsInInsertionOrderAndArraysByIndex) {
  value_ = nvc_json_load("{\"b\":[10,20,30],\"a\":\"x\",\"c\":{}}", true);
  ASSERT_NE(value_, nullptr);
  EXPECT_EQ(nvc_json_size(value_), 3u);
  const char *expected_keys[] = {"b", "a", "c"};
  nvc_json_kind expected_kinds[] = {NVC_JSON_ARRAY, NVC_JSON_STRING, NVC_JSON_OBJECT};
  for (uint64_t i = 0; i < 3; ++i) {
    const char *key = nullptr;
    nvc_json_scalar s;
    EXPECT_EQ(nvc_json_get_item(value_, i, &key, &s), expected_kinds[i]);
    EXPECT_STREQ(key, expected_keys[i]);
  }

  nvc_json_scalar list;
  ASSERT_EQ(nvc_json_get_member(value_, "b", &list), NVC_JSON_ARRAY);
  // An array or object member comes back as a handle that the container calls accept.
  EXPECT_EQ(nvc_json_size(list.value.handle), 3u);
  nvc_json_scalar s;
  ASSERT_EQ(nvc_json_get_item(list.value.handle, 2, nullptr, &s), NVC_JSON_INTEGER);
  EXPECT_EQ(s.value.integer, 30);

  // Missing items leave both outputs zero.
  const char *key = "stale";
  // Filling with 0x5a proves that a miss writes zeros rather than leaving the old bytes.
  memset(&s, 0x5a, sizeof(s));
  EXPECT_EQ(nvc_json_get_item(list.value.handle, 3, &key, &s), NVC_JSON_NONE);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(s.value.integer, 0);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(nvc_json_get_item(value_, 3, &key, &s), NVC_JSON_NONE);
  EXPECT_EQ(nvc_json_get_member(list.value.handle, "a", &s), NVC_JSON_NONE);
  EXPECT_EQ(nvc_json_get_member(value_, "missing", &s), NVC_JSON_NONE);
  EXPECT_EQ(nvc_json_get_member(nullptr, "a", nullptr), NVC_JSON_NONE);
  nvc_json_scalar text;
  ASSERT_EQ(nvc_json_get_member(value_, "a", &text), NVC_JSON_STRING);
  EXPECT_EQ(nvc_json_size(text.value.string ? nullptr : value_), 0u);
  // A null scalar output is accepted.
  EXPECT_EQ(nvc_json_get_item(nullptr, 0, &key, nullptr), NVC_JSON_NONE);
}

// At each step the cursor must give the same kind, key and scalar bytes as get_item at the same
// index, including the final NONE.
TEST_F(JsonTest, ACursorVisitsEveryItemOnceInTheOrderOfTheIndex) {
  value_ = nvc_json_load("{\"b\":[10,20,30],\"a\":\"x\",\"c\":{}}", true);
  ASSERT_NE(value_, nullptr);
  nvc_json_scalar list;
  ASSERT_EQ(nvc_json_get_member(value_, "b", &list), NVC_JSON_ARRAY);
  // A null container gives size 0 and a cursor that ends at once.
  const nvc_json_value *containers[] = {value_, list.value.handle, nullptr};
  for (const nvc_json_value *container : containers) {
    SCOPED_TRACE(nvc_json_size(container));
    nvc_json_cursor cursor = nvc_json_cursor_start(container);
    uint64_t visited = 0;
    for (;;) {
      const char *key = "stale";
      nvc_json_scalar s;
      memset(&s, 0x5a, sizeof(s));
      nvc_json_kind kind = nvc_json_cursor_next(&cursor, &key, &s);
      const char *expected_key = nullptr;
      nvc_json_scalar expected;
      nvc_json_kind expected_kind = nvc_json_get_item(container, visited, &expected_key, &expected);
      ASSERT_EQ(kind, expected_kind) << visited;
      EXPECT_EQ(key == nullptr, expected_key == nullptr);
      if (key && expected_key) {
        EXPECT_STREQ(key, expected_key);
      }
      EXPECT_EQ(memcmp(&s, &expected, sizeof(s)), 0);
      if (kind == NVC_JSON_NONE) break;
      ++visited;
    }
    EXPECT_EQ(visited, nvc_json_size(container));
    // Spent: it stays at the end.
    EXPECT_EQ(nvc_json_cursor_next(&cursor, nullptr, nullptr), NVC_JSON_NONE);
  }
  // A cursor over a scalar has nothing to visit.
  nvc_json_owner number(nvc_json_load("7", true));
  nvc_json_cursor scalar = nvc_json_cursor_start(number.get());
  EXPECT_EQ(nvc_json_cursor_next(&scalar, nullptr, nullptr), NVC_JSON_NONE);
}

// Debug level lets both letters through. When the second argument is true a parse failure logs
// with 'E'; when it is false it logs with 'T'.
TEST_F(JsonTest, InvalidDocumentsFailWithTheirLogLevel) {
  nvc_log_set_level(nvc_log_level::debug);
  const char *documents[] = {"", "{", "{\"a\":}", "[1,]", "nul", "\"\\ud800\"", "{\"a\":1} x",
                             "\"\xff\""};
  for (const char *document : documents) {
    stderr_capture capture;
    EXPECT_EQ(nvc_json_load(document, true), nullptr) << document;
    std::string logged = capture.finish();
    EXPECT_NE(logged.find("NVC01900E [nvc_json_load] Failed to parse JSON: "), std::string::npos)
        << logged;
  }
  stderr_capture capture;
  EXPECT_EQ(nvc_json_load("{\"a\":", false), nullptr);
  // A null document also fails without crashing.
  EXPECT_EQ(nvc_json_load(nullptr, false), nullptr);
  std::string logged = capture.finish();
  EXPECT_NE(logged.find("NVC01900T [nvc_json_load] Failed to parse JSON: "), std::string::npos)
      << logged;
  // Offset 5 is the end of the five-byte input; the quoted document follows in the message.
  EXPECT_NE(logged.find(" at offset 5 in document '{\"a\":'"), std::string::npos) << logged;
}

// Quotes, backslash and control bytes are escaped, and UTF-8 passes through. No quotes are added,
// and a NUL is appended, so an empty text gives a single NUL byte.
TEST_F(JsonTest, EscapesOneTextWithoutQuotes) {
  struct {
    const char *text;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"\n\tback\\slash", "say \\\"hi\\\"\\n\\tback\\\\slash"},
      {"\x01", "\\u0001"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto &c : cases) {
    nvc_buffer_clear(&out_);
    nvc_json_encode_document_as_string(c.text, &out_);
    EXPECT_EQ(text(), c.expected + std::string(1, '\0')) << c.text;
  }
}

// Invalid UTF-8 appends nothing of the text, only the NUL after the existing "x". The logged copy
// shows the bad byte as '?'.
TEST_F(JsonTest, EscapingInvalidUtf8AppendsOnlyTheNul) {
  nvc_log_set_level(nvc_log_level::debug);
  stderr_capture capture;
  nvc_buffer_append(&out_, "x", 1);
  nvc_json_encode_document_as_string("bad \xff byte", &out_);
  std::string logged = capture.finish();
  EXPECT_EQ(text(), std::string("x\0", 2));
  EXPECT_NE(logged.find("NVC01901E [nvc_json_encode_document_as_string] "
                        "Failed to JSON-encode string: 'bad ? byte'"),
            std::string::npos)
      << logged;
}

}  // namespace
