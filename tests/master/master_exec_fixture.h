// Scaffolding of the tests in which the real nv-master replaces itself: a
// temporary root directory whose bin directory holds a copy of the built
// program as the plain master file, recorder scripts standing in for the
// other master files, and a private mount namespace per run in which
// regular files stand in for the kernel's core-dump settings.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/nv_child_run.h"
#include "support/nv_test_util.h"

namespace master_exec {

namespace fs = std::filesystem;

// $1: the test directory. Fakes the core-dump settings, writes the shell's
// pid (the pid the program keeps) to "$1/wrapper.pid", opens descriptor 7
// without close-on-exec, and becomes the program.
inline const char kWrapper[] =
    "mount --bind \"$1/core_pattern\" /proc/sys/kernel/core_pattern &&"
    " mount --bind \"$1/core_uses_pid\" /proc/sys/kernel/core_uses_pid || exit 99\n"
    "echo $$ > \"$1/wrapper.pid\"\n"
    "exec 7< \"$1/core_pattern\"\n"
    "shift; exec \"$@\"\n";

// Bytes that begin like an executable and that no kernel loads; a shell
// that is handed them stops at the parenthesis.
inline std::string NotAProgram() {
  static const char bytes[] = "\x7f" "ELF\x02\x01\x01\0garbage\xff\xfe(";
  return std::string(bytes, sizeof bytes - 1);
}

// The permission bits in octal, or "missing".
inline std::string ModeOf(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  snprintf(text, sizeof text, "%o", info.st_mode & 07777);
  return text;
}

// The end of a program run: it exited by itself, or it was killed once its
// standard error showed `until` (the master runs on after its start-up, so
// a test stops it as soon as it has seen what it looks for).
struct run_result {
  int exit_code = -1;  // -1 when killed or not exited normally
  bool saw_until = false;
  std::string err;
};

// body runs in a child with its standard error on a pipe (standard output
// goes to /dev/null); the child is killed once `until` shows up or after
// timeout_ms.
inline run_result RunUntil(const std::function<void()> &body, const std::string &until,
                           int timeout_ms = 20000) {
  run_result outcome;
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return outcome;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[0]);
    close(err_pipe[1]);
    body();
    _exit(0);
  }
  close(err_pipe[1]);
  if (pid < 0) {
    close(err_pipe[0]);
    return outcome;
  }
  const long long deadline = nv_child::now_ms() + timeout_ms;
  for (;;) {
    if (!until.empty() && outcome.err.find(until) != std::string::npos) {
      outcome.saw_until = true;
      break;
    }
    long long left = deadline - nv_child::now_ms();
    if (left <= 0) break;
    pollfd fd = {err_pipe[0], POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = read(err_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      outcome.err.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(err_pipe[0]);
  int status = 0;
  // Whatever still runs (the program, or a daemon's parent) is stopped here.
  if (!nv_test::WaitChild(pid, &status, outcome.saw_until ? 0 : 2000)) return outcome;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

// What a recorder script wrote when it ran.
struct record {
  bool ran = false;
  std::string pid;
  std::string program;  // $0
  std::vector<std::string> args;
  bool fd7_open = false;
  bool rollback_mark = false;
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<nv_test::TempDir>();
    root_ = dir_->At("root");
    share_ = dir_->At("share");
    for (const std::string &sub : {root_, root_ + "/bin", root_ + "/etc", share_, dir_->At("rec")}) {
      mkdir(sub.c_str(), 0755);
    }
    for (const char *name : {"core_pattern", "core_uses_pid"}) nv_test::WriteFile(dir_->At(name), "");
    fs::copy_file(std::string(NV_BINARY_DIR) + "/master/nv-master", Bin("nv-master"));
  }

  std::string Bin(const std::string &file) const { return root_ + "/bin/" + file; }

  // The settings every run passes: the test's directories and host type.
  std::vector<std::string> BaseArgs() const {
    return {"--root-dir", root_, "--share-dir", share_, "-t", "standalone"};
  }

  // A master file that answers "version" as a master does and otherwise
  // records how it was run under `label` and exits 0.
  void InstallRecorder(const std::string &file, const std::string &label, mode_t mode = 0755) {
    const std::string out = dir_->At("rec/" + label);
    nv_test::WriteFile(Bin(file),
                       "#!/bin/sh\n"
                       "if [ \"$1\" = version ]; then echo 'version 9.9.9'; exit 0; fi\n"
                       "{ echo \"pid $$\"; echo \"program $0\";"
                       " for a in \"$@\"; do echo \"arg $a\"; done;"
                       " if [ -e /proc/$$/fd/7 ]; then echo fd7; fi;"
                       " if [ -n \"${NV_MASTER_ROLLBACK+x}\" ]; then echo mark; fi;"
                       " } > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n");
    chmod(Bin(file).c_str(), mode);
  }

  record Recorded(const std::string &label) const {
    record result;
    std::string text = nv_test::ReadFile(dir_->At("rec/" + label));
    if (text.empty()) return result;
    result.ran = true;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("pid ", 0) == 0) result.pid = line.substr(4);
      if (line.rfind("program ", 0) == 0) result.program = line.substr(8);
      if (line.rfind("arg ", 0) == 0) result.args.push_back(line.substr(4));
      if (line == "fd7") result.fd7_open = true;
      if (line == "mark") result.rollback_mark = true;
    }
    return result;
  }

  // Runs the program inside its own mount namespace through kWrapper, until
  // it exits or its standard error shows `until`; `env` entries
  // ("NAME=value") are added to its environment.
  run_result Run(const std::string &program, const std::vector<std::string> &args,
                 const std::string &until = "", const std::vector<std::string> &env = {}) const {
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                     kWrapper,  "sh", dir_->path(),    "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunUntil(
        [&argv] {
          std::vector<char *> pointers;
          for (const std::string &arg : argv) pointers.push_back(const_cast<char *>(arg.c_str()));
          pointers.push_back(nullptr);
          execvp(pointers[0], pointers.data());
          _exit(127);
        },
        until);
  }

  std::string WrapperPid() const {
    std::string text = nv_test::ReadFile(dir_->At("wrapper.pid"));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // For runs inside a forked test process: a private mount namespace with
  // the same stand-ins. "" when done.
  std::string FakeCoreSettings() const {
    std::string failed = nv_test::EnterPrivateMounts();
    if (!failed.empty()) return failed;
    for (const char *name : {"core_pattern", "core_uses_pid"}) {
      std::string target = std::string("/proc/sys/kernel/") + name;
      if (mount(dir_->At(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "bind mount over " + target + " failed";
      }
    }
    return "";
  }

  std::string Log() const { return nv_test::ReadFile(Bin("master.log")); }

  std::unique_ptr<nv_test::TempDir> dir_;
  std::string root_, share_;
};

}  // namespace master_exec
