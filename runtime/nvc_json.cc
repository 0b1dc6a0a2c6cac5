/*
 * Wraps the jansson library behind typed calls: nvc_json_init routes its allocations and seeds its
 * hashing, nvc_json_load parses any JSON value, nvc_json_dump streams compact key-sorted text into
 * an nvc_buffer, and the getters turn a json_t into an nvc_json_kind plus a filled
 * nvc_json_scalar. Values from the getters and cursors are borrowed from their parent, so only a
 * value from nvc_json_load needs nvc_json_release or an nvc_json_owner.
 */
#include "runtime/nvc_json.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <jansson.h>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"

namespace {

// Passing 0 lets jansson choose its own hash seed.
constexpr size_t kLetLibraryChooseSeed = 0;

struct json_deleter {
  void operator()(json_t *value) const { json_decref(value); }
};
using json_owner = std::unique_ptr<json_t, json_deleter>;

int append_to_buffer(const char *text, size_t size, void *data) {
  nvc_buffer_append(static_cast<nvc_buffer *>(data), text, size);
  return 0;
}

int append_to_string(const char *text, size_t size, void *data) {
  static_cast<std::string *>(data)->append(text, size);
  return 0;
}

// The library's accessors take non-const handles but do not change them.
json_t *mutable_value(const nvc_json_value *value) { return const_cast<json_t *>(value); }

}  // namespace

void nvc_json_init() {
  // Has to run before any value is built; jansson then allocates through nvc_mem_alloc and
  // releases with free.
  json_set_alloc_funcs(nvc_mem_alloc, free);
  json_object_seed(kLetLibraryChooseSeed);
}

nvc_json_value *nvc_json_load(const char *text, bool report_errors) {
  json_error_t error = {};
  // JSON_DECODE_ANY accepts a bare scalar such as 42 as the whole document; JSON_ALLOW_NUL accepts
  // an escaped NUL inside strings, which is why scalars carry a length.
  json_t *value = json_loads(text, JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
  if (!value) {
    nvc_log_write("nvc_json_load", report_errors ? nvc_log_level::error : nvc_log_level::trace,
                  "NVC01900", 0, 0, "Failed to parse JSON: %s at offset %d in document '%s'",
                  error.text, error.position, text ? text : "");
  }
  return value;
}

bool nvc_json_dump(const nvc_json_value *value, nvc_buffer *output) {
  if (!value) return false;
  // The length before the dump lets a failed dump cut away whatever it already appended, leaving
  // output as it was.
  uint64_t start = output->len;
  if (json_dump_callback(value, append_to_buffer, output,
                         JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY) != 0) {
    output->len = start;
    return false;
  }
  return true;
}

nvc_json_kind nvc_json_get_value(const nvc_json_value *value, nvc_json_scalar *scalar) {
  // Zeroing first leaves length 0 and the union zero for kinds that set nothing, such as null.
  if (scalar) memset(scalar, 0, sizeof(*scalar));
  if (!value) return NVC_JSON_NONE;
  json_t *json = mutable_value(value);
  nvc_json_scalar ignored;
  // A local target lets the switch store unconditionally when the caller wants only the kind.
  if (!scalar) scalar = &ignored;
  switch (json_typeof(json)) {
    case JSON_OBJECT:
      // No reference is taken, so the handle lives only as long as its parent.
      scalar->value.handle = json;
      return NVC_JSON_OBJECT;
    case JSON_ARRAY:
      scalar->value.handle = json;
      return NVC_JSON_ARRAY;
    case JSON_STRING:
      scalar->value.string = json_string_value(json);
      scalar->length = json_string_length(json);
      return NVC_JSON_STRING;
    case JSON_INTEGER:
      scalar->value.integer = json_integer_value(json);
      return NVC_JSON_INTEGER;
    case JSON_REAL:
      scalar->value.real = json_real_value(json);
      return NVC_JSON_REAL;
    case JSON_TRUE:
      scalar->value.boolean = 1;
      return NVC_JSON_BOOL;
    case JSON_FALSE:
      scalar->value.boolean = 0;
      return NVC_JSON_BOOL;
    case JSON_NULL:
      return NVC_JSON_NULL;
  }
  return NVC_JSON_NONE;
}

uint64_t nvc_json_size(const nvc_json_value *value) {
  // json_is_object and json_is_array are false for null, so a null or scalar value has size 0.
  if (json_is_object(value)) return json_object_size(value);
  if (json_is_array(value)) return json_array_size(value);
  return 0;
}

nvc_json_kind nvc_json_get_item(const nvc_json_value *value, uint64_t index, const char **key,
                                nvc_json_scalar *scalar) {
  if (key) *key = nullptr;
  if (scalar) memset(scalar, 0, sizeof(*scalar));
  json_t *json = mutable_value(value);
  if (json_is_array(json)) {
    if (index >= json_array_size(json)) return NVC_JSON_NONE;
    return nvc_json_get_value(json_array_get(json, index), scalar);
  }
  if (!json_is_object(json)) return NVC_JSON_NONE;
  void *iter = json_object_iter(json);
  // Objects have no index, so the walk starts at the first member on every call: item n costs n
  // steps, in the library's iteration order rather than key order.
  for (uint64_t i = 0; iter && i < index; ++i) iter = json_object_iter_next(json, iter);
  if (!iter) return NVC_JSON_NONE;
  if (key) *key = json_object_iter_key(iter);
  return nvc_json_get_value(json_object_iter_value(iter), scalar);
}

nvc_json_kind nvc_json_get_member(const nvc_json_value *object, const char *key,
                                  nvc_json_scalar *scalar) {
  if (scalar) memset(scalar, 0, sizeof(*scalar));
  json_t *json = mutable_value(object);
  // A null key or a non-object gives NONE before json_object_get is reached.
  if (!json_is_object(json) || !key) return NVC_JSON_NONE;
  json_t *member = json_object_get(json, key);
  if (!member) return NVC_JSON_NONE;
  return nvc_json_get_value(member, scalar);
}

nvc_json_cursor nvc_json_cursor_start(const nvc_json_value *value) {
  nvc_json_cursor cursor;
  cursor.parent = value;
  json_t *json = mutable_value(value);
  // An object cursor holds the first member's iterator, null when empty; any other value leaves
  // member null, so only an array yields elements, counted from index 0.
  if (json_is_object(json)) cursor.member = json_object_iter(json);
  return cursor;
}

nvc_json_kind nvc_json_cursor_next(nvc_json_cursor *cursor, const char **key,
                                   nvc_json_scalar *scalar) {
  if (key) *key = nullptr;
  if (scalar) memset(scalar, 0, sizeof(*scalar));
  json_t *json = mutable_value(cursor->parent);
  if (json_is_array(json)) {
    if (cursor->index >= json_array_size(json)) return NVC_JSON_NONE;
    return nvc_json_get_value(json_array_get(json, cursor->index++), scalar);
  }
  if (!json_is_object(json) || !cursor->member) return NVC_JSON_NONE;
  void *member = cursor->member;
  // The cursor moves on before the key and value are read from the saved position, so each member
  // is returned once.
  cursor->member = json_object_iter_next(json, member);
  if (key) *key = json_object_iter_key(member);
  return nvc_json_get_value(json_object_iter_value(member), scalar);
}

void nvc_json_release(nvc_json_value **value) {
  // Clears the caller's pointer, so releasing through it a second time does nothing.
  if (!value || !*value) return;
  json_decref(*value);
  *value = nullptr;
}

void nvc_json_encode_document_as_string(const char *text, nvc_buffer *output) {
  // jansson's json_string returns null for text that is not valid UTF-8, which leads to the
  // logging path below.
  json_owner string(text ? json_string(text) : nullptr);
  std::string dumped;
  bool encoded = string &&
                 json_dump_callback(string.get(), append_to_string, &dumped,
                                    JSON_COMPACT | JSON_ENCODE_ANY) == 0 &&
                 dumped.size() > 1 && dumped.front() == '"' && dumped.back() == '"';
  if (encoded) {
    nvc_buffer_append(output, dumped.data() + 1, dumped.size() - 2);
  } else {
    nvc_log_write("nvc_json_encode_document_as_string", nvc_log_level::error, "NVC01901", 0, 0,
                  "Failed to JSON-encode string: '%s'", text ? text : "");
  }
  // The NUL is appended on both paths; on failure it is the only byte added.
  const char nul = '\0';
  nvc_buffer_append(output, &nul, 1);
}
