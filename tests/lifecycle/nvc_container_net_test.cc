// Container addresses read inside the network namespace of a child that the
// test puts in a namespace of its own with known addresses on its loopback.
#include "lifecycle/nvc_container_net.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "runtime/nvc_log.h"
#include "runtime/nvc_namespace.h"
#include "tests/lifecycle/nvc_net_child.h"
#include "tests/support/nv_test_util.h"

namespace {

struct Lists {
  nvc_buffer b[12] = {};
  ~Lists() {
    for (nvc_buffer &x : b) nvc_buffer_free(&x);
  }
  std::string text(int i) const {
    return b[i].len ? std::string(reinterpret_cast<const char *>(b[i].data), b[i].len) : "";
  }
  // Container lists 0-3, host lists 4-11.
  bool get(uint32_t pid) {
    return get_container_ips(pid, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8],
                             &b[9], &b[10], &b[11]);
  }
};

class ContainerNetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nvc_namespace_init(); }
};

TEST_F(ContainerNetTest, ListsAddressesOfTheNamespace) {
  nv_test::TempDir dir;
  nv_test::NetChild child(dir, {"172.17.0.2/16", "8.8.4.4/24"});
  ASSERT_TRUE(child.ready());
  // The host list already holds a line: added to, not replaced.
  Lists lists;
  nvc_buffer_append(&lists.b[5], "10.9.9.9\n", 9);
  std::string log =
      nv_test::CaptureLog(nvc_log_level::debug, [&] { EXPECT_TRUE(lists.get(child.pid())); });
  EXPECT_EQ(lists.text(0), "8.8.4.4\n");
  EXPECT_EQ(lists.text(1), "172.17.0.2\n");
  EXPECT_EQ(lists.text(4), "8.8.4.4\n");
  EXPECT_EQ(lists.text(5), "10.9.9.9\n172.17.0.2\n");
  EXPECT_EQ(lists.text(8), "8.8.4.0/24\n");
  EXPECT_EQ(lists.text(9), "172.17.0.0/16\n");
  // Loopback is reported nowhere, and no network line goes to the container.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(lists.text(i).find("127.0.0.1"), std::string::npos) << i;
  EXPECT_NE(log.find("NVC02209"), std::string::npos) << log;
  EXPECT_NE(log.find("Found container IP address: 172.17.0.2, prefix 16"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Exit namespace"), std::string::npos) << log;

  // The thread is back in its own namespace: the test's own addresses
  // never include the child's.
  Lists own;
  EXPECT_EQ(
      add_local_container_ips(&own.b[4], &own.b[5], &own.b[6], &own.b[7], &own.b[8], &own.b[9],
                              &own.b[10], &own.b[11], &own.b[0], &own.b[1], &own.b[2], &own.b[3]),
      0);
  EXPECT_EQ(own.text(1).find("172.17.0.2"), std::string::npos);

  // At trace level the per-address debug line is not written.
  Lists quiet;
  log = nv_test::CaptureLog(nvc_log_level::trace, [&] { EXPECT_TRUE(quiet.get(child.pid())); });
  EXPECT_EQ(log.find("NVC02208"), std::string::npos) << log;
  EXPECT_NE(log.find("NVC02209"), std::string::npos) << log;
}

TEST_F(ContainerNetTest, GoneOrZeroProcessGivesFalse) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status = 0;
  ASSERT_TRUE(nv_test::WaitChild(gone, &status, 5000));
  Lists lists;
  EXPECT_FALSE(lists.get(0));
  EXPECT_FALSE(lists.get(static_cast<uint32_t>(gone)));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(lists.b[i].len, 0u) << i;
}

}  // namespace
