// A narrow, typed layer over the JSON library: load, dump, kinds and scalars,
// walking objects and arrays, release, and escaping a single text.
#pragma once

#include <stdint.h>

#include <memory>

#include "runtime/nvc_buffer.h"

// Opaque handle; values from the getters are borrowed from their parent.
struct json_t;
typedef struct json_t nvc_json_value;

enum nvc_json_kind : int32_t {
  NVC_JSON_NONE = 0,
  NVC_JSON_NULL = 1,
  NVC_JSON_BOOL = 2,
  NVC_JSON_INTEGER = 3,
  NVC_JSON_REAL = 4,
  NVC_JSON_STRING = 5,
  NVC_JSON_ARRAY = 6,
  NVC_JSON_OBJECT = 7,
};

struct nvc_json_scalar {
  union {
    nvc_json_value *handle;  // object, array
    const char *string;      // string, may hold NUL characters
    int64_t integer;
    double real;
    uint8_t boolean;
  } value;
  uint64_t length;  // string length in bytes, else 0
};

// Allocation through the agent's wrappers and the hash seed; must come
// before any other use of the JSON library.
void nvc_json_init();

// Any JSON value, NUL characters allowed in strings. Null on failure, logged
// at error level when report_errors is set, else at trace level.
nvc_json_value *nvc_json_load(const char *text, bool report_errors);
// Appends the compact, key-sorted text (no NUL). False (and nothing
// appended) on failure.
bool nvc_json_dump(const nvc_json_value *value, nvc_buffer *output);

// The getters zero *scalar first; scalar and key may be null.
nvc_json_kind nvc_json_get_value(const nvc_json_value *value, nvc_json_scalar *scalar);
uint64_t nvc_json_size(const nvc_json_value *value);
nvc_json_kind nvc_json_get_item(const nvc_json_value *value, uint64_t index, const char **key,
                                nvc_json_scalar *scalar);
nvc_json_kind nvc_json_get_member(const nvc_json_value *object, const char *key,
                                  nvc_json_scalar *scalar);

// Visits every member of an object (with its key) or every element of an
// array (key null) once, in the order nvc_json_get_item counts them. A walk
// over all members costs linear time, where indexing an object from its
// first member each time costs quadratic time.
struct nvc_json_cursor {
  const nvc_json_value *parent = nullptr;
  void *member = nullptr;  // the library's position in an object
  uint64_t index = 0;      // the next element of an array
};
nvc_json_cursor nvc_json_cursor_start(const nvc_json_value *value);
// The kind of the next item, its key and scalar filled as nvc_json_get_item
// fills them; none once every item was visited (or value is no container).
nvc_json_kind nvc_json_cursor_next(nvc_json_cursor *cursor, const char **key,
                                   nvc_json_scalar *scalar);

void nvc_json_release(nvc_json_value **value);

// A value owned by one scope, released when the scope ends.
struct nvc_json_releaser {
  void operator()(nvc_json_value *value) const { nvc_json_release(&value); }
};
typedef std::unique_ptr<nvc_json_value, nvc_json_releaser> nvc_json_owner;

// Appends the JSON-escaped text without its quotes, then one NUL; only the
// NUL when the text is not valid UTF-8.
void nvc_json_encode_document_as_string(const char *text, nvc_buffer *output);
