// The master's idle wait, run for real: stub clients in a temporary root
// directory crash while the master waits, a helper thread (with every signal
// blocked, so that the signals reach the waiting thread) kills them or asks
// for the shutdown, and the tests look at the children, the log and the clock.
#include "master/master_loop.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvc_system.h"
#include "runtime/zrt_system.h"
#include "tests/master/master_children_fixture.h"

namespace {

using master_test::ChildrenTest;
using nv_test::Clock;
using nv_test::SecondsSince;

const auto *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new nv_test::ProcessEnvironment);

// Records when it started, in seconds of /proc/uptime, so that a test can
// tell when a restart happened. The test reads the same file for its own
// stamps: one clock at one precision (hundredths) for both ends.
const char kStampsAndSleeps[] =
    "read up _ < /proc/uptime; echo \"$up\" > \"$rec/$$.started\"\nexec sleep 300";

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

double UptimeNow() { return atof(nv_test::ReadFile("/proc/uptime").c_str()); }

// Runs `body` on a thread that blocks every signal, while the caller waits.
class Helper {
 public:
  explicit Helper(std::function<void()> body)
      : thread_([body] {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          body();
        }) {}
  ~Helper() { thread_.join(); }

 private:
  std::thread thread_;
};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class LoopTest : public ChildrenTest {
 protected:
  void SetUp() override {
    ChildrenTest::SetUp();
    // The master's own handler replaces the fixture's.
    struct sigaction action = {};
    action.sa_handler = linux_on_sigchld;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    child_restart_need = 0;
    nvc_config_get_settings()->use_https = 0;
  }

  void TearDown() override {
    child_restart_need = 0;
    nvc_system_set_shutdown(0);
    ChildrenTest::TearDown();
  }

  master_instance &Start(const std::string &name, uint32_t index) {
    master_instance record = Record(name, index, INSTANCE_TYPE_CLIENT);
    EXPECT_TRUE(start_instance(&record, false)) << name;
    master_commands_instances().push_back(record);
    return master_commands_instances().back();
  }

  // When the child with this pid recorded its start (seconds of uptime).
  double StartedAt(uint32_t pid) {
    std::string path = root_->At("rec/" + std::to_string(pid) + ".started");
    if (!nv_test::Eventually([&] { return !nv_test::ReadFile(path).empty(); })) return -1;
    return atof(nv_test::ReadFile(path).c_str());
  }

  // The slice lengths that the wait logged.
  static std::vector<int> Slices(const std::string &log) {
    std::vector<int> out;
    const std::string marker = "[wait_for_signal] Sleeping for ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
      out.push_back(atoi(log.c_str() + at + marker.size()));
    return out;
  }
};

TEST_F(LoopTest, WaitsInSlicesOfAtMostThreeSeconds) {
  struct {
    int32_t seconds;
    std::vector<int> slices;
  } cases[] = {{0, {}}, {-5, {}}, {4, {3, 1}}, {7, {3, 3, 1}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    size_t offset = LogSize();
    Clock::time_point start = Clock::now();
    wait_for_signal(c.seconds);
    double waited = SecondsSince(start);
    std::string log = LogFrom(offset);
    EXPECT_EQ(Slices(log), c.slices) << log;
    EXPECT_GE(waited, c.seconds > 0 ? c.seconds - 0.05 : 0.0);
    EXPECT_LT(waited, (c.seconds > 0 ? c.seconds : 0) + 1.0);
    // Nothing cut a slice short.
    EXPECT_EQ(Count(log, "Remaining sleep: 0, child_restart_need: 0"), c.slices.size());
  }
}

TEST_F(LoopTest, RestartsTheFirstCrashOfASliceAtOnceAndALaterOneWithTheNextSlice) {
  InstallStub("kwo", kStampsAndSleeps);
  uint32_t first = Start("kwo", 0).pid;
  uint32_t second = Start("kwo", 1).pid;
  AwaitStarted();
  double killed[2] = {0, 0};
  // As a command that the master ran and waited for during its client-loop
  // pass leaves it: nothing to reap, so the slice's one pass is not used up.
  child_restart_need = 1;
  size_t offset = LogSize();
  double begun = UptimeNow();
  Clock::time_point start = Clock::now();
  {
    // Two crashes in the first slice: the second comes after the first restart.
    Helper helper([&] {
      SleepMs(1000);
      killed[0] = UptimeNow();
      kill(static_cast<pid_t>(first), SIGKILL);
      SleepMs(1000);
      killed[1] = UptimeNow();
      kill(static_cast<pid_t>(second), SIGTERM);
    });
    wait_for_signal(6);
  }
  double waited = SecondsSince(start);
  EXPECT_GE(waited, 5.95);
  EXPECT_LT(waited, 7.0);

  std::vector<master_instance> &records = master_commands_instances();
  ASSERT_EQ(records.size(), 2u);
  double restarted[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    uint32_t old_pid = i == 0 ? first : second;
    ASSERT_NE(records[i].pid, 0u);
    EXPECT_NE(records[i].pid, old_pid);
    EXPECT_FALSE(nv_test::GoneOrZombie(static_cast<pid_t>(records[i].pid)));
    restarted[i] = StartedAt(records[i].pid);
    // Both stamps are cut down to hundredths: a restart within the same
    // hundredth as its kill reads as equal.
    EXPECT_GE(restarted[i], killed[i]);
  }
  // The first crash is restarted as soon as the signal came, within the
  // slice in which it crashed; the second waits for the reap at the start
  // of the next slice. The log tells the slices apart: a loaded machine
  // may delay either restart by a second or more.
  EXPECT_GT(restarted[1], begun + 2.9);
  std::string log = LogFrom(offset);
  EXPECT_EQ(Slices(log), (std::vector<int>{3, 3}));
  const std::string sleeping = "[wait_for_signal] Sleeping for";
  const size_t second_slice = log.find(sleeping, log.find(sleeping) + 1);
  ASSERT_NE(second_slice, std::string::npos) << log;
  EXPECT_LT(log.find("[start_instance] Instance_id: kwo0"), second_slice) << log;
  const size_t restart1 = log.find("[start_instance] Instance_id: kwo1");
  ASSERT_NE(restart1, std::string::npos) << log;
  EXPECT_GT(restart1, second_slice) << log;
  EXPECT_EQ(Count(log, "[wait_for_signal] Remaining sleep: 3, child_restart_need: 1"), 2u) << log;
  EXPECT_NE(log.find("Program kwo kwo1 with pid " + std::to_string(second) +
                     " crashed, try to restart it"),
            std::string::npos);
  EXPECT_EQ(child_restart_need, 0);
}

TEST_F(LoopTest, AClientThatExitsAtOnceIsRestartedOncePerSlice) {
  InstallStub("kwo", "exit 1");
  Start("kwo", 0);
  wait_for_signal(6);
  // Its first start, then at most one restart in each of the two slices.
  // A third start may still be on its way; none comes later.
  nv_test::Eventually([&] { return StartedCount() >= 3; }, 2000);
  EXPECT_GE(StartedCount(), 2u);
  EXPECT_LE(StartedCount(), 3u);
}

TEST_F(LoopTest, AFailedRestartIsRetriedOncePerSlice) {
  InstallStub("kwo");
  uint32_t pid = Start("kwo", 0).pid;
  AwaitStarted();
  // The program file goes away: every restart fails.
  unlink(Bin("nv-kwo").c_str());
  Crash(pid);
  child_restart_need = 1;
  size_t offset = LogSize();
  Clock::time_point start = Clock::now();
  wait_for_signal(4);
  EXPECT_GE(SecondsSince(start), 3.95);
  std::string log = LogFrom(offset);
  EXPECT_EQ(Count(log, "nv-kwo is unavailable"), 2u) << log;
  EXPECT_NE(log.find("Remaining sleep: 1, child_restart_need: 1"), std::string::npos) << log;
  EXPECT_EQ(child_restart_need, 1);

  // Once the file is back, the next wait restarts the client before it sleeps.
  InstallStub("kwo");
  offset = LogSize();
  wait_for_signal(1);
  EXPECT_NE(master_commands_instances()[0].pid, 0u);
  EXPECT_EQ(child_restart_need, 0);
  EXPECT_NE(LogFrom(offset).find("Remaining sleep: 1, child_restart_need: 1"), std::string::npos);
}

TEST_F(LoopTest, AShutdownRequestEndsTheWaitAtOnce) {
  ASSERT_TRUE(zrt_system_set_signal_handlers());
  struct sigaction saved_term = {};
  sigaction(SIGTERM, nullptr, &saved_term);
  size_t offset = LogSize();
  Clock::time_point start = Clock::now();
  {
    Helper helper([] {
      SleepMs(300);
      kill(getpid(), SIGTERM);
    });
    wait_for_signal(30);
  }
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_TRUE(nvc_system_is_shutdown());
  std::string log = LogFrom(offset);
  EXPECT_NE(log.find("T [wait_for_signal] Received shutdown signal"), std::string::npos) << log;

  // Already requested: no slice sleeps at all.
  offset = LogSize();
  start = Clock::now();
  wait_for_signal(30);
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_NE(LogFrom(offset).find("Received shutdown signal"), std::string::npos);
  sigaction(SIGTERM, &saved_term, nullptr);
  signal(SIGINT, SIG_DFL);
}

TEST_F(LoopTest, TheIdentityCheckFollowsEveryWait) {
  InstallStub("kwo");
  for (int32_t seconds : {0, 1}) {
    SCOPED_TRACE(seconds);
    Start("kwo", 0);
    AwaitStarted();
    nvc_config_settings *settings = nvc_config_get_settings();
    // A registration made for another host certificate than the one there.
    settings->use_https = 1;
    memset(settings->reg_id_hash, 0xAB, sizeof settings->reg_id_hash);
    settings->host_uuid = strdup("HOST-1");
    size_t offset = LogSize();
    wait_for_signal(seconds);
    std::string log = LogFrom(offset);
    EXPECT_NE(log.find("Host connection identity has changed; resetting the master"),
              std::string::npos)
        << log;
    EXPECT_TRUE(master_commands_instances().empty());
    EXPECT_EQ(settings->host_uuid, nullptr);
    settings->use_https = 0;
  }
}

TEST(ProcessNameTest, NamesTheProcessAfterTheCurrentFile) {
  char saved[16] = {};
  prctl(PR_GET_NAME, saved, 0, 0, 0);
  struct {
    const char *argv0;
    const char *name;
  } cases[] = {
      {"/opt/bin/nv-master.current", "nv-master"},
      {"nv-master-remote.current.x", "nv-master-remot"},
      {"/opt/bin/a-very-long-master-name.current", "a-very-long-mas"},
      // No ".current" in the base name: the name stays.
      {"/opt/x.current/nv-master", "unchanged"},
      {"nv-master", "unchanged"},
      {nullptr, "unchanged"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "null");
    prctl(PR_SET_NAME, "unchanged", 0, 0, 0);
    master_set_process_name(c.argv0);
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    EXPECT_STREQ(name, c.name);
  }
  prctl(PR_SET_NAME, saved, 0, 0, 0);
}

}  // namespace
