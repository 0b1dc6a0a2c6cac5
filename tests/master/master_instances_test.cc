// The master's children, run for real: stub client programs in a temporary
// root directory record how they were started; the tests stop, crash and
// restart them and look at the processes and files.
#include "master/master_instances.h"

#include <sys/resource.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/master/master_children_fixture.h"

namespace {

using master_test::ChildrenTest;
using master_test::kIgnoresInt;
using master_test::kSleeps;

// gtest takes ownership of the environment object and applies it to the whole test binary; the
// returned pointer is kept only so that the registration runs during static initialisation.
const auto *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new nv_test::ProcessEnvironment);

// Adds a start helper to ChildrenTest that puts every record it starts onto the master's own
// instance list, so that the reap, restart and stop functions under test find it there.
class InstancesTest : public ChildrenTest {
 protected:
  // Starts a record of the program and keeps it.
  master_instance &Start(const std::string &name, uint32_t index,
                         uint32_t type = INSTANCE_TYPE_CLIENT) {
    // The record is started on the stack and then copied into the list. The returned reference
    // points at the list's last element, so it stays usable only until the list grows or is
    // cleared.
    master_instance record = Record(name, index, type);
    EXPECT_TRUE(start_instance(&record, false)) << name;
    // A non-zero pid is what the other tests read as "a process exists for this record".
    EXPECT_NE(record.pid, 0u);
    master_commands_instances().push_back(record);
    return master_commands_instances().back();
  }
};

// A trailing "-remote" is cut before the index is appended. For example, "updater-remote" with
// index 0 gives "updater0", and "-remote" with index 1 leaves only "1". "remote" has no dash and
// stays, and "kwo-remotex" keeps its text because "-remote" is not at the end.
TEST(InstanceIdTest, DropsOnlyATrailingRemoteFromLongerNames) {
  struct {
    const char *name;
    uint32_t index;
    const char *id;
  } cases[] = {
      {"updater", 0, "updater0"}, {"updater-remote", 0, "updater0"}, {"kwo", 12, "kwo12"},
      {"-remote", 1, "1"},        {"remote", 3, "remote3"},          {"kwo-remotex", 0, "kwo-remotex0"},
  };
  for (const auto &c : cases) {
    // The id is written into caller storage of the master's fixed text size.
    char id[MASTER_INSTANCE_TEXT_SIZE];
    master_commands_make_instance_id(c.name, c.index, id);
    EXPECT_STREQ(id, c.id) << c.name;
  }
}

// The value of one variable in the environment a process was started with
// ("(none)" when it has none). A stub reads as empty while it executes its
// sleep (the kernel shows no environment between the two programs), so the
// block is read until it holds something: the master's own environment is
// never empty.
std::string StartEnvironment(uint32_t pid, const std::string &name) {
  // The environ file holds NUL-separated NAME=value entries.
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  std::string block;
  // The assignment inside the lambda keeps the last block read, so the parsing below sees the
  // first non-empty read.
  EXPECT_TRUE(nv_test::Eventually([&] { return !(block = nv_test::ReadFile(path)).empty(); }))
      << path;
  std::istringstream entries(block);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    // The match includes the '=' so that a variable whose name only begins with `name` is not
    // taken. An entry shorter than the prefix compares unequal.
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
  }
  // Absence is returned as text so that the case tables can expect it with a plain string
  // comparison.
  return "(none)";
}

// Each case sets the kind and the saved parameters, then starts a fresh stub and compares its real
// argv, environment, process group and nice value with the table.
TEST_F(InstancesTest, StartsEachChildWithItsExactArgumentsInItsOwnGroup) {
  const char kSecret[] = "http://user:pa/ss@proxy.test:3128";
  const char kPlain[] = "http://proxy.test:3128";
  struct {
    nvc_kind kind;
    const char *name;
    uint32_t type;
    uint32_t index;
    // Parameters as saved for the master. The child gets them rebuilt after "-s", "-i" and its id;
    // for an updater the id reads "<index>unified".
    std::vector<std::string> saved;
    std::vector<std::string> expected;
    // "(none)" means the variable is absent, which matches StartEnvironment's sentinel.
    const char *handed_proxy;  // in the child's environment
  } cases[] = {
      // The API key never reaches a child.
      {NVC_KIND_AGENT, "kwo", INSTANCE_TYPE_CLIENT, 2,
       {"-H", "127.0.0.1", "--key", "SECRET", "-t", "standalone"},
       {"-s", "-i", "2", "-H", "127.0.0.1", "-t", "standalone"}, "(none)"},
      // A value that looks like an option is still a value; a trailing
      // "--key" has none.
      {NVC_KIND_AGENT, "updater", INSTANCE_TYPE_UPDATER, 0,
       {"-d", "--root-dir", "--key", "--self-update", "-l", "debug", "--daemon-mode", "--key"},
       {"-s", "-i", "0unified", "--root-dir", "--key", "-l", "debug"}, "(none)"},
      // Only agents run their children at nice 10.
      {NVC_KIND_REMOTE, "updater-remote", INSTANCE_TYPE_UPDATER, 0,
       {"--key", "K", "-P", "443"},
       {"-s", "-i", "0unified", "-P", "443"}, "(none)"},
      // A proxy password never stands on a child's command line: the proxy
      // in force reaches the child in its environment, and no other
      // "--proxy" stays to override it there.
      {NVC_KIND_AGENT, "kwo", INSTANCE_TYPE_CLIENT, 1,
       {"-H", "127.0.0.1", "--proxy", kPlain, "--proxy", kSecret, "-l", "t"},
       {"-s", "-i", "1", "-H", "127.0.0.1", "-l", "t"}, kSecret},
      // One that holds none stays where it was; an overridden secret one goes.
      {NVC_KIND_AGENT, "kwo", INSTANCE_TYPE_CLIENT, 3,
       {"--proxy", kSecret, "--proxy", kPlain, "-H", "--proxy"},
       {"-s", "-i", "3", "--proxy", kPlain, "-H", "--proxy"}, "(none)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The kind is a global setting read when the child starts, so it must be set before Start. It
    // decides the nice value checked below.
    nvc_config_get_settings()->kind = c.kind;
    SaveParams(c.saved);
    InstallStub(c.name);
    master_instance &record = Start(c.name, c.index, c.type);

    std::vector<std::string> expected = c.expected;
    // argv[0] is the full path of the stub in the bin directory, so it is prefixed to the expected
    // arguments.
    expected.insert(expected.begin(), Bin(std::string("nv-") + c.name));
    EXPECT_EQ(ArgsOf(record.pid), expected);
    // In the fourth case the later, password-bearing --proxy is the one in force and is handed
    // over. In the fifth case the plain one comes last, so it stays on the command line and
    // nothing is handed over.
    EXPECT_EQ(StartEnvironment(record.pid, NVC_CONFIG_PROXY_VARIABLE), c.handed_proxy);
    // The master's own environment, which the commands it runs inherit,
    // never holds it.
    EXPECT_EQ(getenv(NVC_CONFIG_PROXY_VARIABLE), nullptr);
    pid_t pid = static_cast<pid_t>(record.pid);
    // Field 5 of /proc/<pid>/stat is the process group. Equal to the pid, it shows that the child
    // leads a group of its own.
    EXPECT_EQ(nv_test::ProcStatField(pid, 5), std::to_string(pid));
    int own_nice = getpriority(PRIO_PROCESS, 0);
    // Field 19 is the nice value. Agents expect 10, while other kinds keep the test process's own
    // value.
    EXPECT_EQ(nv_test::ProcStatField(pid, 19),
              std::to_string(c.kind == NVC_KIND_AGENT ? 10 : own_nice));
  }
}

// 300 parameters are saved. argv then holds 1 path, 3 leading arguments ("-s", "-i", "0") and the
// first 252 parameters, so p0 sits at index 4, p251 is last, and p252 to p299 are dropped.
TEST_F(InstancesTest, KeepsAtMost252SavedParameters) {
  std::vector<std::string> saved;
  for (int i = 0; i < 300; ++i) saved.push_back("p" + std::to_string(i));
  SaveParams(saved);
  InstallStub("kwo");
  std::vector<std::string> args = ArgsOf(Start("kwo", 0).pid);
  ASSERT_EQ(args.size(), 1u + 3u + 252u);
  EXPECT_EQ(args[4], "p0");
  EXPECT_EQ(args.back(), "p251");
}

TEST_F(InstancesTest, PromotesAnUpdatedFileBeforeTheStart) {
  InstallStub("kwo.current", kSleeps, "1.0");
  InstallStub("kwo.updated", kSleeps, "2.0");
  // The update is made non-executable so that the mode 755 checked afterwards must come from the
  // promotion itself.
  chmod(Bin("nv-kwo.updated").c_str(), 0644);
  std::string old_current = nv_test::ReadFile(Bin("nv-kwo.current"));
  std::string update = nv_test::ReadFile(Bin("nv-kwo.updated"));

  std::vector<std::string> args = ArgsOf(Start("kwo", 2).pid);
  ASSERT_FALSE(args.empty());
  // The program run is .current, with the update's content. The old .current content moves to
  // .previous, and .updated is gone.
  EXPECT_EQ(args[0], Bin("nv-kwo.current"));
  EXPECT_EQ(nv_test::ReadFile(Bin("nv-kwo.current")), update);
  EXPECT_EQ(nv_test::ReadFile(Bin("nv-kwo.previous")), old_current);
  EXPECT_EQ(ModeOf(Bin("nv-kwo.current")), "755");
  EXPECT_FALSE(nv_test::Exists(Bin("nv-kwo.updated")));
}

TEST_F(InstancesTest, ChoosesTheProgramFile) {
  struct {
    const char *title;
    std::vector<std::string> files;  // suffixes of nv-kwo present, "" for the plain file
    bool rollback;
    const char *result;  // suffix of the chosen file, or null
    const char *current_from;  // which file's content .current then holds, or null for none
    const char *health;
  } cases[] = {
      {"rollback restores the previous version", {"", ".current", ".previous"}, true, ".current",
       ".previous", ""},
      {"rollback without a previous version falls back to the plain file", {"", ".current"}, true,
       "", nullptr, ""},
      {"rollback with nothing to go back to", {".current"}, true, nullptr, ".current",
       "No previous version of"},
      {"plain file", {""}, false, "", nullptr, ""},
      {"no file at all", {}, false, nullptr, nullptr, "is unavailable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.title);
    // The bin directory is rebuilt for every case so that no file from an earlier case is left
    // when the path is chosen.
    nv_test::RemoveTree(Bin(""));
    mkdir(Bin("").c_str(), 0755);
    // Cleared so that the details checked at the end come from this case only.
    nvc_health_clear();
    for (const std::string &suffix : c.files) InstallStub("kwo" + suffix, kSleeps, suffix);
    // The content is captured before the call so that the test can tell which file .current holds
    // afterwards.
    std::string from = c.current_from ? nv_test::ReadFile(Bin(std::string("nv-kwo") + c.current_from))
                                      : std::string();
    // Mode 0700 lets a successful rollback show that it resets the mode to 755.
    if (c.current_from) chmod(Bin(std::string("nv-kwo") + c.current_from).c_str(), 0700);

    std::string plain = Bin("nv-kwo");
    const char *chosen = master_commands_agent_path(plain.c_str(), c.rollback);
    if (c.result) {
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(std::string(chosen), plain + c.result);
    } else {
      EXPECT_EQ(chosen, nullptr);
    }
    if (c.current_from) {
      EXPECT_EQ(nv_test::ReadFile(Bin("nv-kwo.current")), from);
    } else {
      EXPECT_FALSE(nv_test::Exists(Bin("nv-kwo.current")));
    }
    // A successful rollback moves .previous onto .current rather than copying it.
    if (c.rollback && c.result && std::string(c.result) == ".current") {
      EXPECT_EQ(ModeOf(Bin("nv-kwo.current")), "755");
      EXPECT_FALSE(nv_test::Exists(Bin("nv-kwo.previous")));
    }
    // An empty expected text is found at position 0, so for those cases the details are not
    // checked.
    EXPECT_NE(std::string(nvc_health_get_last_details()).find(c.health), std::string::npos)
        << nvc_health_get_last_details();
  }
}

TEST_F(InstancesTest, ChildrenDieWithTheMaster) {
  InstallStub("kwo");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The forked process stands in for the master: it starts the stub, sends the pid through the
  // pipe and then waits for signals.
  pid_t master = fork();
  ASSERT_GE(master, 0);
  if (master == 0) {
    close(fds[0]);
    master_instance record = Record("kwo", 0, INSTANCE_TYPE_CLIENT);
    uint32_t pid = start_instance(&record, false) ? record.pid : 0;
    // _exit skips exit handlers in the forked copy of the test process.
    if (write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  uint32_t child = 0;
  // The read blocks until the fake master has reported the pid. A pid of 0 means the start failed.
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  ASSERT_NE(child, 0u);
  ASSERT_FALSE(ArgsOf(child).empty());

  // SIGKILL gives the fake master no chance to stop its child, so the child's death can only come
  // from what start_instance arranged in it.
  kill(master, SIGKILL);
  int status = 0;
  ASSERT_TRUE(nv_test::WaitChild(master, &status, 5000));
  // The orphaned child is reparented, so it may linger as a zombie until its new parent reaps it.
  // Either state counts as dead.
  EXPECT_TRUE(nv_test::Eventually([&] { return nv_test::GoneOrZombie(static_cast<pid_t>(child)); }));
}

TEST_F(InstancesTest, GracefulStopWaitsForTheChildThenKillsItsGroup) {
  struct {
    const char *body;
    uint32_t grace;
    double at_least;
    double at_most;
  } cases[] = {
      // Exits on SIGINT: seen at once, not after the grace period.
      {kSleeps, 30, 0.0, 3.0},
      // Ignores SIGINT: killed with everything in its group once the grace is over.
      {kIgnoresInt, 2, 2.0, 5.0},
      // Already exited: only reaped, no waiting.
      {"exit 0", 30, 0.0, 2.0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    // stop_instance reads this global grace period.
    master_stop_grace_seconds = c.grace;
    InstallStub("kwo", c.body);
    master_instance &record = Start("kwo", 0);
    pid_t pid = static_cast<pid_t>(record.pid);
    ASSERT_FALSE(ArgsOf(record.pid).empty());
    // The SIGINT-ignoring stub records the pid of a child of its own here. That child must also
    // die, through the process group.
    std::string grandchild_file = root_->At("rec/" + std::to_string(pid) + ".child");
    if (c.body == kIgnoresInt) {
      // The test waits for the grandchild to exist before stopping, so the group kill has
      // something to kill.
      ASSERT_TRUE(nv_test::Eventually([&] { return nv_test::Exists(grandchild_file); }));
    }
    // For "exit 0" the test waits until the child has exited, so the stop only has to reap it.
    ASSERT_TRUE(nv_test::Eventually([&] { return c.body == kSleeps || c.body == kIgnoresInt ||
                                                 nv_test::GoneOrZombie(pid); }));

    auto start = nv_test::Clock::now();
    EXPECT_TRUE(stop_instance(&record, true));
    double elapsed = nv_test::SecondsSince(start);
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LE(elapsed, c.at_most);
    EXPECT_EQ(record.pid, 0u);
    // An empty state field means the /proc entry is gone, that is, the child was reaped rather
    // than left a zombie.
    EXPECT_EQ(nv_test::ProcStatField(pid, 3), "") << "not reaped";
    if (c.body == kIgnoresInt) {
      pid_t grandchild = std::stoi(nv_test::ReadFile(grandchild_file));
      EXPECT_TRUE(nv_test::Eventually([&] { return nv_test::GoneOrZombie(grandchild); }));
    }
    // Emptied so that each case starts with one record. The `record` reference is not used after
    // this point.
    master_commands_instances().clear();
  }
}

TEST_F(InstancesTest, ReapRestartsClientsAndDropsTheUpdater) {
  InstallStub("kwo");
  master_instance &client = Start("kwo", 0);
  uint32_t old_pid = client.pid;
  ASSERT_FALSE(ArgsOf(old_pid).empty());
  Crash(old_pid);

  // The log offset limits the search to lines written by this reap.
  size_t log_start = LogSize();
  EXPECT_TRUE(master_commands_reap_children());
  master_instance *restarted = master_commands_find_instance("kwo0");
  ASSERT_NE(restarted, nullptr);
  EXPECT_NE(restarted->pid, 0u);
  EXPECT_NE(restarted->pid, old_pid);
  // argv is path, "-s", "-i", index, so element 3 is the index.
  EXPECT_EQ(ArgsOf(restarted->pid).at(3), "0");
  std::string log = LogFrom(log_start);
  EXPECT_NE(log.find("exit status = 0xe0000009"), std::string::npos) << log;
  EXPECT_NE(std::string(nvc_health_get_last_details()).find("crashed, try to restart it"),
            std::string::npos);

  struct {
    const char *body;
    const char *expected;
  } updaters[] = {
      {"exit 0", "Updater process exited correctly"},
      {"exit 3", "Updater process crashed"},
  };
  // Whether the updater exits cleanly or with a failure status, the reap logs the outcome, drops
  // its record and starts nothing.
  for (const auto &u : updaters) {
    SCOPED_TRACE(u.body);
    InstallStub("updater", u.body);
    uint32_t updater_pid = Start("updater", 0, INSTANCE_TYPE_UPDATER).pid;
    // The test waits until the updater has exited, so that the reap below finds it.
    ASSERT_TRUE(nv_test::Eventually(
        [&] { return nv_test::GoneOrZombie(static_cast<pid_t>(updater_pid)); }));
    size_t started = StartedCount();
    log_start = LogSize();
    uint32_t client_pid = master_commands_find_instance("kwo0")->pid;

    EXPECT_TRUE(master_commands_reap_children());
    EXPECT_NE(LogFrom(log_start).find(u.expected), std::string::npos);
    ASSERT_EQ(master_commands_instances().size(), 1u);
    EXPECT_EQ(master_commands_instances()[0].pid, client_pid);
    EXPECT_EQ(StartedCount(), started) << "nothing may start again";
    EXPECT_EQ(nv_test::ProcStatField(static_cast<pid_t>(updater_pid), 3), "") << "not reaped";
  }
}

TEST_F(InstancesTest, AFailedRestartIsRetriedByTheNextReap) {
  InstallStub("kwo");
  master_instance &record = Start("kwo", 0);
  ASSERT_FALSE(ArgsOf(record.pid).empty());
  // Moving the program file away makes the restart fail. The record is kept with pid 0 and reap
  // reports false.
  ASSERT_EQ(rename(Bin("nv-kwo").c_str(), Bin("away").c_str()), 0);
  Crash(record.pid);

  EXPECT_FALSE(master_commands_reap_children());
  ASSERT_EQ(master_commands_instances().size(), 1u);
  EXPECT_EQ(master_commands_instances()[0].pid, 0u);

  ASSERT_EQ(rename(Bin("away").c_str(), Bin("nv-kwo").c_str()), 0);
  // With the file back, the next reap retries the kept record and succeeds.
  EXPECT_TRUE(master_commands_reap_children());
  EXPECT_NE(master_commands_instances()[0].pid, 0u);
}

TEST_F(InstancesTest, StartsTheUpdaterOnlyWhenNoneRuns) {
  InstallStub("updater");
  ASSERT_TRUE(master_commands_start_updater());
  ASSERT_EQ(master_commands_instances().size(), 1u);
  master_instance first = master_commands_instances()[0];
  EXPECT_STREQ(first.name, "updater");
  EXPECT_STREQ(first.instance_id, "updater0");
  EXPECT_EQ(first.type, INSTANCE_TYPE_UPDATER);
  EXPECT_EQ(ArgsOf(first.pid).at(3), "0unified");

  size_t log_start = LogSize();
  // A second call while the updater is alive only logs and keeps the same record.
  EXPECT_TRUE(master_commands_start_updater());
  EXPECT_NE(LogFrom(log_start).find("Updater process is alive"), std::string::npos);
  ASSERT_EQ(master_commands_instances().size(), 1u);
  EXPECT_EQ(master_commands_instances()[0].pid, first.pid);

  // A dead updater's record is replaced by a new one.
  Crash(first.pid);
  EXPECT_TRUE(master_commands_start_updater());
  ASSERT_EQ(master_commands_instances().size(), 1u);
  EXPECT_NE(master_commands_instances()[0].pid, first.pid);

  // Nothing to run: no record is kept.
  linux_stop_instance(&master_commands_instances()[0], false);
  master_commands_instances().clear();
  unlink(Bin("nv-updater").c_str());
  EXPECT_FALSE(master_commands_start_updater());
  EXPECT_TRUE(master_commands_instances().empty());
}

TEST_F(InstancesTest, RestartsProgramsByNamePrefixAndRefusesBadNames) {
  for (const char *name : {"kwo", "kwo-remote", "other"}) {
    InstallStub(name);
    Start(name, 0);
  }
  // Snapshots the pids in list order, which is the order of the Start calls above.
  auto pids = [] {
    std::vector<uint32_t> out;
    for (const master_instance &record : master_commands_instances()) out.push_back(record.pid);
    return out;
  };
  std::vector<uint32_t> before = pids();

  // These are an empty name, names with a slash in various places, a name with an embedded NUL (a
  // string of length 4) and one of 300 characters. Each is refused with a health message before
  // anything stops, so the pids stay the same.
  const std::string bad_names[] = {"", "../kwo", "kwo/x", "/kwo", std::string("kw\0o", 4),
                                   std::string(300, 'k')};
  for (const std::string &name : bad_names) {
    nvc_health_clear();
    EXPECT_FALSE(master_commands_restart_program(name)) << name;
    EXPECT_NE(std::string(nvc_health_get_last_details()).find("Refusing program name"),
              std::string::npos);
  }
  EXPECT_EQ(pids(), before);

  // "kwo" is a prefix of both "kwo" and "kwo-remote", so both restart while "other" keeps its pid.
  // "none" matches nothing and still succeeds.
  EXPECT_TRUE(master_commands_restart_program("kwo"));
  std::vector<uint32_t> after = pids();
  EXPECT_NE(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_TRUE(master_commands_restart_program("none"));
}

TEST_F(InstancesTest, RestartsOneOrAllAndStopsAll) {
  for (const char *name : {"kwo", "other"}) {
    InstallStub(name);
    Start(name, 0);
  }
  // An unknown id fails and leaves a health message.
  EXPECT_FALSE(master_commands_restart_instance("kwo7"));
  EXPECT_NE(std::string(nvc_health_get_last_details()).find("instance not found"),
            std::string::npos);

  uint32_t kwo = master_commands_instances()[0].pid;
  uint32_t other = master_commands_instances()[1].pid;
  EXPECT_TRUE(master_commands_restart_instance("other0"));
  EXPECT_EQ(master_commands_instances()[0].pid, kwo);
  EXPECT_NE(master_commands_instances()[1].pid, other);

  other = master_commands_instances()[1].pid;
  EXPECT_TRUE(master_commands_restart_all());
  EXPECT_NE(master_commands_instances()[0].pid, kwo);
  EXPECT_NE(master_commands_instances()[1].pid, other);

  // Stopping keeps the records with pid 0. cleanup_stopped then removes them.
  master_commands_stop_all_instances();
  ASSERT_EQ(master_commands_instances().size(), 2u);
  EXPECT_EQ(master_commands_instances()[0].pid, 0u);
  EXPECT_EQ(master_commands_instances()[1].pid, 0u);
  cleanup_stopped();
  EXPECT_TRUE(master_commands_instances().empty());
}

}  // namespace
