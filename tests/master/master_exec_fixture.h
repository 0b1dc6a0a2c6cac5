// Scaffolding of the tests in which the real nv-master replaces itself: a
// temporary root directory whose bin directory holds a copy of the built
// program as the plain master file, recorder scripts standing in for the
// other master files, and a private mount namespace per run in which
// regular files stand in for the kernel's core-dump settings.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

// The permission bits in octal, or "missing".
inline std::string ModeOf(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  snprintf(text, sizeof text, "%o", info.st_mode & 07777);
  return text;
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

  // A master file that records how it was run under `label` and exits 0.
  void InstallRecorder(const std::string &file, const std::string &label, mode_t mode = 0755) {
    const std::string out = dir_->At("rec/" + label);
    nv_test::WriteFile(Bin(file),
                       "#!/bin/sh\n"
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

  // Runs the program inside its own mount namespace through kWrapper;
  // `env` entries ("NAME=value") are added to its environment.
  nv_child::result Run(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {}) const {
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                     kWrapper,  "sh", dir_->path(),    "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return nv_child::run_program(argv);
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
