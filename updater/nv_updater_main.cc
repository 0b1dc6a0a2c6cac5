// nv-updater: the updater client's entry point.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lifecycle/nvc_program.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_utf8.h"
#include "transport/nvc_config_init.h"

namespace {

struct updater_product_word {
  char product[8];
  char word[16];
};

// Sorted by product code in byte order: searched by bisection.
const updater_product_word updater_product_words[] = {
    {"dusk", "rivergather"}, {"kiv", "pulsefarm"}, {"pex", "pinegather"},
    {"sorrel", "oakgather"}, {"yo", "baygather"},
};

const char *find_product_word(const char *product) {
  const updater_product_word *found = static_cast<const updater_product_word *>(
      bsearch(product, updater_product_words,
              sizeof(updater_product_words) / sizeof(updater_product_words[0]),
              sizeof(updater_product_words[0]), [](const void *key, const void *entry) {
                return strcmp(static_cast<const char *>(key),
                              static_cast<const updater_product_word *>(entry)->product);
              }));
  return found ? found->word : "nvharvest";
}

// The master starts the updater with "-i" and the index directly followed by
// the product; otherwise a product file next to the executable names it.
const char *choose_product(int argc, char **argv) {
  for (int i = argc - 2; i >= 1; --i) {
    if (strcmp(argv[i], "-i") != 0 && strcmp(argv[i], "--instance-index") != 0) continue;
    char *rest = nullptr;
    strtoul(argv[i + 1], &rest, 10);
    if (*rest) return rest;
  }
  const char *program = argc > 0 && argv[0] ? argv[0] : "";
  const char *slash = strrchr(program, '/');
  const char *kind = strstr(slash ? slash + 1 : program, "-remote") ? "remote" : "agent";
  const char *product = nvc_config_detect_product(program, kind);
  return product ? product : "unified";
}

}  // namespace

int main(int argc, char **argv) {
  nvc_program_descriptor descriptor = {};
  descriptor.name = "updater";
  descriptor.display_name = "Updater Agent";
  descriptor.version = "2.24.1";
  descriptor.product = choose_product(argc, argv);
  descriptor.kind = NVC_KIND_AGENT;
  descriptor.is_master = 0;
  descriptor.control_via_transport = 0;
  descriptor.product_word = find_product_word(descriptor.product);

  nvc_utf8_init();
  if (!nvc_system_init(argc > 0 ? argv[0] : nullptr)) return 1;
  nvc_json_init();
  if (!nvc_config_init(argc, argv, &descriptor)) {
    nvc_log_write("main", nvc_log_level::error, "NVU", 0, 0, "nvc_main init fails");
    return 1;
  }

  fputs("The updater's client loop is not available yet\n", stderr);
  return 1;
}
