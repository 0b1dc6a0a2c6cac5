// Self-update and rollback of the master (the real program re-executed from
// a forked test process), rollback of client programs, and the primary
// check across the product root directories under /var/norvane, faked on a
// tmpfs in a mount namespace of the test's own.
#include "master/master_update.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>

#include <string>
#include <vector>

#include "master/master_children_fixture.h"
#include "master/master_exec_fixture.h"
#include "master/master_instances.h"
#include "master/master_start.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/zrt_config.h"
#include "support/nv_test_util.h"
#include "transport/nvc_config.h"

namespace {

using master_exec::ExecTest;
using master_exec::record;

// ---- the master replacing itself -------------------------------------------

class MasterReplaceTest : public ExecTest {
 protected:
  // In a forked process that stands for a master running from its current
  // file with the test's directories: runs `act`, which replaces the
  // process when it works.
  master_exec::run_result RunAsMaster(const std::function<bool()> &act, const std::string &until) {
    // RunUntil runs this lambda in a forked child. An empty `until` lets the child run to its end;
    // otherwise the run is stopped once the child's stderr shows that text.
    return master_exec::RunUntil([&] {
      // If the core settings cannot be faked, the child exits with 98 so that a setup failure is
      // not mistaken for `act` returning, which exits with 97.
      std::string failed = FakeCoreSettings();
      if (!failed.empty()) {
        fprintf(stderr, "%s\n", failed.c_str());
        _exit(98);
      }
      nvc_config_settings *settings = nvc_config_get_settings();
      // The list of root directories is ended by the null at index 1, so the master sees this one
      // root only.
      settings->root_dirs[0] = &root_[0];
      settings->root_dirs[1] = nullptr;
      settings->share_dir = &share_[0];
      settings->kind = NVC_KIND_AGENT;
      // Static, so the strings and the pointer array handed to master_commands_save_params stay
      // alive after the lambda, until the process is replaced or exits.
      static std::vector<std::string> argv;
      // The first argument is the current file, as for a master started from it; the parameters
      // follow.
      argv = {Bin("nv-master.current")};
      for (const std::string &arg : Params()) argv.push_back(arg);
      static std::vector<char *> pointers;
      // Pointers are taken only after argv is complete, because growing argv afterwards could move
      // the strings' buffers and leave these pointers dangling.
      for (std::string &arg : argv) pointers.push_back(&arg[0]);
      pointers.push_back(nullptr);
      master_commands_save_params(static_cast<int>(argv.size()), pointers.data());
      // A successful `act` replaces the process, so reaching the next line means it returned; the
      // child then reports the result and exits with 97.
      bool result = act();
      fprintf(stderr, "returned %d\n", result ? 1 : 0);
      _exit(97);
    }, until);
  }

  // The exact arguments the recorder that runs must receive, apart from a leading --self-update
  // after an update.
  std::vector<std::string> Params() const {
    std::vector<std::string> params = BaseArgs();
    params.insert(params.end(), {"-l", "debug"});
    return params;
  }
};

// Each case installs recorders, runs `act` as the master and checks which file ran and which files
// remain. For example, "update" installs previous and updated: the updated recorder runs from the
// current path with --self-update first, current then holds the updated text, and
// nv-master.updated is gone.
TEST_F(MasterReplaceTest, UpdateAndRollbackRunTheRightFile) {
  const auto rollback = [] { return master_commands_rollback_update("master"); };
  const auto update = [] { return master_commands_master_update(false); };
  const struct {
    const char *name;
    std::function<bool()> act;
    bool previous, updated;
    const char *ran;  // recorder that ends up running; null: the plain file runs on
    bool self_update;
    const char *current_after;  // recorder now installed as current ("" none)
    bool updated_after;
  } cases[] = {
      // A pending update stays pending: installing it would undo the rollback.
      {"rollback with a pending update", rollback, true, true, "previous", false, "previous", true},
      {"rollback without a previous version", rollback, false, true, nullptr, false, "", true},
      {"update", update, true, true, "updated", true, "updated", false},
      // No update: the current file runs again, without announcing one.
      {"update without a download", update, false, false, "current", false, "current", false},
  };
  // Each case runs SetUp again, so it starts over with its own recorders.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    InstallRecorder("nv-master.current", "current");
    if (c.previous) InstallRecorder("nv-master.previous", "previous");
    if (c.updated) InstallRecorder("nv-master.updated", "updated");
    // The files' texts are read before the run, because the run moves them; texts[i] belongs to
    // labels[i].
    std::string texts[3];
    const char *labels[3] = {"current", "previous", "updated"};
    for (int i = 0; i < 3; ++i) texts[i] = nv_test::ReadFile(Bin(std::string("nv-master.") + labels[i]));

    // The plain file that carries on is stopped once it has shown that it does.
    master_exec::run_result result = RunAsMaster(
        c.act, c.ran ? "" : "NMD00155T [start_master_common] File " + Bin("nv-master.current") +
                                " is not available");
    const std::string &log = result.err;
    if (c.ran) {
      record ran = Recorded(c.ran);
      ASSERT_TRUE(ran.ran) << result.err << log;
      std::vector<std::string> expected = Params();
      if (c.self_update) expected.insert(expected.begin(), "--self-update");
      EXPECT_EQ(ran.args, expected);
      // Whichever recorder ran was executed through the current path, so its file was moved into
      // place before the exec.
      EXPECT_EQ(ran.program, Bin("nv-master.current"));
      EXPECT_FALSE(ran.rollback_mark);
      EXPECT_EQ(result.exit_code, 0) << result.err;
    } else {
      // Shows that the plain file went on to the "not available" message instead of executing a
      // recorder.
      EXPECT_TRUE(result.saw_until) << result.err;
    }
    // Only the expected recorder ran; where none was expected, none ran at all.
    for (const char *label : labels) {
      if (!c.ran || strcmp(label, c.ran) != 0) {
        EXPECT_FALSE(Recorded(label).ran) << label;
      }
    }
    std::string current_after;
    // A label of "" matches nothing and leaves the expected content empty, as for the rollback
    // with no previous version.
    for (int i = 0; i < 3; ++i) {
      if (strcmp(labels[i], c.current_after) == 0) current_after = texts[i];
    }
    EXPECT_EQ(nv_test::ReadFile(Bin("nv-master.current")), current_after);
    EXPECT_EQ(nv_test::Exists(Bin("nv-master.updated")), c.updated_after);
    // The plain file removed the version that was rolled back.
    EXPECT_FALSE(nv_test::Exists(Bin("nv-master.failed")));
  }
}

class MasterUpdateRefusalTest : public master_test::ChildrenTest {};

// An update that does not answer "version" is refused while every child
// still runs: the request fails, the file is set aside, nothing is stopped.
TEST_F(MasterUpdateRefusalTest, AnUpdateThatDoesNotRunStopsNothing) {
  master_stop_grace_seconds = 2;
  InstallStub("kwo");
  master_commands_instances() = {Record("kwo", 0, INSTANCE_TYPE_CLIENT)};
  // One client instance is started, so the refused update has a running child that it must leave
  // alone.
  ASSERT_TRUE(start_instance(&master_commands_instances()[0], false));
  AwaitStarted();
  // The pid is kept so the test can show that the very same process still runs after the refusal.
  const uint32_t pid = master_commands_instances()[0].pid;
  // The file is executable but is not a program, so it cannot answer "version".
  nv_test::WriteFile(Bin("nv-master.updated"), master_exec::NotAProgram());
  chmod(Bin("nv-master.updated").c_str(), 0755);

  EXPECT_FALSE(master_commands_master_update(false));
  ASSERT_EQ(master_commands_instances().size(), 1u);
  EXPECT_EQ(master_commands_instances()[0].pid, pid);
  EXPECT_FALSE(nv_test::GoneOrZombie(static_cast<pid_t>(pid)));
  // The refused file is moved to nv-master.failed with its content unchanged, and
  // nv-master.updated no longer exists.
  EXPECT_FALSE(nv_test::Exists(Bin("nv-master.updated")));
  EXPECT_EQ(nv_test::ReadFile(Bin("nv-master.failed")), master_exec::NotAProgram());
  // The health report names the reason for the refusal.
  const std::string report = nvc_health_get_last_details();
  EXPECT_NE(report.find("Update " + Bin("nv-master.updated") + " does not answer its version"),
            std::string::npos)
      << report;
}

// ---- client programs ---------------------------------------------------------

class ClientRollbackTest : public master_test::ChildrenTest {};

TEST_F(ClientRollbackTest, WithoutInstancesOnlyTheFilesChange) {
  // For example, "current dropped for the plain file" has nv-kwo and nv-kwo.current but no
  // previous file: the rollback succeeds and removes current, so the plain file runs. With neither
  // a plain file nor a previous one, the rollback fails and current is kept.
  const struct {
    const char *name;
    bool plain, current, previous;
    bool result;
    const char *current_after;  // "" = absent
  } cases[] = {
      {"previous restored", true, true, true, true, "previous"},
      {"current dropped for the plain file", true, true, false, true, ""},
      {"nothing to run", false, true, false, false, "current"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The files are cleared first so that no case inherits the files of the one before it.
    for (const char *file : {"nv-kwo", "nv-kwo.current", "nv-kwo.previous"}) unlink(Bin(file).c_str());
    if (c.plain) InstallStub("kwo", "exit 0");
    if (c.current) InstallStub("kwo.current", "echo current");
    if (c.previous) InstallStub("kwo.previous", "echo previous");
    // The texts are read before the rollback, because the rollback moves previous onto current.
    const std::string previous_text = nv_test::ReadFile(Bin("nv-kwo.previous"));
    const std::string current_text = nv_test::ReadFile(Bin("nv-kwo.current"));

    EXPECT_EQ(master_commands_rollback_update("kwo"), c.result);
    std::string expected = strcmp(c.current_after, "previous") == 0  ? previous_text
                           : strcmp(c.current_after, "current") == 0 ? current_text
                                                                     : "";
    EXPECT_EQ(nv_test::ReadFile(Bin("nv-kwo.current")), expected);
    // No case leaves a previous file behind, whether it was restored or never existed.
    EXPECT_FALSE(nv_test::Exists(Bin("nv-kwo.previous")));
    EXPECT_TRUE(master_commands_instances().empty());
  }
}

TEST_F(ClientRollbackTest, NamesThatLeaveTheBinDirectoryAreRefused) {
  // x exists under the root so that an escaping name would point at a real directory.
  mkdir(root_->At("x").c_str(), 0755);
  InstallStub("kwo.previous");
  for (const char *name : {"../x/kwo", "", "kwo/../../x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(master_commands_rollback_update(name));
  }
  // Nothing was moved: the previous file is still where it was installed.
  EXPECT_TRUE(nv_test::Exists(Bin("nv-kwo.previous")));
}

TEST_F(ClientRollbackTest, RunningInstancesRestartFromThePreviousFile) {
  master_stop_grace_seconds = 5;
  // The sleep arguments differ per file, so a process's command line shows which file it was
  // started from.
  InstallStub("kwo.current", "exec sleep 300");
  InstallStub("kwo.previous", "exec sleep 301");
  // Another program whose name does not begin with the one rolled back.
  InstallStub("other", "exec sleep 302");
  std::vector<master_instance> &instances = master_commands_instances();
  instances = {Record("kwo", 0, INSTANCE_TYPE_CLIENT), Record("kwo", 1, INSTANCE_TYPE_CLIENT),
               Record("other", 0, INSTANCE_TYPE_CLIENT)};
  for (master_instance &record : instances) ASSERT_TRUE(start_instance(&record, false));
  AwaitStarted();
  std::vector<uint32_t> before;
  for (const master_instance &record : instances) before.push_back(record.pid);

  EXPECT_TRUE(master_commands_rollback_update("kwo"));
  ASSERT_EQ(instances.size(), 3u);
  EXPECT_FALSE(nv_test::Exists(Bin("nv-kwo.previous")));
  // The first two records are the kwo instances; the third is the other program.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(instances[i].instance_id);
    ASSERT_NE(instances[i].pid, 0u);
    EXPECT_NE(instances[i].pid, before[i]);
    EXPECT_TRUE(nv_test::GoneOrZombie(static_cast<pid_t>(before[i])));
    // Both run the restored file: the previous version's body.
    std::string cmdline_path = "/proc/" + std::to_string(instances[i].pid) + "/cmdline";
    // Eventually, because the stub only execs sleep after it starts. "exec sleep 301" leaves the
    // 10 bytes "sleep\0301\0" in the command line.
    EXPECT_TRUE(nv_test::Eventually([&] {
      return nv_test::ReadFile(cmdline_path) == std::string("sleep\0" "301\0", 10);
    })) << nv_test::ReadFile(cmdline_path);
  }
  // The other program keeps its process.
  EXPECT_EQ(instances[2].pid, before[2]);
}

// ---- primary master ----------------------------------------------------------

TEST(MasterPrimaryTest, ActiveRoleOfAHigherPriorityProductWins) {
  // The temporary directory lies outside /var, so the log and the markers are still there after
  // the child, with its tmpfs over /var, has ended.
  nv_test::TempDir bin;
  std::string report = nv_test::RunInChild([&]() -> std::string {
    std::string failed = nv_test::EnterPrivateMounts();
    if (!failed.empty()) return failed;
    // The tmpfs is mounted in the child's own mount namespace, so the host's /var is left as it
    // is.
    if (mount("none", "/var", "tmpfs", 0, nullptr) != 0) return "tmpfs over /var failed";
    const std::string lib = "/var/norvane/lib/";
    for (const char *dir : {"unified-agent", "kiv-agent", "pex-agent", "yo-agent"}) {
      if (nvc_path_make_dirs_a((lib + dir).c_str()) != 0) return "mkdir failed";
    }
    // The log goes to a file in the temporary directory so that the parent can read it after the
    // child ends.
    const std::string log_path = bin.At("log");
    log_config log = {};
    log.level = nvc_log_level::debug;
    log.mode = log_mode_stderr;
    log.log_file_path = log_path.c_str();
    log.log_file_mbytes = 16;
    nvc_log_configure(&log);
    nvc_config_settings *settings = nvc_config_get_settings();
    settings->kind = NVC_KIND_AGENT;
    settings->product = "unified";
    // The root and share directories are cleared before zrt_config_init_root_dirs fills them in
    // for the product "unified".
    for (char *&dir : settings->root_dirs) dir = nullptr;
    settings->share_dir = nullptr;
    zrt_config_init_root_dirs(settings->root_dirs, &settings->share_dir, settings->base_reg_paths,
                              &settings->share_dir2, "unified");
    const std::string program = bin.At("nv-master");
    // The presence of nv-pex-agent next to the program marks the master as installed by pex;
    // without it, the master counts as universal.
    const std::string pex_marker = bin.At("nv-pex-agent");

    // Each step changes the host and states the answer.
    const auto set_role = [&](const char *dir, const char *uuid) {
      // The entry is removed first, so a null uuid leaves the product with no active role.
      zrt_config_remove_entry_from((lib + dir).c_str(), "role_instance_uuid");
      if (uuid) {
        zrt_config_store_entry_to((lib + dir).c_str(), "role_instance_uuid", uuid,
                                  static_cast<int32_t>(strlen(uuid)), 0, ZRT_CONFIG_MODE_DEFAULT);
      }
    };
    char own[] = "OWN-UUID";
    // The steps build on each other. Step one installs the master by pex with a role of its own,
    // while kiv, a higher-priority product, has another instance's role active, so the master is
    // not primary. The last step restores the same state and gives the same answer.
    const struct {
      const char *name;
      std::function<void()> change;
      bool primary;
    } steps[] = {
        {"installed by pex, kiv role active",
         [&] {
           settings->role_instance_uuid = own;
           nv_test::WriteFile(pex_marker, "");
           set_role("pex-agent", "OWN-UUID");
           set_role("kiv-agent", "OTHER-UUID");
         },
         false},
        {"the kiv role is this master's own", [&] { set_role("kiv-agent", "OWN-UUID"); }, true},
        {"only a lower priority role active",
         [&] {
           set_role("kiv-agent", nullptr);
           set_role("yo-agent", "OTHER-UUID");
         },
         true},
        {"kiv role again, but this master is universal",
         [&] {
           set_role("kiv-agent", "OTHER-UUID");
           unlink(pex_marker.c_str());
         },
         true},
        {"installed by pex again, but no role of its own",
         [&] {
           nv_test::WriteFile(pex_marker, "");
           settings->role_instance_uuid = nullptr;
         },
         true},
        {"a role, but kind remote",
         [&] {
           settings->role_instance_uuid = own;
           settings->kind = NVC_KIND_REMOTE;
         },
         true},
        {"kind agent again", [&] { settings->kind = NVC_KIND_AGENT; }, false},
    };
    // Wrong answers are gathered into the text the child returns, and the parent expects that text
    // to be empty.
    std::string errors;
    for (const auto &step : steps) {
      step.change();
      if (master_commands_is_primary(program.c_str()) != step.primary) {
        errors += std::string(step.name) + ": wrong answer\n";
      }
    }
    return errors;
  });
  // A report that begins with "skip:" skips the test instead of failing it.
  if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
  const std::string log = nv_test::ReadFile(bin.At("log"));
  // The line written at the first step, where the kiv role of another instance wins.
  EXPECT_NE(log.find("NMD00174I [master_commands_is_primary] Current master is not primary (role "
                     "instance 'OTHER-UUID' of product 'kiv' is active on the host)"),
            std::string::npos)
      << log;
  // The line written at the fourth step, once the marker is gone and the master counts as
  // universal.
  EXPECT_NE(log.find("NMD00176D [master_commands_is_primary] Current master is primary (installed "
                     "as universal: '" + bin.At("nv-master") + "')"),
            std::string::npos)
      << log;
}

}  // namespace
