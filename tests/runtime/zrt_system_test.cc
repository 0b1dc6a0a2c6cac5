#include "runtime/zrt_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "support/nv_test_util.h"
#include "transport/nvc_config.h"

namespace {

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new nv_test::ProcessEnvironment);

using nv_test::Clock;
using nv_test::Eventually;
using nv_test::GoneOrZombie;
using nv_test::ProcStatField;
using nv_test::ReadFile;
using nv_test::ReadLink;
using nv_test::SecondsSince;

std::set<std::string> names_in(const std::string &path) {
  std::set<std::string> names;
  if (DIR *dir = opendir(path.c_str())) {
    while (struct dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.insert(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

struct scoped_kind {
  explicit scoped_kind(nvc_kind kind) : saved(nvc_config_get_settings()->kind) {
    nvc_config_get_settings()->kind = kind;
  }
  ~scoped_kind() { nvc_config_get_settings()->kind = saved; }
  nvc_kind saved;
};

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { zrt_system_close_process(&pid_); }
  std::string at(const std::string &name) const { return temp_.At(name); }

  // Starts a program with all standard streams on /dev/null.
  bool start(const char *program, std::initializer_list<const char *> args,
             const char *work_dir = nullptr) {
    std::vector<const char *> argv(args);
    return zrt_system_create_process(program, static_cast<int32_t>(argv.size()), argv.data(),
                                     work_dir, 1, -1, -1, -1, &pid_);
  }
  // Waits until the child has replaced itself with `comm`.
  bool wait_for_exec(const std::string &comm) {
    std::string path = "/proc/" + std::to_string(pid_) + "/comm";
    return Eventually([&] { return ReadFile(path) == comm + "\n"; });
  }

  nv_test::TempDir temp_;
  uint32_t pid_ = 0;
};

TEST_F(ProcessTest, ReportsExitCodesSignalsAndSetUpFailuresAsStatus) {
  std::string plain_file = at("not-executable");
  std::ofstream(plain_file) << "#!/bin/sh\nexit 0\n";
  chmod(plain_file.c_str(), 0644);
  std::string missing_dir = at("missing");

  struct {
    const char *name;
    const char *program;
    std::vector<const char *> args;
    const char *work_dir;
    nvc_system_exit_status expected;
  } cases[] = {
      {"exit code", "sh", {"-c", "exit 3"}, nullptr, 3},
      {"killed by SIGKILL", "sh", {"-c", "kill -9 $$"}, nullptr, 0xE0000009},
      {"killed by SIGTERM", "sh", {"-c", "kill -15 $$"}, nullptr, 0xE000000F},
      {"missing program by path", "/nonexistent/program", {}, nullptr, 253},
      {"missing program on PATH", "no-such-program-zrt-test", {}, nullptr, 253},
      {"not executable", plain_file.c_str(), {}, nullptr, 242},
      {"work dir missing", "true", {}, missing_dir.c_str(), 253},
      {"work dir entered", "sh", {"-c", "test \"$(pwd)\" = /tmp"}, "/tmp", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(zrt_system_create_process(c.program, static_cast<int32_t>(c.args.size()),
                                          c.args.data(), c.work_dir, 1, -1, -1, -1, &pid_));
    ASSERT_NE(pid_, 0u);
    nvc_system_exit_status status = 0x12345678;
    ASSERT_TRUE(zrt_system_process_status_timed(&pid_, NVC_SYSTEM_WAIT_FOREVER, &status));
    EXPECT_EQ(status, c.expected);
    // Status queries never reap: the same answer again, also by only looking.
    status = 0x12345678;
    EXPECT_TRUE(nvc_system_process_status(&pid_, 0, &status));
    EXPECT_EQ(status, c.expected);
    zrt_system_close_process(&pid_);
    EXPECT_EQ(pid_, 0u);
  }
}

// The log shows the argument vector with URL passwords masked; the child
// gets it unchanged.
TEST_F(ProcessTest, LogsTheArgumentsWithoutAUrlPassword) {
  const char kUrl[] = "http://user:pw/zrt 1@proxy:3128";
  std::string log = nv_test::CaptureLog(nvc_log_level::trace, [&] {
    ASSERT_TRUE(start("sh", {"-c", "test \"$0\" = 'http://user:pw/zrt 1@proxy:3128'", kUrl}));
  });
  nvc_system_exit_status status = 1;
  ASSERT_TRUE(zrt_system_process_status_timed(&pid_, NVC_SYSTEM_WAIT_FOREVER, &status));
  EXPECT_EQ(status, 0u);
  for (const char *line : {"ZRT00218T [zrt_system_create_process] Starting child process 'sh'",
                           "ZRT00219T [zrt_system_create_process] argv[1]: '-c'",
                           "ZRT00219T [zrt_system_create_process] argv[3]: "
                           "'http://user:***@proxy:3128'"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("pw/zrt"), std::string::npos) << log;
}

TEST_F(ProcessTest, LookingAtARunningChildSaysNothingAndKillDoesNotReap) {
  ASSERT_TRUE(start("sleep", {"30"}));
  nvc_system_exit_status status = 0;
  bool ended = true;
  std::string log = nv_test::CaptureLog(nvc_log_level::debug, [&] {
    ended = zrt_system_process_status_timed(&pid_, NVC_SYSTEM_WAIT_LOOK, &status);
  });
  EXPECT_FALSE(ended);
  EXPECT_EQ(log, "");

  uint32_t pid = pid_;
  zrt_system_kill_process(&pid_);
  EXPECT_EQ(pid_, pid);
  ASSERT_TRUE(nvc_system_process_status(&pid_, 1, &status));
  EXPECT_EQ(status, 0xE0000009u);
  EXPECT_EQ(ProcStatField(static_cast<pid_t>(pid), 3), "Z");

  zrt_system_close_process(&pid_);
  EXPECT_EQ(pid_, 0u);
  EXPECT_TRUE(ProcStatField(static_cast<pid_t>(pid), 3).empty());
  EXPECT_FALSE(zrt_system_process_status_timed(&pid_, NVC_SYSTEM_WAIT_FOREVER, &status));
}

TEST_F(ProcessTest, TimedWaitGivesUpAfterItsLimit) {
  ASSERT_TRUE(start("sleep", {"30"}));
  nvc_system_exit_status status = 0;
  bool ended = false;
  double elapsed = 0;
  std::string log = nv_test::CaptureLog(nvc_log_level::debug, [&] {
    auto started = Clock::now();
    ended = nvc_system_process_status_timed(&pid_, 3, &status);
    elapsed = SecondsSince(started);
  });

  EXPECT_FALSE(ended);
  EXPECT_GE(elapsed, 2.0);
  EXPECT_LE(elapsed, 6.0);
  EXPECT_NE(log.find("ZRT00216W [zrt_system_process_status_timed] Unable to get status for "
                     "process " +
                     std::to_string(pid_) + ": (4) "),
            std::string::npos)
      << log;
  // The child is untouched and a later wait still sees it end.
  EXPECT_FALSE(nvc_system_process_status(&pid_, 0, &status));
  kill(static_cast<pid_t>(pid_), SIGKILL);
  EXPECT_TRUE(nvc_system_process_status_timed(&pid_, 5, &status));
  EXPECT_EQ(status, 0xE0000009u);
}

TEST_F(ProcessTest, ChildGetsOwnGroupNiceValueDefaultSigpipeAndOnlyStandardStreams) {
  // A descriptor the test leaves open without close-on-exec must not reach the child.
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);
  // The agent ignores SIGPIPE; its children must not inherit that.
  struct sigaction current = {};
  sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_IGN);

  int own_nice = getpriority(PRIO_PROCESS, 0);
  struct {
    nvc_kind kind;
    int expected_nice;
  } cases[] = {{NVC_KIND_AGENT, 10}, {NVC_KIND_LOCAL, own_nice}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    scoped_kind kind(c.kind);
    ASSERT_TRUE(start("sleep", {"30"}));
    ASSERT_TRUE(wait_for_exec("sleep"));
    pid_t pid = static_cast<pid_t>(pid_);

    // The program may hold a file briefly while it starts (locale data); a
    // leaked descriptor never goes away.
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    std::set<std::string> fds;
    Eventually([&] {
      fds = names_in(fd_dir);
      return fds == std::set<std::string>{"0", "1", "2"};
    });
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    for (const char *fd : {"0", "1", "2"}) EXPECT_EQ(ReadLink(fd_dir + "/" + fd), "/dev/null");

    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(ProcStatField(pid, 19), std::to_string(c.expected_nice));

    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    unsigned long long ignored = strtoull(status.c_str() + at + 8, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);

    zrt_system_close_process(&pid_);
  }
  close(leaked[0]);
  close(leaked[1]);
}

TEST_F(ProcessTest, ChildDiesWithItsParent) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    uint32_t child = 0;
    const char *args[] = {"30"};
    if (!zrt_system_create_process("sleep", 1, args, nullptr, 1, -1, -1, -1, &child)) _exit(1);
    if (write(report[1], &child, sizeof child) != sizeof child) _exit(1);
    pause();
    _exit(0);
  }
  close(report[1]);
  uint32_t child = 0;
  struct pollfd ready = {report[0], POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  ASSERT_FALSE(GoneOrZombie(static_cast<pid_t>(child)));

  kill(helper, SIGKILL);
  ASSERT_EQ(waitpid(helper, nullptr, 0), helper);
  EXPECT_TRUE(Eventually([&] { return GoneOrZombie(static_cast<pid_t>(child)); }));
}

TEST_F(ProcessTest, CloexecRecordMarksAndRestoresInheritedDescriptors) {
  int open_fds[2];
  ASSERT_EQ(pipe(open_fds), 0);
  int already = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(already, 0);

  nvc_buffer record = {};
  zrt_system_set_cloexec_all(&record);
  std::set<int32_t> recorded;
  for (uint64_t i = 0; i + 4 <= record.len; i += 4) {
    int32_t fd;
    memcpy(&fd, record.data + i, 4);
    recorded.insert(fd);
  }
  EXPECT_EQ(record.len % 4, 0u);
  EXPECT_TRUE(recorded.count(open_fds[0]) && recorded.count(open_fds[1]));
  EXPECT_FALSE(recorded.count(already));
  EXPECT_FALSE(recorded.count(0) || recorded.count(1) || recorded.count(2));
  for (int fd : open_fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  zrt_system_restore_cloexec(&record);
  for (int fd : open_fds) EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(already, F_GETFD) & FD_CLOEXEC);
  close(open_fds[0]);
  close(open_fds[1]);
  close(already);
}

TEST_F(ProcessTest, ShutdownSignalsSetTheShutdownFlag) {
  ASSERT_TRUE(nvc_system_set_signal_handlers());
  for (int signal_number : {SIGTERM, SIGINT}) {
    nvc_system_set_shutdown(0);
    raise(signal_number);
    EXPECT_EQ(nvc_system_is_shutdown(), 1) << signal_number;
  }
  nvc_system_set_shutdown(0);
  zrt_system_on_shutdown_signal(SIGHUP);
  EXPECT_EQ(nvc_system_is_shutdown(), 0);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
}

TEST_F(ProcessTest, RenameAndRestrictAccess) {
  std::string from = at("from"), to = at("to");
  std::ofstream(from) << "data";
  chmod(from.c_str(), 0666);
  EXPECT_TRUE(nvc_system_rename(from.c_str(), to.c_str()));
  EXPECT_EQ(ReadFile(to), "data");
  EXPECT_FALSE(nvc_system_rename(from.c_str(), to.c_str()));

  EXPECT_TRUE(nvc_system_restrict_access(to.c_str()));
  struct stat info;
  ASSERT_EQ(stat(to.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_FALSE(nvc_system_restrict_access(from.c_str()));
}

// Daemonising ends the calling process, so each run happens in a forked helper
// whose daemon writes what it sees to a report file and leaves.
class DaemonTest : public ProcessTest {
 protected:
  // Runs daemonize in a helper under `root`; the report line of the process
  // that returned from it: "pid sid umask cwd stdin stdout stderr".
  std::string daemonize_in_helper(const std::string &root, bool orphan_first) {
    std::string report = at("report");
    pid_t helper = fork();
    if (helper < 0) return "";
    if (helper == 0) {
      if (orphan_first) {
        // Leave the helper behind so that the parent becomes process 1.
        pid_t parent = getpid();
        if (fork() != 0) _exit(0);
        for (int i = 0; i < 250 && getppid() == parent; ++i) usleep(20000);
        if (getppid() != 1) {
          std::ofstream(report + ".tmp") << "no-init-parent\n";
          rename((report + ".tmp").c_str(), report.c_str());
          _exit(0);
        }
      }
      nvc_config_get_settings()->root_dirs[0] = const_cast<char *>(root.c_str());
      int32_t result = zrt_system_daemonize();
      mode_t mask = umask(0);
      char cwd[4096] = "";
      if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
      std::ofstream(report + ".tmp")
          << result << " " << getpid() << " " << getsid(0) << " " << std::oct << mask << std::dec
          << " " << cwd << " " << ReadLink("/proc/self/fd/0") << " "
          << ReadLink("/proc/self/fd/1") << " " << ReadLink("/proc/self/fd/2") << "\n";
      rename((report + ".tmp").c_str(), report.c_str());
      _exit(0);
    }
    int status = -1;
    nv_test::WaitChild(helper, &status, 30000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Eventually([&] { return access(report.c_str(), F_OK) == 0; });
    return ReadFile(report);
  }
};

TEST_F(DaemonTest, WritesPidFileAndDetachesEvenUnderALongRootDir) {
  std::string long_root = at(std::string(120, 'r') + "/" + std::string(60, 's'));
  for (const std::string &root : {at("root"), long_root}) {
    SCOPED_TRACE(root.size());
    std::string report = daemonize_in_helper(root, false);
    std::istringstream fields(report);
    int result = -1;
    pid_t pid = 0, sid = 0;
    std::string mask, cwd, in, out, err;
    ASSERT_TRUE(fields >> result >> pid >> sid >> mask >> cwd >> in >> out >> err) << report;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(mask, "27");
    EXPECT_EQ(cwd, root + "/run");
    EXPECT_EQ(in + out + err, "/dev/null/dev/null/dev/null");

    std::string pid_file = root + "/run/" + nvc_log_get_program_name() + ".pid";
    EXPECT_EQ(ReadFile(pid_file), std::to_string(pid) + "\n");
    struct stat info;
    ASSERT_EQ(stat(pid_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));
    unlink(at("report").c_str());
  }
}

TEST_F(DaemonTest, AlreadyADaemonStaysInTheSameProcess) {
  std::string root = at("root");
  std::string report = daemonize_in_helper(root, true);
  if (report == "no-init-parent\n") GTEST_SKIP() << "orphans are not adopted by process 1 here";
  std::istringstream fields(report);
  int result = -1;
  pid_t pid = 0, sid = 0;
  ASSERT_TRUE(fields >> result >> pid >> sid) << report;
  EXPECT_EQ(result, 0);
  EXPECT_NE(sid, pid);  // no new session: it did not fork
  EXPECT_NE(access((root + "/run").c_str(), F_OK), 0);
}

}  // namespace
