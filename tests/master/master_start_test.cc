// Start-up of nv-master: the saved parameters, the master file names, the
// promotion of a downloaded master, and (with the real program) the
// execution of the current file and the switch into the agent's SELinux
// domain through a stand-in libselinux.
#include "master/master_start.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "master/master_exec_fixture.h"
#include "support/nv_test_util.h"
#include "transport/nvc_config.h"

namespace {

using master_exec::ExecTest;
using master_exec::ModeOf;
namespace fs = std::filesystem;
using master_exec::record;

// Saves argv (program path first) and hands back the saved parameters; the
// strings live as long as the test's vector.
std::vector<std::string> SaveAndRead(std::vector<std::string> &argv, int32_t *count) {
  std::vector<char *> pointers;
  for (std::string &arg : argv) pointers.push_back(&arg[0]);
  pointers.push_back(nullptr);
  master_commands_save_params(static_cast<int>(argv.size()), pointers.data());
  char **params = nullptr;
  master_commands_stored_params(count, &params);
  std::vector<std::string> out;
  for (int32_t i = 0; i < *count; ++i) out.push_back(params[i] ? params[i] : "(null)");
  // The array ends with a null entry after the kept ones.
  EXPECT_EQ(params[*count], nullptr);
  return out;
}

TEST(MasterParamsTest, DaemonModeAndSelfUpdateAreDroppedAndTheKeyKept) {
  const struct {
    std::vector<std::string> argv;
    std::vector<std::string> saved;
  } cases[] = {
      {{"/bin/nv-master", "-d", "-i", "3", "--daemon-mode", "--self-update"}, {"-i", "3"}},
      {{"/bin/nv-master"}, {}},
      // The master's own re-execution may still need the key to provision.
      {{"/bin/nv-master", "--self-update", "--key", "k-1", "-d", "-l", "debug", "-d"},
       {"--key", "k-1", "-l", "debug"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.argv.size());
    int32_t count = -1;
    EXPECT_EQ(SaveAndRead(c.argv, &count), c.saved);
    EXPECT_EQ(count, static_cast<int32_t>(c.saved.size()));
    EXPECT_STREQ(master_commands_own_path(), c.argv[0].c_str());
  }
}

TEST(MasterParamsTest, MasterFileNamesFollowTheProgramPathAndTheKind) {
  nv_test::SavedSettings saved;
  const struct {
    const char *argv0;
    nvc_kind kind;
    const char *orig, *current, *updated, *previous, *failed;
  } cases[] = {
      {"/opt/b/bin/nv-master", NVC_KIND_AGENT, "nv-master", "nv-master.current",
       "nv-master.updated", "nv-master.previous", "nv-master.failed"},
      {"/opt/b/bin/nv-master.current", NVC_KIND_AGENT, "nv-master", "nv-master.current",
       "nv-master.updated", "nv-master.previous", "nv-master.failed"},
      // Cut at the first ".current", wherever it is.
      {"nv-master.current.old", NVC_KIND_AGENT, "nv-master", "nv-master.current.old",
       "nv-master.updated", "nv-master.previous", "nv-master.failed"},
      // The fixed names follow the kind, the running names the path.
      {"/x.current/my-master-remote", NVC_KIND_REMOTE, "my-master-remote",
       "my-master-remote.current", "nv-master-remote.updated", "nv-master-remote.previous",
       "nv-master-remote.failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argv0);
    std::vector<std::string> argv = {c.argv0};
    int32_t count = 0;
    SaveAndRead(argv, &count);
    nvc_config_get_settings()->kind = c.kind;
    EXPECT_STREQ(orig_master_name(), c.orig);
    EXPECT_STREQ(current_master_name(), c.current);
    EXPECT_STREQ(master_updated_name(), c.updated);
    EXPECT_STREQ(master_previous_name(), c.previous);
    EXPECT_STREQ(master_failed_name(), c.failed);
  }
}

// Master files by label: programs that answer "version" (each its own
// text), and updates that do not.
std::string MasterFile(const std::string &label) {
  if (label.empty()) return "";
  if (label == "junk") return master_exec::NotAProgram();
  if (label == "fails") return "#!/bin/sh\nexit 1\n";
  if (label == "mute") return "#!/bin/sh\nexit 0\n";
  return "#!/bin/sh\n# " + label + "\necho 'Process Master'\necho 'version 2.24.2'\n";
}

TEST(MasterPromotionTest, UpdateThatRunsBecomesCurrentAndTheOldCurrentPrevious) {
  nv_test::SavedSettings saved;
  nv_test::TempDir root;
  mkdir(root.At("bin").c_str(), 0755);
  std::string root_text = root.path();
  nvc_config_settings *settings = nvc_config_get_settings();
  settings->root_dirs[0] = &root_text[0];
  settings->root_dirs[1] = nullptr;
  settings->kind = NVC_KIND_AGENT;
  std::vector<std::string> argv = {root.At("bin/nv-master")};
  int32_t count = 0;
  SaveAndRead(argv, &count);

  // Files present before ("" = absent; mode 0 = not executable) and after,
  // by label (MasterFile).
  const struct {
    const char *name;
    bool failed;
    const char *current;
    mode_t current_mode;
    const char *updated;
    bool installed;
    const char *current_after, *previous_after, *failed_after;
  } cases[] = {
      {"full set", true, "old", 0755, "new", true, "new", "old", ""},
      {"update only", false, "", 0, "new", true, "new", "", ""},
      {"no update", true, "old", 0755, "", false, "old", "", ""},
      // Only a usable current file is kept as the previous version.
      {"current not executable", false, "old", 0644, "new", true, "new", "", ""},
      // An update that does not answer "version" is set aside as the failed
      // master; the current file stays.
      {"update that is no program", true, "old", 0755, "junk", false, "old", "", "junk"},
      {"update that fails", false, "old", 0755, "fails", false, "old", "", "fails"},
      {"update that prints no version", false, "", 0, "mute", false, "", "", "mute"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *file : {"nv-master.current", "nv-master.updated", "nv-master.previous",
                             "nv-master.failed"}) {
      unlink(root.At(std::string("bin/") + file).c_str());
    }
    if (c.failed) nv_test::WriteFile(root.At("bin/nv-master.failed"), "bad");
    if (*c.current) {
      nv_test::WriteFile(root.At("bin/nv-master.current"), MasterFile(c.current));
      chmod(root.At("bin/nv-master.current").c_str(), c.current_mode);
    }
    if (*c.updated) {
      nv_test::WriteFile(root.At("bin/nv-master.updated"), MasterFile(c.updated));
      chmod(root.At("bin/nv-master.updated").c_str(), 0600);
    }

    EXPECT_EQ(master_commands_check_updated_exists(), c.installed);
    EXPECT_FALSE(nv_test::Exists(root.At("bin/nv-master.updated")));
    EXPECT_EQ(nv_test::ReadFile(root.At("bin/nv-master.current")), MasterFile(c.current_after));
    EXPECT_EQ(nv_test::ReadFile(root.At("bin/nv-master.previous")), MasterFile(c.previous_after));
    EXPECT_EQ(nv_test::ReadFile(root.At("bin/nv-master.failed")), MasterFile(c.failed_after));
    if (c.installed) {
      EXPECT_EQ(ModeOf(root.At("bin/nv-master.current")), "755");
    }
  }
}

// ---- the real program ---------------------------------------------------------

class MasterExecChainTest : public ExecTest {};

TEST_F(MasterExecChainTest, UpdateIsPromotedAndRunInTheSameProcessWithSelfUpdate) {
  nv_test::WriteFile(Bin("nv-master.failed"), "broken");
  InstallRecorder("nv-master.current", "old");
  InstallRecorder("nv-master.updated", "new", 0600);
  const std::string old_text = nv_test::ReadFile(Bin("nv-master.current"));
  const std::string new_text = nv_test::ReadFile(Bin("nv-master.updated"));
  std::vector<std::string> args = BaseArgs();
  args.insert(args.end(), {"--key", "secret-test-key-1234", "-l", "debug", "--proxy",
                           "http://user:proxy/pw 1@127.0.0.1:9"});

  master_exec::run_result result = Run(Bin("nv-master"), args);
  EXPECT_EQ(result.exit_code, 0) << result.err;

  record ran = Recorded("new");
  ASSERT_TRUE(ran.ran) << result.err << Log();
  EXPECT_FALSE(Recorded("old").ran);
  EXPECT_EQ(ran.pid, WrapperPid());
  EXPECT_EQ(ran.program, Bin("nv-master.current"));
  std::vector<std::string> expected = {"--self-update"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(ran.args, expected);
  EXPECT_FALSE(ran.fd7_open);
  EXPECT_FALSE(ran.rollback_mark);

  EXPECT_FALSE(nv_test::Exists(Bin("nv-master.failed")));
  EXPECT_FALSE(nv_test::Exists(Bin("nv-master.updated")));
  EXPECT_EQ(nv_test::ReadFile(Bin("nv-master.current")), new_text);
  EXPECT_EQ(ModeOf(Bin("nv-master.current")), "755");
  EXPECT_EQ(nv_test::ReadFile(Bin("nv-master.previous")), old_text);

  // The key went on to the new master, but never into the log.
  const std::string log = Log();
  EXPECT_NE(log.find("NMD00163T [start_master_common] Starting master " + Bin("nv-master.current")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Param: 9 - ****************1234"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-test-key"), std::string::npos);
  // So did the proxy, whose password no parameter line shows either.
  EXPECT_NE(log.find("Param: 13 - http://user:***@127.0.0.1:9"), std::string::npos) << log;
  EXPECT_NE(log.find("NMD00166D [master_commands_stored_params] Index 11, o: "
                     "http://user:***@127.0.0.1:9"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("proxy/pw"), std::string::npos) << log;
}

TEST_F(MasterExecChainTest, PlainStartRunsTheCurrentFileOrCarriesOn) {
  const struct {
    const char *name;
    bool current;         // an executable current file
    const char *updated;  // a downloaded update: "recorder", "junk" or none
    bool as_current;      // the program runs from its ".current" name
    const char *ran;      // recorder that runs, or null: the program carries on
  } cases[] = {
      {"current only", true, nullptr, false, "current"},
      {"neither", false, nullptr, false, nullptr},
      // The current file never promotes or re-executes.
      {"running as current", false, "recorder", true, nullptr},
      // An update that is no program stays out of the way, unannounced.
      {"update that does not run", true, "junk", false, "current"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.current) InstallRecorder("nv-master.current", "current");
    if (c.updated && strcmp(c.updated, "recorder") == 0) {
      InstallRecorder("nv-master.updated", "updated");
    }
    if (c.updated && strcmp(c.updated, "junk") == 0) {
      nv_test::WriteFile(Bin("nv-master.updated"), MasterFile("junk"));
      chmod(Bin("nv-master.updated").c_str(), 0755);
    }
    std::string program = Bin("nv-master");
    if (c.as_current) {
      program = Bin("nv-master.current");
      fs::copy_file(Bin("nv-master"), program);
    }
    std::vector<std::string> args = BaseArgs();
    args.insert(args.end(), {"-l", "debug"});
    // A master that carries on is stopped once it has shown that it does.
    const std::string carries_on =
        c.as_current ? "00000T [start_updated_version] Current version has been already started"
                     : "NMD00155T [start_master_common] File " + Bin("nv-master.current") +
                           " is not available";
    master_exec::run_result result = Run(program, args, c.ran ? "" : carries_on);
    if (c.ran) {
      record ran = Recorded(c.ran);
      ASSERT_TRUE(ran.ran) << result.err;
      EXPECT_EQ(ran.pid, WrapperPid());
      EXPECT_EQ(ran.args, args);
      EXPECT_FALSE(nv_test::Exists(Bin("nv-master.updated")));
      EXPECT_EQ(nv_test::ReadFile(Bin("nv-master.failed")),
                c.updated ? MasterFile(c.updated) : "");
      continue;
    }
    EXPECT_TRUE(result.saw_until) << result.err;
    if (c.as_current) {
      EXPECT_TRUE(nv_test::Exists(Bin("nv-master.updated")));
      EXPECT_FALSE(nv_test::Exists(Bin("nv-master.previous")));
    } else {
      EXPECT_NE(result.err.find("NMD00157T [master_commands_check_updated_exists] Updated version "
                                "doesn't exist"),
                std::string::npos)
          << result.err;
    }
  }
}

// A current file that the kernel refuses: the plain file runs the master
// itself, instead of handing the bytes to a shell.
TEST_F(MasterExecChainTest, ACurrentFileTheKernelRefusesLeavesThePlainFileRunning) {
  nv_test::WriteFile(Bin("nv-master.current"), MasterFile("junk"));
  chmod(Bin("nv-master.current").c_str(), 0755);
  std::vector<std::string> args = BaseArgs();
  args.insert(args.end(), {"-l", "debug"});
  master_exec::run_result result =
      Run(Bin("nv-master"), args, "[master_commands_is_primary] Current master is primary");
  EXPECT_TRUE(result.saw_until) << result.err;
  EXPECT_NE(result.err.find("NMD00237E [linux_start_master] Unable to start " +
                            Bin("nv-master.current") + ": (8) Exec format error"),
            std::string::npos)
      << result.err;
}

TEST_F(MasterExecChainTest, RealUpdatedBinaryTakesOverTheProcess) {
  fs::copy_file(Bin("nv-master"), Bin("nv-master.updated"));
  std::vector<std::string> args = BaseArgs();
  args.insert(args.end(), {"-l", "debug"});
  master_exec::run_result result =
      Run(Bin("nv-master"), args, "[start_updated_version] Current version has been already started");
  EXPECT_TRUE(result.saw_until) << result.err;
  EXPECT_EQ(ModeOf(Bin("nv-master.current")), "755");

  // Both halves of the chain log under the one pid the wrapper had. The
  // local file starts afresh with every start; standard error keeps both.
  const std::string &log = result.err;
  const std::string pid = "nv-master[" + WrapperPid() + "]: ";
  const std::string current_pid = "nv-master.current[" + WrapperPid() + "]: ";
  EXPECT_NE(log.find(pid + "NMD00238T [linux_start_master] Executing " + Bin("nv-master.current")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(current_pid + "00000T [start_updated_version] Checking whether current version is "
                           "started " + Bin("nv-master.current")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(current_pid + "00000T [start_updated_version] Current version has been already "
                           "started"),
            std::string::npos)
      << log;
}

TEST_F(MasterExecChainTest, AtMost253ArgumentsFollowTheProgram) {
  InstallRecorder("nv-master.updated", "new");
  std::vector<std::string> args = BaseArgs();
  while (args.size() < 300) args.insert(args.end(), {"-t", "standalone"});
  master_exec::run_result result = Run(Bin("nv-master"), args);

  record ran = Recorded("new");
  ASSERT_TRUE(ran.ran) << result.err;
  std::vector<std::string> expected = {"--self-update"};
  expected.insert(expected.end(), args.begin(), args.begin() + 252);
  EXPECT_EQ(ran.args, expected);
}

TEST_F(MasterExecChainTest, DaemonModeIsNotHandedOn) {
  InstallRecorder("nv-master.updated", "new");
  std::vector<std::string> args = BaseArgs();
  args.insert(args.end(), {"-d", "--daemon-mode"});
  master_exec::run_result result = Run(Bin("nv-master"), args);
  EXPECT_EQ(result.exit_code, 0);

  // The daemon, not the process the test started, runs the new file.
  ASSERT_TRUE(nv_test::Eventually([&] { return Recorded("new").ran; })) << result.err << Log();
  record ran = Recorded("new");
  std::vector<std::string> expected = {"--self-update"};
  expected.insert(expected.end(), args.begin(), args.begin() + 6);
  EXPECT_EQ(ran.args, expected);
  std::string pid_file = nv_test::ReadFile(root_ + "/run/nv-master.pid");
  EXPECT_EQ(ran.pid + "\n", pid_file);
}

// ---- SELinux, through the stand-in library ----------------------------------

class MasterSelinuxTest : public ExecTest {
 protected:
  // Runs the master with the stand-in library and the given starting state;
  // returns the calls it recorded, each as "<call> <argument>", all of which
  // must come from the pid the test started.
  std::vector<std::string> RunWith(const std::vector<std::string> &state) {
    std::vector<std::string> env = {
        "LD_LIBRARY_PATH=" + std::string(NV_BINARY_DIR) + "/tests/selinux-stub",
        "NV_SELINUX_STUB_LOG=" + dir_->At("selinux.log")};
    env.insert(env.end(), state.begin(), state.end());
    std::vector<std::string> args = BaseArgs();
    args.insert(args.end(), {"-l", "trace"});
    // Start-up goes on to its end whatever the library did.
    master_exec::run_result result =
        Run(Bin("nv-master"), args, "[start_updated_version] Updated renamed 0", env);
    EXPECT_TRUE(result.saw_until) << result.err;
    std::vector<std::string> calls;
    std::istringstream lines(nv_test::ReadFile(dir_->At("selinux.log")));
    for (std::string line; std::getline(lines, line);) {
      size_t blank = line.find(' ');
      EXPECT_EQ(line.substr(0, blank), WrapperPid()) << line;
      calls.push_back(line.substr(blank + 1));
    }
    return calls;
  }
};

TEST_F(MasterSelinuxTest, ReExecutesIntoTheAgentDomainOrAFallback) {
  const std::string agent_mls = "system_u:system_r:norvane_agent_t:s0-s15:c0.c1023";
  const std::string agent = "system_u:system_r:norvane_agent_t:s0";
  const std::string service = "system_u:system_r:unconfined_service_t:s0";
  const std::string unconfined = "system_u:system_r:unconfined_t:s0";
  const std::string sysadm = "system_u:system_r:sysadm_t:s0-s15:c0.c1023";
  const std::string init = "system_u:system_r:init_t:s0";
  const struct {
    const char *name;
    std::vector<std::string> state;
    std::vector<std::string> calls;
  } cases[] = {
      {"disabled", {"NV_SELINUX_STUB_ENABLED=0"}, {"is_selinux_enabled 0"}},
      {"moves into the agent domain",
       {},
       {"is_selinux_enabled 1", "getcon_raw " + init, "setexeccon_raw " + agent_mls,
        // The re-executed process finds itself in the domain.
        "is_selinux_enabled 1", "getcon_raw " + agent_mls}},
      {"already there, in capitals",
       {"NV_SELINUX_STUB_CONTEXT=SYSTEM_U:SYSTEM_R:NORVANE_AGENT_T:S0"},
       {"is_selinux_enabled 1", "getcon_raw SYSTEM_U:SYSTEM_R:NORVANE_AGENT_T:S0"}},
      {"agent domain refused from an unconfined domain",
       {"NV_SELINUX_STUB_CONTEXT=" + unconfined, "NV_SELINUX_STUB_REFUSE=norvane_agent_t"},
       {"is_selinux_enabled 1", "getcon_raw " + unconfined, "refused " + agent_mls,
        "refused " + agent}},
      {"agent domain refused from another domain",
       {"NV_SELINUX_STUB_REFUSE=norvane_agent_t"},
       {"is_selinux_enabled 1", "getcon_raw " + init, "refused " + agent_mls, "refused " + agent,
        "setexeccon_raw " + service, "is_selinux_enabled 1", "getcon_raw " + service,
        "refused " + agent_mls, "refused " + agent}},
      {"everything refused",
       {"NV_SELINUX_STUB_REFUSE=_t:s0"},
       {"is_selinux_enabled 1", "getcon_raw " + init, "refused " + agent_mls, "refused " + agent,
        "refused " + service, "refused " + unconfined, "refused " + sysadm,
        "setexeccon_raw (default)"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(dir_->At("selinux.log").c_str());
    EXPECT_EQ(RunWith(c.state), c.calls);
  }
}

}  // namespace
