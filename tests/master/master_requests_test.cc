// The master's requests and messages against the loopback test controller.
// The master runs in a child of the test process, started as nv-master's
// main starts it but with the test-only limits shortened (the execute
// limit, the graceful-stop grace), in a mount namespace of its own in which
// regular files stand in for the kernel's core-dump settings. The controller
// sends the requests; the tests read back what the master answered and look
// at the stub clients it ran.
#include "master/master_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lifecycle/nvc_main.h"
#include "lifecycle/nvc_program.h"
#include "master/master_clients.h"
#include "master/master_instances.h"
#include "master/master_loop.h"
#include "master/master_start.h"
#include "proto/component_proto.pb.h"
#include "proto/master_proto.pb.h"
#include "proto/nvc_control_proto.pb.h"
#include "programs/nv_master_fixture.h"

namespace {

namespace fs = std::filesystem;
using nv_master_test::MasterHost;
using nv_master_test::Sent;
using nv_master_test::kShutdown;
using nv_master_test::message_answer;
using nv_master_test::request_answer;
using nvpeers::Controller;

// Seconds the test master lets an executed command run.
const uint32_t kExecuteLimit = 2;

// A private mount namespace for this process: the host's stand-ins over the
// kernel's core-dump settings, and /tmp a fresh tmpfs with the host's
// directory bound back at its path.
bool enter_private_namespace(const std::string &dir) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char *name : {"core_pattern", "core_uses_pid"}) {
    std::string target = std::string("/proc/sys/kernel/") + name;
    if (mount((dir + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
  }
  int kept = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (kept < 0 || mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  std::string via = "/proc/self/fd/" + std::to_string(kept);
  bool bound = mount(via.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
  close(kept);
  return bound;
}

// The master's start-up and main loop in a child process, as nv-master's
// main runs them; standard output and error go to <dir>/master.err.
class TestMaster {
 public:
  TestMaster(const MasterHost &host, const std::vector<std::string> &args) : host_(host) {
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ != 0) return;
    int log = open((host.dir() + "/master.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(97);
    if (!enter_private_namespace(host.dir())) _exit(98);
    master_execute_timeout_seconds = kExecuteLimit;
    master_stop_grace_seconds = 3;

    std::vector<std::string> words = {host.bin("nv-master")};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    nvc_program_descriptor descriptor = {};
    descriptor.name = "master";
    descriptor.display_name = "Process Master";
    descriptor.version = "2.24.1";
    descriptor.product = "unified";
    descriptor.kind = NVC_KIND_AGENT;
    descriptor.is_master = 1;
    descriptor.product_word = "nvharvest";
    descriptor.on_request = master_request_handler;
    descriptor.on_message = message_handler;
    descriptor.on_shutdown = master_on_shutdown;
    descriptor.on_print_config = master_print_config;
    descriptor.get_app_config_version = master_get_config_version;
    if (!nvc_main_init(argc, argv.data(), &descriptor)) _exit(96);
    master_commands_save_params(argc, argv.data());
    master_start(argc, argv.data());
    _exit(95);
  }
  TestMaster(const TestMaster &) = delete;
  TestMaster &operator=(const TestMaster &) = delete;
  ~TestMaster() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string err() const { return nvpeers::read_text(host_.dir() + "/master.err"); }

  // The exit status; -1 when the master did not end within timeout_ms (it
  // is then killed) or was ended by a signal.
  int wait_exit(int timeout_ms = 60000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      nvpeers::sleep_ms(20);
    }
    return -1;
  }

 private:
  const MasterHost &host_;
  pid_t pid_ = -1;
};

master_proto::config_input client_list(
    const std::vector<std::pair<std::string, uint32_t>> &clients) {
  master_proto::config_input config;
  for (const auto &client : clients) {
    master_proto::client_config *entry = config.add_client();
    entry->set_name(client.first);
    entry->set_instance_count(client.second);
    component_proto::component_info *info = entry->mutable_info();
    info->set_name(client.first);
    info->set_type(component_proto::executable);
    info->set_version("2.24.0");
    info->mutable_file()->set_name("nv-" + client.first);
    info->mutable_file()->set_sha1(std::string(40, '0'));
  }
  config.set_config_version("list-1");
  return config;
}

master_proto::error_details error_details(const std::string &reason) {
  master_proto::error_details details;
  details.set_reason(reason);
  return details;
}

template <typename Input>
Input named(const std::string &name) {
  Input input;
  input.set_name(name);
  return input;
}

master_proto::execute_output execute_output(int32_t code, const std::string &out,
                                            const std::string &err) {
  master_proto::execute_output output;
  output.set_exit_code(code);
  output.set_standard_output(out);
  output.set_standard_error(err);
  return output;
}

std::string idle_answer(int seconds) {
  nvc_control_proto::idle_message idle;
  idle.set_timeout(seconds);
  return message_answer("nvc_idle", &idle);
}

class MasterRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    ASSERT_TRUE(controller_.ok());
    host_.install_stub("kwo");
    host_.install_stub("updater");
  }

  // Runs the master until it exits (the last answer shuts it down) and
  // hands back what it sent after its registration.
  std::vector<Sent> converse(const std::vector<std::string> &answers) {
    controller_.script(nv_master_test::registering_script(answers));
    TestMaster master(host_, host_.args(controller_));
    EXPECT_EQ(master.wait_exit(), 0) << master.err();
    err_ = master.err();
    std::vector<Sent> sent = nv_master_test::sent_packets(controller_);
    EXPECT_GE(sent.size(), 2u) << err_;
    if (sent.size() < 2) return {};
    EXPECT_EQ(sent[0].name(), "nvc_unregistered");
    EXPECT_EQ(sent[1].name(), "nvc_register");
    return std::vector<Sent>(sent.begin() + 2, sent.end());
  }

  MasterHost host_;
  Controller controller_;
  std::string err_;
};

struct expected_reply {
  const char *request;
  std::string answer;
  int status;
  std::string payload;
  int code = 0;
  const char *details = "";
};

void expect_replies(const std::vector<Sent> &sent, const std::vector<expected_reply> &expected) {
  ASSERT_GE(sent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + expected[i].request);
    EXPECT_EQ(sent[i].kind(), "response");
    EXPECT_EQ(sent[i].name(), expected[i].request);
    EXPECT_EQ(sent[i].status, expected[i].status);
    EXPECT_EQ(sent[i].payload(), expected[i].payload);
    EXPECT_EQ(sent[i].code, expected[i].code);
    EXPECT_EQ(sent[i].details, expected[i].details);
  }
}

TEST_F(MasterRequestsTest, AnswersEveryRequestOfTheTable) {
  const master_proto::config_input two_kwo = client_list({{"kwo", 2}});
  const master_proto::config_input with_missing = client_list({{"kwo", 2}, {"nope", 1}});
  master_proto::config_error_details missing;
  missing.set_reason(
      "Unable to apply config, the following components are not installed or have a problem: "
      "nope");
  missing.add_missing_components("nope");
  const auto restart = named<master_proto::restart_client_input>("kwo0");
  const auto restart_unknown = named<master_proto::restart_client_input>("kwo7");
  const auto of_type = named<master_proto::restart_clients_of_type_input>("kwo");
  const auto of_type_path = named<master_proto::restart_clients_of_type_input>("../kwo");
  const auto rollback_kwo = named<master_proto::rollback_input>("kwo");
  const auto rollback_none = named<master_proto::rollback_input>("nothing");
  master_proto::execute_input execute;
  execute.set_command_line("echo ab");

  // What the health report says about the failed rollback.
  const std::string no_previous =
      "NMD00127 No previous version of " + host_.bin("nv-nothing") + " exists";
  const std::vector<expected_reply> expected = {
      {"master_config", request_answer("master_config", &two_kwo), 200, ""},
      {"master_config", request_answer("master_config", &with_missing), 500,
       missing.SerializeAsString()},
      {"restart", request_answer("restart", &restart), 200, ""},
      {"restart", request_answer("restart", &restart_unknown), 500,
       error_details("Unable to restart instance").SerializeAsString()},
      {"restart_all", request_answer("restart_all"), 200, ""},
      {"start_updater", request_answer("start_updater"), 200, ""},
      // Already running: nothing started.
      {"start_updater", request_answer("start_updater"), 200, ""},
      {"restart_clients_of_type", request_answer("restart_clients_of_type", &of_type), 200, ""},
      {"restart_clients_of_type", request_answer("restart_clients_of_type", &of_type_path), 500,
       error_details("Unable to restart specified client").SerializeAsString()},
      {"rollback", request_answer("rollback", &rollback_kwo), 200, ""},
      {"rollback", request_answer("rollback", &rollback_none), 500,
       error_details(no_previous).SerializeAsString()},
      {"execute", request_answer("execute", &execute), 200,
       execute_output(0, "ab\n", "").SerializeAsString()},
      {"no_such_request", request_answer("no_such_request"), 1000, "", 404,
       "unknown unix master request name"},
      {"restart", nvpeers::request_answer("restart", "\xff\xff\xff"), 1000, "", 400,
       "failed to parse request parameters"},
      {"rollback", request_answer("rollback"), 1000, "", 400,
       "failed to parse request parameters"},
      // No nv-master file under the root: the master cannot execute itself.
      {"master_update", request_answer("master_update"), 500,
       error_details("Master update failed").SerializeAsString()},
  };
  std::vector<std::string> answers;
  for (const expected_reply &e : expected) answers.push_back(e.answer);
  // The failed update stopped every child: the wait restarts the clients
  // and drops the updater.
  answers.push_back(idle_answer(1));
  answers.push_back(kShutdown);
  std::vector<Sent> sent = converse(answers);
  expect_replies(sent, expected);
  ASSERT_EQ(sent.size(), expected.size() + 1) << err_;
  EXPECT_EQ(sent[expected.size()].name(), "nvc_hello");

  // The list was applied and stored; the failed one changed nothing.
  master_proto::config_input stored;
  ASSERT_TRUE(stored.ParseFromString(nvpeers::read_text(host_.root("etc/master.conf"))));
  EXPECT_EQ(stored.SerializeAsString(), two_kwo.SerializeAsString());
  // Every start of a client or of the updater, in order: the list (2),
  // restart (1), restart_all (2), updater (1), restart_clients_of_type (2),
  // rollback (2) and the restarts after the failed update (2).
  EXPECT_EQ(nv_master_test::count_of(err_, "[start_instance] Instance_id: kwo"), 11u) << err_;
  EXPECT_EQ(nv_master_test::count_of(err_, "[start_instance] Instance_id: updater0"), 1u);
  // Quick restarts may stop a stub before it noted its start; the last two
  // ran for a second. At shutdown they were asked to stop with SIGINT, and
  // every stub is gone.
  std::vector<pid_t> kwo = host_.started(host_.bin("nv-kwo"));
  ASSERT_GE(kwo.size(), 2u);
  for (size_t i = 0; i < kwo.size(); ++i) {
    if (i + 2 >= kwo.size()) {
      EXPECT_TRUE(host_.got_int(kwo[i])) << kwo[i];
    }
    EXPECT_FALSE(nv_master_test::alive(kwo[i])) << kwo[i];
  }
  std::vector<pid_t> updater = host_.started(host_.bin("nv-updater"));
  if (!updater.empty()) {
    EXPECT_EQ(host_.args_of(updater[0])[3], "0unified");
  }
  EXPECT_NE(err_.find("NMD0013T [handle_start_updater] Handle start_updater"), std::string::npos);
  EXPECT_NE(err_.find("NMD00002E [handle_config] Unable to apply config, the following"),
            std::string::npos);
  EXPECT_NE(err_.find("NMD00006T [handle_restart] Trying to restart kwo7"), std::string::npos);
}

master_proto::execute_input execute_input(const std::string &line, const char *input = nullptr,
                                          const char *directory = nullptr) {
  master_proto::execute_input execute;
  execute.set_command_line(line);
  if (input) execute.set_standard_input(input);
  if (directory) execute.set_current_directory(directory);
  return execute;
}

TEST_F(MasterRequestsTest, ExecutesCommandLinesWithinTheLimit) {
  // Scripts that the controller runs; each notes the pid of what it leaves behind.
  const std::string keeps_running = host_.dir() + "/keeps-running";
  nvpeers::write_text(keeps_running,
                      "#!/bin/sh\nsleep 300 >/dev/null 2>/dev/null </dev/null &\n"
                      "echo $! > \"$1\"\nsleep 300\n");
  const std::string leaves_output_open = host_.dir() + "/leaves-output-open";
  nvpeers::write_text(leaves_output_open,
                      "#!/bin/sh\necho started\nsleep 300 &\necho $! > \"$1\"\nexit 0\n");
  for (const std::string &script : {keeps_running, leaves_output_open})
    chmod(script.c_str(), 0755);
  const std::string work_dir = host_.dir() + "/rec";
  struct {
    const char *what;
    master_proto::execute_input input;
    master_proto::execute_output output;
    // A process left behind whose pid the script wrote here ("" for none).
    std::string leftover;
  } cases[] = {
      {"output", execute_input("echo ab"), execute_output(0, "ab\n", ""), ""},
      {"error and exit code", execute_input("sh -c \"echo oops 1>/dev/stderr; exit 3\""),
       execute_output(3, "", "oops\n"), ""},
      {"standard input", execute_input("cat", "line one\nline two\n"),
       execute_output(0, "line one\nline two\n", ""), ""},
      {"working directory", execute_input("pwd", nullptr, work_dir.c_str()),
       execute_output(0, work_dir + "\n", ""), ""},
      // The runner's child reports the failed execution as 255 - ENOENT.
      {"missing program", execute_input("/nonexistent/program --flag"),
       execute_output(253, "", ""), ""},
      {"over the limit", execute_input(keeps_running + " " + host_.dir() + "/pid1"),
       execute_output(-1, "", ""), host_.dir() + "/pid1"},
      {"ended, with its output held open", execute_input(leaves_output_open + " " + host_.dir() +
                                                         "/pid2"),
       execute_output(-1, "started\n", ""), host_.dir() + "/pid2"},
  };
  std::vector<std::string> answers;
  for (const auto &c : cases) answers.push_back(request_answer("execute", &c.input));
  answers.push_back(kShutdown);
  std::vector<Sent> sent = converse(answers);
  ASSERT_EQ(sent.size(), std::size(cases)) << err_;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sent[i].name(), "execute");
    EXPECT_EQ(sent[i].status, 200);
    master_proto::execute_output output;
    ASSERT_TRUE(output.ParseFromString(sent[i].payload()));
    EXPECT_EQ(output.exit_code(), c.output.exit_code());
    EXPECT_EQ(output.standard_output(), c.output.standard_output());
    EXPECT_EQ(output.standard_error(), c.output.standard_error());
    if (c.leftover.empty()) continue;
    // Killed with its whole group at the limit, and the master answered then.
    double took = sent[i].exchange.time - sent[i - 1].exchange.time;
    EXPECT_GE(took, kExecuteLimit - 0.1);
    EXPECT_LT(took, kExecuteLimit + 3.0);
    pid_t leftover = atoi(nvpeers::read_text(c.leftover).c_str());
    ASSERT_GT(leftover, 0);
    EXPECT_FALSE(nv_master_test::alive(leftover));
  }
  EXPECT_NE(err_.find("NMD00021W [handle_execute_command] Executing command line 'echo ab'"),
            std::string::npos);
  EXPECT_NE(err_.find("NMD00022W [handle_execute_command] Command 'echo ab' executed (success, "
                      "status = 0x0)"),
            std::string::npos);
  EXPECT_NE(err_.find("executed (failure, status = 0xffffffff)"), std::string::npos);
}

// The command line goes to the log with a URL's password masked, in the
// master's lines as in the runner's; the command itself has it whole.
TEST_F(MasterRequestsTest, ExecutedCommandLinesAreLoggedWithTheirUrlPasswordsMasked) {
  const master_proto::execute_input input =
      execute_input("printf %s http://user:s3cr3t@proxy.test:3128/");
  std::vector<Sent> sent = converse({request_answer("execute", &input), kShutdown});
  ASSERT_EQ(sent.size(), 1u) << err_;
  master_proto::execute_output output;
  ASSERT_TRUE(output.ParseFromString(sent[0].payload()));
  EXPECT_EQ(output.standard_output(), "http://user:s3cr3t@proxy.test:3128/");
  const std::string masked = "'printf %s http://user:***@proxy.test:3128/'";
  EXPECT_NE(err_.find("NMD00021W [handle_execute_command] Executing command line " + masked),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("NMD00022W [handle_execute_command] Command " + masked), std::string::npos)
      << err_;
  EXPECT_EQ(err_.find("s3cr3t"), std::string::npos) << err_;
  EXPECT_EQ(nvpeers::read_text(host_.bin("master.log")).find("s3cr3t"), std::string::npos);
}

TEST_F(MasterRequestsTest, AFailedReprovisioningIsAnsweredASuccessfulOneReconnects) {
  const std::string key = "reprovision-key-0123456789";
  master_proto::reprovision_input reprovision;
  reprovision.set_api_key(key);
  const master_proto::config_input list = client_list({{"kwo", 1}});
  ASSERT_TRUE(host_.give_provisioning_identity());
  controller_.provision_script(
      "{\"answers\": [{\"status\": 500, \"json\": {\"originator\": \"ravek\", "
      "\"code\": \"internal\", \"description\": \"scripted\"}}]}");
  const std::string old_cert = nvpeers::read_text(host_.share("etc/host_crt.pem"));
  // The client runs for a second before the first reprovisioning stops it.
  std::vector<Sent> sent =
      converse({request_answer("master_config", &list), idle_answer(1),
                request_answer("reprovision", &reprovision),
                request_answer("reprovision", &reprovision)});
  std::vector<std::string> names;
  for (const Sent &s : sent) names.push_back(s.kind() + ":" + s.name());
  // The success is not answered: the connection was reset, and the master
  // announced itself anew with its new certificate.
  const std::vector<std::string> expected = {"response:master_config", "message:nvc_hello",
                                             "response:reprovision", "message:nvc_unregistered",
                                             "response:nvc_register"};
  ASSERT_EQ(names, expected) << err_;
  EXPECT_EQ(sent[2].status, 500);
  EXPECT_EQ(sent[2].payload(),
            error_details("Unable to do reprovisioning").SerializeAsString());
  EXPECT_NE(sent[3].exchange.conn, sent[2].exchange.conn);

  std::vector<Controller::ProvisionRequest> asked = controller_.provision_requests();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto &request : asked) EXPECT_EQ(request.header("X-Norvane-API-Key"), key);
  EXPECT_EQ(asked[1].status, 200);
  EXPECT_NE(nvpeers::read_text(host_.share("etc/host_crt.pem")), old_cert);
  // Disabled: the client was stopped and the list forgotten.
  EXPECT_FALSE(fs::exists(host_.root("etc/master.conf")));
  std::vector<pid_t> kwo = host_.started(host_.bin("nv-kwo"));
  ASSERT_EQ(kwo.size(), 1u);
  EXPECT_TRUE(host_.got_int(kwo[0]));
  EXPECT_NE(err_.find("NMD00016E [handle_reprovision] Unable to do reprovisioning"),
            std::string::npos);
  EXPECT_EQ(err_.find(key), std::string::npos);
}

TEST_F(MasterRequestsTest, MessagesDeprovisionTheHostAndEndTheMaster) {
  const master_proto::config_input list = client_list({{"kwo", 1}});
  std::vector<Sent> sent = converse({idle_answer(1), request_answer("master_config", &list),
                                     message_answer("no_such_message"),
                                     // A payload that does not parse.
                                     "{\"message\": {\"name\": \"reprovision\", \"instance_id\": true}, "
                                     "\"payload_b64\": \"/w==\"}",
                                     message_answer("deprovision")});
  std::vector<std::string> names;
  for (const Sent &s : sent) names.push_back(s.kind() + ":" + s.name());
  const std::vector<std::string> expected = {"message:nvc_hello", "response:master_config",
                                             "message:nvc_ready", "message:nvc_ready"};
  EXPECT_EQ(names, expected) << err_;
  for (const char *file : {"etc/host_crt.pem", "etc/host_key.pem"})
    EXPECT_FALSE(fs::exists(host_.share(file))) << file;
  EXPECT_FALSE(fs::exists(host_.root("etc/master.conf")));
  std::vector<pid_t> kwo = host_.started(host_.bin("nv-kwo"));
  ASSERT_EQ(kwo.size(), 1u);
  EXPECT_TRUE(host_.got_int(kwo[0]));
  EXPECT_FALSE(nv_master_test::alive(kwo[0]));
  EXPECT_NE(err_.find("NMD00017E [message_handler] unknown master message name: no_such_message"),
            std::string::npos);
  EXPECT_NE(err_.find("failed to parse message reprovision"), std::string::npos);
  EXPECT_NE(err_.find("NMD00018T [handle_deprovision] Handle deprovision request"),
            std::string::npos);
}

}  // namespace
