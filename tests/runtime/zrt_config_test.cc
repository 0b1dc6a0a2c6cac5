#include "runtime/zrt_config.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvc_log.h"
#include "support/nv_test_util.h"
#include "transport/nvc_config.h"

namespace {

using nv_test::Exists;
using nv_test::ReadFile;
using nv_test::RunInChild;
using nv_test::WaitChild;
using nv_test::WriteFile;

// Computed here with EVP, independently of the library's own digest.
std::string sha1_of(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char *>(digest), size);
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = dir_ + "/first";
    second_ = dir_ + "/second";
    share_ = dir_ + "/share";
    nvc_config_settings *settings = nvc_config_get_settings();
    settings->root_dirs[0] = const_cast<char *>(first_.c_str());
    settings->root_dirs[1] = const_cast<char *>(second_.c_str());
    settings->root_dirs[2] = nullptr;
    settings->share_dir = const_cast<char *>(share_.c_str());
  }

  static std::string data_path(const std::string &dir, const std::string &name) {
    return dir + "/etc/" + name;
  }
  static std::string sha1_path(const std::string &dir, const std::string &name) {
    return dir + "/etc/" + name + ".sha1";
  }
  // Writes an entry's files by hand: the data and the given checksum bytes.
  static void put_entry(const std::string &dir, const std::string &name, const std::string &data,
                        const std::string &checksum) {
    mkdir((dir).c_str(), 0755);
    mkdir((dir + "/etc").c_str(), 0755);
    WriteFile(data_path(dir, name), data);
    WriteFile(sha1_path(dir, name), checksum);
  }
  static std::string load_binary(const std::string &dir, const std::string &name) {
    const uint8_t *data = nullptr;
    int32_t length = zrt_config_load_binary_entry_from(dir.c_str(), name.c_str(), &data);
    if (length < 0) return "<none>";
    return std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
  }

  nv_test::SavedSettings saved_;
  nv_test::TempDir temp_;
  const std::string dir_ = temp_.path();
  std::string first_, second_, share_;
};

TEST_F(ConfigStoreTest, WritesDataAndRawSha1AndLoadsItBack) {
  struct {
    bool binary;
    std::string stored;
    std::string on_disk;
    std::string loaded;
  } cases[] = {
      {false, "abc", "abc\n", "abc"},
      {false, "abc\n", "abc\n", "abc"},
      {false, "", "", ""},
      {false, "two\n\n", "two\n\n", "two\n"},
      {true, "abc", "abc", "abc"},
      {true, std::string("a\nb\0", 4), std::string("a\nb\0", 4), std::string("a\nb\0", 4)},
      {true, "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.on_disk + (c.binary ? " binary" : " string"));
    ASSERT_TRUE(zrt_config_store_entry_to(first_.c_str(), "e", c.stored.data(),
                                          static_cast<int32_t>(c.stored.size()), c.binary,
                                          ZRT_CONFIG_MODE_DEFAULT));
    EXPECT_EQ(ReadFile(data_path(first_, "e")), c.on_disk);
    std::string checksum = ReadFile(sha1_path(first_, "e"));
    EXPECT_EQ(checksum.size(), 20u);
    EXPECT_EQ(checksum, sha1_of(c.on_disk));
    if (c.binary) {
      EXPECT_EQ(load_binary(first_, "e"), c.loaded);
    } else {
      const char *text = zrt_config_load_string_entry_from(first_.c_str(), "e");
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), c.loaded);
    }
    // Only the pair is left behind: no temporary files.
    EXPECT_EQ(list_dir(first_ + "/etc").size(), 2u);
  }
}

TEST_F(ConfigStoreTest, ChecksumMatchesSha1sumOfTheDataFile) {
  ASSERT_TRUE(zrt_config_store_string_entry("host_uuid", "0F1E2D3C"));
  std::string command = "sha1sum '" + data_path(first_, "host_uuid") + "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof(line), pipe), nullptr);
  pclose(pipe);
  std::string hex;
  for (unsigned char byte : ReadFile(sha1_path(first_, "host_uuid"))) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", byte);
    hex += two;
  }
  EXPECT_EQ(std::string(line).substr(0, 40), hex);
}

TEST_F(ConfigStoreTest, StringLoadEndsTheTextAsStored) {
  struct {
    std::string on_disk;
    std::string text;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"abc\n", "abc"},
      {"abc\n\n", "abc\n"},
      {std::string("abc\0", 4), "abc"},
      {std::string("ab\n\0", 4), "ab"},
      {std::string("\0", 1), ""},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    put_entry(first_, "s", c.on_disk, sha1_of(c.on_disk));
    const char *text = zrt_config_load_string_entry_from(first_.c_str(), "s");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.text);
  }
}

TEST_F(ConfigStoreTest, NegativeLengthStoresNothing) {
  EXPECT_FALSE(zrt_config_store_binary_entry("e", "x", -1));
  EXPECT_FALSE(Exists(first_ + "/etc"));
}

TEST_F(ConfigStoreTest, BrokenPairIsDeletedWithItsLogLine) {
  const std::string good = "value\n";
  struct {
    const char *what;
    bool write_data;
    bool write_sha1;
    std::string data;
    std::string checksum;
    const char *binary_log;
    const char *string_log;
  } cases[] = {
      {"checksum file missing", true, false, good, "", "ZRT00122T", "ZRT00126T"},
      {"checksum of 19 bytes", true, true, good, sha1_of(good).substr(0, 19), "ZRT00121E",
       "ZRT00125E"},
      {"checksum of 21 bytes", true, true, good, sha1_of(good) + "x", "ZRT00121E", "ZRT00125E"},
      {"data changed by one byte", true, true, "valuE\n", sha1_of(good), "ZRT00124E",
       "ZRT00128E"},
      {"data file missing", false, true, "", sha1_of(good), "ZRT00123E", "ZRT00127E"},
  };
  nvc_log_set_level(nvc_log_level::debug);
  for (const auto &c : cases) {
    for (bool binary : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (binary ? " binary" : " string"));
      put_entry(first_, "e", c.data, c.checksum);
      if (!c.write_data) unlink(data_path(first_, "e").c_str());
      if (!c.write_sha1) unlink(sha1_path(first_, "e").c_str());
      testing::internal::CaptureStderr();
      if (binary) {
        EXPECT_EQ(load_binary(first_, "e"), "<none>");
      } else {
        EXPECT_EQ(zrt_config_load_string_entry_from(first_.c_str(), "e"), nullptr);
      }
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_NE(log.find(binary ? c.binary_log : c.string_log), std::string::npos) << log;
      EXPECT_FALSE(Exists(data_path(first_, "e")));
      EXPECT_FALSE(Exists(sha1_path(first_, "e")));
    }
  }
}

TEST_F(ConfigStoreTest, RootLoadsFallThroughAndStoresGoToTheFirst) {
  // Only the second holds the entry; the first has a stray data file.
  put_entry(second_, "e", "from second\n", sha1_of("from second\n"));
  put_entry(first_, "e", "stray", "");
  unlink(sha1_path(first_, "e").c_str());
  nvc_log_set_level(nvc_log_level::debug);
  testing::internal::CaptureStderr();
  const char *text = zrt_config_load_string_entry("e");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "from second");
  EXPECT_NE(log.find("ZRT00126T [zrt_config_load_string_entry_from] Failed to read data from "
                     "config file " +
                     sha1_path(first_, "e")),
            std::string::npos)
      << log;
  EXPECT_FALSE(Exists(data_path(first_, "e")));

  ASSERT_TRUE(zrt_config_store_binary_entry("e", "new", 3));
  EXPECT_EQ(ReadFile(data_path(first_, "e")), "new");
  const uint8_t *data = nullptr;
  ASSERT_EQ(zrt_config_load_binary_entry("e", &data), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), 3), "new");

  EXPECT_TRUE(zrt_config_remove_entry("e"));
  EXPECT_TRUE(list_dir(first_ + "/etc").empty());
  EXPECT_TRUE(list_dir(second_ + "/etc").empty());
  EXPECT_TRUE(zrt_config_remove_entry("e")) << "a missing entry counts as removed";
}

TEST_F(ConfigStoreTest, EmptyRootListLoadsNothingSilently) {
  nvc_config_get_settings()->root_dirs[0] = nullptr;
  nvc_log_set_level(nvc_log_level::debug);
  testing::internal::CaptureStderr();
  const uint8_t *data = nullptr;
  EXPECT_EQ(zrt_config_load_binary_entry("e", &data), -1);
  EXPECT_EQ(zrt_config_load_string_entry("e"), nullptr);
  EXPECT_TRUE(zrt_config_remove_entry("e"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigStoreTest, SharedPlaceUsesTheShareDirectory) {
  char *etc = zrt_config_get_shared_entry_path("");
  EXPECT_EQ(std::string(etc), share_ + "/etc/");
  free(etc);
  ASSERT_TRUE(zrt_config_store_shared_string_entry("k", "v"));
  ASSERT_TRUE(zrt_config_store_shared_binary_entry("b", "\x01\x02", 2));
  EXPECT_EQ(ReadFile(data_path(share_, "k")), "v\n");
  EXPECT_FALSE(Exists(first_ + "/etc"));
  const char *text = zrt_config_load_shared_string_entry("k");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "v");
  const uint8_t *data = nullptr;
  EXPECT_EQ(zrt_config_load_shared_binary_entry("b", &data), 2);
  EXPECT_TRUE(zrt_config_remove_shared_entry("k"));
  EXPECT_FALSE(Exists(data_path(share_, "k")));
  EXPECT_FALSE(Exists(sha1_path(share_, "k")));
}

TEST_F(ConfigStoreTest, OwnerOnlyEntryReplacesAWiderOne) {
  ASSERT_TRUE(zrt_config_store_shared_string_entry("agent_api_key", "old"));
  ASSERT_TRUE(zrt_config_store_entry_to(share_.c_str(), "agent_api_key", "secret", 6, 0,
                                        ZRT_CONFIG_MODE_OWNER_ONLY));
  for (const std::string &path :
       {data_path(share_, "agent_api_key"), sha1_path(share_, "agent_api_key")}) {
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

// Kills a storing child at every stop of its system calls (before and after
// each one) and checks that the old or the new value loads each time; for
// an owner-only entry no file of it is ever readable by others.
class StoreKilledAtEveryStep : public ConfigStoreTest,
                               public ::testing::WithParamInterface<uint32_t> {};

TEST_P(StoreKilledAtEveryStep, LeavesOldOrNewEntry) {
  const uint32_t mode = GetParam();
  const std::string old_value = "old value";
  const std::string new_value(10000, 'n');
  const std::string etc = first_ + "/etc";
  int killed = 0;
  for (int kill_at = 1;; ++kill_at) {
    ASSERT_LT(kill_at, 5000) << "the store never finished";
    ASSERT_TRUE(nv_test::RemoveTree(etc));
    // Every third round starts without an old entry.
    const bool with_old = kill_at % 3 != 0;
    if (with_old) {
      ASSERT_TRUE(zrt_config_store_entry_to(first_.c_str(), "e", old_value.data(),
                                            static_cast<int32_t>(old_value.size()), 1, mode));
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
      raise(SIGSTOP);
      bool stored = zrt_config_store_entry_to(first_.c_str(), "e", new_value.data(),
                                              static_cast<int32_t>(new_value.size()), 1, mode);
      _exit(stored ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(WaitChild(pid, &status, 10000));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
      GTEST_SKIP() << "ptrace is not allowed";
    }
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
              0);
    int stops = 0;
    bool finished = false;
    int pass_signal = 0;
    for (;;) {
      ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, pass_signal), 0);
      pass_signal = 0;
      ASSERT_TRUE(WaitChild(pid, &status, 10000));
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        finished = true;
        break;
      }
      ASSERT_TRUE(WIFSTOPPED(status));
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        pass_signal = WSTOPSIG(status);
        continue;
      }
      if (++stops == kill_at) {
        kill(pid, SIGKILL);
        ASSERT_TRUE(WaitChild(pid, &status, 10000));
        ++killed;
        break;
      }
    }
    SCOPED_TRACE("killed at stop " + std::to_string(kill_at));
    if (mode == ZRT_CONFIG_MODE_OWNER_ONLY) {
      for (const std::string &name : list_dir(etc)) {
        struct stat info;
        ASSERT_EQ(lstat((etc + "/" + name).c_str(), &info), 0);
        if (S_ISREG(info.st_mode)) {
          EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        }
      }
    }
    std::string loaded = load_binary(first_, "e");
    if (finished) {
      EXPECT_EQ(loaded, new_value);
    } else if (with_old) {
      EXPECT_TRUE(loaded == old_value || loaded == new_value) << loaded.substr(0, 40);
    } else {
      EXPECT_TRUE(loaded == "<none>" || loaded == new_value) << loaded.substr(0, 40);
    }
    // What loaded stays loadable, and a later store works over the leftovers.
    EXPECT_EQ(load_binary(first_, "e"), loaded);
    ASSERT_TRUE(zrt_config_store_entry_to(first_.c_str(), "e", "next", 4, 1, mode));
    EXPECT_EQ(load_binary(first_, "e"), "next");
    if (finished) break;
  }
  EXPECT_GT(killed, 10);
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreKilledAtEveryStep,
                         ::testing::Values(ZRT_CONFIG_MODE_DEFAULT, ZRT_CONFIG_MODE_OWNER_ONLY));

TEST_F(ConfigStoreTest, LoaderRacingAStoringProcessNeverLosesTheEntry) {
  const std::string a(5000, 'a');
  const std::string b(7000, 'b');
  ASSERT_TRUE(zrt_config_store_binary_entry("e", a.data(), static_cast<int32_t>(a.size())));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);  // never outlive the test
    for (uint64_t i = 0;; ++i) {
      const std::string &value = i % 2 ? a : b;
      if (!zrt_config_store_binary_entry("e", value.data(), static_cast<int32_t>(value.size()))) {
        _exit(1);
      }
    }
  }
  int loads = 0, seen_a = 0, seen_b = 0, failures = 0;
  const auto started = nv_test::Clock::now();
  while (nv_test::SecondsSince(started) < 4 && (loads < 3000 || seen_a < 50 || seen_b < 50)) {
    std::string loaded = load_binary(first_, "e");
    ++loads;
    if (loaded == a) {
      ++seen_a;
    } else if (loaded == b) {
      ++seen_b;
    } else {
      ++failures;
    }
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the storing process stopped early";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_EQ(failures, 0) << "of " << loads << " loads";
  EXPECT_GT(seen_a, 0);
  EXPECT_GT(seen_b, 0);
}

TEST_F(ConfigStoreTest, FullDiskKeepsTheOldEntry) {
  const std::string old_value = "old value";
  const std::string new_value(5 * 4096, 'n');
  // Free space in pages after the disk was filled: too little for the data,
  // room for the data but not its checksum, and room for both.
  for (long free_pages = 0; free_pages <= 8; ++free_pages) {
    SCOPED_TRACE("free pages " + std::to_string(free_pages));
    std::string report = RunInChild([&]() -> std::string {
      std::string entered = nv_test::EnterPrivateMounts();
      if (!entered.empty()) return entered;
      if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0) {
        return std::string("skip: tmpfs: ") + strerror(errno);
      }
      if (!zrt_config_store_string_entry("e", old_value.c_str())) return "old store failed";
      std::string filler = dir_ + "/filler";
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
      std::string page(4096, 'f');
      off_t size = 0;
      while (write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
        size += 4096;
      }
      if (ftruncate(fd, size - free_pages * 4096) != 0) return "truncate failed";
      close(fd);
      bool stored = zrt_config_store_binary_entry("e", new_value.data(),
                                                  static_cast<int32_t>(new_value.size()));
      const uint8_t *data = nullptr;
      int32_t length = zrt_config_load_binary_entry("e", &data);
      std::string loaded =
          length < 0 ? "<none>"
                     : std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
      std::string expected = stored ? new_value : old_value + "\n";
      if (loaded != expected) {
        return std::string(stored ? "stored" : "not stored") + ", loaded " + loaded.substr(0, 20);
      }
      return stored ? "stored" : "kept";
    });
    if (report.rfind("skip:", 0) == 0) {
      GTEST_SKIP() << report;
    }
    EXPECT_TRUE(report == "stored" || report == "kept") << report;
    if (free_pages == 0) {
      EXPECT_EQ(report, "kept");
    }
    if (free_pages == 8) {
      EXPECT_EQ(report, "stored");
    }
  }
}

TEST_F(ConfigStoreTest, TransientReadErrorsDeleteNothing) {
  ASSERT_TRUE(zrt_config_store_string_entry("e", "kept"));
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(first_.c_str(), 0777), 0);
  ASSERT_EQ(chmod((first_ + "/etc").c_str(), 0777), 0);
  struct {
    const char *what;
    std::function<std::string()> provoke;
  } cases[] = {
      // Root reads through any permission, so the load runs as nobody in a
      // directory where nobody could delete the files.
      {"checksum file unreadable (EACCES)",
       [&]() -> std::string {
         chmod(sha1_path(first_, "e").c_str(), 0);
         return setgid(65534) == 0 && setuid(65534) == 0 ? "" : "setuid failed";
       }},
      {"data file unreadable (EACCES)",
       [&]() -> std::string {
         chmod(data_path(first_, "e").c_str(), 0);
         return setgid(65534) == 0 && setuid(65534) == 0 ? "" : "setuid failed";
       }},
      {"out of descriptors (EMFILE)",
       []() -> std::string {
         int lowest = dup(0);
         close(lowest);
         rlimit limit = {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
         return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? "" : "setrlimit failed";
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string report = RunInChild([&]() -> std::string {
      std::string provoked = c.provoke();
      if (!provoked.empty()) return provoked;
      return zrt_config_load_string_entry("e") == nullptr ? "" : "loaded anyway";
    });
    EXPECT_EQ(report, "");
    chmod(sha1_path(first_, "e").c_str(), 0644);
    chmod(data_path(first_, "e").c_str(), 0644);
    EXPECT_EQ(ReadFile(data_path(first_, "e")), "kept\n");
    EXPECT_EQ(ReadFile(sha1_path(first_, "e")), sha1_of("kept\n"));
  }
}

TEST(ConfigRootDirs, ListsExistingCandidatesInOrder) {
  const std::string lib = "/var/norvane/lib/";
  struct {
    nvc_kind kind;
    const char *product;
    std::vector<std::string> present;
    const char *given_root;
    const char *given_share;
    std::string expected;  // share directory, then the list
  } cases[] = {
      {NVC_KIND_AGENT,
       "kiv",
       {"agent", "kiv-agent", "sorrel-agent", "pex-agent", "dusk-agent", "yo-agent"},
       nullptr,
       "",
       "/var/norvane|" + lib + "agent," + lib + "kiv-agent," + lib + "sorrel-agent," + lib +
           "pex-agent," + lib + "dusk-agent," + lib + "yo-agent,"},
      {NVC_KIND_AGENT,
       "unified",
       {"yo-agent", "unified-agent", "kiv-agent", "agent", "pex-agent", "dusk-agent",
        "sorrel-agent"},
       nullptr,
       nullptr,
       "/var/norvane|" + lib + "agent," + lib + "unified-agent," + lib + "kiv-agent," + lib +
           "sorrel-agent," + lib + "pex-agent," + lib + "dusk-agent," + lib + "yo-agent,"},
      {NVC_KIND_REMOTE,
       "pex",
       {"remote", "yo-remote", "kiv-remote", "pex-agent"},
       nullptr,
       "/srv/share",
       "/srv/share|" + lib + "remote," + lib + "kiv-remote," + lib + "yo-remote,"},
      {NVC_KIND_LOCAL, "dusk", {}, nullptr, "", "/var/norvane|"},
      {NVC_KIND_AGENT, "kiv", {"agent", "kiv-agent"}, "/custom/root", "", "/var/norvane|/custom/root,"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    std::string report = RunInChild([&]() -> std::string {
      std::string entered = nv_test::EnterPrivateMounts();
      if (!entered.empty()) return entered;
      if (mount("tmpfs", "/var", "tmpfs", 0, "size=1m") != 0) {
        return std::string("skip: tmpfs: ") + strerror(errno);
      }
      for (const std::string &name : c.present) {
        std::string command = "mkdir -p '" + lib + name + "'";
        if (system(command.c_str()) != 0) return "mkdir failed";
      }
      nvc_config_get_settings()->kind = c.kind;
      char *roots[NVC_CONFIG_MAX_ROOT_DIRS + 1] = {};
      roots[0] = const_cast<char *>(c.given_root);
      char *share = const_cast<char *>(c.given_share);
      char *base[NVC_CONFIG_MAX_BASE_REG_PATHS + 1] = {};
      char *share2 = nullptr;
      zrt_config_init_root_dirs(roots, &share, base, &share2, c.product);
      std::string listed = std::string(share ? share : "<null>") + "|";
      for (char **dir = roots; *dir; ++dir) listed += std::string(*dir) + ",";
      return listed;
    });
    if (report.rfind("skip:", 0) == 0) {
      GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, c.expected);
  }
}

}  // namespace
