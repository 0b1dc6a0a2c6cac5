// nv-master as a real program against the loopback test controller: its own
// copy in a temporary root directory, stub client programs beside it, a
// mount namespace of its own in which regular files stand in for the
// kernel's core-dump settings. The tests look at the controller's journal,
// the stubs' records, /proc and the master's exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "programs/nv_master_fixture.h"
#include "tests/lifecycle/nvc_container_fixture.h"
#include "proto/component_proto.pb.h"
#include "proto/host_metadata.pb.h"
#include "proto/master_proto.pb.h"
#include "proto/nvc_control_proto.pb.h"
#include "runtime/zrt_config.h"
#include "transport/nvc_config.h"

namespace {

namespace fs = std::filesystem;
using nv_master_test::MasterHost;
using nv_master_test::MasterProcess;
using nv_master_test::Sent;
using nv_master_test::kShutdown;
using nv_master_test::message_answer;
using nv_master_test::request_answer;
using nvpeers::Controller;

std::string idle_answer(int seconds) {
  nvc_control_proto::idle_message idle;
  idle.set_timeout(seconds);
  return message_answer("nvc_idle", &idle);
}

master_proto::config_input client_list(const std::string &name, uint32_t count) {
  master_proto::config_input config;
  master_proto::client_config *entry = config.add_client();
  entry->set_name(name);
  entry->set_instance_count(count);
  config.set_config_version("list-7");
  return config;
}

nvc_control_proto::register_input registration(const std::string &role_instance_uuid) {
  nvc_control_proto::register_input input;
  input.set_host_uuid(nv_master_test::kHostUuid);
  input.set_role_instance_uuid(role_instance_uuid);
  return input;
}

// "kind:name" of each packet.
std::vector<std::string> names_of(const std::vector<Sent> &sent) {
  std::vector<std::string> names;
  for (const Sent &s : sent) names.push_back(s.kind() + ":" + s.name());
  return names;
}

// How long a test waits for a run of the master that talks to the
// controller a few times: sanitizer builds on a loaded machine are slow.
const int kProgramWaitMs = 60000;

// A registered master started again checks in with hello and shuts down
// when told; what it sent.
std::vector<nvpeers::Exchange> restart_and_check_in(const MasterHost &host,
                                                    Controller &controller) {
  const size_t before = controller.count();
  controller.script("{\"answers\": [], \"default\": " + kShutdown + "}");
  MasterProcess master(host, host.args(controller));
  EXPECT_EQ(master.wait_exit(kProgramWaitMs), 0) << master.err();
  std::vector<nvpeers::Exchange> seen = controller.exchanges(before);
  EXPECT_EQ(seen.size(), 1u) << master.err();
  if (!seen.empty()) {
    EXPECT_EQ(seen[0].name, "nvc_hello");
  }
  return seen;
}

std::string exe_of(pid_t pid) {
  std::error_code ignored;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
}

class MasterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    ASSERT_TRUE(controller_.ok());
    ASSERT_TRUE(host_.install_master());
    host_.install_stub("kwo");
  }

  std::string kwo() const { return host_.bin("nv-kwo"); }

  // Waits until `count` stubs of kwo run.
  bool await_kwo(MasterProcess *master, size_t count) {
    return master->wait_for([&] { return host_.running(kwo()).size() == count; });
  }

  MasterHost host_;
  Controller controller_;
};

TEST_F(MasterProgramTest, IdleSecondsSpaceTheCheckInsInSlicesOfThree) {
  controller_.script(nv_master_test::registering_script(
      {idle_answer(7), idle_answer(7), kShutdown}));
  MasterProcess master(host_, host_.args(controller_));
  EXPECT_EQ(master.wait_exit(60000), 0) << master.err();
  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  const char *names[] = {"nvc_unregistered", "nvc_register", "nvc_hello", "nvc_ready"};
  ASSERT_EQ(sent.size(), std::size(names)) << master.err();
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].name(), names[i]);
  for (size_t i : {2, 3}) {
    double gap = sent[i].exchange.time - sent[i - 1].exchange.time;
    // No upper bound: the gap also holds the exchange itself and, before
    // "nvc_ready", gathering the metadata, which a loaded machine slows
    // down. The slices are counted in the log below.
    EXPECT_GE(gap, 6.9) << i;
  }
  const std::string err = master.err();
  EXPECT_EQ(nv_master_test::count_of(err, "[wait_for_signal] Sleeping for 3 seconds"), 4u);
  EXPECT_EQ(nv_master_test::count_of(err, "[wait_for_signal] Sleeping for 1 seconds"), 2u);
}

TEST_F(MasterProgramTest, RunsItsClientsRestartsACrashedOneAndStopsThemOnSigterm) {
  const master_proto::config_input list = client_list("kwo", 2);
  controller_.script(nv_master_test::registering_script(
      {request_answer("master_config", &list), idle_answer(300)}));
  std::vector<std::string> args = host_.args(controller_);
  args.insert(args.end(), {"--key", "SECRET-KEY"});
  MasterProcess master(host_, args);
  ASSERT_TRUE(await_kwo(&master, 2)) << master.err();

  // Exact arguments (no API key), own process groups, nice 10.
  std::vector<std::string> expected_tail = {"-H", "127.0.0.1", "-P",
                                            std::to_string(controller_.https_port()),
                                            "--root-dir", host_.root(), "--share-dir",
                                            host_.share(), "-t", "standalone", "-l", "d"};
  std::vector<pid_t> first = host_.running(kwo());
  ASSERT_EQ(first.size(), 2u);
  // In index order.
  if (host_.args_of(first[0]).at(3) == "1") std::swap(first[0], first[1]);
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> expected = {kwo(), "-s", "-i", std::to_string(i)};
    expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
    EXPECT_EQ(host_.args_of(first[i]), expected);
    EXPECT_EQ(nv_test::ProcStatField(first[i], 5), std::to_string(first[i]));
    EXPECT_EQ(nv_test::ProcStatField(first[i], 19), "10");
  }

  // A crash while the master idles: the client runs again at once, within
  // the slice in which it crashed.
  ASSERT_TRUE(master.wait_for([&] {
    return master.err().find("[wait_for_signal] Sleeping for 3 seconds") != std::string::npos;
  })) << master.err();
  const size_t log_mark = master.err().size();
  double killed = nv_master_test::unix_now();
  kill(first[0], SIGKILL);
  ASSERT_TRUE(master.wait_for([&] {
    std::vector<pid_t> now = host_.running(kwo());
    return now.size() == 2 && std::find(now.begin(), now.end(), first[0]) == now.end();
  })) << master.err();
  std::vector<pid_t> second = host_.running(kwo());
  pid_t restarted = second[0] == first[1] ? second[1] : second[0];
  EXPECT_EQ(host_.args_of(restarted), host_.args_of(first[0]));
  // At once: well within the 3-s slice, which the log order below holds.
  EXPECT_LT(host_.started_at(restarted) - killed, 1.5);
  const std::string since_kill = master.err().substr(log_mark);
  const size_t restart = since_kill.find("[start_instance] Instance_id: kwo0");
  ASSERT_NE(restart, std::string::npos) << since_kill;
  EXPECT_LT(restart, since_kill.find("[wait_for_signal] Sleeping for")) << since_kill;

  // SIGTERM: every client is asked to stop with SIGINT, then the master ends with 0.
  master.signal(SIGTERM);
  EXPECT_EQ(master.wait_exit(20000), 0) << master.err();
  for (pid_t pid : second) {
    EXPECT_TRUE(host_.got_int(pid)) << pid;
    EXPECT_FALSE(nv_master_test::alive(pid)) << pid;
  }
  EXPECT_EQ(master.err().find("SECRET-KEY"), std::string::npos);
  // Only the register response and the master_config response were sent.
  EXPECT_EQ(controller_.count(), 3u);
}

TEST_F(MasterProgramTest, AClientThatExitsAtOnceIsRestartedAboutOncePerSlice) {
  host_.install_stub("boom", "exit 1");
  const master_proto::config_input list = client_list("boom", 1);
  controller_.script(nv_master_test::registering_script(
      {request_answer("master_config", &list), idle_answer(300)}));
  MasterProcess master(host_, host_.args(controller_));
  const std::string boom = host_.bin("nv-boom");
  ASSERT_TRUE(master.wait_for([&] { return !host_.started(boom).empty(); })) << master.err();
  const double first = host_.started_at(host_.started(boom)[0]);

  // Several slices of 3 s: the first start, then one restart per slice begun.
  nvpeers::sleep_ms(10000);
  const double window = nv_master_test::unix_now() - first;
  const size_t starts = host_.started(boom).size();
  EXPECT_GE(starts, 3u) << master.err();
  EXPECT_LE(starts, static_cast<size_t>(window / 3) + 2) << window << " s\n" << master.err();

  master.signal(SIGTERM);
  EXPECT_EQ(master.wait_exit(20000), 0) << master.err();
}

TEST_F(MasterProgramTest, ARestartedMasterRestoresItsClientsBeforeItsFirstPost) {
  const master_proto::config_input list = client_list("kwo", 3);
  // Each run lets its clients run for a second before it ends.
  controller_.script(nv_master_test::registering_script(
      {request_answer("master_config", &list), idle_answer(1), kShutdown}));
  {
    MasterProcess master(host_, host_.args(controller_));
    ASSERT_EQ(master.wait_exit(), 0) << master.err();
  }
  ASSERT_EQ(host_.started(kwo()).size(), 3u);
  const size_t first_run = controller_.count();
  const size_t first_log = nvpeers::read_text(host_.dir() + "/master.err").size();

  controller_.script("{\"answers\": [" + idle_answer(1) + "], \"default\": " + kShutdown + "}");
  MasterProcess master(host_, host_.args(controller_));
  ASSERT_EQ(master.wait_exit(), 0) << master.err();
  std::vector<nvpeers::Exchange> seen = controller_.exchanges(first_run);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "nvc_hello");
  std::vector<pid_t> started = host_.started(kwo());
  ASSERT_EQ(started.size(), 6u);
  for (size_t i = 3; i < started.size(); ++i) EXPECT_TRUE(host_.got_int(started[i])) << i;
  // Every instance was started before the first packet went out.
  const std::string err = master.err().substr(first_log);
  size_t first_post = err.find("[COMM] NVC_SEND_FIRST_MESSAGE");
  ASSERT_NE(first_post, std::string::npos);
  for (const char *id : {"kwo0", "kwo1", "kwo2"}) {
    size_t start = err.find(std::string("[start_instance] Instance_id: ") + id);
    EXPECT_LT(start, first_post) << id;
  }
  // The check-in reported the restored list's version.
  nvc_control_proto::checkin_message checkin;
  ASSERT_TRUE(checkin.ParseFromString(seen[0].payload));
  EXPECT_EQ(checkin.app_config_version(), "list-7");
}

// The parts of a process's command line or environment ('\0'-separated).
std::vector<std::string> proc_strings(pid_t pid, const char *file) {
  std::vector<std::string> out;
  std::istringstream in(nvpeers::read_text("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string part; std::getline(in, part, '\0');) out.push_back(part);
  return out;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream in(nvpeers::read_text("/proc/" + std::to_string(pid) + "/task/" +
                                           std::to_string(pid) + "/children"));
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// An operator restarts the master with a proxy whose URL holds a password:
// the clients it kept from its earlier run start again without the password
// on their command lines (which every local user can read), a real agent
// program among them still goes through the proxy, and no line of any log
// shows the password at debug level.
TEST_F(MasterProgramTest, AProxyPasswordStaysOffTheCommandLinesOfTheKeptClients) {
  nvpeers::Peer proxy;
  ASSERT_TRUE(proxy.ok());
  // The real client: the updater's program under a client's name.
  std::error_code failed;
  fs::copy_file(nv_master_test::build_dir() + "/updater/nv-updater", host_.bin("nv-upd"),
                failed);
  ASSERT_FALSE(failed);
  master_proto::config_input list = client_list("kwo", 1);
  master_proto::client_config *real = list.add_client();
  real->set_name("upd");
  real->set_instance_count(1);
  const std::string real_path = "/nvharvest/unified/agent/updater";
  const std::string client_idles =
      "\"" + real_path + " message\": " + idle_answer(300) + ", \"" + real_path +
      " response\": " + idle_answer(300);

  // The first run, without a proxy, keeps the list.
  controller_.script(
      "{\"on\": {\"message:nvc_unregistered\": {\"request\": {\"name\": \"nvc_register\"}, "
      "\"payload_pb\": {\"type\": \"nvc_control_proto.register_input\", \"fields\": "
      "{\"host_uuid\": \"" + std::string(nv_master_test::kHostUuid) + "\"}}}, "
      "\"response:nvc_register\": " + request_answer("master_config", &list) + ", "
      "\"response:master_config\": " + idle_answer(1) + ", " + client_idles + "}, "
      "\"default\": " + kShutdown + "}");
  {
    MasterProcess master(host_, host_.args(controller_));
    ASSERT_EQ(master.wait_exit(), 0) << master.err();
  }
  ASSERT_EQ(host_.started(kwo()).size(), 1u);
  const size_t first_run = controller_.count();

  // Percent-encoded, as libcurl wants a '/' or a blank in a proxy password.
  const std::string password = "pr0xy%2Fpw%209";
  const std::string proxy_url =
      "http://user:" + password + "@127.0.0.1:" + std::to_string(proxy.proxy_port());
  const std::string masked = "http://user:***@127.0.0.1:" + std::to_string(proxy.proxy_port());
  // The controller has the master run "env": what the master runs for it
  // must not hold the proxy either.
  master_proto::execute_input env;
  env.set_command_line("env");
  controller_.script("{\"on\": {\"message:nvc_hello\": " + request_answer("execute", &env) +
                     ", \"response:execute\": " + idle_answer(300) + ", " + client_idles +
                     "}, \"default\": " + idle_answer(300) + "}");
  std::vector<std::string> args = host_.args(controller_, "d");
  args.insert(args.end(), {"--proxy", proxy_url});
  MasterProcess master(host_, args);
  // Both clients run, the real one has checked in through the proxy, and
  // the master has answered the command.
  std::string env_output;
  ASSERT_TRUE(master.wait_for([&] {
    if (children_of(master.pid()).size() != 2) return false;
    bool client_seen = false;
    for (const nvpeers::Exchange &seen : controller_.exchanges(first_run)) {
      if (seen.path.rfind(real_path, 0) == 0) client_seen = true;
      master_proto::execute_output output;
      if (seen.kind == "response" && seen.name == "execute" &&
          output.ParseFromString(seen.payload)) {
        env_output = output.standard_output();
      }
    }
    return client_seen && !env_output.empty();
  })) << master.err();
  EXPECT_EQ(env_output.find(NVC_CONFIG_PROXY_VARIABLE), std::string::npos) << env_output;
  EXPECT_EQ(env_output.find(password), std::string::npos) << env_output;
  for (pid_t child : children_of(master.pid())) {
    SCOPED_TRACE(child);
    const std::vector<std::string> cmdline = proc_strings(child, "cmdline");
    ASSERT_GT(cmdline.size(), 3u);
    for (const std::string &arg : cmdline) {
      EXPECT_EQ(arg.find(password), std::string::npos) << arg;
      EXPECT_NE(arg, "--proxy");
    }
    // The proxy came in the environment, which only the owner may read.
    const std::vector<std::string> environment = proc_strings(child, "environ");
    EXPECT_NE(std::find(environment.begin(), environment.end(),
                        std::string(NVC_CONFIG_PROXY_VARIABLE) + "=" + proxy_url),
              environment.end());
  }
  const std::string client_log = nvpeers::read_text(host_.bin("updater.log"));
  EXPECT_NE(client_log.find("NVC00351T [nvc_socket_connect_ex] Using explicit proxy: " + masked),
            std::string::npos)
      << client_log;
  const std::string controller_port = std::to_string(controller_.https_port());
  size_t tunnels = 0;
  for (const std::string &request : proxy.proxy_requests())
    tunnels += request.rfind("CONNECT ", 0) == 0 &&
               request.compare(request.size() - controller_port.size() - 1, std::string::npos,
                               ":" + controller_port) == 0;
  EXPECT_GE(tunnels, 2u);  // the master's and the client's

  master.signal(SIGTERM);
  EXPECT_EQ(master.wait_exit(20000), 0) << master.err();
  const std::string master_log = master.err();
  EXPECT_NE(master_log.find("NVC00351T [nvc_socket_connect_ex] Using explicit proxy: " + masked),
            std::string::npos);
  for (const std::string &log :
       {master_log, nvpeers::read_text(host_.bin("master.log")), client_log}) {
    EXPECT_EQ(log.find(password), std::string::npos) << log;
  }
}

// Masters of two products side by side, each under its own root directory
// in /var/norvane/lib (a tmpfs of the master's namespace with directories of
// the host bound in): this one installed by "pex" (its product file lies
// beside it) and "kiv", of higher priority, whose role instance may be active.
TEST_F(MasterProgramTest, AMasterThatIsNotThePrimaryOneStopsItsClientsAndStaysSilent) {
  const char kTwoRoots[] =
      "mount -t tmpfs none /var && mkdir -p /var/norvane/lib/pex-agent /var/norvane/lib/kiv-agent"
      " && mount --bind \"$1/root\" /var/norvane/lib/pex-agent"
      " && mount --bind \"$1/kiv\" /var/norvane/lib/kiv-agent";
  nvpeers::write_text(host_.bin("nv-pex-agent"), "");
  const std::string kiv = host_.dir() + "/kiv";
  fs::create_directories(kiv + "/etc");
  // No root directory on the command line: the master finds both.
  const std::vector<std::string> args = {
      "-H", "127.0.0.1", "-P", std::to_string(controller_.https_port()),
      "--share-dir", host_.share(), "-t", "standalone", "-l", "d"};
  // The master starts its clients from its own root directory.
  const std::string kwo_path = "/var/norvane/lib/pex-agent/bin/nv-kwo";
  const std::string not_primary =
      "NMD00240I [linux_master_start] Current master is not primary; disabling NVC loop and all "
      "clients";
  const std::string skipping =
      "NMD00239I [linux_master_start] Current master is not primary; skipping restoring saved "
      "master config";
  // The log from `offset` on has two slices of the 60-s wait after NMD00240.
  const auto waited_after_not_primary = [&](MasterProcess &master, size_t offset) {
    return master.wait_for([&] {
      std::string err = master.err().substr(offset);
      size_t at = err.find(not_primary);
      return at != std::string::npos &&
             nv_master_test::count_of(err.substr(at),
                                      "[wait_for_signal] Sleeping for 3 seconds") >= 2;
    });
  };

  // Primary while kiv's role is not active: registered with a role of its
  // own, it runs the list. Then kiv's role appears, and the next pass stops
  // the client and does not contact the controller.
  const master_proto::config_input list = client_list("kwo", 1);
  controller_.script(nv_master_test::registering_script(
      {request_answer("master_config", &list), idle_answer(3)}, kShutdown, "OWN-ROLE"));
  size_t offset = 0;
  {
    MasterProcess master(host_, args, "nv-master", kTwoRoots);
    ASSERT_TRUE(master.wait_for([&] { return host_.running(kwo_path).size() == 1; }))
        << master.err();
    const pid_t client = host_.running(kwo_path)[0];
    const char other[] = "OTHER-ROLE";
    ASSERT_TRUE(zrt_config_store_entry_to(kiv.c_str(), "role_instance_uuid", other,
                                          static_cast<int32_t>(strlen(other)), 0,
                                          ZRT_CONFIG_MODE_DEFAULT));
    ASSERT_TRUE(waited_after_not_primary(master, 0)) << master.err();
    const std::string err = master.err();
    EXPECT_NE(err.find("Current master is not primary (role instance 'OTHER-ROLE' of product "
                       "'kiv' is active on the host)"),
              std::string::npos)
        << err;
    EXPECT_TRUE(host_.got_int(client));
    EXPECT_FALSE(nv_master_test::alive(client));
    const std::string after = err.substr(err.find(not_primary));
    EXPECT_NE(after.find("[master_commands_disable] Unloading master config"), std::string::npos);
    EXPECT_EQ(after.find("[nvc_main_start_loop]"), std::string::npos) << after;
    // The unregistered message and the responses to register and master_config.
    EXPECT_EQ(controller_.count(), 3u);
    master.signal(SIGTERM);
    EXPECT_EQ(master.wait_exit(), 0) << master.err();
    EXPECT_EQ(controller_.count(), 3u);
    offset = master.err().size();
  }

  // Started while kiv's role is active: the stored list is not restored,
  // and the controller hears nothing.
  {
    MasterProcess master(host_, args, "nv-master", kTwoRoots);
    ASSERT_TRUE(waited_after_not_primary(master, offset)) << master.err().substr(offset);
    const std::string err = master.err().substr(offset);
    EXPECT_LT(err.find(skipping), err.find(not_primary)) << err;
    EXPECT_EQ(err.find("[start_instance]"), std::string::npos) << err;
    EXPECT_EQ(controller_.count(), 3u);
    master.signal(SIGTERM);
    EXPECT_EQ(master.wait_exit(), 0) << master.err();
    offset = master.err().size();
  }
  EXPECT_EQ(host_.started(kwo_path).size(), 1u);
  EXPECT_EQ(controller_.count(), 3u);

  // Executed by its own update, it stays active whatever else is installed:
  // the stored list runs again and the controller gets the update's answer.
  controller_.script("{\"answers\": [], \"default\": " + kShutdown + "}");
  // A command word: first on the command line, as the master puts it.
  std::vector<std::string> self_update = args;
  self_update.insert(self_update.begin(), "--self-update");
  MasterProcess master(host_, self_update, "nv-master", kTwoRoots);
  EXPECT_EQ(master.wait_exit(), 0) << master.err().substr(offset);
  const std::string err = master.err().substr(offset);
  EXPECT_EQ(err.find("Current master is not primary"), std::string::npos) << err;
  EXPECT_EQ(host_.started(kwo_path).size(), 2u);
  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  ASSERT_GT(sent.size(), 3u);
  EXPECT_EQ(sent[3].kind() + ":" + sent[3].name(), "response:master_update");
}

TEST_F(MasterProgramTest, UpdatesItselfAndRollsBack) {
  const master_proto::config_input list = client_list("kwo", 1);
  const master_proto::rollback_input rollback = [] {
    master_proto::rollback_input input;
    input.set_name("master");
    return input;
  }();
  // The update arrives once the test has put the new file in place.
  controller_.script(
      "{\"on\": {\"message:nvc_unregistered\": {\"request\": {\"name\": \"nvc_register\"}, "
      "\"payload_pb\": {\"type\": \"nvc_control_proto.register_input\", \"fields\": "
      "{\"host_uuid\": \"" + std::string(nv_master_test::kHostUuid) + "\"}}}, "
      "\"response:nvc_register\": " + request_answer("master_config", &list) + ", "
      "\"response:master_config\": " + idle_answer(2) + ", "
      "\"message:nvc_hello\": [" + request_answer("master_update") + ", " +
      request_answer("rollback", &rollback) + ", " + idle_answer(2) + "], "
      "\"message:nvc_ready\": " + kShutdown + ", "
      "\"response:master_update\": " + idle_answer(1) + "}}");
  // The new file is written beforehand and only renamed into place: the
  // master idles just 2 s before it asks for the update.
  ASSERT_TRUE(host_.install_master("staged", "B"));
  const std::string staged = host_.dir() + "/nv-master.staged";
  fs::rename(host_.bin("staged"), staged);
  MasterProcess master(host_, host_.args(controller_));
  const pid_t pid = master.pid();
  ASSERT_TRUE(master.wait_for([&] { return controller_.count() >= 3; })) << master.err();
  fs::rename(staged, host_.bin("nv-master.updated"));
  const size_t plain_size = fs::file_size(host_.bin("nv-master"));

  // The same process runs the promoted file and answers the update.
  // It names itself after the plain file.
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  ASSERT_TRUE(master.wait_for([&] {
    return exe_of(pid) == host_.bin("nv-master.current") &&
           nvpeers::read_text(comm) == "nv-master\n";
  })) << master.err();
  EXPECT_EQ(fs::file_size(host_.bin("nv-master.current")), plain_size + 1);
  EXPECT_FALSE(fs::exists(host_.bin("nv-master.updated")));
  // The rollback: the plain file again, the failed one gone.
  ASSERT_TRUE(master.wait_for([&] { return exe_of(pid) == host_.bin("nv-master"); }))
      << master.err();
  EXPECT_EQ(master.wait_exit(), 0) << master.err();
  EXPECT_FALSE(fs::exists(host_.bin("nv-master.current")));
  EXPECT_FALSE(fs::exists(host_.bin("nv-master.failed")));

  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  const std::vector<std::string> names = names_of(sent);
  const std::vector<std::string> expected = {
      "message:nvc_unregistered", "response:nvc_register", "response:master_config",
      "message:nvc_hello",
      // The new master answers the update, then checks in.
      "response:master_update", "message:nvc_hello",
      // No answer to the rollback from the master that it replaced.
      "message:nvc_hello", "message:nvc_ready"};
  EXPECT_EQ(names, expected) << master.err();
  if (sent.size() > 4) {
    EXPECT_EQ(sent[4].status, 200);
  }
  // The client ran under each of the three masters.
  EXPECT_EQ(host_.started(kwo()).size(), 3u);
}

// A registration whose role instance id cannot go out in a header is
// refused and stores nothing; such an id stored anyway (by hand, or by an
// agent that took any) is left out of the headers. The host keeps talking
// to its controller either way.
TEST_F(MasterProgramTest, ARoleInstanceIdThatCannotBeSentNeverSilencesTheHost) {
  const std::string unsendable(300, 'R');
  const nvc_control_proto::register_input refused = registration(unsendable);
  const nvc_control_proto::register_input accepted = registration("ROLE-1");
  controller_.script("{\"on\": {\"message:nvc_unregistered\": [" +
                     request_answer("nvc_register", &refused) + ", " +
                     request_answer("nvc_register", &accepted) +
                     "], \"response:nvc_register\": " + idle_answer(1) +
                     ", \"message:nvc_hello\": " + kShutdown + "}}");
  {
    MasterProcess master(host_, host_.args(controller_));
    ASSERT_EQ(master.wait_exit(kProgramWaitMs), 0) << master.err();
  }
  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  ASSERT_EQ(names_of(sent),
            (std::vector<std::string>{"message:nvc_unregistered", "response:nvc_register",
                                      "message:nvc_unregistered", "response:nvc_register",
                                      "message:nvc_hello"}));
  EXPECT_EQ(sent[1].status, 500);
  nvc_control_proto::register_error error;
  ASSERT_TRUE(error.ParseFromString(sent[1].payload()));
  EXPECT_EQ(error.reason(), "role instance uuid cannot be sent in a header");
  EXPECT_EQ(sent[3].status, 200);
  EXPECT_EQ(sent[4].exchange.header("X-Role-Inst-ID"), "ROLE-1");

  ASSERT_TRUE(zrt_config_store_entry_to(host_.root().c_str(), "role_instance_uuid",
                                        unsendable.c_str(),
                                        static_cast<int32_t>(unsendable.size()), 0,
                                        ZRT_CONFIG_MODE_DEFAULT));
  std::vector<nvpeers::Exchange> again = restart_and_check_in(host_, controller_);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].has_header("X-Role-Inst-ID"));
  EXPECT_NE(nvpeers::read_text(host_.dir() + "/master.err")
                .find("NVC00397W [update_session_headers] Role instance id of 300 characters "
                      "cannot be sent; X-Role-Inst-ID left out"),
            std::string::npos);
}

// A reprovisioning answer whose certificate and key do not load is refused:
// the working pair and the registration stay, and so does the conversation.
TEST_F(MasterProgramTest, AReprovisioningAnswerThatDoesNotLoadKeepsTheWorkingPair) {
  ASSERT_TRUE(host_.give_provisioning_identity());
  controller_.provision_script(
      "{\"default\": {\"body\": \"-----BEGIN CERTIFICATE-----\\nR2FyYmFnZQ==\\n-----END "
      "CERTIFICATE-----\\n-----BEGIN PRIVATE KEY-----\\nR2FyYmFnZQ==\\n-----END PRIVATE "
      "KEY-----\\n\"}}");
  master_proto::reprovision_input reprovision;
  reprovision.set_api_key("REPROVISION-KEY");
  controller_.script(nv_master_test::registering_script(
      {request_answer("reprovision", &reprovision), idle_answer(1)}));
  const std::string cert = nvpeers::read_text(host_.share("etc/host_crt.pem"));
  const std::string key = nvpeers::read_text(host_.share("etc/host_key.pem"));
  {
    MasterProcess master(host_, host_.args(controller_));
    ASSERT_EQ(master.wait_exit(kProgramWaitMs), 0) << master.err();
  }
  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  ASSERT_EQ(names_of(sent),
            (std::vector<std::string>{"message:nvc_unregistered", "response:nvc_register",
                                      "response:reprovision", "message:nvc_hello"}));
  EXPECT_EQ(sent[2].status, 500);
  master_proto::error_details error;
  ASSERT_TRUE(error.ParseFromString(sent[2].payload()));
  EXPECT_EQ(error.reason(), "Unable to do reprovisioning");
  EXPECT_EQ(controller_.provision_requests().size(), 1u);
  EXPECT_EQ(nvpeers::read_text(host_.share("etc/host_crt.pem")), cert);
  EXPECT_EQ(nvpeers::read_text(host_.share("etc/host_key.pem")), key);

  restart_and_check_in(host_, controller_);
}

// Client lists the master cannot carry out are answered at once: a count
// above what the host can run is refused whole, and a program whose file is
// missing is tried at its first index only.
TEST_F(MasterProgramTest, AClientListItCannotRunIsAnsweredAtOnce) {
  const master_proto::config_input endless = client_list("gone", 4294967295u);
  const master_proto::config_input absent = client_list("absent", 1000);
  controller_.script(nv_master_test::registering_script(
      {request_answer("master_config", &endless), request_answer("master_config", &absent),
       idle_answer(1)}));
  {
    MasterProcess master(host_, host_.args(controller_));
    ASSERT_EQ(master.wait_exit(kProgramWaitMs), 0) << master.err();
    EXPECT_EQ(nv_master_test::count_of(master.err(), "nv-absent is unavailable"), 1u);
  }
  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  ASSERT_EQ(names_of(sent),
            (std::vector<std::string>{"message:nvc_unregistered", "response:nvc_register",
                                      "response:master_config", "response:master_config",
                                      "message:nvc_hello"}));
  for (size_t i : {2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].status, 500);
    master_proto::config_error_details details;
    ASSERT_TRUE(details.ParseFromString(sent[i].payload()));
    ASSERT_EQ(details.missing_components_size(), 1);
    EXPECT_EQ(details.missing_components(0), i == 2 ? "gone" : "absent");
  }

  restart_and_check_in(host_, controller_);
}

// Executed by its own update, a master whose update does not run sets it
// aside as the failed master, runs on, and does not announce the update.
TEST_F(MasterProgramTest, AnUpdateThatDoesNotRunIsSetAsideAndNotAnnounced) {
  const std::string junk = nv_master_test::not_a_program();
  nvpeers::write_text(host_.bin("nv-master.updated"), junk);
  chmod(host_.bin("nv-master.updated").c_str(), 0755);
  controller_.script(nv_master_test::registering_script({}));
  std::vector<std::string> args = host_.args(controller_);
  args.insert(args.begin(), "--self-update");
  {
    MasterProcess master(host_, args);
    ASSERT_EQ(master.wait_exit(kProgramWaitMs), 0) << master.err();
  }
  EXPECT_EQ(names_of(nv_master_test::sent_packets(controller_)),
            (std::vector<std::string>{"message:nvc_unregistered", "response:nvc_register"}));
  EXPECT_EQ(nvpeers::read_text(host_.bin("nv-master.failed")), junk);
  EXPECT_FALSE(fs::exists(host_.bin("nv-master.updated")));
  EXPECT_FALSE(fs::exists(host_.bin("nv-master.current")));

  restart_and_check_in(host_, controller_);
  EXPECT_FALSE(fs::exists(host_.bin("nv-master.failed")));
}

// ---- a direct-transport endpoint that takes the connection and never answers

// The transport configuration that asks the master to publish its host
// metadata on the silent endpoint.
std::string silent_transport_config(const nvpeers::SilentListener &silent) {
  nvc_control_proto::transport_config_input input;
  input.set_config_version("silent-1");
  transport_config::config *config = input.mutable_config();
  config->set_account_id("acct");
  transport::uri *endpoint = config->add_endpoints();
  endpoint->set_schema(transport::http);
  endpoint->set_host("127.0.0.1");
  endpoint->set_port(silent.port());
  endpoint->set_uri_ref("/in");
  config->add_enabled_types("hostmeta");
  return request_answer("nvc_transport_config", &input);
}

TEST_F(MasterProgramTest, ASilentDirectEndpointDoesNotHoldTheConversation) {
  nvpeers::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  master_proto::execute_input execute;
  execute.set_command_line("echo answered");
  // The hello comes after the idle second; six requests wait for it.
  std::vector<std::string> answers = {silent_transport_config(silent), idle_answer(1)};
  answers.insert(answers.end(), 6, request_answer("execute", &execute));
  answers.insert(answers.end(), {idle_answer(1), idle_answer(1)});
  controller_.script(nv_master_test::registering_script(answers));
  MasterProcess master(host_, host_.args(controller_));
  EXPECT_EQ(master.wait_exit(60000), 0) << master.err();

  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  std::vector<std::string> expected = {"message:nvc_unregistered", "response:nvc_register",
                                       "response:nvc_transport_config", "message:nvc_hello"};
  expected.insert(expected.end(), 6, "response:execute");
  expected.insert(expected.end(), {"message:nvc_ready", "message:nvc_ready"});
  ASSERT_EQ(names_of(sent), expected) << master.err();
  // After the idle second the publication gives up within its 5 s, well
  // before an ordinary send's 120 s; the hello tells why.
  EXPECT_LT(sent[3].exchange.time - sent[2].exchange.time, 1 + 5 + 9.0) << master.err();
  const nvpeers::Section *section = sent[3].exchange.section("host_metadata");
  ASSERT_NE(section, nullptr);
  host_metadata::metadata metadata;
  ASSERT_TRUE(metadata.ParseFromString(section->data));
  EXPECT_EQ(metadata.transport_status().request_error(), 5);
  // The queued requests are answered at once.
  for (size_t i = 4; i < 10; ++i) EXPECT_EQ(sent[i].status, 200) << i;
  EXPECT_LT(sent[9].exchange.time - sent[3].exchange.time, 10.0);
  // The ready that follows carries fresh metadata, but its publication is
  // not tried again so soon: one connection to the endpoint in all.
  EXPECT_NE(sent[10].exchange.section("host_metadata"), nullptr);
  EXPECT_EQ(silent.connections(), 1u);
}

// ---- a container runtime that does not answer in time

const char kCriList[] = "/runtime.v1.RuntimeService/ListContainers";
const char kCriStatus[] = "/runtime.v1.RuntimeService/ContainerStatus";

// A directory of the host for the runtime's socket and answers.
std::string runtime_dir(const MasterHost &host) {
  fs::create_directory(host.dir() + "/cri");
  return host.dir() + "/cri";
}

// Shell text for the master's namespace: a /run of its own in which the
// containerd socket path leads to the runtime's socket.
std::string cri_run_dir(const nvc_container_test::FakeRuntime &runtime) {
  return "mount -t tmpfs none /run && mkdir /run/containerd && ln -s '" + runtime.socket() +
         "' /run/containerd/containerd.sock";
}

// SIGTERM while the metadata collection waits for the runtime: the call in
// progress ends, no other starts, and the master is gone within seconds
// instead of after the collection's budget of two minutes.
TEST_F(MasterProgramTest, SigtermDuringAMetadataCollectionEndsTheMasterWithinSeconds) {
  if (!nvc_container_test::have_grpcio()) GTEST_SKIP() << "python3-grpcio is not installed";
  nvc_container_test::FakeRuntime runtime(runtime_dir(host_));
  ASSERT_TRUE(runtime.started());
  // Each of ten statuses would take 25 s.
  nvc_container_test::serve_running_containers(&runtime, 10, "{}");
  runtime.delay(kCriStatus, 25000);
  controller_.script(nv_master_test::registering_script({}));
  MasterProcess master(host_, host_.args(controller_), "nv-master", cri_run_dir(runtime));
  ASSERT_TRUE(master.wait_for([&] { return runtime.calls(kCriStatus) > 0; })) << master.err();
  const auto signalled = std::chrono::steady_clock::now();
  master.signal(SIGTERM);
  EXPECT_EQ(master.wait_exit(60000), 0) << master.err();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_LT(took, 10.0) << master.err();
  EXPECT_EQ(runtime.calls(kCriStatus), 1) << master.err();
  EXPECT_EQ(runtime.calls(kCriList), 1) << master.err();
  EXPECT_NE(master.err().find("NVC00753I [nvc_host_fetch_metadata] Host metadata collection "
                              "ended by shutdown request"),
            std::string::npos)
      << master.err();
}

// A runtime whose listing fails: each collection asks it twice and reports
// the host without containers. The hello collects again, since the
// registration changed what it describes; the check-ins after it hand out
// what was collected and leave the runtime alone until the wait is over.
TEST_F(MasterProgramTest, AFailedContainerCollectionIsNotRepeatedAtTheNextCheckIn) {
  if (!nvc_container_test::have_grpcio()) GTEST_SKIP() << "python3-grpcio is not installed";
  nvc_container_test::FakeRuntime runtime(runtime_dir(host_));
  ASSERT_TRUE(runtime.started());
  runtime.version("v1", "0.1.0", "fakerun", "1.2.3");  // and no listing
  controller_.script(
      nv_master_test::registering_script({idle_answer(1), idle_answer(1), idle_answer(1)}));
  MasterProcess master(host_, host_.args(controller_), "nv-master", cri_run_dir(runtime));
  EXPECT_EQ(master.wait_exit(kProgramWaitMs), 0) << master.err();

  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  const std::vector<std::string> expected = {"message:nvc_unregistered", "response:nvc_register",
                                             "message:nvc_hello", "message:nvc_ready",
                                             "message:nvc_ready"};
  ASSERT_EQ(names_of(sent), expected) << master.err();
  EXPECT_EQ(runtime.calls(kCriList), 4) << master.err();
  for (size_t i : {2, 3, 4}) {
    SCOPED_TRACE(i);
    const nvpeers::Section *section = sent[i].exchange.section("host_metadata");
    ASSERT_NE(section, nullptr);
    host_metadata::metadata metadata;
    ASSERT_TRUE(metadata.ParseFromString(section->data));
    EXPECT_EQ(metadata.host_uuid(), nv_master_test::kHostUuid);
  }
  EXPECT_EQ(nv_master_test::count_of(master.err(), "NVC00752T [nvc_host_fetch_metadata] Host "
                                                   "metadata collection failed or incomplete; "
                                                   "next one in "),
            2u)
      << master.err();
}

// A command that starts a service in the background: the shell ends at
// once, the service keeps the output pipe. The master answers a few seconds
// later with what was printed, the run marked as cut short, and goes on
// talking to its controller.
TEST_F(MasterProgramTest, ACommandThatLeavesAServiceRunningIsAnsweredWithinSeconds) {
  master_proto::execute_input service;
  // "&&" reaches the shell as "&": the substitution takes one ampersand.
  service.set_command_line("/bin/sh -c 'sleep 1000 && echo started'");
  master_proto::execute_input later;
  later.set_command_line("echo answered");
  controller_.script(nv_master_test::registering_script(
      {request_answer("execute", &service), idle_answer(1), request_answer("execute", &later),
       idle_answer(1)}));
  MasterProcess master(host_, host_.args(controller_));
  EXPECT_EQ(master.wait_exit(kProgramWaitMs), 0) << master.err();

  std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
  const std::vector<std::string> expected = {
      "message:nvc_unregistered", "response:nvc_register", "response:execute",
      "message:nvc_hello",        "response:execute",      "message:nvc_ready"};
  ASSERT_EQ(names_of(sent), expected) << master.err();
  master_proto::execute_output output;
  ASSERT_TRUE(output.ParseFromString(sent[2].payload()));
  EXPECT_EQ(output.exit_code(), -1);
  EXPECT_EQ(output.standard_output(), "started\n");
  // The command's limit is 400 s; the grace after the shell ended is 5 s.
  EXPECT_LT(sent[2].exchange.time - sent[1].exchange.time, 30.0) << master.err();
  ASSERT_TRUE(output.ParseFromString(sent[4].payload()));
  EXPECT_EQ(output.exit_code(), 0);
  EXPECT_EQ(output.standard_output(), "answered\n");
  EXPECT_NE(master.err().find("NVC00210W [nvc_system_run_command_timed] Terminating what "
                              "command '/bin/sh' left holding its pipes 5 s after it ended"),
            std::string::npos)
      << master.err();
}

TEST_F(MasterProgramTest, SigtermEndsTheMasterWhileASendHangs) {
  nvpeers::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  controller_.script(nv_master_test::registering_script(
      {silent_transport_config(silent), idle_answer(1)}, idle_answer(300)));
  MasterProcess master(host_, host_.args(controller_));
  ASSERT_TRUE(master.wait_for([&] { return silent.connections() > 0; })) << master.err();
  const auto signalled = std::chrono::steady_clock::now();
  master.signal(SIGTERM);
  EXPECT_EQ(master.wait_exit(20000), 0) << master.err();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_LT(took, 3.0) << master.err();
  EXPECT_NE(master.err().find("NVC00396I [perform_curl_request] Session "), std::string::npos)
      << master.err();
}

}  // namespace
