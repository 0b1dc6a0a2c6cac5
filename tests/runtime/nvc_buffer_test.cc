/*
 * Exercises the growable byte buffer and its file helpers through their C calls; each test builds
 * a zeroed nvc_buffer and frees it at the end. The in-memory tests check the growth rule, which
 * calls keep or release storage, insertion past the end, and writes at offsets that grow capacity
 * without moving len. The file tests check three things: reads append after existing bytes and
 * return errno values, pipes and procfs files are read to end of file, and a write that runs out
 * of space leaves no file. That last check runs in a forked child with its own tmpfs.
 */
#include "runtime/nvc_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/nv_test_util.h"

namespace {

// Copies exactly len bytes, so embedded NULs survive and bytes past len within capacity are not
// shown.
std::string Contents(const nvc_buffer &buf) {
  return std::string(reinterpret_cast<const char *>(buf.data), buf.len);
}

using nv_test::ReadFile;
using nv_test::TempDir;

TEST(NvcBuffer, GrowsByFiveQuartersOfTheBytesInUse) {
  nvc_buffer buf = {};
  nvc_buffer_append(&buf, "0123456789abcdefghij", 20);
  EXPECT_EQ(20u, buf.capacity) << "an empty buffer grows to exactly its need";

  // Worked through: reset gives capacity 1000, extend takes len to 1000, and the 4-byte append
  // then needs 1004. Five quarters of the 1000 bytes in use is 1250, which covers 1004, so
  // capacity becomes 1250 and len 1004.
  nvc_buffer_reset(&buf, 1000);
  nvc_buffer_extend(&buf, 1000);
  nvc_buffer_append_u32_be(&buf, 1);
  EXPECT_EQ(1250u, buf.capacity);
  EXPECT_EQ(1004u, buf.len);

  nvc_buffer_extend(&buf, 1000);  // need 2004 beats the candidate 1255
  EXPECT_EQ(2004u, buf.capacity);
  nvc_buffer_free(&buf);
  // Free must zero all three fields, so a freed buffer can be reused as if new, as the file test
  // does after its first free.
  EXPECT_EQ(nullptr, buf.data);
  EXPECT_EQ(0u, buf.len);
  EXPECT_EQ(0u, buf.capacity);
}

TEST(NvcBuffer, InitResetAndClearKeepOrReleaseStorage) {
  nvc_buffer buf;
  nvc_buffer_init(&buf, 0);
  EXPECT_EQ(nullptr, buf.data);
  nvc_buffer_append(&buf, "abc", 3);
  EXPECT_EQ("abc", Contents(buf));

  // Reset to 64 allocates exactly 64 here, as the capacity check after clear below confirms.
  nvc_buffer_reset(&buf, 64);
  uint8_t *storage = buf.data;
  nvc_buffer_append(&buf, "xy", 2);
  nvc_buffer_reset(&buf, 64);
  EXPECT_EQ(storage, buf.data) << "same size must not reallocate";
  EXPECT_EQ(0u, buf.len);

  nvc_buffer_append(&buf, "xy", 2);
  nvc_buffer_clear(&buf);
  EXPECT_EQ(0u, buf.len);
  EXPECT_EQ(64u, buf.capacity);
  EXPECT_EQ(storage, buf.data);

  // A reserve of 10 with len 0 and 64 bytes free needs no growth; end is data plus len, so it
  // equals data while the buffer is empty.
  nvc_buffer_reserve(&buf, 10);
  EXPECT_EQ(64u, buf.capacity);
  EXPECT_EQ(buf.data, nvc_buffer_end(&buf));

  // Unlike a reset to the same size, a reset to zero releases the storage instead of keeping it.
  nvc_buffer_reset(&buf, 0);
  EXPECT_EQ(nullptr, buf.data);
  EXPECT_EQ(0u, buf.capacity);
  nvc_buffer_free(&buf);
}

TEST(NvcBuffer, InsertMovesTailOrAppendsPastTheEnd) {
  struct {
    const char *initial;
    uint64_t offset;
    const char *insert;
    std::string expected;  // '.' marks undefined bytes
  } cases[] = {
      {"hello world", 5, ",", "hello, world"},
      {"world", 0, "hello ", "hello world"},
      {"abc", 3, "def", "abcdef"},
      {"abc", 6, "def", "abc...def"},
      {"", 0, "xyz", "xyz"},
      {"abc", 1, "", "abc"},
  };
  // Offset 6 on "abc" leaves a three-byte gap, so len becomes 6 + 3 = 9 and the gap's bytes go
  // unchecked; an empty insert changes nothing.
  for (const auto &c : cases) {
    nvc_buffer buf = {};
    nvc_buffer_append(&buf, c.initial, strlen(c.initial));
    nvc_buffer_insert(&buf, c.offset, c.insert, strlen(c.insert));
    ASSERT_EQ(c.expected.size(), buf.len) << c.initial << " @" << c.offset;
    for (size_t i = 0; i < buf.len; i++) {
      if (c.expected[i] == '.') continue;
      EXPECT_EQ(c.expected[i], buf.data[i]) << c.initial << " @" << c.offset;
    }
    nvc_buffer_free(&buf);
  }
}

TEST(NvcBuffer, BigEndianAndOffsetWritesLeaveLenAlone) {
  nvc_buffer buf = {};
  nvc_buffer_append_u32_be(&buf, 0x01020304);
  ASSERT_EQ(4u, buf.len);
  EXPECT_EQ(0, memcmp(buf.data, "\x01\x02\x03\x04", 4));

  // Writing at 12 needs bytes 12 to 15, so capacity reaches at least 16 while len stays 4; bytes 4
  // to 11 are never set and never read here.
  nvc_buffer_write_u32_be_at(&buf, 12, 0xA0B0C0D0);
  EXPECT_EQ(4u, buf.len);
  EXPECT_GE(buf.capacity, 16u);
  EXPECT_EQ(0, memcmp(buf.data + 12, "\xA0\xB0\xC0\xD0", 4));

  // This write at 30 needs capacity 34, which forces growth past the earlier 16, so the check
  // below shows that reallocation also copied bytes past len.
  nvc_buffer_write_at(&buf, 30, "tail", 4);
  EXPECT_EQ(4u, buf.len);
  EXPECT_GE(buf.capacity, 34u);
  EXPECT_EQ(0, memcmp(buf.data + 30, "tail", 4));
  EXPECT_EQ(0, memcmp(buf.data + 12, "\xA0\xB0\xC0\xD0", 4)) << "growth keeps bytes past len";

  // A write at offset 0 overwrites the first append in place.
  nvc_buffer_write_u32_be_at(&buf, 0, 0xFFFFFFFE);
  EXPECT_EQ(0, memcmp(buf.data, "\xFF\xFF\xFF\xFE", 4));
  nvc_buffer_free(&buf);
}

// Set-up writes an empty file and a 7000-byte patterned one, then frees the buffer and reuses it,
// so the reads start from "head:" alone. Reading the empty file adds nothing, and both reads
// append even though their third arguments differ.
TEST(NvcBufferFile, ReadsAppendToExistingBytesAndReportErrors) {
  TempDir dir;
  std::string empty = dir.At("empty");
  std::string data = dir.At("data");
  std::string content(7000, 'x');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 26);
  nvc_buffer buf = {};
  ASSERT_EQ(0, nvc_buffer_write_file(&buf, empty.c_str(), false));
  nvc_buffer_append(&buf, content.data(), content.size());
  ASSERT_EQ(0, nvc_buffer_write_file(&buf, data.c_str(), false));
  nvc_buffer_free(&buf);

  nvc_buffer_append(&buf, "head:", 5);
  EXPECT_EQ(0, nvc_buffer_read_file(&buf, empty.c_str(), false));
  EXPECT_EQ(5u, buf.len);
  EXPECT_EQ(0, nvc_buffer_read_file(&buf, data.c_str(), true));
  EXPECT_EQ("head:" + content, Contents(buf));

  // Each failure returns an errno value instead of 0, and a null path counts as ENOENT. No failure
  // truncates the existing 7005 bytes or appends to them.
  EXPECT_EQ(ENOENT, nvc_buffer_read_file(&buf, dir.At("missing").c_str(), false));
  EXPECT_EQ(ENOENT, nvc_buffer_read_file(&buf, nullptr, false));
  EXPECT_EQ(EISDIR, nvc_buffer_read_file(&buf, dir.path().c_str(), false));
  EXPECT_EQ("head:" + content, Contents(buf)) << "a failed read leaves len as it was";
  nvc_buffer_free(&buf);
}

TEST(NvcBufferFile, ReadsPipeAndProcFileToTheirEnd) {
  TempDir dir;
  std::string fifo = dir.At("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string sent(5000, '\0');
  // The values i*7 wrap through every byte value, zero included, so stopping at a NUL or landing
  // at a wrong offset after a short read shows as a mismatch.
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // Small writes with pauses make the reader see short pipe reads.
    for (size_t at = 0; at < sent.size(); at += 1000) {
      if (write(fd, sent.data() + at, 1000) != 1000) break;
      usleep(2000);
    }
    close(fd);
  });
  nvc_buffer buf = {};
  // Opening the FIFO for reading waits until the writer thread opens it for writing, and the read
  // returns only at end of file, after the writer closes.
  int rc = nvc_buffer_read_file(&buf, fifo.c_str(), false);
  writer.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ(sent, Contents(buf));
  nvc_buffer_free(&buf);

  // procfs stats its files as regular with size 0.
  struct stat st;
  ASSERT_EQ(0, stat("/proc/filesystems", &st));
  ASSERT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(0, st.st_size);
  // Because stat reports size 0, a reader sized by st_size would get nothing; the buffer has to
  // keep reading until end of file and match the helper's own read.
  EXPECT_EQ(0, nvc_buffer_read_file(&buf, "/proc/filesystems", true));
  EXPECT_GT(buf.len, 0u);
  EXPECT_EQ(ReadFile("/proc/filesystems"), Contents(buf));
  nvc_buffer_free(&buf);
}

TEST(NvcBufferFile, WritesRoundTripAndRefuseAnEmptyPath) {
  TempDir dir;
  nvc_buffer buf = {};
  nvc_buffer_append(&buf, "line one\nline two\n", 18);
  // Both the empty path and the null path are refused with EINVAL.
  EXPECT_EQ(EINVAL, nvc_buffer_write_file(&buf, "", true));
  EXPECT_EQ(EINVAL, nvc_buffer_write_file(&buf, nullptr, true));
  std::string path = dir.At("sub/out.txt");
  // The sub directory does not exist yet, and this write with true still succeeds there.
  ASSERT_EQ(0, nvc_buffer_write_file(&buf, path.c_str(), true));
  EXPECT_EQ("line one\nline two\n", ReadFile(path));

  nvc_buffer_clear(&buf);
  // Clear keeps the storage but sets len to 0, and writing zero bytes leaves the existing file
  // empty rather than untouched.
  ASSERT_EQ(0, nvc_buffer_write_file(&buf, path.c_str(), false));
  EXPECT_EQ("", ReadFile(path)) << "an empty buffer truncates";
  nvc_buffer_free(&buf);
}

// Runs in a child with its own mount namespace, so the tiny tmpfs is seen
// only there. Exit codes tell the parent what went wrong.
int WriteIntoFullTmpfs(const std::string &mount_dir) {
  // Returns a distinct code for each failed step so the parent's status message can name it; 0
  // means every check held.
  if (!nv_test::EnterPrivateMounts().empty()) return 10;
  if (mount("tmpfs", mount_dir.c_str(), "tmpfs", 0, "size=8k") != 0) return 12;
  std::string small = mount_dir + "/small";
  std::string big = mount_dir + "/big";
  nvc_buffer buf = {};
  nvc_buffer_append(&buf, "fits", 4);
  if (nvc_buffer_write_file(&buf, small.c_str(), false) != 0) return 13;
  // The buffer now holds 4 + 65536 = 65540 bytes, far past the 8 KiB mount, which the small file
  // already partly uses.
  std::string block(64 * 1024, 'z');
  nvc_buffer_append(&buf, block.data(), block.size());
  int rc = nvc_buffer_write_file(&buf, big.c_str(), false);
  if (rc != ENOSPC) return 14;
  // After the failure the big file must not exist, and the small file written earlier must still
  // read back whole.
  if (access(big.c_str(), F_OK) == 0) return 15;
  if (ReadFile(small) != "fits") return 16;
  return 0;
}

TEST(NvcBufferFile, WriteThatRunsOutOfSpaceLeavesNoFile) {
  TempDir dir;
  std::string mount_dir = dir.At("mnt");
  ASSERT_EQ(0, mkdir(mount_dir.c_str(), 0700));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the test framework's exit handlers nor
  // flushes stdio buffers copied from the parent.
  if (child == 0) _exit(WriteIntoFullTmpfs(mount_dir));
  int status = 0;
  // Waits at most 30000 ms for the child, then requires a normal exit with status 0.
  ASSERT_TRUE(nv_test::WaitChild(child, &status, 30000));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10-12: namespace set-up, 13: small write, 14: not ENOSPC, "
                                       "15: partial file left, 16: other file damaged";
}

}  // namespace
