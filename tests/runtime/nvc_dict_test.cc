/*
 * Tests the nvc_dict routines that build, read, search, order, normalize and merge protobuf dicts,
 * lists and values. Values hold a bool, an integer, a string, a list or a dict. Fields are added
 * either as typed values or as text whose type is inferred, with a debug line logged for each.
 * Comparison works on kinds first, then contents. Normalize sorts and drops repeats at each level
 * under separate flags, and merge joins two dicts on top of normalize. The last test feeds values
 * of every shape, including random parsed bytes, through all of these routines to check they stay
 * consistent.
 */
#include "runtime/nvc_dict.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nvc_log.h"
#include "support/nv_test_util.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Parses protobuf text format. A parse failure is recorded as a non-fatal failure that shows the
// text, and the partly filled message is still returned.
template <typename Message>
Message parse(const std::string &text) {
  Message message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Short builders for the three message types, used to write expected values inline.
nvc_dict::dict D(const std::string &text) { return parse<nvc_dict::dict>(text); }
nvc_dict::value V(const std::string &text) { return parse<nvc_dict::value>(text); }
nvc_dict::list L(const std::string &text) { return parse<nvc_dict::list>(text); }

// Each key is followed by a comma, so keys c, m, m, x give "c,m,m,x,".
std::string keys_of(const nvc_dict::dict &dict) {
  std::string keys;
  for (const nvc_dict::elem &e : dict.elem()) keys += e.key() + ",";
  return keys;
}

// Debug lines of the dict routines go to a local log file that the tests read.
class DictLog : public nv_test::LogFileTest {};

TEST(DictSchema, FieldsKeepTheirWireNumbersLabelsAndTypes) {
  // Each entry gives a descriptor, a field name, a wire number, a label and a type. These must
  // stay fixed for data exchanged with peers to decode.
  const std::vector<nv_test::SchemaField> fields = {
      {nvc_dict::dict::descriptor(), "elem", 1, FieldDescriptor::LABEL_REPEATED,
       FieldDescriptor::TYPE_MESSAGE},
      {nvc_dict::elem::descriptor(), "key", 1, FieldDescriptor::LABEL_REQUIRED,
       FieldDescriptor::TYPE_STRING},
      {nvc_dict::elem::descriptor(), "value", 2, FieldDescriptor::LABEL_OPTIONAL,
       FieldDescriptor::TYPE_MESSAGE},
      {nvc_dict::value::descriptor(), "dict", 1, FieldDescriptor::LABEL_OPTIONAL,
       FieldDescriptor::TYPE_MESSAGE},
      {nvc_dict::value::descriptor(), "list", 2, FieldDescriptor::LABEL_OPTIONAL,
       FieldDescriptor::TYPE_MESSAGE},
      {nvc_dict::value::descriptor(), "str", 3, FieldDescriptor::LABEL_OPTIONAL,
       FieldDescriptor::TYPE_STRING},
      {nvc_dict::value::descriptor(), "b", 4, FieldDescriptor::LABEL_OPTIONAL,
       FieldDescriptor::TYPE_BOOL},
      {nvc_dict::value::descriptor(), "i", 5, FieldDescriptor::LABEL_OPTIONAL,
       FieldDescriptor::TYPE_SINT32},
      {nvc_dict::list::descriptor(), "elem", 1, FieldDescriptor::LABEL_REPEATED,
       FieldDescriptor::TYPE_MESSAGE},
  };
  ASSERT_NO_FATAL_FAILURE(nv_test::ExpectSchemaFields(fields, /*outside_oneof=*/true));
  EXPECT_EQ(nvc_dict::dict::descriptor()->full_name(), "nvc_dict.dict");
}

TEST(DictSchema, EncodesAsThePeerExpects) {
  nvc_dict::dict dict;
  nvc_dict_add_int(&dict, "k", -1);
  nvc_dict_add_list(&dict, "l");
  // elem{key "k", value{i: zigzag(-1) = 1}}, elem{key "l", value{list{}}}.
  const char expected[] = "\x0a\x07\x0a\x01k\x12\x02\x28\x01"
                          "\x0a\x07\x0a\x01l\x12\x02\x12\x00";
  // sizeof expected - 1 drops only the literal's closing NUL; the \x00 bytes inside it are kept.
  EXPECT_EQ(dict.SerializeAsString(), std::string(expected, sizeof expected - 1));
}

TEST_F(DictLog, AddFieldInfersTheTypeFromTheText) {
  // none means the text adds no elem.
  enum Kind { none, integer, boolean, string };
  // Leading space and + are accepted, but trailing space is not. Float forms such as 1e3, -0.0 and
  // 0x1A become integers with their own code when the result is whole and fits in int32.
  // Out-of-range and fractional text stays a string. Only lowercase true and false are booleans,
  // and only lowercase null is dropped. "<no value>" is dropped in any case, but not with a
  // trailing space. Empty text is dropped.
  struct Case {
    const char *text;
    Kind kind;
    int32_t number;  // the integer, or the boolean as 0/1
    const char *code;
  } cases[] = {
      {"42", integer, 42, "NVC02301"},
      {" 42", integer, 42, "NVC02301"},
      {"+42", integer, 42, "NVC02301"},
      {"-2147483648", integer, INT32_MIN, "NVC02301"},
      {"2147483647", integer, INT32_MAX, "NVC02301"},
      {"-0", integer, 0, "NVC02301"},
      {"-0.0", integer, 0, "NVC02302"},
      {"1e3", integer, 1000, "NVC02302"},
      {"0x1A", integer, 26, "NVC02302"},
      {"-2147483648.0", integer, INT32_MIN, "NVC02302"},
      {"2147483648", string, 0, "NVC02307"},
      {"99999999999999999999", string, 0, "NVC02307"},
      {"2147483647.5", string, 0, "NVC02307"},
      {"42 ", string, 0, "NVC02307"},
      {"1.5", string, 0, "NVC02307"},
      {"nan", string, 0, "NVC02307"},
      {"inf", string, 0, "NVC02307"},
      {"-", string, 0, "NVC02307"},
      {"  ", string, 0, "NVC02307"},
      {"true", boolean, 1, "NVC02303"},
      {"false", boolean, 0, "NVC02304"},
      {"TRUE", string, 0, "NVC02307"},
      {"False", string, 0, "NVC02307"},
      {"NULL", string, 0, "NVC02307"},
      {"null", none, 0, "NVC02305"},
      {"<no value>", none, 0, "NVC02306"},
      {"<NO Value>", none, 0, "NVC02306"},
      {"<no value> ", string, 0, "NVC02307"},
      {"", none, 0, "NVC02300"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    nvc_dict::dict dict;
    nvc_dict_add_field(&dict, "k", c.text);
    // Each call logs its result code directly followed by "D [nvc_dict_add_field] ".
    EXPECT_NE(last_line().find(std::string(c.code) + "D [nvc_dict_add_field] "),
              std::string::npos)
        << last_line();
    // An ignored value must leave the dict without any elem.
    if (c.kind == none) {
      EXPECT_EQ(dict.elem_size(), 0);
      continue;
    }
    ASSERT_EQ(dict.elem_size(), 1);
    const nvc_dict::value &value = dict.elem(0).value();
    EXPECT_EQ(dict.elem(0).key(), "k");
    switch (c.kind) {
      case integer:
        EXPECT_EQ(nvc_dict_value_get_kind(&value), nvc_dict_value_kind_i);
        EXPECT_EQ(value.i(), c.number);
        break;
      case boolean:
        EXPECT_EQ(nvc_dict_value_get_kind(&value), nvc_dict_value_kind_b);
        EXPECT_EQ(value.b(), c.number != 0);
        break;
      default:
        EXPECT_EQ(nvc_dict_value_get_kind(&value), nvc_dict_value_kind_str);
        // A string keeps the original text exactly, spaces and all.
        EXPECT_EQ(value.str(), c.text);
        break;
    }
    // Every created value holds exactly one field.
    EXPECT_EQ(value.has_b() + value.has_i() + value.has_str() + value.has_list() + value.has_dict(),
              1);
  }
}

// Only the end of each log line is compared. The labels are padded to a fixed width, a float shows
// its whole value (7e1 as 70), and ignored values show IGNORED.
TEST_F(DictLog, AddFieldLogsTheInferredTypeAndValue) {
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"", "  EMPTY  'key': IGNORED"},       {"7", "    INT  'key': 7"},
      {"7e1", "  FLOAT  'key': 70"},         {"true", "    BOOL 'key': 'true'"},
      {"null", "    NULL 'key': IGNORED"},   {"<No Value>", "NO VALUE 'key': IGNORED"},
      {"up", "    STR  'key': 'up'"},
  };
  for (const Case &c : cases) {
    nvc_dict::dict dict;
    nvc_dict_add_field(&dict, "key", c.text);
    std::string line = last_line();
    EXPECT_EQ(line.substr(line.size() - strlen(c.message)), c.message) << line;
  }
}

TEST(DictAppend, TypedAppendsKeepOrderAndRepeatedKeys) {
  nvc_dict::dict dict;
  // The explicit length keeps the NUL inside the string.
  nvc_dict_add_str_n(&dict, "bin", "a\0b", 3);
  // Typed adds return the new value. The repeated key "n" is appended rather than replacing the
  // first one, so both stay in insertion order.
  EXPECT_EQ(nvc_dict_add_int(&dict, "n", 2)->i(), 2);
  EXPECT_TRUE(nvc_dict_add_bool(&dict, "n", true)->b());
  nvc_dict_list_append_str(nvc_dict_add_list(&dict, "l"), "x");
  // Calls chain: add_list returns the new list, list_append_dict returns the new dict inside it,
  // and the string goes into that dict.
  nvc_dict_add_str(nvc_dict_list_append_dict(nvc_dict_add_list(&dict, "ld")), "in", "y");
  nvc_dict_add_int(nvc_dict_add_dict(&dict, "d"), "z", -3);
  // MessageDifferencer compares the whole tree, including the order of repeated fields.
  EXPECT_TRUE(MessageDifferencer::Equals(
      dict, D(R"(elem { key: "bin" value { str: "a\000b" } }
                 elem { key: "n" value { i: 2 } }
                 elem { key: "n" value { b: true } }
                 elem { key: "l" value { list { elem { str: "x" } } } }
                 elem { key: "ld" value { list { elem { dict { elem { key: "in" value { str: "y" } } } } } } }
                 elem { key: "d" value { dict { elem { key: "z" value { i: -3 } } } } })")))
      << dict.DebugString();
}

TEST(DictAppend, NullKeyOrTextEndsTheProcess) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  nvc_dict::dict dict;
  nvc_dict::list list;
  EXPECT_DEATH(nvc_dict_add_int(&dict, nullptr, 1), "NULL key");
  EXPECT_DEATH(nvc_dict_add_str(&dict, "k", nullptr), "NULL text");
  EXPECT_DEATH(nvc_dict_list_append_str(&list, nullptr), "NULL text");
  // Merging a dict into itself is fatal, and the message names that case.
  EXPECT_DEATH(nvc_dict_merge(&dict, &dict, false), "itself");
}

TEST(DictAccess, AccessorsAnswerNullForMissingFields) {
  // The "bare" elem has a key but no value.
  nvc_dict::dict dict = D(R"(elem { key: "s" value { str: "text" } }
                             elem { key: "l" value { list { elem { i: 1 } } } }
                             elem { key: "d" value { dict { } } }
                             elem { key: "bare" })");
  const nvc_dict::elem *s = &dict.elem(0), *l = &dict.elem(1), *d = &dict.elem(2),
                       *bare = &dict.elem(3);
  EXPECT_STREQ(nvc_dict_elem_get_str(s), "text");
  EXPECT_EQ(nvc_dict_elem_get_list(s), nullptr);
  EXPECT_EQ(nvc_dict_elem_get_dict(s), nullptr);
  EXPECT_EQ(nvc_dict_elem_get_list(l)->elem(0).i(), 1);
  EXPECT_EQ(nvc_dict_elem_get_str(l), nullptr);
  EXPECT_EQ(nvc_dict_elem_get_dict(d)->elem_size(), 0);
  EXPECT_EQ(nvc_dict_value_get_kind(&d->value()), nvc_dict_value_kind_dict);
  // Covers both an elem without a value and a null elem pointer; every accessor, read or change
  // form, answers null.
  for (const nvc_dict::elem *e : {bare, static_cast<const nvc_dict::elem *>(nullptr)}) {
    EXPECT_EQ(nvc_dict_elem_get_str(e), nullptr);
    EXPECT_EQ(nvc_dict_elem_get_list(e), nullptr);
    EXPECT_EQ(nvc_dict_elem_get_dict(e), nullptr);
    EXPECT_EQ(nvc_dict_elem_mutable_str(const_cast<nvc_dict::elem *>(e)), nullptr);
    EXPECT_EQ(nvc_dict_elem_mutable_list(const_cast<nvc_dict::elem *>(e)), nullptr);
    EXPECT_EQ(nvc_dict_elem_mutable_dict(const_cast<nvc_dict::elem *>(e)), nullptr);
  }
  EXPECT_FALSE(bare->has_value()) << "a read must not create the value";
  EXPECT_EQ(nvc_dict_value_get_kind(nullptr), nvc_dict_value_kind_none);

  // The change forms give the stored objects.
  *nvc_dict_elem_mutable_str(dict.mutable_elem(0)) = "changed";
  nvc_dict_add_int(nvc_dict_elem_mutable_dict(dict.mutable_elem(2)), "n", 5);
  nvc_dict_list_append_str(nvc_dict_elem_mutable_list(dict.mutable_elem(1)), "two");
  EXPECT_EQ(dict.elem(0).value().str(), "changed");
  EXPECT_EQ(dict.elem(2).value().dict().elem(0).key(), "n");
  EXPECT_EQ(dict.elem(1).value().list().elem_size(), 2);
}

// With sorted false the search is linear and returns the first elem with the key.
TEST(DictFind, FindsByKeyLinearlyAndSorted) {
  nvc_dict::dict dict;
  nvc_dict_add_int(&dict, "m", 2);
  nvc_dict_add_int(&dict, "m", 1);
  nvc_dict_add_int(&dict, "c", 0);
  nvc_dict_add_int(&dict, "x", 9);
  EXPECT_EQ(nvc_dict_find(&dict, "m", false), &dict.elem(0)) << "the first of repeated keys";
  // Covers keys before, between and after the stored ones, the empty key, and a key that extends a
  // stored one.
  for (const char *absent : {"", "a", "d", "z", "mm"}) {
    EXPECT_EQ(nvc_dict_find(&dict, absent, false), nullptr) << absent;
  }
  EXPECT_EQ(nvc_dict_find(&dict, nullptr, false), nullptr);
  EXPECT_EQ(nvc_dict_find(nullptr, "m", false), nullptr);

  // Flag 1 sorts without dropping repeats, so both m elems stay.
  nvc_dict_normalize(&dict, 1, 0, 0);
  EXPECT_EQ(keys_of(dict), "c,m,m,x,");
  for (const char *key : {"c", "m", "x"}) {
    const nvc_dict::elem *found = nvc_dict_find(&dict, key, true);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(found->key(), key);
  }
  // The m elem holding 1 comes first because elems with equal keys are ordered by value.
  EXPECT_EQ(nvc_dict_find(&dict, "m", true)->value().i(), 1) << "the first after sorting";
  for (const char *absent : {"", "a", "d", "z", "mm"}) {
    EXPECT_EQ(nvc_dict_find(&dict, absent, true), nullptr) << absent;
  }
  // The change form returns the stored elem, so setting it changes the dict in place.
  nvc_dict_find_mutable(&dict, "x", true)->mutable_value()->set_i(10);
  EXPECT_EQ(dict.elem(3).value().i(), 10);
}

// Orders values by their str field only, matching the sorted list of strings below.
bool str_less(const nvc_dict::value &a, const nvc_dict::value &b) { return a.str() < b.str(); }

// Probes fall before, between and after b, d and f. The sorted search with a less predicate and
// the linear search with an equality predicate must give the same elem or null.
TEST(DictFind, ListFindWithLessAndMatchPredicates) {
  nvc_dict::list list = L(R"(elem { str: "b" } elem { str: "d" } elem { str: "f" })");
  struct Case {
    const char *probe;
    int index;  // -1: not found
  } cases[] = {{"a", -1}, {"b", 0}, {"c", -1}, {"d", 1}, {"f", 2}, {"g", -1}};
  for (const Case &c : cases) {
    nvc_dict::value probe;
    probe.set_str(c.probe);
    const nvc_dict::value *expected = c.index < 0 ? nullptr : &list.elem(c.index);
    EXPECT_EQ(nvc_dict_list_find(&list, &probe, str_less, true), expected) << c.probe;
    EXPECT_EQ(nvc_dict_list_find(&list, &probe, nvc_dict_value_equal, false), expected)
        << c.probe;
  }
  nvc_dict::value probe = V(R"(str: "d")");
  EXPECT_EQ(nvc_dict_list_find_mutable(&list, &probe, str_less, true), list.mutable_elem(1));
  EXPECT_EQ(nvc_dict_list_find(nullptr, &probe, str_less, true), nullptr);
  EXPECT_EQ(nvc_dict_list_find(&list, nullptr, str_less, true), nullptr);
  // A null list, probe or predicate gives null rather than a crash.
  EXPECT_EQ(nvc_dict_list_find(&list, &probe, nullptr, true), nullptr);
}

// Kinds order as no field, bool, integer, string, list, dict. Strings compare bytewise and
// unsigned, with a prefix first. Lists compare element by element, then by length. Dicts compare
// elem by elem, where an elem without a value equals one with an empty value and sorts before one
// holding a field.
TEST(DictOrder, ValueOrderAndEqualityAgree) {
  struct Case {
    const char *a;
    const char *b;
    int order;  // -1: a < b, 0: equal, 1: a > b
  } cases[] = {
      {"", "", 0},
      {"", "b: false", -1},
      {"b: false", "b: true", -1},
      {"b: true", "i: -5", -1},
      {"i: -5", "i: 3", -1},
      {"i: 100", "str: ''", -1},
      {"str: 'ab'", "str: 'b'", -1},
      {"str: 'a'", "str: 'ab'", -1},
      {"str: '\\177'", "str: '\\200'", -1},  // bytes compare unsigned
      {"str: 'a\\000b'", "str: 'a\\000c'", -1},
      {"str: 'z'", "list { }", -1},
      {"list { }", "list { elem { i: 1 } }", -1},
      {"list { elem { i: 2 } }", "list { elem { i: 1 } elem { i: 9 } }", 1},
      {"list { elem { i: 1 } }", "list { elem { i: 1 } }", 0},
      {"list { elem { } }", "list { elem { } }", 0},
      {"list { elem { i: 1 } }", "dict { }", -1},
      {"dict { elem { key: 'a' } }", "dict { elem { key: 'a' value { b: false } } }", -1},
      {"dict { elem { key: 'a' } }", "dict { elem { key: 'a' value { } } }", 0},
      {"dict { elem { key: 'b' } }", "dict { elem { key: 'a' value { i: 1 } } }", 1},
      {"dict { elem { key: 'a' } elem { key: 'b' } }", "dict { elem { key: 'b' } elem { key: 'a' } }",
       -1},
      // Values read from a peer may hold several fields: the first present decides.
      {"b: true str: 'x'", "b: true dict { }", 0},
      {"i: 1 str: 'z'", "i: 2 str: 'a'", -1},
      {"str: 'x' list { elem { i: 9 } }", "str: 'x'", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("a = {") + c.a + "}, b = {" + c.b + "}");
    nvc_dict::value a = V(c.a), b = V(c.b);
    // Each pair is checked in both directions, so less is asymmetric and equal is symmetric.
    EXPECT_EQ(nvc_dict_value_less(a, b), c.order < 0);
    EXPECT_EQ(nvc_dict_value_less(b, a), c.order > 0);
    EXPECT_EQ(nvc_dict_value_equal(a, b), c.order == 0);
    EXPECT_EQ(nvc_dict_value_equal(b, a), c.order == 0);
  }
}

// Elems order by key, then by value, and a missing value sorts first. The key forms ignore values,
// so a2 and a_none have equal keys.
TEST(DictOrder, ElemOrderComparesKeysThenValues) {
  nvc_dict::dict dict = D(R"(elem { key: "a" value { i: 2 } } elem { key: "a" }
                             elem { key: "b" value { b: false } } elem { key: "a" value { i: 2 } })");
  const nvc_dict::elem &a2 = dict.elem(0), &a_none = dict.elem(1), &b = dict.elem(2);
  EXPECT_TRUE(nvc_dict_elem_less(a_none, a2));
  EXPECT_FALSE(nvc_dict_elem_less(a2, a_none));
  EXPECT_TRUE(nvc_dict_elem_less(a2, b));
  // An elem is not less than an identical one at another index.
  EXPECT_FALSE(nvc_dict_elem_less(a2, dict.elem(3)));
  EXPECT_TRUE(nvc_dict_elem_key_equal(a2, a_none));
  EXPECT_FALSE(nvc_dict_elem_key_less(a_none, a2));
  EXPECT_TRUE(nvc_dict_elem_key_less(a2, b));
  EXPECT_FALSE(nvc_dict_elem_key_equal(a2, b));
}

// flags applies to the top dict, dict_flags to every nested dict, and list_flags to every nested
// list. In the cases, 1 sorts, 2 drops an entry equal to the one before it, and 3 does both.
struct NormalizeCase {
  const char *input;
  uint32_t flags, dict_flags, list_flags;
  const char *expected;
};

TEST(DictNormalize, SortsAndDropsRepeatsAtEveryLevel) {
  const NormalizeCase cases[] = {
      // The sort puts the lesser value first, so the repeat pass keeps it.
      {R"(elem { key: "b" value { i: 5 } } elem { key: "a" } elem { key: "b" value { i: 3 } })", 3,
       0, 0, R"(elem { key: "a" } elem { key: "b" value { i: 3 } })"},
      // Without the sort only a key equal to the one just before it goes.
      {R"(elem { key: "b" value { i: 5 } } elem { key: "b" value { i: 3 } } elem { key: "a" }
          elem { key: "b" })",
       2, 0, 0,
       R"(elem { key: "b" value { i: 5 } } elem { key: "a" } elem { key: "b" })"},
      {R"(elem { key: "b" } elem { key: "a" } elem { key: "a" })", 1, 0, 0,
       R"(elem { key: "a" } elem { key: "a" } elem { key: "b" })"},
      // Nested dicts and lists follow their own flags; the outer level is untouched.
      {R"(elem { key: "z" value { dict { elem { key: "y" } elem { key: "x" } elem { key: "x" } } } }
          elem { key: "a" value { list { elem { str: "b" } elem { str: "a" } elem { str: "b" } } } })",
       0, 3, 3,
       R"(elem { key: "z" value { dict { elem { key: "x" } elem { key: "y" } } } }
          elem { key: "a" value { list { elem { str: "a" } elem { str: "b" } } } })"},
      // dict_flags reach dicts inside lists inside dicts.
      {R"(elem { key: "l" value { list { elem { dict { elem { key: "q" } elem { key: "p" } } } } } })",
       0, 1, 0,
       R"(elem { key: "l" value { list { elem { dict { elem { key: "p" } elem { key: "q" } } } } } })"},
      // A value that holds both a dict and a list is treated as a dict.
      {R"(elem { key: "k" value { dict { elem { key: "2" } elem { key: "1" } }
                                  list { elem { i: 2 } elem { i: 1 } } } })",
       0, 1, 1,
       R"(elem { key: "k" value { dict { elem { key: "1" } elem { key: "2" } }
                                  list { elem { i: 2 } elem { i: 1 } } } })"},
      // Nested contents are sorted before the level that holds them is ordered.
      {R"(elem { key: "k" value { list { elem { i: 9 } elem { i: 1 } } } }
          elem { key: "k" value { list { elem { i: 5 } elem { i: 2 } } } })",
       3, 0, 1, R"(elem { key: "k" value { list { elem { i: 1 } elem { i: 9 } } } })"},
  };
  // Each input is normalized and compared exactly, order included, with the expected dict.
  for (const NormalizeCase &c : cases) {
    SCOPED_TRACE(c.input);
    nvc_dict::dict dict = D(c.input);
    nvc_dict_normalize(&dict, c.flags, c.dict_flags, c.list_flags);
    EXPECT_TRUE(MessageDifferencer::Equals(dict, D(c.expected))) << dict.DebugString();
  }
  // A null dict or list is accepted and ignored.
  nvc_dict_normalize(nullptr, 3, 3, 3);
  nvc_dict_normalize_list(nullptr, 3, 3, 3);
}

// Flag 2 alone drops only neighbouring equal values, so b, a, b stays as it is. Flag 1 sorts by
// kind order, with an empty value first and a dict last.
TEST(DictNormalize, ListFlagsGiveTheSortedSetOfDistinctValues) {
  struct Case {
    const char *input;
    uint32_t flags;
    const char *expected;
  } cases[] = {
      {R"(elem { str: "b" } elem { str: "a" } elem { str: "b" })", 3,
       R"(elem { str: "a" } elem { str: "b" })"},
      {R"(elem { str: "b" } elem { str: "a" } elem { str: "b" })", 2,
       R"(elem { str: "b" } elem { str: "a" } elem { str: "b" })"},
      {R"(elem { str: "b" } elem { str: "b" } elem { i: 1 } elem { })", 2,
       R"(elem { str: "b" } elem { i: 1 } elem { })"},
      {R"(elem { dict { } } elem { str: "s" } elem { b: true } elem { } elem { i: -1 } elem { list { } })",
       1, R"(elem { } elem { b: true } elem { i: -1 } elem { str: "s" } elem { list { } } elem { dict { } })"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    nvc_dict::list list = L(c.input);
    nvc_dict_normalize_list(&list, c.flags, 0, 0);
    EXPECT_TRUE(MessageDifferencer::Equals(list, L(c.expected))) << list.DebugString();
  }
}

// All four orderings of the inputs give the same sorted result. For key a the own value 1 beats
// the other value 9, and keys only in the other dict are copied in.
TEST(DictMerge, OwnElemsWinWhateverTheInputOrder) {
  const char *ours[] = {R"(elem { key: "a" value { i: 1 } } elem { key: "c" value { i: 3 } })",
                        R"(elem { key: "c" value { i: 3 } } elem { key: "a" value { i: 1 } })"};
  const char *theirs[] = {R"(elem { key: "a" value { i: 9 } } elem { key: "b" value { i: 2 } })",
                          R"(elem { key: "b" value { i: 2 } } elem { key: "a" value { i: 9 } })"};
  nvc_dict::dict expected = D(R"(elem { key: "a" value { i: 1 } } elem { key: "b" value { i: 2 } }
                                 elem { key: "c" value { i: 3 } })");
  for (const char *our : ours) {
    for (const char *their : theirs) {
      nvc_dict::dict dict = D(our), other = D(their);
      nvc_dict_merge(&dict, &other, false);
      EXPECT_TRUE(MessageDifferencer::Equals(dict, expected)) << our << " + " << their;
      EXPECT_EQ(other.elem_size(), 2) << "the other dict is left alone";
    }
  }
}

// With sorted true both inputs already follow elem order, so they are merged by key.
TEST(DictMerge, SortedInputsAndMissingOther) {
  // Already sorted by elem order: merged by key, own first, repeats dropped.
  nvc_dict::dict dict = D(R"(elem { key: "a" value { str: "own" } } elem { key: "m" }
                             elem { key: "x" value { i: 1 } })");
  nvc_dict::dict other = D(R"(elem { key: "a" value { str: "other" } } elem { key: "b" }
                              elem { key: "z" })");
  // For the repeated key a, the own elem is kept ahead of the other one.
  nvc_dict_merge(&dict, &other, true);
  EXPECT_EQ(keys_of(dict), "a,b,m,x,z,");
  EXPECT_EQ(dict.elem(0).value().str(), "own");

  nvc_dict::dict alone = D(R"(elem { key: "b" value { i: 2 } } elem { key: "a" }
                              elem { key: "b" value { i: 1 } })");
  // A null other still normalizes the dict. The lesser value for b, which is 1, sorts first and is
  // kept.
  nvc_dict_merge(&alone, nullptr, false);
  EXPECT_TRUE(MessageDifferencer::Equals(
      alone, D(R"(elem { key: "a" } elem { key: "b" value { i: 1 } })")));
}

// CR, LF and CRLF all split lines. Empty lines are skipped, and repeats collapse into a sorted
// set.
TEST(DictSplitLines, GivesTheSortedSetOfDistinctLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"x\r\ny\n\nx\n", {"x", "y"}},
      {"", {}},
      {"\r\n\n\r", {}},
      {"b\ra", {"a", "b"}},
      {"one", {"one"}},
      {std::string("p\nq\0r\ns", 7), {"p", "q"}},  // the text ends at its first NUL
  };
  for (const Case &c : cases) {
    nvc_buffer buffer;
    nvc_buffer_init(&buffer, 0);
    nvc_buffer_append(&buffer, c.text.data(), c.text.size());
    // The set starts with an entry that the call must clear.
    nvc_dict_line_set set = {"stale"};
    nvc_dict_split_lines(&buffer, &set);
    std::vector<std::string> lines(set.begin(), set.end());
    EXPECT_EQ(lines, c.lines) << c.text;
    // The call adds exactly one byte to the buffer, a terminator after the text.
    EXPECT_EQ(buffer.len, c.text.size() + 1);
    // Members point into the buffer, so the set is only usable until the buffer is freed below.
    for (const char *line : set) {
      EXPECT_TRUE(line >= reinterpret_cast<char *>(buffer.data) &&
                  line < reinterpret_cast<char *>(buffer.data) + buffer.len)
          << "members point into the buffer";
    }
    nvc_buffer_free(&buffer);
  }
  nvc_dict_line_set set = {"stale"};
  // A null buffer still empties the set.
  nvc_dict_split_lines(nullptr, &set);
  EXPECT_TRUE(set.empty());
}

// Values of every shape a peer can send: any mix of the five fields, empty
// nested messages, elems without values, repeated keys, and random bytes
// that happen to parse. None of the operations may crash, and order must
// stay a strict weak order that agrees with equality.
TEST(DictRobustness, ValuesOfEveryShapeAreHandled) {
  std::vector<nvc_dict::value> values;
  // The 32 masks cover every subset of the five fields. Integers run from -16 to 15, strings are
  // either empty or hold 0xff and a NUL, and list and dict values are non-empty.
  for (int mask = 0; mask < 32; ++mask) {
    nvc_dict::value v;
    if (mask & 1) v.set_b(mask & 2);
    if (mask & 2) v.set_i(mask - 16);
    if (mask & 4) v.set_str(mask & 8 ? std::string("\xff\0", 2) : "");
    if (mask & 8) v.mutable_list()->add_elem()->set_i(mask);
    if (mask & 16) v.mutable_dict()->add_elem()->set_key(mask & 1 ? "k" : "");
    values.push_back(v);
  }
  // Random strings of 0 to 23 bytes are parsed partially, so a missing required key does not
  // reject them; only the ones that parse are kept.
  std::mt19937 random(12345);
  for (int n = 0; n < 3000; ++n) {
    std::string bytes(random() % 24, '\0');
    for (char &byte : bytes) byte = static_cast<char>(random());
    nvc_dict::value v;
    if (v.ParsePartialFromString(bytes)) values.push_back(v);
  }
  // More than 40 values means that at least some random byte strings parsed, beyond the 32 built
  // ones.
  ASSERT_GT(values.size(), 40u);

  // Checks the rules of a strict weak order: no value is less than itself, no pair is less both
  // ways, and equal holds exactly when neither is less.
  for (const nvc_dict::value &a : values) {
    EXPECT_FALSE(nvc_dict_value_less(a, a));
    EXPECT_TRUE(nvc_dict_value_equal(a, a));
    for (const nvc_dict::value &b : values) {
      bool less = nvc_dict_value_less(a, b), greater = nvc_dict_value_less(b, a);
      ASSERT_FALSE(less && greater);
      ASSERT_EQ(nvc_dict_value_equal(a, b), !less && !greater);
    }
  }

  // The "all" list holds every value. Elems get the empty key for each third index and a letter
  // from a to g otherwise, and each fifth elem has no value.
  nvc_dict::dict dict;
  nvc_dict::list *list = nvc_dict_add_list(&dict, "all");
  for (size_t n = 0; n < values.size(); ++n) {
    *list->add_elem() = values[n];
    nvc_dict::elem *e = dict.add_elem();
    e->set_key(n % 3 == 0 ? "" : std::string(1, static_cast<char>('a' + n % 7)));
    if (n % 5 != 0) *e->mutable_value() = values[n];
  }
  nvc_dict::dict copy = dict;
  // Merging with an exact copy doubles every key, then normalizing every level must leave one elem
  // per key.
  nvc_dict_merge(&dict, &copy, false);
  nvc_dict_normalize(&dict, 3, 3, 3);
  for (const nvc_dict::elem &e : dict.elem()) {
    nvc_dict_elem_get_str(&e);
    nvc_dict_elem_get_list(&e);
    nvc_dict_elem_get_dict(&e);
    nvc_dict_value_get_kind(e.has_value() ? &e.value() : nullptr);
  }
  // Strictly increasing keys show that sorting and dropping repeats both reached the top level.
  for (int n = 1; n < dict.elem_size(); ++n) {
    EXPECT_LT(dict.elem(n - 1).key(), dict.elem(n).key());
  }
  // The sorted search must still find "all" after normalizing.
  const nvc_dict::list *all = nvc_dict_elem_get_list(nvc_dict_find(&dict, "all", true));
  ASSERT_NE(all, nullptr);
  for (int n = 1; n < all->elem_size(); ++n) {
    // Strictly increasing values mean the nested list is sorted and holds no repeats.
    EXPECT_TRUE(nvc_dict_value_less(all->elem(n - 1), all->elem(n)));
  }
  nvc_dict::dict reparsed;
  // The normalized dict must still serialize and parse again.
  EXPECT_TRUE(reparsed.ParsePartialFromString(dict.SerializePartialAsString()));
}

}  // namespace
