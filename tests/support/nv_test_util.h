// Scaffolding shared by the runtime and settings tests: temporary directories,
// whole-file reads, bounded waits for children, log capture and the saved
// process-wide settings.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "runtime/nvc_log.h"
#include "runtime/zrt_system.h"
#include "tests/support/nv_proc_util.h"
#include "transport/nvc_config.h"

namespace nv_test {

// ---- files -----------------------------------------------------------------

inline void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Whether anything, even a dangling link, stands at the path.
inline bool Exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The target of a symbolic link, or "" when it is none.
inline std::string ReadLink(const std::string &path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Removes a file or a whole tree; a path that is already gone counts as removed.
inline bool RemoveTree(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  // Deepest entries first, and links are removed, never followed out of the tree.
  auto remove_one = [](const char *name, const struct stat *, int, struct FTW *) {
    return remove(name) == 0 ? 0 : -1;
  };
  return nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// A fresh directory under /tmp named after the test program, removed with
// everything in it when the owner goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::string("/tmp/") + program_invocation_short_name + ".XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      // Thrown so that no test goes on with paths that would land in /.
      throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    }
    path_ = pattern;
  }
  ~TempDir() { EXPECT_TRUE(RemoveTree(path_)) << path_; }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string At(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---- time and child processes ------------------------------------------------

// ReadFile, SecondsSince, Eventually, ProcStatField and GoneOrZombie come
// from nv_proc_util.h.

// Waits for a child at most timeout_ms; kills and reaps it when the time is up.
inline bool WaitChild(pid_t pid, int *status, int64_t timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0) return false;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Runs body in a forked child and returns what it reported ("" when all went
// well); the child never returns into the test framework.
inline std::string RunInChild(const std::function<std::string()> &body, int64_t timeout_ms = 30000) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report = body();
    if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  bool ended = pid > 0 && WaitChild(pid, &status, timeout_ms);
  std::string report;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) report.append(chunk, static_cast<size_t>(n));
  close(fds[0]);
  if (!ended) return "child did not finish in time";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + report;
  return report;
}

// A server program (argv[0] is its path) in a forked child for the owner's
// lifetime, its standard error in `log` unless that is "". started() tells
// whether `ready` appeared within 30 s; at the end it gets stop_signal and at
// most stop_ms to go before it is killed.
class ServerChild {
 public:
  ServerChild(const std::vector<std::string> &argv, const std::string &ready,
              const std::string &log, int stop_signal, int64_t stop_ms)
      : stop_signal_(stop_signal), stop_ms_(stop_ms) {
    // Everything the child needs is made before the fork.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!log.empty()) {
        FILE *out = freopen(log.c_str(), "w", stderr);
        (void)out;
      }
      execv(args[0], args.data());
      _exit(127);
    }
    started_ = pid_ > 0 && Eventually([&] { return Exists(ready); });
  }
  ServerChild(const ServerChild &) = delete;
  ServerChild &operator=(const ServerChild &) = delete;
  ~ServerChild() {
    if (pid_ <= 0) return;
    kill(pid_, stop_signal_);
    int status = 0;
    WaitChild(pid_, &status, stop_ms_);
  }
  bool started() const { return started_; }

 private:
  int stop_signal_;
  int64_t stop_ms_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// Moves the calling (child) process into a mount namespace of its own whose
// mounts never reach the host. "" on success; a refused unshare gives a text
// starting with "skip:", as the machine may not allow it.
inline std::string EnterPrivateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private failed: ") + strerror(errno);
  }
  return "";
}

// The process-wide set-up the process routines need, once per test program.
class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(zrt_system_init()); }
};

// ---- log and settings --------------------------------------------------------

// Runs body with the log level at `level` and hands back what it wrote to stderr.
inline std::string CaptureLog(int32_t level, const std::function<void()> &body) {
  int32_t saved = nvc_log_get_level();
  nvc_log_set_level(level);
  ::testing::internal::CaptureStderr();
  body();
  std::string log = ::testing::internal::GetCapturedStderr();
  nvc_log_set_level(saved);
  return log;
}

// Sends fd 2 to a temporary file until Finish() hands back what was written.
class StderrCapture {
 public:
  StderrCapture() {
    std::string pattern = std::string("/tmp/") + program_invocation_short_name + "_stderr.XXXXXX";
    int fd = mkstemp(&pattern[0]);
    path_ = pattern;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Finish(); }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string Finish() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      text_ = ReadFile(path_);
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  std::string path_;
  std::string text_;
  int saved_ = -1;
};

// Puts the process-wide settings and the log level back as they were.
class SavedSettings {
 public:
  SavedSettings() : settings_(*nvc_config_get_settings()), level_(nvc_log_get_level()) {}
  ~SavedSettings() {
    *nvc_config_get_settings() = settings_;
    nvc_log_set_level(level_);
  }
  SavedSettings(const SavedSettings &) = delete;
  SavedSettings &operator=(const SavedSettings &) = delete;

 private:
  nvc_config_settings settings_;
  int32_t level_;
};

// A suite whose log lines, down to debug, go to a file in a temporary
// directory that the tests read back.
class LogFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    path_ = dir_->At("test.log");
    log_config config = {};
    config.level = nvc_log_level::debug;
    config.mode = log_mode_stderr;
    config.log_file_path = path_.c_str();
    config.log_file_mbytes = 64;
    nvc_log_configure(&config);
  }
  static void TearDownTestSuite() {
    log_config config = {};
    config.level = nvc_log_level::info;
    nvc_log_configure(&config);
    dir_.reset();
  }
  static std::string last_line() {
    std::ifstream file(path_);
    std::string line, last;
    while (std::getline(file, line)) last = line;
    return last;
  }

  inline static std::unique_ptr<TempDir> dir_;
  inline static std::string path_;
};

// ---- schemas -----------------------------------------------------------------

struct SchemaField {
  const google::protobuf::Descriptor *message;
  const char *field;
  int number;
  google::protobuf::FieldDescriptor::Label label;
  google::protobuf::FieldDescriptor::Type type;
};

// Every field must be there with the number, label and type the peers decode;
// with outside_oneof none of them may sit in a oneof either.
inline void ExpectSchemaFields(const std::vector<SchemaField> &fields, bool outside_oneof) {
  for (const SchemaField &c : fields) {
    SCOPED_TRACE(c.message->full_name() + "." + c.field);
    const google::protobuf::FieldDescriptor *field = c.message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->label(), c.label);
    EXPECT_EQ(field->type(), c.type);
    if (outside_oneof) {
      EXPECT_FALSE(field->real_containing_oneof());
    }
  }
}

// Runs the code of one scope in a network namespace of its own (nothing but a
// loopback that is down), so that probes of outside services such as the cloud
// metadata address fail at once and never leave the machine. The thread goes
// back to the namespace it came from when the scope ends.
class PrivateNetwork {
 public:
  PrivateNetwork() : saved_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (saved_ < 0 || unshare(CLONE_NEWNET) != 0) {
      fprintf(stderr, "PrivateNetwork: cannot leave the host network: %s\n", strerror(errno));
      abort();
    }
  }
  ~PrivateNetwork() {
    if (setns(saved_, CLONE_NEWNET) != 0) abort();
    close(saved_);
  }
  PrivateNetwork(const PrivateNetwork &) = delete;
  PrivateNetwork &operator=(const PrivateNetwork &) = delete;

 private:
  int saved_;
};

}  // namespace nv_test
