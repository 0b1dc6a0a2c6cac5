/*
 * Tests the namespace handle calls against a real child process that unshare places in a network
 * namespace of its own. The calls covered are opening a handle by namespace type and pid, entering
 * it on the calling thread, returning, and closing. A global environment initialises the system
 * layer and then the namespace layer once, before any test runs. Each fixture test starts the
 * child in SetUp and closes it in TearDown. Other tests check that bad arguments are refused with
 * logged codes, that handles are sorted and de-duplicated by inode using fakes over /dev/null, and
 * that a failed return ends the process.
 */
#include "runtime/nvc_namespace.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_system.h"
#include "support/nv_test_util.h"

namespace {

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zrt_system_init());
    nvc_namespace_init();
  }
};
// Registering at static-initialisation time makes gtest run the environment before main's tests;
// the pointer is kept only so the call has somewhere to go.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

// A result of 0 means stat failed; SetUp reads it as the child's namespace not being readable yet.
uint64_t inode_of(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_ino) : 0;
}

// The thread-self link is used because entering a namespace moves only the calling thread, so
// /proc/self could still show the old one.
std::string thread_net_link() { return nv_test::ReadLink("/proc/thread-self/ns/net"); }

std::set<std::string> interfaces() {
  std::set<std::string> names;
  struct if_nameindex *list = if_nameindex();
  // The list ends at an entry whose index is 0; a null list from a failed call yields an empty
  // set.
  for (struct if_nameindex *entry = list; entry && entry->if_index != 0; ++entry) {
    names.insert(entry->if_name);
  }
  if (list) if_freenameindex(list);
  return names;
}

// Runs `body` with the logger at debug level and returns what it wrote.
std::string logged(const std::function<void()> &body) {
  return nv_test::CaptureLog(nvc_log_level::debug, body);
}

// Searches resume one past each match, so overlapping matches count: "aa" in "aaa" gives 2.
size_t count_of(const std::string &text, const std::string &needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A child of the test in a network namespace of its own.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *args[] = {"-n", "sleep", "30"};
    // unshare -n runs sleep in a fresh network namespace; the 30 seconds only bound the child's
    // life if TearDown is never reached.
    ASSERT_TRUE(zrt_system_create_process("unshare", 3, args, nullptr, 1, -1, -1, -1, &child_));
    own_net_ = inode_of("/proc/self/ns/net");
    std::string child_net = "/proc/" + std::to_string(child_) + "/ns/net";
    // The child enters its namespace after it starts, so early reads fail (0) or still show ours;
    // this polls for up to 250 × 20 ms = 5 s.
    for (int i = 0; i < 250; ++i) {
      child_net_ = inode_of(child_net);
      if (child_net_ != 0 && child_net_ != own_net_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(child_net_, own_net_) << "the child never got a network namespace of its own";
  }
  void TearDown() override { zrt_system_close_process(&child_); }

  uint32_t child_ = 0;
  uint64_t own_net_ = 0;
  uint64_t child_net_ = 0;
};

TEST_F(NamespaceTest, EntersAChildsNetworkNamespaceAndReturns) {
  std::set<std::string> own_interfaces = interfaces();
  std::string own_link = thread_net_link();

  nvc_namespace_handle handle;
  // On success open returns the same out pointer it was given.
  ASSERT_EQ(nvc_namespace_open(NVC_NAMESPACE_NET, child_, &handle), &handle);
  EXPECT_EQ(handle.inode, child_net_);
  EXPECT_EQ(handle.type, NVC_NAMESPACE_NET);
  EXPECT_EQ(handle.pid, child_);
  EXPECT_GE(handle.fd, 0);
  // The child's namespace is not ours, so it is not the default.
  EXPECT_FALSE(nvc_namespace_is_default(&handle));

  ASSERT_TRUE(nvc_namespace_enter(&handle));
  EXPECT_EQ(thread_net_link(), "net:[" + std::to_string(child_net_) + "]");
  // A freshly unshared network namespace holds only the loopback interface.
  EXPECT_EQ(interfaces(), std::set<std::string>{"lo"});
  nvc_namespace_exit(NVC_NAMESPACE_NET);

  EXPECT_EQ(thread_net_link(), own_link);
  EXPECT_EQ(interfaces(), own_interfaces);

  // Opening our own pid must yield our inode and count as the default namespace.
  nvc_namespace_handle own;
  ASSERT_NE(nvc_namespace_open(NVC_NAMESPACE_NET, static_cast<uint32_t>(getpid()), &own), nullptr);
  EXPECT_EQ(own.inode, own_net_);
  EXPECT_TRUE(nvc_namespace_is_default(&own));
  nvc_namespace_close(&own);

  nvc_namespace_close(&handle);
  // A closed handle is reset to inode 0, type none and fd -1.
  EXPECT_EQ(handle.inode, 0u);
  EXPECT_EQ(handle.type, NVC_NAMESPACE_NONE);
  EXPECT_EQ(handle.fd, -1);
  // A second close must log an error instead of acting on the reset handle.
  std::string log = logged([&] { nvc_namespace_close(&handle); });
  EXPECT_NE(log.find("ZRT01508E [zrt_namespace_close] The namespace handle is not valid "
                     "(possible double close)"),
            std::string::npos)
      << log;
}

TEST_F(NamespaceTest, RefusesBadHandlesAndArguments) {
  struct {
    const char *name;
    nvc_namespace_type type;
    uint32_t pid;
    const char *code;
  } cases[] = {
      {"pid 0", NVC_NAMESPACE_NET, 0, "ZRT01503E"},
      {"type none", NVC_NAMESPACE_NONE, 1, "ZRT01503E"},
      {"no such process", NVC_NAMESPACE_NET, 0x7FFFFFF0, "ZRT01505W"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every field starts non-zero so the test sees that a failed open resets each of them.
    nvc_namespace_handle out = {1, 2, 3, 4};
    nvc_namespace_handle *opened = nullptr;
    std::string log = logged([&] { opened = nvc_namespace_open(c.type, c.pid, &out); });
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(out.inode, 0u);
    EXPECT_EQ(out.type, NVC_NAMESPACE_NONE);
    EXPECT_EQ(out.pid, 0u);
    EXPECT_EQ(out.fd, -1);
    EXPECT_NE(log.find(c.code), std::string::npos) << log;
  }
  EXPECT_EQ(nvc_namespace_open(NVC_NAMESPACE_NET, 1, nullptr), nullptr);

  std::string own_link = thread_net_link();
  nvc_namespace_handle empty = {0, NVC_NAMESPACE_NONE, 0, -1};
  // A null handle counts as the default namespace and entering it succeeds without switching.
  EXPECT_TRUE(nvc_namespace_enter(nullptr));
  EXPECT_TRUE(nvc_namespace_is_default(nullptr));
  // An empty handle cannot be entered and is not the default; the thread's namespace stays
  // unchanged.
  EXPECT_FALSE(nvc_namespace_enter(&empty));
  EXPECT_FALSE(nvc_namespace_is_default(&empty));
  EXPECT_EQ(thread_net_link(), own_link);
}

nvc_namespace_handle fake_handle(uint64_t inode, uint32_t pid) {
  // The /dev/null descriptor makes closing observable through is_open; the inode is arbitrary and
  // not a real namespace.
  return {inode, NVC_NAMESPACE_NET, pid, open("/dev/null", O_RDONLY | O_CLOEXEC)};
}

// F_GETFD fails once the descriptor has been closed.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(NamespaceSortTest, SortsFindsAndClosesDuplicates) {
  nvc_namespace_handle handles[] = {fake_handle(5, 10), fake_handle(3, 11), fake_handle(5, 12)};
  int fds[] = {handles[0].fd, handles[1].fd, handles[2].fd};

  uint32_t kept = 0;
  // Inodes {5, 3, 5} with duplicate closing on sort to {3, 5} and return 2; the freed third slot
  // is reset.
  std::string log = logged([&] { kept = nvc_namespace_sort(handles, 3, 1); });
  ASSERT_EQ(kept, 2u);
  EXPECT_EQ(handles[0].inode, 3u);
  EXPECT_EQ(handles[1].inode, 5u);
  EXPECT_EQ(handles[2].inode, 0u);
  EXPECT_EQ(handles[2].fd, -1);
  EXPECT_EQ(count_of(log, "NVC01500D [nvc_namespace_sort] Closing duplicate namespace 5 handle "),
            1u)
      << log;
  // Exactly one of the two handles of inode 5 was closed: the one not kept.
  EXPECT_TRUE(is_open(handles[0].fd) && is_open(handles[1].fd));
  // Which of the two inode-5 handles survives is not fixed, so only their total is checked.
  EXPECT_EQ(is_open(fds[0]) + is_open(fds[2]), 1);
  EXPECT_TRUE(is_open(fds[1]));

  EXPECT_EQ(nvc_namespace_find(5, handles, kept), &handles[1]);
  EXPECT_EQ(nvc_namespace_find(3, handles, kept), &handles[0]);
  EXPECT_EQ(nvc_namespace_find(4, handles, kept), nullptr);
  // find looks only at the first count entries, so a count of 0 finds nothing.
  EXPECT_EQ(nvc_namespace_find(3, handles, 0), nullptr);
  EXPECT_EQ(nvc_namespace_sort(handles, 0, 1), 0u);

  nvc_namespace_handle unsorted[] = {{9, 2, 1, -1}, {2, 2, 1, -1}, {9, 2, 1, -1}};
  // With the last argument 0 duplicates stay, so all 3 handles remain; their fd of -1 leaves
  // nothing to close.
  EXPECT_EQ(nvc_namespace_sort(unsorted, 3, 0), 3u);
  EXPECT_EQ(unsorted[0].inode, 2u);
  EXPECT_EQ(nvc_namespace_compare(&unsorted[1], &unsorted[2]), 0);
  EXPECT_EQ(nvc_namespace_compare(&unsorted[0], &unsorted[1]), -1);
  EXPECT_EQ(nvc_namespace_compare(&unsorted[1], &unsorted[0]), 1);

  // Only the two survivors are closed here; sort already closed the duplicate.
  nvc_namespace_close(&handles[0]);
  nvc_namespace_close(&handles[1]);
}

// Stops the calling process from switching namespaces any further.
void drop_sys_admin() {
  // This clears CAP_SYS_ADMIN from the effective set, which setns needs, so the next switch fails
  // with EPERM. The syscall results are not checked.
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capget, &header, data);
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
  syscall(SYS_capset, &header, data);
}

using NamespaceDeathTest = NamespaceTest;

// Each EXPECT_DEATH body runs in a forked child. Exiting with status 1 or 0 instead of dying fails
// the expectation.
TEST_F(NamespaceDeathTest, AFailedReturnEndsTheProcess) {
  nvc_namespace_handle handle;
  ASSERT_NE(nvc_namespace_open(NVC_NAMESPACE_NET, child_, &handle), nullptr);
  // Even a refused return (EPERM) must not leave the process in the other namespace.
  EXPECT_DEATH(
      {
        if (!nvc_namespace_enter(&handle)) _exit(1);
        drop_sys_admin();
        nvc_namespace_exit(NVC_NAMESPACE_NET);
        _exit(0);
      },
      "Failed to revert net namespace");
  EXPECT_DEATH(nvc_namespace_exit(9), "Invalid namespace type 9");
  // The death bodies ran in children, so this thread is still in its own namespace.
  EXPECT_EQ(inode_of("/proc/thread-self/ns/net"), own_net_);
  nvc_namespace_close(&handle);
}

}  // namespace
