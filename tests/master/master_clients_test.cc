// The controller's client list applied to real stub clients: growing and
// shrinking by index, component checks that refuse a list before anything
// changes, failed starts, and the stored "master.conf".
#include "master/master_clients.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/master_proto.pb.h"
#include "tests/master/master_children_fixture.h"
#include "transport/nvc_config_entry.h"

namespace {

using master_test::ChildrenTest;

const auto *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new nv_test::ProcessEnvironment);

struct Client {
  std::string name;
  uint32_t count;
  // An executable component of that name requiring this version, when given.
  std::string requires_version;
};

master_proto::config_input List(const std::vector<Client> &clients,
                                const std::string &version = "") {
  master_proto::config_input list;
  for (const Client &c : clients) {
    master_proto::client_config *client = list.add_client();
    client->set_name(c.name);
    client->set_instance_count(c.count);
    if (c.requires_version.empty()) continue;
    component_proto::component_info *info = client->mutable_info();
    info->set_name(c.name);
    info->set_type(component_proto::executable);
    info->set_version(c.requires_version);
    info->mutable_file()->set_name("nv-" + c.name);
    info->mutable_file()->set_sha1(std::string(40, '0'));
  }
  if (!version.empty()) list.set_config_version(version);
  return list;
}

// A package component whose installed version the command lines tell.
master_proto::client_config Package(const std::string &name, const std::string &required,
                                    const std::vector<std::string> &version_commands) {
  master_proto::client_config client;
  client.set_name(name);
  client.set_instance_count(0);
  component_proto::component_info *info = client.mutable_info();
  info->set_name(name);
  info->set_type(component_proto::package);
  info->set_version(required);
  info->mutable_file()->set_name(name + ".pkg");
  info->mutable_file()->set_sha1(std::string(40, '0'));
  for (const std::string &line : version_commands) {
    component_proto::component_command *command = info->add_version_command();
    command->set_command_line(line);
    command->add_success_codes(0);
  }
  return client;
}

class ClientsTest : public ChildrenTest {
 protected:
  void SetUp() override {
    ChildrenTest::SetUp();
    saved_timeout_ = master_version_command_timeout;
  }
  void TearDown() override {
    master_version_command_timeout = saved_timeout_;
    master_commands_unload_config();
    ChildrenTest::TearDown();
  }

  // (index, pid) of the program's client records, in index order.
  static std::vector<std::pair<uint32_t, uint32_t>> Instances(const std::string &name) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const master_instance &record : master_commands_instances()) {
      if (name == record.name && record.type == INSTANCE_TYPE_CLIENT) {
        out.emplace_back(record.index, record.pid);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<uint32_t> Indexes(const std::string &name) {
    std::vector<uint32_t> out;
    for (const auto &instance : Instances(name)) out.push_back(instance.first);
    return out;
  }
  static uint32_t PidOf(const std::string &name, uint32_t index) {
    for (const auto &instance : Instances(name)) {
      if (instance.first == index) return instance.second;
    }
    return 0;
  }
  static bool Apply(const master_proto::config_input &list,
                    master_proto::config_error_details *details = nullptr) {
    return master_commands_apply_config(list, details);
  }
  static std::string EntryPath() {
    char *path = nvc_config_get_entry_path("master.conf");
    std::string out = path;
    free(path);
    return out;
  }

  uint32_t saved_timeout_ = 30;
};

TEST_F(ClientsTest, GrowsShrinksAndEmptiesTheListByIndex) {
  InstallStub("kwo");
  InstallStub("updater");
  ASSERT_TRUE(master_commands_start_updater());
  const uint32_t updater = master_commands_instances()[0].pid;

  ASSERT_TRUE(Apply(List({{"kwo", 1, ""}})));
  const uint32_t first = PidOf("kwo", 0);
  ASSERT_NE(first, 0u);

  ASSERT_TRUE(Apply(List({{"kwo", 3, "2.24.1"}})));
  EXPECT_EQ(Indexes("kwo"), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(PidOf("kwo", 0), first);
  EXPECT_EQ(ArgsOf(PidOf("kwo", 2)).at(3), "2");
  EXPECT_STREQ(master_commands_find_instance("kwo2")->name, "kwo");
  const uint32_t third = PidOf("kwo", 2);

  // Two entries of one program: the later one's count wins.
  ASSERT_TRUE(Apply(List({{"kwo", 3, ""}, {"kwo", 1, ""}})));
  EXPECT_EQ(Indexes("kwo"), (std::vector<uint32_t>{0}));
  EXPECT_EQ(PidOf("kwo", 0), first);
  EXPECT_EQ(nv_test::ProcStatField(static_cast<pid_t>(third), 3), "") << "stopped and reaped";

  size_t log_start = LogSize();
  ASSERT_TRUE(Apply(List({{"kwo", 0, ""}})));
  EXPECT_TRUE(Indexes("kwo").empty());
  EXPECT_NE(LogFrom(log_start).find("Add not presented program kwo, count -1 to diff"),
            std::string::npos);

  ASSERT_TRUE(Apply(List({{"kwo", 2, ""}})));
  ASSERT_TRUE(Apply(List({})));
  EXPECT_TRUE(Indexes("kwo").empty());

  // The updater is no client of the list.
  ASSERT_EQ(master_commands_instances().size(), 1u);
  EXPECT_EQ(master_commands_instances()[0].pid, updater);
}

TEST_F(ClientsTest, ARunningUpdaterCountsAsAnInstanceOfAListThatNamesIt) {
  InstallStub("updater");
  ASSERT_TRUE(master_commands_start_updater());
  const uint32_t updater = master_commands_instances()[0].pid;
  AwaitStarted();

  // One wanted, the updater runs: nothing starts.
  ASSERT_TRUE(Apply(List({{"updater", 1, ""}})));
  ASSERT_EQ(master_commands_instances().size(), 1u);
  EXPECT_EQ(master_commands_instances()[0].pid, updater);
  EXPECT_EQ(master_commands_instances()[0].type, static_cast<uint32_t>(INSTANCE_TYPE_UPDATER));
  EXPECT_EQ(StartedCount(), 1u);

  // Two wanted: only the second index starts, as a client.
  ASSERT_TRUE(Apply(List({{"updater", 2, ""}})));
  EXPECT_EQ(Indexes("updater"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(master_commands_instances().size(), 2u);
  EXPECT_EQ(master_commands_instances()[0].pid, updater);
  AwaitStarted();
  EXPECT_EQ(StartedCount(), 2u);

  // A list that no longer names it stops the client and leaves the updater.
  ASSERT_TRUE(Apply(List({})));
  ASSERT_EQ(master_commands_instances().size(), 1u);
  EXPECT_EQ(master_commands_instances()[0].pid, updater);
}

TEST_F(ClientsTest, RefusesTheWholeListWhenAComponentIsMissingOrTooOld) {
  InstallStub("kwo");
  InstallStub("old", master_test::kSleeps, "2.24.0");
  ASSERT_TRUE(Apply(List({{"kwo", 1, ""}})));
  const uint32_t running = PidOf("kwo", 0);
  AwaitStarted();
  master_version_command_timeout = 1;

  struct Case {
    const char *title;
    master_proto::client_config bad;
    const char *missing;
  };
  std::vector<Case> cases = {
      {"not installed", List({{"gone", 1, "1.0"}}).client(0), "gone"},
      {"too old", List({{"old", 1, "2.24.1"}}).client(0), "old"},
      {"version commands fail or print nothing", Package("pkg", "1.0", {"/bin/false", "/bin/true"}),
       "pkg"},
      {"version command hangs", Package("slow", "1.0", {"/bin/sleep 30"}), "slow"},
      {"name climbs out of bin", List({{"../kwo", 1, ""}}).client(0), "../kwo"},
      {"name holds a slash", List({{"a/b", 1, ""}}).client(0), "a/b"},
      // One more than the kernel's own ceiling of process ids.
      {"more instances than any host can run", List({{"many", 4194305, ""}}).client(0), "many"},
  };
  master_proto::client_config component_path = List({{"kwo", 1, "1.0"}}).client(0);
  component_path.mutable_info()->set_name("x/y");
  cases.push_back({"component name holds a slash", component_path, "x/y"});

  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    size_t started = StartedCount();
    master_proto::config_input list = List({{"kwo", 3, ""}, {"other", 1, ""}});
    *list.add_client() = c.bad;
    master_proto::config_error_details details;
    const size_t log_start = LogSize();
    auto start = nv_test::Clock::now();
    EXPECT_FALSE(Apply(list, &details));
    EXPECT_LT(nv_test::SecondsSince(start), 10.0);
    // Refused before any program file was looked for.
    EXPECT_EQ(LogFrom(log_start).find("[master_commands_agent_path]"), std::string::npos);
    ASSERT_EQ(details.missing_components_size(), 1);
    EXPECT_EQ(details.missing_components(0), c.missing);
    ASSERT_EQ(master_commands_instances().size(), 1u);
    EXPECT_EQ(PidOf("kwo", 0), running);
    EXPECT_EQ(StartedCount(), started);
  }

  // Newer than required, and a package that tells its version, both pass.
  InstallStub("new", master_test::kSleeps, "2.25");
  master_proto::config_input list = List({{"kwo", 1, ""}, {"new", 1, "2.24.1"}});
  *list.add_client() = Package("okpkg", "1.4", {"/bin/false", "/bin/echo 1.5"});
  EXPECT_TRUE(Apply(list));
  EXPECT_EQ(Indexes("new"), (std::vector<uint32_t>{0}));
}

TEST_F(ClientsTest, RetriesAFailedStartByIndexAndNeverDoublesOne) {
  InstallStub("kwo");
  const master_proto::config_input three = List({{"kwo", 3, ""}});
  ASSERT_TRUE(Apply(three));
  const uint32_t first = PidOf("kwo", 0), last = PidOf("kwo", 2);
  auto lose_instance_1 = [&] {
    AwaitStarted();
    ASSERT_EQ(rename(Bin("nv-kwo").c_str(), Bin("away").c_str()), 0);
    Crash(PidOf("kwo", 1));
    EXPECT_FALSE(master_commands_reap_children());
    EXPECT_EQ(PidOf("kwo", 1), 0u);
  };
  auto restore_file = [&] { ASSERT_EQ(rename(Bin("away").c_str(), Bin("nv-kwo").c_str()), 0); };

  // A record left stopped by a failed restart is started again by the list.
  lose_instance_1();
  restore_file();
  EXPECT_TRUE(Apply(three));
  EXPECT_EQ(Indexes("kwo"), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_NE(PidOf("kwo", 1), 0u);

  // When that start fails too, the list says so instead of answering true.
  lose_instance_1();
  master_proto::config_error_details details;
  EXPECT_FALSE(Apply(three, &details));
  ASSERT_EQ(details.missing_components_size(), 1);
  EXPECT_EQ(details.missing_components(0), "kwo");
  EXPECT_EQ(Indexes("kwo"), (std::vector<uint32_t>{0, 2}));

  // The gap is filled at its own index; nothing runs twice.
  restore_file();
  EXPECT_TRUE(Apply(three));
  EXPECT_EQ(Indexes("kwo"), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(PidOf("kwo", 0), first);
  EXPECT_EQ(PidOf("kwo", 2), last);
  EXPECT_TRUE(Apply(List({{"kwo", 2, ""}})));
  EXPECT_EQ(Indexes("kwo"), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(nv_test::Eventually([&] { return nv_test::GoneOrZombie(static_cast<pid_t>(last)); }));
}

// A start that fails on the program file would fail the same way at every
// later index: the first failure ends the program's range, while the other
// programs of the list start.
TEST_F(ClientsTest, AProgramFileThatCannotRunEndsItsRangeAtTheFirstIndex) {
  InstallStub("kwo");
  InstallStub("unusable");
  chmod(Bin("nv-unusable").c_str(), 0644);
  for (const char *name : {"gone", "unusable"}) {
    SCOPED_TRACE(name);
    const size_t log_start = LogSize();
    master_proto::config_error_details details;
    EXPECT_FALSE(Apply(List({{name, 50, ""}, {"kwo", 2, ""}}), &details));
    ASSERT_EQ(details.missing_components_size(), 1);
    EXPECT_EQ(details.missing_components(0), name);
    EXPECT_TRUE(Indexes(name).empty());
    EXPECT_EQ(Indexes("kwo"), (std::vector<uint32_t>{0, 1}));
    const std::string log = LogFrom(log_start);
    size_t tries = 0;
    for (size_t at = log.find("is unavailable"); at != std::string::npos;
         at = log.find("is unavailable", at + 1))
      ++tries;
    EXPECT_EQ(tries, 1u) << log;
  }
}

TEST_F(ClientsTest, StoresRestoresAndPrintsTheList) {
  InstallStub("kwo");
  size_t log_start = LogSize();
  master_commands_load_stored_config();
  EXPECT_NE(LogFrom(log_start).find("Stored MASTER config is not available"), std::string::npos);

  master_proto::config_input list = List({{"kwo", 2, ""}}, "v7");
  ASSERT_TRUE(Apply(list));
  master_commands_store_config(list);
  ASSERT_TRUE(nv_test::Exists(EntryPath()));
  EXPECT_STREQ(master_get_config_version(), "v7");

  // A restarted master: no children, nothing loaded; the stored list comes back.
  master_commands_stop_all_instances();
  cleanup_stopped();
  master_commands_unload_config();
  master_commands_load_stored_config();
  EXPECT_EQ(Indexes("kwo"), (std::vector<uint32_t>{0, 1}));
  EXPECT_STREQ(master_get_config_version(), "v7");

  master_commands_unload_config();
  ::testing::internal::CaptureStdout();
  master_print_config();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("\n*** master.conf config ***\n\n", 0), 0u) << printed;
  EXPECT_NE(printed.find("config_version: \"v7\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("name: \"kwo\""), std::string::npos) << printed;

  // An unregistered host: print-config only looks; the running master drops the list.
  nvc_config_get_settings()->host_uuid = nullptr;
  master_commands_unload_config();
  ::testing::internal::CaptureStdout();
  master_print_config();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(nv_test::Exists(EntryPath()));
  EXPECT_EQ(master_get_config_version(), nullptr);
  EXPECT_FALSE(nv_test::Exists(EntryPath()));
}

TEST_F(ClientsTest, DropsAStoredListThatNoLongerApplies) {
  InstallStub("kwo");
  master_commands_store_config(List({{"kwo", 1, ""}, {"gone", 1, "1.0"}}, "v8"));
  ASSERT_TRUE(nv_test::Exists(EntryPath()));
  master_commands_unload_config();

  size_t log_start = LogSize();
  master_commands_load_stored_config();
  EXPECT_NE(LogFrom(log_start).find("Stored MASTER config is no longer valid"), std::string::npos);
  EXPECT_TRUE(master_commands_instances().empty());
  EXPECT_FALSE(nv_test::Exists(EntryPath()));
  EXPECT_EQ(master_get_config_version(), nullptr);
}

}  // namespace
