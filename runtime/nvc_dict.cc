/*
 * Builds, queries, orders and merges the protobuf dict (elems of key and value) and list
 * structures. Appends add an elem at the end without looking for its key, so a dict may hold
 * repeated keys until it is normalized or merged. A value's kind is read from which of its fields
 * is set, and compare_values gives one three-way order over all kinds that sorting, equality,
 * repeat removal and sorted look-ups share. Sorted look-ups and a merge told the input is sorted
 * expect elems already in key order, as a sorting normalize leaves them. nvc_dict_add_field picks
 * int, bool or string from the text's content and logs each choice; nvc_dict_split_lines cuts a
 * buffer into lines in place.
 */
#include "runtime/nvc_dict.h"

#include <stdlib.h>
#include <strings.h>

#include <algorithm>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"

namespace {

using google::protobuf::RepeatedPtrField;

// A NULL text here is a caller's programming error. The protobuf runtime would
// throw from inside its setters; end the process through the agent's own
// fatal path instead, so no exception leaves this module.
void require(bool ok, const char *routine, const char *what) {
  // Every public entry checks its pointers through here before the protobuf setters see them.
  if (ok) return;
  nvc_system_fatal(0, "%s: %s", routine, what);
  abort();
}

// The elem is appended even when the key is already present; the returned value is empty until the
// caller sets one field.
nvc_dict::value *append_elem(nvc_dict::dict *dict, const char *key, const char *routine) {
  require(key != nullptr, routine, "NULL key");
  nvc_dict::elem *elem = dict->add_elem();
  elem->set_key(key);
  return elem->mutable_value();
}

// Fields are tested in this order, so the first set one decides the kind; a null value and a value
// with no field are both none.
nvc_dict_value_kind kind_of(const nvc_dict::value *value) {
  if (value == nullptr) return nvc_dict_value_kind_none;
  if (value->has_b()) return nvc_dict_value_kind_b;
  if (value->has_i()) return nvc_dict_value_kind_i;
  if (value->has_str()) return nvc_dict_value_kind_str;
  if (value->has_list()) return nvc_dict_value_kind_list;
  if (value->has_dict()) return nvc_dict_value_kind_dict;
  return nvc_dict_value_kind_none;
}

// An elem without a value yields null, which kind_of reports as none.
const nvc_dict::value *elem_value(const nvc_dict::elem &elem) {
  return elem.has_value() ? &elem.value() : nullptr;
}

// Three-way comparison of two values, so that order and equality cannot
// disagree: < 0, 0 or > 0.
int compare_values(const nvc_dict::value *a, const nvc_dict::value *b);

// Keys decide first, byte by byte; equal keys then order by value, so repeated keys sort by their
// values.
int compare_elems(const nvc_dict::elem &a, const nvc_dict::elem &b) {
  int keys = a.key().compare(b.key());
  if (keys != 0) return keys;
  return compare_values(elem_value(a), elem_value(b));
}

template <typename Item, typename Compare>
int compare_sequences(const RepeatedPtrField<Item> &a, const RepeatedPtrField<Item> &b,
                      Compare compare) {
  // Element by element, then the shorter first: [1, 2] sorts before [1, 2, 3].
  int common = std::min(a.size(), b.size());
  for (int n = 0; n < common; ++n) {
    int order = compare(a.Get(n), b.Get(n));
    if (order != 0) return order;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int compare_values(const nvc_dict::value *a, const nvc_dict::value *b) {
  nvc_dict_value_kind kind_a = kind_of(a);
  nvc_dict_value_kind kind_b = kind_of(b);
  // Values of different kinds order by the kind's enum value, none included, before any content is
  // looked at.
  if (kind_a != kind_b) return kind_a < kind_b ? -1 : 1;
  switch (kind_a) {
    case nvc_dict_value_kind_b:
      // false against true gives -1.
      return static_cast<int>(a->b()) - static_cast<int>(b->b());
    case nvc_dict_value_kind_i:
      // Compared rather than subtracted, so numbers far apart cannot overflow the int result.
      return a->i() < b->i() ? -1 : (a->i() > b->i() ? 1 : 0);
    case nvc_dict_value_kind_str:
      // std::string compares as unsigned bytes, the shorter first on a common prefix.
      return a->str().compare(b->str());
    case nvc_dict_value_kind_list:
      return compare_sequences(a->list().elem(), b->list().elem(),
                               [](const nvc_dict::value &x, const nvc_dict::value &y) {
                                 return compare_values(&x, &y);
                               });
    case nvc_dict_value_kind_dict:
      return compare_sequences(a->dict().elem(), b->dict().elem(), compare_elems);
    // Two values without content are equal.
    case nvc_dict_value_kind_none:
      break;
  }
  return 0;
}

// Keeps the first of every run of items that match the item kept before
// them. Items are swapped, never copied, and the dropped ones freed.
template <typename Item, typename Same>
void drop_repeats(RepeatedPtrField<Item> *items, Same same) {
  // Each item is tested against the last one kept, so only runs of neighbours are dropped: keys a,
  // a, b, a keep a, b, a; sort first to drop every repeat.
  int kept = 0;
  for (int n = 0; n < items->size(); ++n) {
    if (kept > 0 && same(items->Get(kept - 1), items->Get(n))) continue;
    // Swaps move element pointers only; the dropped items end up behind the kept ones.
    if (n != kept) items->SwapElements(n, kept);
    ++kept;
  }
  // The tail of dropped items is removed and freed in one call.
  if (kept < items->size()) items->DeleteSubrange(kept, items->size() - kept);
}

bool elem_less_ptr(const nvc_dict::elem *a, const nvc_dict::elem *b) {
  return compare_elems(*a, *b) < 0;
}

bool elem_key_less_ptr(const nvc_dict::elem *a, const nvc_dict::elem *b) {
  // Key alone, so a merge by it keeps the order of elems that share a key.
  return a->key() < b->key();
}

void sort_elems(RepeatedPtrField<nvc_dict::elem> *elems, int begin, int end) {
  // Sorts the field's element pointers, so no message is copied.
  std::sort(elems->pointer_begin() + begin, elems->pointer_begin() + end, elem_less_ptr);
}

// A nested dict gets dict_flags as its own flags and a nested list list_flags, and both pass the
// same pair further down, so one setting applies at every depth.
void normalize_nested(nvc_dict::value *value, uint32_t dict_flags, uint32_t list_flags) {
  if (value->has_dict()) {
    nvc_dict_normalize(value->mutable_dict(), dict_flags, dict_flags, list_flags);
  } else if (value->has_list()) {
    nvc_dict_normalize_list(value->mutable_list(), list_flags, dict_flags, list_flags);
  }
}

enum class inferred { none, integer, real };

// Whether text converts as a whole to an int32, by strtoll or else by strtod.
inferred infer_integer(const char *text, long long *number) {
  char *end = nullptr;
  long long whole = strtoll(text, &end, 10);
  // 42 gives integer; 3000000000 fails the int32 range here and in strtod, so none; 1e3 stops
  // strtoll at e and reaches strtod as 1000.
  if (end != text && *end == '\0' && whole >= INT32_MIN && whole <= INT32_MAX) {
    *number = whole;
    return inferred::integer;
  }
  end = nullptr;
  double real = strtod(text, &end);
  // Written so that NaN fails the range test; only then is the cast defined.
  if (end != text && *end == '\0' && real >= -2147483648.0 && real <= 2147483647.0) {
    // The range test above makes this conversion defined; 2.5 truncates to 2, fails the equality
    // and gives none.
    long long truncated = static_cast<long long>(real);
    if (static_cast<double>(truncated) == real) {
      *number = truncated;
      return inferred::real;
    }
  }
  return inferred::none;
}

template <typename Item>
Item *find_in_list(RepeatedPtrField<Item> *items, const Item *probe, nvc_dict_value_pred pred,
                   bool sorted) {
  // Sorted, pred acts as less-than and the hit is the first element that neither precedes nor
  // follows the probe; unsorted, the first element for which pred(element, probe) holds is
  // returned, so pred then acts as a match test.
  if (sorted) {
    auto found = std::partition_point(items->pointer_begin(), items->pointer_end(),
                                      [&](const Item *e) { return pred(*e, *probe); });
    if (found == items->pointer_end() || pred(*probe, **found)) return nullptr;
    return *found;
  }
  for (Item &e : *items) {
    if (pred(e, *probe)) return &e;
  }
  return nullptr;
}

}  // namespace

// ---- typed appends

void nvc_dict_add_str_n(nvc_dict::dict *dict, const char *key, const void *data, size_t count) {
  // Null data passes only with a count of 0, which stores an empty string.
  require(data != nullptr || count == 0, "nvc_dict_add_str_n", "NULL data");
  append_elem(dict, key, "nvc_dict_add_str_n")
      ->set_str(static_cast<const char *>(data), count);
}

void nvc_dict_add_str(nvc_dict::dict *dict, const char *key, const char *text) {
  require(text != nullptr, "nvc_dict_add_str", "NULL text");
  append_elem(dict, key, "nvc_dict_add_str")->set_str(text);
}

nvc_dict::value *nvc_dict_add_bool(nvc_dict::dict *dict, const char *key, bool flag) {
  nvc_dict::value *value = append_elem(dict, key, "nvc_dict_add_bool");
  value->set_b(flag);
  return value;
}

nvc_dict::value *nvc_dict_add_int(nvc_dict::dict *dict, const char *key, int32_t number) {
  nvc_dict::value *value = append_elem(dict, key, "nvc_dict_add_int");
  value->set_i(number);
  return value;
}

nvc_dict::list *nvc_dict_add_list(nvc_dict::dict *dict, const char *key) {
  return append_elem(dict, key, "nvc_dict_add_list")->mutable_list();
}

nvc_dict::dict *nvc_dict_add_dict(nvc_dict::dict *dict, const char *key) {
  return append_elem(dict, key, "nvc_dict_add_dict")->mutable_dict();
}

void nvc_dict_list_append_str(nvc_dict::list *list, const char *text) {
  require(text != nullptr, "nvc_dict_list_append_str", "NULL text");
  list->add_elem()->set_str(text);
}

nvc_dict::dict *nvc_dict_list_append_dict(nvc_dict::list *list) {
  return list->add_elem()->mutable_dict();
}

// Tests run in order: numbers first, so 1 never becomes a bool; then exact true or false, exact
// null, and <no value> in any case; anything else is kept as a string.
void nvc_dict_add_field(nvc_dict::dict *dict, const char *key, const char *text) {
  static const char routine[] = "nvc_dict_add_field";
  require(key != nullptr && text != nullptr, routine, "NULL key or text");
  // Empty text adds no elem; it is only logged.
  if (text[0] == '\0') {
    nvc_log_write(routine, 6, "NVC02300", 0, 0, "  EMPTY  '%s': IGNORED", key);
    return;
  }
  long long number = 0;
  switch (infer_integer(text, &number)) {
    case inferred::integer:
      nvc_dict_add_int(dict, key, static_cast<int32_t>(number));
      nvc_log_write(routine, 6, "NVC02301", 0, 0, "    INT  '%s': %lld", key, number);
      return;
    case inferred::real:
      // A whole real such as 12.0 is stored as the int 12 too; only the log code differs.
      nvc_dict_add_int(dict, key, static_cast<int32_t>(number));
      nvc_log_write(routine, 6, "NVC02302", 0, 0, "  FLOAT  '%s': %lld", key, number);
      return;
    case inferred::none:
      break;
  }
  if (strcmp(text, "true") == 0 || strcmp(text, "false") == 0) {
    // Only true starts with t among the two accepted texts.
    bool flag = text[0] == 't';
    nvc_dict_add_bool(dict, key, flag);
    nvc_log_write(routine, 6, flag ? "NVC02303" : "NVC02304", 0, 0, "    BOOL '%s': '%s'", key,
                  text);
    return;
  }
  if (strcmp(text, "null") == 0) {
    nvc_log_write(routine, 6, "NVC02305", 0, 0, "    NULL '%s': IGNORED", key);
    return;
  }
  // Like empty text and null, this adds no elem.
  if (strcasecmp(text, "<no value>") == 0) {
    nvc_log_write(routine, 6, "NVC02306", 0, 0, "NO VALUE '%s': IGNORED", key);
    return;
  }
  nvc_dict_add_str(dict, key, text);
  nvc_log_write(routine, 6, "NVC02307", 0, 0, "    STR  '%s': '%s'", key, text);
}

// ---- accessors

nvc_dict_value_kind nvc_dict_value_get_kind(const nvc_dict::value *value) {
  return kind_of(value);
}

const char *nvc_dict_value_get_str(const nvc_dict::value *value) {
  // The pointer is into the value's own string and holds only while that string is unchanged.
  return value != nullptr && value->has_str() ? value->str().c_str() : nullptr;
}

std::string *nvc_dict_value_mutable_str(nvc_dict::value *value) {
  return value != nullptr && value->has_str() ? value->mutable_str() : nullptr;
}

const nvc_dict::list *nvc_dict_value_get_list(const nvc_dict::value *value) {
  return value != nullptr && value->has_list() ? &value->list() : nullptr;
}

nvc_dict::list *nvc_dict_value_mutable_list(nvc_dict::value *value) {
  return value != nullptr && value->has_list() ? value->mutable_list() : nullptr;
}

const nvc_dict::dict *nvc_dict_value_get_dict(const nvc_dict::value *value) {
  return value != nullptr && value->has_dict() ? &value->dict() : nullptr;
}

nvc_dict::dict *nvc_dict_value_mutable_dict(nvc_dict::value *value) {
  return value != nullptr && value->has_dict() ? value->mutable_dict() : nullptr;
}

const char *nvc_dict_elem_get_str(const nvc_dict::elem *elem) {
  return elem != nullptr ? nvc_dict_value_get_str(elem_value(*elem)) : nullptr;
}

std::string *nvc_dict_elem_mutable_str(nvc_dict::elem *elem) {
  // The mutable forms require has_value first, so a lookup never creates an empty value through
  // mutable_value.
  return elem != nullptr && elem->has_value() ? nvc_dict_value_mutable_str(elem->mutable_value())
                                              : nullptr;
}

const nvc_dict::list *nvc_dict_elem_get_list(const nvc_dict::elem *elem) {
  return elem != nullptr ? nvc_dict_value_get_list(elem_value(*elem)) : nullptr;
}

nvc_dict::list *nvc_dict_elem_mutable_list(nvc_dict::elem *elem) {
  return elem != nullptr && elem->has_value() ? nvc_dict_value_mutable_list(elem->mutable_value())
                                              : nullptr;
}

const nvc_dict::dict *nvc_dict_elem_get_dict(const nvc_dict::elem *elem) {
  return elem != nullptr ? nvc_dict_value_get_dict(elem_value(*elem)) : nullptr;
}

nvc_dict::dict *nvc_dict_elem_mutable_dict(nvc_dict::elem *elem) {
  return elem != nullptr && elem->has_value() ? nvc_dict_value_mutable_dict(elem->mutable_value())
                                              : nullptr;
}

// ---- look-ups

nvc_dict::elem *nvc_dict_find_mutable(nvc_dict::dict *dict, const char *key, bool sorted) {
  // A null or empty key always misses.
  if (dict == nullptr || key == nullptr || key[0] == '\0') return nullptr;
  RepeatedPtrField<nvc_dict::elem> *elems = dict->mutable_elem();
  if (sorted) {
    // Needs elems in key order; finds the first elem whose key is not below the wanted one, which
    // with repeated keys is the first of them, as the unsorted scan also returns.
    auto found = std::partition_point(elems->pointer_begin(), elems->pointer_end(),
                                      [&](const nvc_dict::elem *e) { return e->key() < key; });
    if (found == elems->pointer_end() || (*found)->key() != key) return nullptr;
    return *found;
  }
  for (nvc_dict::elem &e : *elems) {
    if (e.key() == key) return &e;
  }
  return nullptr;
}

const nvc_dict::elem *nvc_dict_find(const nvc_dict::dict *dict, const char *key, bool sorted) {
  // The search changes nothing; one body serves both forms.
  return nvc_dict_find_mutable(const_cast<nvc_dict::dict *>(dict), key, sorted);
}

nvc_dict::value *nvc_dict_list_find_mutable(nvc_dict::list *list, const nvc_dict::value *value,
                                            nvc_dict_value_pred pred, bool sorted) {
  if (list == nullptr || value == nullptr || pred == nullptr) return nullptr;
  return find_in_list(list->mutable_elem(), value, pred, sorted);
}

const nvc_dict::value *nvc_dict_list_find(const nvc_dict::list *list, const nvc_dict::value *value,
                                          nvc_dict_value_pred pred, bool sorted) {
  return nvc_dict_list_find_mutable(const_cast<nvc_dict::list *>(list), value, pred, sorted);
}

// ---- order and equality

bool nvc_dict_elem_key_equal(const nvc_dict::elem &a, const nvc_dict::elem &b) {
  return a.key() == b.key();
}

bool nvc_dict_elem_key_less(const nvc_dict::elem &a, const nvc_dict::elem &b) {
  return a.key() < b.key();
}

bool nvc_dict_elem_less(const nvc_dict::elem &a, const nvc_dict::elem &b) {
  return compare_elems(a, b) < 0;
}

bool nvc_dict_value_less(const nvc_dict::value &a, const nvc_dict::value &b) {
  return compare_values(&a, &b) < 0;
}

bool nvc_dict_value_equal(const nvc_dict::value &a, const nvc_dict::value &b) {
  return compare_values(&a, &b) == 0;
}

// ---- normalisation and merge

void nvc_dict_normalize(nvc_dict::dict *dict, uint32_t flags, uint32_t dict_flags,
                        uint32_t list_flags) {
  if (dict == nullptr) return;
  RepeatedPtrField<nvc_dict::elem> *elems = dict->mutable_elem();
  // Nested values are normalized first, because the sort below compares them and the order of a
  // nested list changes that comparison.
  if (dict_flags != 0 || list_flags != 0) {
    for (nvc_dict::elem &e : *elems) {
      if (e.has_value()) normalize_nested(e.mutable_value(), dict_flags, list_flags);
    }
  }
  // Sorted by key, then value; the repeat step then keeps the smallest value per key: b:2, a:1,
  // b:1 become a:1, b:1.
  if (flags & nvc_dict_flag_sort) sort_elems(elems, 0, elems->size());
  // Without the sort flag only neighbouring elems with the same key are dropped.
  if (flags & nvc_dict_flag_repeat) drop_repeats(elems, nvc_dict_elem_key_equal);
}

void nvc_dict_normalize_list(nvc_dict::list *list, uint32_t flags, uint32_t dict_flags,
                             uint32_t list_flags) {
  if (list == nullptr) return;
  RepeatedPtrField<nvc_dict::value> *values = list->mutable_elem();
  if (dict_flags != 0 || list_flags != 0) {
    for (nvc_dict::value &v : *values) normalize_nested(&v, dict_flags, list_flags);
  }
  if (flags & nvc_dict_flag_sort) {
    std::sort(values->pointer_begin(), values->pointer_end(),
              [](const nvc_dict::value *a, const nvc_dict::value *b) {
                return compare_values(a, b) < 0;
              });
  }
  // Drops neighbouring equal values only, all equal ones after a sort.
  if (flags & nvc_dict_flag_repeat) drop_repeats(values, nvc_dict_value_equal);
}

void nvc_dict_merge(nvc_dict::dict *dict, const nvc_dict::dict *other, bool sorted) {
  // Merged with itself, the elems would be appended from the field that is growing.
  require(dict != other, "nvc_dict_merge", "dict merged with itself");
  RepeatedPtrField<nvc_dict::elem> *elems = dict->mutable_elem();
  int own = elems->size();
  // Unsorted input is sorted in two halves: the dict's own elems here, the copies of other's after
  // they are appended.
  if (!sorted) sort_elems(elems, 0, own);
  if (other != nullptr) {
    // One reservation for all copies, so the appends below do not grow the field step by step.
    elems->Reserve(own + other->elem_size());
    for (const nvc_dict::elem &e : other->elem()) *elems->Add() = e;
  }
  if (!sorted) sort_elems(elems, own, elems->size());
  // Stable by key alone: on a repeated key the dict's own elem comes first and stays.
  std::inplace_merge(elems->pointer_begin(), elems->pointer_begin() + own, elems->pointer_end(),
                     elem_key_less_ptr);
  // After the merge each key's first elem is the dict's own when it had one: a:1, c:3 merged with
  // a:9, b:2 give a:1, b:2, c:3.
  drop_repeats(elems, nvc_dict_elem_key_equal);
}

// ---- line sets

void nvc_dict_split_lines(nvc_buffer *buffer, nvc_dict_line_set *set) {
  // Cleared first, so a null buffer leaves an empty set.
  set->clear();
  if (buffer == nullptr) return;
  static const uint8_t terminator = 0;
  // The appended NUL stays in the buffer, whose length grows by one, and ends the text for the
  // string functions below.
  nvc_buffer_append(buffer, &terminator, 1);
  char *text = reinterpret_cast<char *>(buffer->data);
  // The text ends at its first NUL, the one just appended at the latest.
  for (char *cursor = text; *cursor != '\0';) {
    // The piece ends at the first CR, LF or NUL.
    size_t piece = strcspn(cursor, "\r\n");
    char *next = cursor + piece;
    // Tested before the NUL is written over the line end, which cuts the piece out in place in the
    // buffer.
    bool last = *next == '\0';
    *next = '\0';
    // Empty pieces are skipped, so a CR LF pair or a blank line adds nothing: a CR LF LF b gives a
    // and b.
    if (piece > 0) set->insert(cursor);
    if (last) break;
    cursor = next + 1;
  }
}
