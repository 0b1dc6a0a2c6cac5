// Scaffolding of the master's child tests: a temporary root directory with
// stub client programs (shell scripts that record their arguments and then
// behave as told), the settings pointed at it, the saved parameters, a log
// file to read back, and every child killed and every record dropped after
// each test.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "master/master_instances.h"
#include "master/master_start.h"
#include "runtime/nvc_health.h"
#include "tests/support/nv_test_util.h"

namespace master_test {

// A client that exits on SIGINT, as sleep does.
inline const char kSleeps[] = "exec sleep 300";
// A client that ignores SIGINT and keeps a child of its own in its group.
inline const char kIgnoresInt[] =
    "trap '' INT\nsleep 300 &\necho $! > \"$rec/$$.child\"\nwait";

class ChildrenTest : public nv_test::LogFileTest {
 protected:
  void SetUp() override {
    root_ = std::make_unique<nv_test::TempDir>();
    for (const char *sub : {"bin", "etc", "rec"}) mkdir(root_->At(sub).c_str(), 0755);
    nvc_config_settings *settings = nvc_config_get_settings();
    root_text_ = root_->path();
    settings->root_dirs[0] = &root_text_[0];
    settings->root_dirs[1] = nullptr;
    settings->share_dir = &root_text_[0];
    settings->kind = NVC_KIND_AGENT;
    settings->host_uuid = host_uuid_;
    SaveParams({});
    saved_grace_ = master_stop_grace_seconds;
    // As in the master: an exiting child cuts the graceful stop's sleep short.
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, &saved_sigchld_);
    nvc_health_clear();
  }

  void TearDown() override {
    for (master_instance &record : master_commands_instances()) {
      if (record.pid != 0) linux_stop_instance(&record, false);
    }
    master_commands_instances().clear();
    master_stop_grace_seconds = saved_grace_;
    sigaction(SIGCHLD, &saved_sigchld_, nullptr);
  }

  // The parameters the master was started with, after its program path.
  // The master keeps pointing at argv, so the texts live as long as the test
  // program; saving them again releases the array it replaces.
  static void SaveParams(const std::vector<std::string> &params) {
    params_ = params;
    params_.insert(params_.begin(), "/usr/sbin/nv-master");
    argv_.clear();
    for (std::string &param : params_) argv_.push_back(&param[0]);
    argv_.push_back(nullptr);
    master_commands_save_params(static_cast<int>(params_.size()), argv_.data());
  }

  // Writes "<root>/bin/nv-<file>": answers "version" with `version`, records
  // its arguments in "<root>/rec/<pid>.args", then runs `body`.
  void InstallStub(const std::string &file, const std::string &body = kSleeps,
                   const std::string &version = "2.24.1") {
    std::string path = root_->At("bin/nv-" + file);
    nv_test::WriteFile(path, "#!/bin/sh\nrec='" + root_->At("rec") +
                                 "'\n"
                                 "if [ \"$1\" = version ]; then echo \"Version " +
                                 version +
                                 "\"; exit 0; fi\n"
                                 "printf '%s\\n' \"$0\" \"$@\" > \"$rec/$$.tmp\" && "
                                 "mv \"$rec/$$.tmp\" \"$rec/$$.args\"\n" +
                                 body + "\n");
    chmod(path.c_str(), 0755);
  }

  // What the child with this pid was started with ($0 first); empty when it
  // did not record within 30 s.
  std::vector<std::string> ArgsOf(uint32_t pid) {
    std::string path = root_->At("rec/" + std::to_string(pid) + ".args");
    if (!nv_test::Eventually([&] { return nv_test::Exists(path); })) return {};
    std::vector<std::string> lines;
    std::istringstream text(nv_test::ReadFile(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // Waits until every running child has recorded its start, so that a test
  // that then moves program files away never pulls one from under a shell
  // that has not read its script yet.
  void AwaitStarted() {
    for (const master_instance &record : master_commands_instances()) {
      if (record.pid == 0) continue;
      ASSERT_FALSE(ArgsOf(record.pid).empty()) << record.instance_id;
    }
  }

  // How many children have started so far.
  size_t StartedCount() {
    size_t count = 0;
    std::istringstream names(Shell("ls '" + root_->At("rec") + "'"));
    for (std::string name; std::getline(names, name);) {
      count += name.size() > 5 && name.compare(name.size() - 5, 5, ".args") == 0;
    }
    return count;
  }

  static std::string Shell(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char block[4096];
    size_t n;
    while ((n = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
    pclose(pipe);
    return out;
  }

  // Kills a child behind the master's back and waits until it can be reaped.
  static void Crash(uint32_t pid, int signal_number = SIGKILL) {
    kill(static_cast<pid_t>(pid), signal_number);
    ASSERT_TRUE(nv_test::Eventually([&] { return nv_test::GoneOrZombie(static_cast<pid_t>(pid)); }));
  }

  static master_instance Record(const std::string &name, uint32_t index, uint32_t type) {
    master_instance record = {};
    snprintf(record.name, sizeof record.name, "%s", name.c_str());
    record.index = index;
    record.type = type;
    master_commands_make_instance_id(record.name, index, record.instance_id);
    return record;
  }

  // The log written since `offset` bytes.
  static std::string LogFrom(size_t offset) { return nv_test::ReadFile(path_).substr(offset); }
  static size_t LogSize() { return nv_test::ReadFile(path_).size(); }

  std::string Bin(const std::string &file) const { return root_->At("bin/" + file); }

  static std::string ModeOf(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return "missing";
    char text[8];
    snprintf(text, sizeof text, "%o", info.st_mode & 07777);
    return text;
  }

  std::unique_ptr<nv_test::TempDir> root_;
  std::string root_text_;
  char host_uuid_[8] = "HOST-1";

 private:
  nv_test::SavedSettings saved_settings_;
  inline static std::vector<std::string> params_;
  inline static std::vector<char *> argv_;
  uint32_t saved_grace_ = 30;
  struct sigaction saved_sigchld_ = {};
};

}  // namespace master_test
