#include "runtime/nvc_command.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_system.h"
#include "support/nv_test_util.h"

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new nv_test::ProcessEnvironment);

using nv_test::Clock;
using nv_test::SecondsSince;

// A read may take up to one chunk more before the cap is seen.
constexpr uint64_t kReadSlack = 4096;

// True once the process has ended (gone, or a zombie waiting for its new parent).
bool ended_within(pid_t pid, double seconds) {
  return nv_test::Eventually([&] { return nv_test::GoneOrZombie(pid); },
                             static_cast<int>(seconds * 1000));
}

struct buffer_holder {
  nvc_buffer buffer = {};
  explicit buffer_holder(const std::string &text = "") {
    nvc_buffer_append(&buffer, text.data(), text.size());
  }
  ~buffer_holder() { nvc_buffer_free(&buffer); }
  std::string text() const {
    return std::string(reinterpret_cast<const char *>(buffer.data), buffer.len);
  }
};

struct run_result {
  nvc_system_exit_status status;
  std::string output;
  std::string errors;
  double seconds;
};

// Runs `sh -c script`, feeding `input` when given, capturing both streams
// after the given previous content.
run_result run_shell(const std::string &script, uint32_t timeout, const std::string *input = nullptr,
                     const std::string &previous_output = "") {
  const char *args[] = {"-c", script.c_str()};
  buffer_holder in(input ? *input : ""), out(previous_output), err;
  auto started = Clock::now();
  nvc_system_exit_status status = nvc_system_run_command_timed(
      "sh", 2, args, nullptr, input ? &in.buffer : nullptr, &out.buffer, &err.buffer, timeout);
  return {status, out.text(), err.text(), SecondsSince(started)};
}

TEST(CommandTest, FeedsInputAndCapturesBothStreamsWithOrWithoutALimit) {
  const std::string input = "line one\nline two\n";
  for (uint32_t timeout : {0u, 0xFFFFFFFFu, 30u}) {
    SCOPED_TRACE(timeout);
    run_result r = run_shell("cat; echo oops >&2; exit 4", timeout, &input, "kept:");
    EXPECT_EQ(r.status, 4u);
    EXPECT_EQ(r.output, "kept:" + input);
    EXPECT_EQ(r.errors, "oops\n");
  }
}

TEST(CommandTest, StatusEncodingAndStandardStreams) {
  const std::string empty;
  const std::string big(4 << 20, 'x');
  struct {
    const char *name;
    const char *script;
    const std::string *input;
    nvc_system_exit_status expected;
    const char *output;
  } cases[] = {
      {"exit code", "exit 7", nullptr, 7, ""},
      {"killed", "kill -9 $$", nullptr, 0xE0000009, ""},
      {"no input gives /dev/null", "readlink /proc/$$/fd/0", nullptr, 0, "/dev/null\n"},
      {"empty input is end of file at once", "wc -c", &empty, 0, "0\n"},
      // The program stops reading: the broken pipe is not the run's failure.
      {"program ignores most of a large input", "head -c 3", &big, 0, "xxx"},
      {"large input read whole", "wc -c", &big, 0, "4194304\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_shell(c.script, 30, c.input);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(CommandTest, NullBuffersRunOnDevNullAndMissingProgramGives253) {
  const char *check[] = {
      "-c", "for i in 0 1 2; do [ \"$(readlink /proc/$$/fd/$i)\" = /dev/null ] || exit 9; done"};
  EXPECT_EQ(nvc_system_run_command("sh", 2, check, nullptr, nullptr, nullptr, nullptr), 0u);

  buffer_holder out, err;
  EXPECT_EQ(nvc_system_run_command("no-such-program-cmd-test", 0, nullptr, nullptr, nullptr,
                                   &out.buffer, &err.buffer),
            253u);
  EXPECT_EQ(out.text(), "");

  EXPECT_EQ(nvc_system_run_command_timed("pwd", 0, nullptr, "/tmp", nullptr, &out.buffer, nullptr, 10),
            0u);
  EXPECT_EQ(out.text(), "/tmp\n");
}

// The limit holds for the whole run: the program, and whatever it leaves
// behind holding its pipes, in its process group or outside it.
TEST(CommandTest, LimitEndsTheRunKeepsWhatWasReadAndKillsTheGroup) {
  nv_test::TempDir temp;
  std::string pid_file = temp.At("left");
  struct {
    const char *name;
    std::string script;
    bool group_killed;
    double at_most;
  } cases[] = {
      {"program runs too long", "echo started; echo $$ > " + pid_file + "; exec sleep 30", true,
       5},
      {"descendant in the group keeps the pipes",
       "echo started; sleep 1000 & echo $! > " + pid_file, true, 5},
      {"descendant outside the group keeps the pipes",
       "echo started; setsid sleep 1000 & echo $! > " + pid_file, false, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = {};
    std::string log =
        nv_test::CaptureLog(nvc_log_level::warning, [&] { r = run_shell(c.script, 2); });

    EXPECT_EQ(r.status, NVC_SYSTEM_EXIT_FAILED);
    EXPECT_EQ(r.output, "started\n");
    EXPECT_GE(r.seconds, 1.5);
    EXPECT_LE(r.seconds, c.at_most);
    EXPECT_NE(log.find("NVC00209W [nvc_system_run_command_timed] Terminating unresponsive "
                       "command 'sh' after 2 s of timeout"),
              std::string::npos)
        << log;

    pid_t left = atoi(nv_test::ReadFile(pid_file).c_str());
    ASSERT_GT(left, 1);
    if (c.group_killed) {
      EXPECT_TRUE(ended_within(left, 2));
    } else {
      kill(left, SIGKILL);
    }
    unlink(pid_file.c_str());
  }
}

// Once the program has ended, what it left behind holding its pipes (a
// service it started in the background) is killed after a grace of a few
// seconds, with a limit as without one: the caller does not wait out the
// rest of the limit. The output is then cut short, which the run must not
// report as the program's success; what was read is kept.
TEST(CommandTest, LeftoversHoldingThePipesAreKilledAGraceAfterTheProgramEnded) {
  nv_test::TempDir temp;
  std::string pid_file = temp.At("left");
  struct {
    const char *name;
    std::string script;
    bool left_in_group;
    double at_most;
  } cases[] = {
      {"a loop still printing",
       "(for i in 1 2 3 4 5 6 7 8 9; do echo $i; sleep 1; done) & echo started", false, 12},
      {"a silent descendant", "sleep 1000 & echo $! > " + pid_file + "; echo started", true, 12},
      // Out of the group's reach: its pipe is abandoned a little later.
      {"a descendant outside the group",
       "setsid sleep 1000 & echo $! > " + pid_file + "; echo started", false, 15},
  };
  for (uint32_t timeout : {0u, 400u}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(timeout));
      run_result r = {};
      std::string log =
          nv_test::CaptureLog(nvc_log_level::warning, [&] { r = run_shell(c.script, timeout); });
      EXPECT_EQ(r.status, NVC_SYSTEM_EXIT_FAILED);
      EXPECT_NE(r.output.find("started\n"), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find("9\n"), std::string::npos) << r.output;
      EXPECT_LE(r.seconds, c.at_most);
      EXPECT_NE(log.find("NVC00210W [nvc_system_run_command_timed] Terminating what command 'sh' "
                         "left holding its pipes 5 s after it ended: output cut short"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("NVC00209"), std::string::npos) << log;
      pid_t left = atoi(nv_test::ReadFile(pid_file).c_str());
      unlink(pid_file.c_str());
      if (c.script.find(pid_file) == std::string::npos) continue;
      ASSERT_GT(left, 1);
      if (c.left_in_group) {
        EXPECT_TRUE(ended_within(left, 2));
      } else {
        kill(left, SIGKILL);
      }
    }
  }
}

// What a program prints is held in memory: past the cap on either captured
// stream the program's group is ended and the run fails, keeping the cap's
// bytes after what the buffer held before. Exactly the cap is not too much.
TEST(CommandTest, OutputPastTheCapEndsTheGroupAndFailsTheRun) {
  nv_test::TempDir temp;
  const std::string pid_file = temp.At("left");
  const uint64_t cap = NVC_SYSTEM_OUTPUT_CAP;
  const std::string kept = "kept:";
  struct {
    const char *name;
    std::string script;
    uint32_t timeout;
    bool on_errors;
    bool over;
  } cases[] = {
      {"endless output without a limit", "sleep 1000 & echo $! > " + pid_file + "; exec yes", 0,
       false, true},
      {"endless errors with a limit", "sleep 1000 & echo $! > " + pid_file + "; exec yes >&2", 300,
       true, true},
      {"256 MiB, then success", "head -c 268435456 /dev/zero", 300, false, true},
      {"exactly the cap", "head -c " + std::to_string(cap) + " /dev/zero", 300, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const char *args[] = {"-c", c.script.c_str()};
    buffer_holder out(kept), err(kept);
    nvc_system_exit_status status = 0;
    std::string log = nv_test::CaptureLog(nvc_log_level::warning, [&] {
      status = nvc_system_run_command_timed("sh", 2, args, nullptr, nullptr, &out.buffer,
                                            &err.buffer, c.timeout);
    });
    const nvc_buffer &stream = c.on_errors ? err.buffer : out.buffer;
    EXPECT_EQ(stream.len, kept.size() + cap);
    EXPECT_LE(stream.capacity, (kept.size() + cap + kReadSlack) / 4 * 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.data), kept.size()), kept);
    size_t cap_line = log.find(
        "NVC00211W [nvc_system_run_command_timed] Terminated command 'sh' after it printed more "
        "than 33554432 bytes: output cut short");
    EXPECT_EQ(cap_line != std::string::npos, c.over) << log;
    EXPECT_EQ(status, c.over ? NVC_SYSTEM_EXIT_FAILED : 0u);
    if (access(pid_file.c_str(), F_OK) == 0) {
      pid_t left = atoi(nv_test::ReadFile(pid_file).c_str());
      ASSERT_GT(left, 1);
      EXPECT_TRUE(ended_within(left, 2));
      kill(left, SIGKILL);
      unlink(pid_file.c_str());
    }
  }
}

}  // namespace
