// The dict value model: plain functions over the nvc_dict messages used for
// host, cloud and container metadata and for header maps.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>

#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_buffer.h"

// The kind of a value: the first field present in the order b, i, str, list, dict.
enum nvc_dict_value_kind : int32_t {
  nvc_dict_value_kind_none = 0,
  nvc_dict_value_kind_b = 1,
  nvc_dict_value_kind_i = 2,
  nvc_dict_value_kind_str = 3,
  nvc_dict_value_kind_list = 4,
  nvc_dict_value_kind_dict = 5,
};

// Flag bits of the normalisation routines.
enum : uint32_t { nvc_dict_flag_sort = 1, nvc_dict_flag_repeat = 2 };

// A strict less-than (sorted look-ups) or a match predicate (linear look-ups).
typedef bool (*nvc_dict_value_pred)(const nvc_dict::value &a, const nvc_dict::value &b);

// ---- typed appends: never look for an existing key; a NULL key or text ends the process.
void nvc_dict_add_str_n(nvc_dict::dict *dict, const char *key, const void *data, size_t count);
void nvc_dict_add_str(nvc_dict::dict *dict, const char *key, const char *text);
nvc_dict::value *nvc_dict_add_bool(nvc_dict::dict *dict, const char *key, bool flag);
nvc_dict::value *nvc_dict_add_int(nvc_dict::dict *dict, const char *key, int32_t number);
nvc_dict::list *nvc_dict_add_list(nvc_dict::dict *dict, const char *key);
nvc_dict::dict *nvc_dict_add_dict(nvc_dict::dict *dict, const char *key);
void nvc_dict_list_append_str(nvc_dict::list *list, const char *text);
nvc_dict::dict *nvc_dict_list_append_dict(nvc_dict::list *list);

// Appends key with an integer, boolean or string inferred from text; empty,
// "null" and "<no value>" texts add nothing.
void nvc_dict_add_field(nvc_dict::dict *dict, const char *key, const char *text);

// ---- accessors: NULL for a NULL argument or a missing field.
nvc_dict_value_kind nvc_dict_value_get_kind(const nvc_dict::value *value);
const char *nvc_dict_value_get_str(const nvc_dict::value *value);
std::string *nvc_dict_value_mutable_str(nvc_dict::value *value);
const nvc_dict::list *nvc_dict_value_get_list(const nvc_dict::value *value);
nvc_dict::list *nvc_dict_value_mutable_list(nvc_dict::value *value);
const nvc_dict::dict *nvc_dict_value_get_dict(const nvc_dict::value *value);
nvc_dict::dict *nvc_dict_value_mutable_dict(nvc_dict::value *value);
const char *nvc_dict_elem_get_str(const nvc_dict::elem *elem);
std::string *nvc_dict_elem_mutable_str(nvc_dict::elem *elem);
const nvc_dict::list *nvc_dict_elem_get_list(const nvc_dict::elem *elem);
nvc_dict::list *nvc_dict_elem_mutable_list(nvc_dict::elem *elem);
const nvc_dict::dict *nvc_dict_elem_get_dict(const nvc_dict::elem *elem);
nvc_dict::dict *nvc_dict_elem_mutable_dict(nvc_dict::elem *elem);

// ---- look-ups. sorted: the dict is sorted by key (normalised with flag 1),
// or the list is sorted by pred, which is then a strict less-than.
const nvc_dict::elem *nvc_dict_find(const nvc_dict::dict *dict, const char *key, bool sorted);
nvc_dict::elem *nvc_dict_find_mutable(nvc_dict::dict *dict, const char *key, bool sorted);
const nvc_dict::value *nvc_dict_list_find(const nvc_dict::list *list, const nvc_dict::value *value,
                                          nvc_dict_value_pred pred, bool sorted);
nvc_dict::value *nvc_dict_list_find_mutable(nvc_dict::list *list, const nvc_dict::value *value,
                                            nvc_dict_value_pred pred, bool sorted);

// ---- order and equality; both follow the stored order of elems and elements.
bool nvc_dict_elem_key_equal(const nvc_dict::elem &a, const nvc_dict::elem &b);
bool nvc_dict_elem_key_less(const nvc_dict::elem &a, const nvc_dict::elem &b);
bool nvc_dict_elem_less(const nvc_dict::elem &a, const nvc_dict::elem &b);
bool nvc_dict_value_less(const nvc_dict::value &a, const nvc_dict::value &b);
bool nvc_dict_value_equal(const nvc_dict::value &a, const nvc_dict::value &b);

// ---- normalisation (flags for this level, nested dicts, nested lists) and merge.
void nvc_dict_normalize(nvc_dict::dict *dict, uint32_t flags, uint32_t dict_flags,
                        uint32_t list_flags);
void nvc_dict_normalize_list(nvc_dict::list *list, uint32_t flags, uint32_t dict_flags,
                             uint32_t list_flags);
// Adds other's elems; on a repeated key the dict's own elem wins. sorted:
// both are already sorted by elem order.
void nvc_dict_merge(nvc_dict::dict *dict, const nvc_dict::dict *other, bool sorted);

// ---- line sets: distinct non-empty lines, pointing into the split buffer.
struct nvc_dict_str_less {
  bool operator()(const char *a, const char *b) const { return strcmp(a, b) < 0; }
};
typedef std::set<const char *, nvc_dict_str_less> nvc_dict_line_set;

// Terminates the buffer's text with a NUL, cuts it at every CR and LF and
// fills set with the pieces; the buffer's text is consumed.
void nvc_dict_split_lines(nvc_buffer *buffer, nvc_dict_line_set *set);
