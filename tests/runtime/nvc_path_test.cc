/*
 * Tests the path helpers for checking that a directory exists, creating directories recursively,
 * splitting a path into directory and base, creating a file's parents, writing and copying files,
 * and checking a file against a SHA-1 digest. Helpers with narrow and wide forms are run in both,
 * and each wide string is built by widening every byte of the narrow one. Fixture tests work
 * inside a fresh temporary directory. Results are errno values with 0 for success. Failing writes
 * are forced in forked children under a file-size limit to show that no partial target is left.
 */
#include "runtime/nvc_path.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "support/nv_test_util.h"

namespace {

using nv_test::Exists;
using nv_test::ReadFile;
using nv_test::WriteFile;

// This is false when stat fails; stat follows symlinks, so a link to a directory counts.
bool is_dir(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class PathTest : public ::testing::Test {
 protected:
  std::string at(const std::string &name) const { return temp_.At(name); }

  nv_test::TempDir temp_;
  // It must be declared after temp_, because member order makes temp_ exist before this
  // initialiser reads its path.
  const std::string dir_ = temp_.path();
};

}  // namespace

TEST_F(PathTest, DirExistsOnlyForDirectoriesAndTheEmptyPath) {
  WriteFile(at("file"), "x");
  // At 5000 bytes this is longer than PATH_MAX, and it must give false rather than an error.
  std::string too_long(5000, 'd');
  struct {
    std::string path;
    bool expected;
  } cases[] = {
      {"", true},
      {dir_, true},
      {dir_ + "/", true},
      {at("file"), false},
      {at("missing"), false},
      {too_long, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    EXPECT_EQ(nvc_path_dir_exists_a(c.path.c_str()), c.expected);
    // Widening byte by byte is enough because every test path is ASCII.
    std::wstring wide(c.path.begin(), c.path.end());
    EXPECT_EQ(nvc_path_dir_exists_w(wide.c_str()), c.expected);
  }
}

TEST_F(PathTest, MakeDirsCreatesEveryMissingComponent) {
  // Doubled and trailing slashes are accepted, and an existing directory is not an error.
  EXPECT_EQ(nvc_path_make_dirs_a(at("a//b/c/").c_str()), 0);
  EXPECT_TRUE(is_dir(at("a/b/c")));
  EXPECT_EQ(nvc_path_make_dirs_a(at("a/b/c").c_str()), 0);  // already there
  EXPECT_EQ(nvc_path_make_dirs_w(std::wstring(L"/").c_str()), 0);

  std::wstring wide_path;
  for (char ch : at("w/x")) wide_path += static_cast<wchar_t>(ch);
  EXPECT_EQ(nvc_path_make_dirs_w(wide_path.c_str()), 0);
  EXPECT_TRUE(is_dir(at("w/x")));

  // Relative paths grow from the current directory.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The result is stored so the working directory is restored before any expectation can stop the
  // test.
  int relative = nvc_path_make_dirs_a("r/s/t");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(relative, 0);
  EXPECT_TRUE(is_dir(at("r/s/t")));
}

TEST_F(PathTest, MakeDirsReportsTheFailingComponent) {
  WriteFile(at("file"), "x");
  // An existing file where a directory should be gives ENOTDIR, both as the target and as a middle
  // component.
  EXPECT_EQ(nvc_path_make_dirs_a(at("file").c_str()), ENOTDIR);
  EXPECT_EQ(nvc_path_make_dirs_a(at("file/below").c_str()), ENOTDIR);
  // 4096 bytes with the NUL still fit the work buffer; one more does not.
  std::string fits = at(std::string(4095 - at("").size(), 'd'));
  std::string too_long = fits + "d";
  EXPECT_EQ(nvc_path_make_dirs_a(fits.c_str()), ENAMETOOLONG);
  EXPECT_EQ(nvc_path_make_dirs_a(too_long.c_str()), EINVAL);
  EXPECT_EQ(nvc_path_make_dirs_w(std::wstring(too_long.begin(), too_long.end()).c_str()), EINVAL);
}

TEST(PathSplit, DirectoryKeepsItsSlashAndBaseIsTheRest) {
  struct {
    const char *path;
    const char *dir;
    const char *base;
  } cases[] = {
      {"/var/x.conf", "/var/", "x.conf"},
      {"x.conf", "", "x.conf"},
      {"/var/lib/", "/var/lib/", ""},
      {"/", "/", ""},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    char *dir = nullptr;
    char *base = nullptr;
    // A path without a slash has an empty directory, and a trailing slash leaves an empty base;
    // both results are freed with free.
    nvc_path_split_a(c.path, &dir, &base);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(base, c.base);
    free(dir);
    free(base);

    std::wstring wide(c.path, c.path + strlen(c.path));
    wchar_t *wdir = nullptr;
    wchar_t *wbase = nullptr;
    nvc_path_split_w(wide.c_str(), &wdir, &wbase);
    EXPECT_EQ(std::wstring(wdir), std::wstring(c.dir, c.dir + strlen(c.dir)));
    EXPECT_EQ(std::wstring(wbase), std::wstring(c.base, c.base + strlen(c.base)));
    free(wdir);
    free(wbase);
  }
  char *only_base = nullptr;
  // A null directory pointer is allowed, so only the base is produced.
  nvc_path_split_a("/a/b", nullptr, &only_base);
  EXPECT_STREQ(only_base, "b");
  free(only_base);
}

TEST_F(PathTest, MakeParentDirsCreatesTheDirectoryOfAFile) {
  // Only the parents are created, never the file itself, and a bare name has no parent to make.
  EXPECT_EQ(nvc_path_make_parent_dirs_a(at("p/q/file.bin").c_str()), 0);
  EXPECT_TRUE(is_dir(at("p/q")));
  EXPECT_FALSE(Exists(at("p/q/file.bin")));
  EXPECT_EQ(nvc_path_make_parent_dirs_a("bare-name"), 0);

  std::wstring wide;
  for (char ch : at("u/v/file")) wide += static_cast<wchar_t>(ch);
  EXPECT_EQ(nvc_path_make_parent_dirs_w(wide.c_str()), 0);
  EXPECT_TRUE(is_dir(at("u/v")));

  WriteFile(at("blocker"), "x");
  // A plain file in the middle of the path stops the work with ENOTDIR.
  EXPECT_EQ(nvc_path_make_parent_dirs_a(at("blocker/sub/file").c_str()), ENOTDIR);
}

TEST_F(PathTest, WriteFileCreatesParentsAndReplacesContent) {
  std::string path = at("deep/er/data.bin");
  // The array holds a NUL in the middle; sizeof minus 1 drops only the terminator, which leaves 7
  // bytes.
  const char bytes[] = "one\0two";
  EXPECT_EQ(nvc_path_write_file_a(bytes, sizeof bytes - 1, path.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(path), std::string(bytes, sizeof bytes - 1));

  // The shorter write must replace the old content, not overlay it.
  EXPECT_EQ(nvc_path_write_file_a("short\n", 6, path.c_str(), 1), 0);
  EXPECT_EQ(ReadFile(path), "short\n");

  // Null data with zero length still creates an empty file.
  EXPECT_EQ(nvc_path_write_file_a(nullptr, 0, path.c_str(), 0), 0);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(PathTest, WriteFileRefusesBadPaths) {
  EXPECT_EQ(nvc_path_write_file_a("x", 1, nullptr, 0), EINVAL);
  EXPECT_EQ(nvc_path_write_file_a("x", 1, "", 0), EINVAL);
  // A directory target gives EISDIR and is left in place.
  EXPECT_EQ(nvc_path_write_file_a("x", 1, dir_.c_str(), 0), EISDIR);
  EXPECT_TRUE(is_dir(dir_));
}

TEST_F(PathTest, FailedWritesLeaveNoPartialFile) {
  std::string source = at("source");
  WriteFile(source, std::string(20000, 's'));
  struct {
    const char *name;
    std::function<int(const std::string &)> write;
  } cases[] = {
      {"write_file",
       [](const std::string &target) {
         std::string data(20000, 'w');
         return nvc_path_write_file_a(data.data(), data.size(), target.c_str(), 0);
       }},
      {"copy_file",
       [&source](const std::string &target) {
         return nvc_path_copy_file_a(source.c_str(), target.c_str());
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = at(std::string("limited_") + c.name);
    // A file-size limit in a child makes the write fail part-way with EFBIG.
    pid_t pid = fork();
    if (pid == 0) {
      // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the child.
      // The 5000-byte limit is a quarter of the 20000 bytes written.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {5000, 5000};
      setrlimit(RLIMIT_FSIZE, &limit);
      // The errno result becomes the exit status; EFBIG fits in the 8 bits that WEXITSTATUS keeps.
      _exit(c.write(target));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    // The failed write must not leave the target behind, not even with its first 5000 bytes.
    EXPECT_FALSE(Exists(target));
  }
}

TEST_F(PathTest, CopyFileCopiesWholeBlocksAndTheRest) {
  std::string data;
  // Three full 4096-byte blocks plus a 17-byte tail exercise the short final chunk, and varied
  // bytes show if chunks are misplaced.
  for (int i = 0; i < 3 * 4096 + 17; ++i) data += static_cast<char>(i * 7);
  WriteFile(at("src"), data);
  // Missing parents of the destination are created.
  EXPECT_EQ(nvc_path_copy_file_a(at("src").c_str(), at("new/dir/dst").c_str()), 0);
  EXPECT_EQ(ReadFile(at("new/dir/dst")), data);

  EXPECT_EQ(nvc_path_copy_file_a(nullptr, at("dst").c_str()), EINVAL);
  EXPECT_EQ(nvc_path_copy_file_a(at("src").c_str(), nullptr), EINVAL);
  EXPECT_EQ(nvc_path_copy_file_a(at("missing").c_str(), at("dst").c_str()), ENOENT);
  // A failed open of the source must not create the destination.
  EXPECT_FALSE(Exists(at("dst")));
}

TEST_F(PathTest, CheckFileComparesTheDigestAndLogs) {
  // The messages under test are logged at trace level, so that level must be enabled.
  nvc_log_set_level(nvc_log_level::trace);
  std::string block_sized(4096, 'b');  // the read loop ends on an empty read here
  WriteFile(at("exact"), block_sized);
  // This file has one byte more than the digested content, so it must fail with EINVAL.
  WriteFile(at("other"), std::string(4097, 'b'));
  uint8_t digest[20];
  nvc_system_sha1(block_sized.data(), block_sized.size(), digest);

  struct {
    std::string path;
    int expected;
    const char *log;
  } cases[] = {
      {at("exact"), 0, "NVC02002T [nvc_path_check_file_a] File '%s' already exists"},
      {at("other"), EINVAL,
       "NVC02001T [nvc_path_check_file_a] Existing file '%s' is corrupted or out of date"},
      {at("missing"), ENOENT,
       "NVC02000T [nvc_path_check_file_a] Could not open file '%s': (2) No such file or "
       "directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStderr();
    int result = nvc_path_check_file_a(c.path.c_str(), digest);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.expected);
    char line[512];
    snprintf(line, sizeof line, c.log, c.path.c_str());
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // The level is put back to info so later tests do not see trace output.
  nvc_log_set_level(nvc_log_level::info);
}
