// The updater's product choice, its product words and its updates directory.
#include "updater/updater_start.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/nv_test_util.h"

namespace {

// Each case puts argv0 in front of its arguments and expects both the chosen product and the word
// looked up for that product. A case that finds neither a usable index nor a product file expects
// "unified".
TEST(UpdaterStart, ProductComesFromTheInstanceIndexOrAProductFile) {
  nv_test::TempDir dir;
  const std::string with_sorrel = dir.At("sorrel");
  const std::string plain = dir.At("plain");
  // Only with_sorrel gets product files, so an executable under plain can reach a product only
  // through its arguments.
  for (const std::string &d : {with_sorrel, plain}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  // The files stay empty, since only their names are expected to matter. The remote executable's
  // case expects "kiv" even though an agent file for sorrel sits beside it: the kind in the file
  // name has to match.
  nv_test::WriteFile(with_sorrel + "/nv-sorrel-agent", "");
  nv_test::WriteFile(with_sorrel + "/nv-kiv-remote", "");
  // One row per case: a label for the failure trace, argv0, the arguments after it, and the
  // expected product and word.
  const struct {
    const char *what;
    std::string argv0;
    std::vector<std::string> args;
    const char *product;
    const char *word;
  } cases[] = {
      {"as the master starts it",
       plain + "/nv-updater",
       {"-s", "-i", "0unified"},
       "unified",
       "nvharvest"},
      {"index followed by a product", plain + "/nv-updater", {"-i", "2kiv"}, "kiv", "pulsefarm"},
      {"long option", plain + "/nv-updater", {"--instance-index", "7yo", "-s"}, "yo", "baygather"},
      // The search runs from the end: an index without a rest is passed over.
      {"later index without a rest",
       plain + "/nv-updater",
       {"-i", "1pex", "-i", "3"},
       "pex",
       "pinegather"},
      {"index without a rest, no product file",
       plain + "/nv-updater",
       {"-i", "3"},
       "unified",
       "nvharvest"},
      {"-i as the last argument", plain + "/nv-updater", {"-s", "-i"}, "unified", "nvharvest"},
      {"product file next to the executable",
       with_sorrel + "/nv-updater",
       {"-s"},
       "sorrel",
       "oakgather"},
      {"remote executable probes remote product files",
       with_sorrel + "/nv-updater-remote",
       {},
       "kiv",
       "pulsefarm"},
      {"product outside the table", plain + "/nv-updater", {"-i", "4dawn"}, "dawn", "nvharvest"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {c.argv0};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // The pointers point into the strings held by args, so args must not grow or shrink after this
    // loop. The trailing null mirrors the argv that main receives.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The argument count leaves out the trailing null.
    const char *product = updater_choose_product(static_cast<int>(args.size()), argv.data());
    EXPECT_STREQ(product, c.product);
    // The word comes from the product that was actually returned. For "dawn", which is outside the
    // table, the expected word is the same one that "unified" gets.
    EXPECT_STREQ(updater_find_product_word(product), c.word);
  }
}

TEST(UpdaterStart, UpdatesDirectoryNeedsARootDirectory) {
  nv_test::SavedSettings saved;
  nvc_config_settings *settings = nvc_config_get_settings();
  char root[] = "/some/root";
  // The test sets the global settings directly. The root points at a local array, and the next
  // steps reset it to null.
  settings->root_dirs[0] = root;
  ASSERT_TRUE(updater_build_updates_dir());
  EXPECT_STREQ(updater_get_updates_dir(), "/some/root/updates/");
  // With no root directory, the build fails and the directory reads as empty rather than keeping
  // "/some/root/updates/".
  settings->root_dirs[0] = nullptr;
  EXPECT_FALSE(updater_build_updates_dir());
  EXPECT_STREQ(updater_get_updates_dir(), "");
}

}  // namespace
