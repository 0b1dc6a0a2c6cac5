// The descriptor of the test programs that the start-up and command tests
// run: a collector unless a test names another program.
#pragma once

#include "lifecycle/nvc_program.h"

namespace nvc_program_test {

inline nvc_program_descriptor test_descriptor(nvc_kind kind, const char *name = "collector",
                                              const char *display_name = "Test Collector") {
  nvc_program_descriptor descriptor = {};
  descriptor.name = name;
  descriptor.display_name = display_name;
  descriptor.version = "9.8.7";
  descriptor.product = "unified";
  descriptor.kind = kind;
  descriptor.product_word = "nvharvest";
  return descriptor;
}

}  // namespace nvc_program_test
