#include "updater/updater_start.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/nvc_config_view.h"
#include "transport/nvc_config.h"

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

char g_updates_dir[4096];

}  // namespace

const char *updater_find_product_word(const char *product) {
  const void *found =
      bsearch(product, updater_product_words,
              sizeof(updater_product_words) / sizeof(updater_product_words[0]),
              sizeof(updater_product_words[0]), [](const void *key, const void *entry) {
                return strcmp(static_cast<const char *>(key),
                              static_cast<const updater_product_word *>(entry)->product);
              });
  return found ? static_cast<const updater_product_word *>(found)->word : "nvharvest";
}

// The master starts the updater with "-i" and the index directly followed by
// the product; an index without a rest leaves the search going downwards.
const char *updater_choose_product(int argc, char **argv) {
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

bool updater_build_updates_dir() {
  const char *root = nvc_config_get_root_dir();
  g_updates_dir[0] = '\0';
  // Without a root directory the packages would land below "/".
  if (!*root) return false;
  int n = snprintf(g_updates_dir, sizeof(g_updates_dir), "%s/updates/", root);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(g_updates_dir)) {
    g_updates_dir[0] = '\0';
    return false;
  }
  return true;
}

const char *updater_get_updates_dir() { return g_updates_dir; }
