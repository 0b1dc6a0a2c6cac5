// Reading back the container records that the collection tests build.
#pragma once

#include <string>

#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_dict.h"

namespace nvc_container_test {

inline const nvc_dict::value *find(const nvc_dict::dict &dict, const char *key) {
  const nvc_dict::elem *elem = nvc_dict_find(&dict, key, false);
  return elem ? &elem->value() : nullptr;
}

// The text under key, or "<none>" when there is no text there.
inline std::string str(const nvc_dict::dict &dict, const char *key) {
  const nvc_dict::value *value = find(dict, key);
  return value && value->has_str() ? value->str() : std::string("<none>");
}

}  // namespace nvc_container_test
