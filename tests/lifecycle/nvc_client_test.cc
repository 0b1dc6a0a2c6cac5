// The client loop as a real program (tests/programs/nv_test_client.cc)
// against the loopback test controller over verified mutual TLS. Each test
// runs its own copy of the program with its own root and share directories,
// in a mount namespace of its own: regular files stand in for the kernel's
// core-dump settings and /tmp is a fresh tmpfs (the test's directory bound
// back in), so that the master's core-file path is private. Waits of seconds
// run on a virtual clock (NVT_TICK_MS): every second waited is a "tick" line
// on the program's standard error, so the back-off windows are counted
// exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lifecycle/nvc_lifecycle_fixture.h"
#include "proto/nvc_control_proto.pb.h"
#include "proto/nvc_proto.pb.h"
#include "runtime/nvc_system.h"
#include "tests/peers/nvpeers_controller.h"
#include "tests/support/nv_core_file.h"
#include "tests/support/nv_proc_util.h"

namespace {

namespace fs = std::filesystem;
using nvc_lifecycle_test::contains_line;
using nvc_lifecycle_test::log_lines;
using nvpeers::Controller;
using nvpeers::Exchange;
using nvpeers::request_answer;

// $1: the test's directory. The core-dump settings become its files, /tmp a
// fresh tmpfs with the directory bound back at its path, and a file "core"
// in it becomes the kernel's core file; then the program.
const char kWrapper[] =
    "mount --bind \"$1/core_pattern\" /proc/sys/kernel/core_pattern &&"
    " mount --bind \"$1/core_uses_pid\" /proc/sys/kernel/core_uses_pid || exit 99\n"
    "cd \"$1\" && mount -t tmpfs -o mode=1777 none /tmp && mkdir -p \"$1\" &&"
    " mount --no-canonicalize --bind . \"$1\" || exit 98\n"
    "if [ -f \"$1/core\" ]; then cp \"$1/core\" /tmp/nv-coredump || exit 97; fi\n"
    "shift; exec \"$@\"\n";

const char kHostUuid[] = "0A1B2C3D-0000-4000-8000-00000000C0DE";

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The back-off waits in seconds: the ticks between entering NVC_FAILED and
// the next NVC_DISCONNECTED.
std::vector<int> backoff_waits(const std::string &err) {
  std::vector<int> out;
  bool counting = false;
  int ticks = 0;
  for (const std::string &line : lines_of(err)) {
    if (line.find("[STATE] NVC_FAILED") != std::string::npos) {
      counting = true;
      ticks = 0;
    } else if (line == "tick") {
      if (counting) ++ticks;
    } else if (counting && line.find("[STATE] NVC_DISCONNECTED") != std::string::npos) {
      out.push_back(ticks);
      counting = false;
    }
  }
  return out;
}

// A serialised nvc_proto header holding only a response: neither request nor message.
std::string response_only_body() {
  nvc_proto::header header;
  nvc_proto::response *response = header.mutable_response();
  response->set_status(nvc_proto::RESPONSE_OK);
  response->set_instance_id("controller");
  response->set_request_name("nothing");
  std::string head = header.SerializeAsString();
  std::string body = {'\x01', '\x00', static_cast<char>(head.size() >> 24),
                      static_cast<char>(head.size() >> 16), static_cast<char>(head.size() >> 8),
                      static_cast<char>(head.size())};
  return body + head;
}

std::string message_answer(const std::string &name) {
  return "{\"message\": {\"name\": \"" + name + "\", \"instance_id\": true}}";
}

const std::string kShutdown = message_answer("nvc_shutdown");

bool is_first_message(const Exchange &e) {
  return e.kind == "message" &&
         (e.name == "nvc_unregistered" || e.name == "nvc_hello" || e.name == "nvc_ready");
}

// One run of the test program in the background; its output goes to files.
class Agent : public nv_test::Spawned {
 public:
  Agent(const std::string &dir, const std::vector<std::string> &args,
        const std::vector<std::string> &env_extra)
      : Spawned(command(dir, args), dir + "/agent.out", dir + "/agent.err", false,
                environment(env_extra)),
        dir_(dir) {}

  std::string err() const { return nvpeers::read_text(dir_ + "/agent.err"); }

 private:
  static std::vector<std::string> command(const std::string &dir,
                                          const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                     "/bin/sh",          "-c", kWrapper,        "sh",
                                     dir,                dir + "/bin/nv_test_client"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // This process's environment without the test program's own settings, and extra.
  static std::vector<std::string> environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (strncmp(*e, "NVT_", 4) != 0) env.push_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string dir_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nvpeers::temp_dir("nvclient");
    ASSERT_FALSE(dir_.empty());
    for (const char *sub : {"bin", "root", "root/etc", "share", "share/etc"})
      fs::create_directory(dir_ + "/" + sub);
    fs::copy_file(std::string(NV_BINARY_DIR) + "/tests/nv_test_client",
                  dir_ + "/bin/nv_test_client");
    for (const char *name : {"core_pattern", "core_uses_pid"}) nvpeers::write_text(dir_ + "/" + name, "");
    const std::string pki = nvpeers::Dirs::find().pki;
    fs::copy_file(pki + "/ca.crt", dir_ + "/root/etc/ca_crt.pem");
    nvpeers::Cert cert = nvpeers::make_client_cert(dir_, "host");
    ASSERT_FALSE(cert.cert.empty());
    credentials_ = {cert.cert, cert.key};
    give_credentials(true);
  }
  void TearDown() override {
    if (getenv("NVT_KEEP")) return;
    nvpeers::remove_tree(dir_);
  }

  void give_credentials(bool present) {
    std::error_code ignored;
    fs::remove(dir_ + "/share/etc/host_crt.pem", ignored);
    fs::remove(dir_ + "/share/etc/host_key.pem", ignored);
    if (!present) return;
    fs::copy_file(credentials_.cert, dir_ + "/share/etc/host_crt.pem");
    fs::copy_file(credentials_.key, dir_ + "/share/etc/host_key.pem");
    chmod((dir_ + "/share/etc/host_key.pem").c_str(), 0600);
  }

  // A host to be provisioned: the provisioning identity (a fixture that
  // nothing in the agent writes) and a stored API key, no credentials.
  void prepare_fresh_host(const std::string &api_key) {
    give_credentials(false);
    nvpeers::Cert prov = nvpeers::make_client_cert(dir_, "provisioning-identity");
    ASSERT_FALSE(prov.cert.empty());
    fs::copy_file(prov.cert, dir_ + "/root/etc/prov_crt.pem");
    fs::copy_file(prov.key, dir_ + "/root/etc/prov_key.pem");
    // A settings entry: the data, and its SHA-1 beside it.
    const std::string entry = dir_ + "/share/etc/agent_api_key";
    nvpeers::write_text(entry, api_key);
    chmod(entry.c_str(), 0600);
    uint8_t digest[20];
    nvc_system_sha1(api_key.data(), api_key.size(), digest);
    nvpeers::write_text(entry + ".sha1", std::string(reinterpret_cast<char *>(digest), 20));
  }

  // The program's command line for a primary (and a backup) controller.
  std::vector<std::string> args(const Controller &primary, const Controller *backup = nullptr,
                                const std::vector<std::string> &first = {}) const {
    std::vector<std::string> out = first;
    out.insert(out.end(), {"-H", "127.0.0.1", "-P", std::to_string(primary.https_port())});
    if (backup) {
      out.insert(out.end(),
                 {"-BH", "127.0.0.1", "-BP", std::to_string(backup->https_port())});
    }
    out.insert(out.end(), {"--root-dir", dir_ + "/root", "--share-dir", dir_ + "/share", "-t",
                           "standalone", "-l", "d"});
    return out;
  }

  std::unique_ptr<Agent> start(const std::vector<std::string> &arguments,
                               std::vector<std::string> env = {}) {
    env.push_back("NVT_TICK_MS=2");
    return std::make_unique<Agent>(dir_, arguments, env);
  }

  std::string dir_;
  nvpeers::Cert credentials_;
};

TEST_F(ClientTest, FreshHostIsRegisteredChecksInAndShutsDown) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  controller.script(Controller::fresh_host_script(kHostUuid, 1, 1));
  auto agent = start(args(controller));
  EXPECT_EQ(agent->wait_exit(), 0) << agent->err();

  std::vector<Exchange> seen = controller.exchanges();
  const struct {
    const char *kind;
    const char *name;
    bool metadata;
    const char *answered;
  } expected[] = {
      {"message", "nvc_unregistered", true, "request:nvc_register"},
      {"response", "nvc_register", false, "message:nvc_idle"},
      {"message", "nvc_hello", true, "message:nvc_idle"},
      // Marked stale after the hello: gathered afresh.
      {"message", "nvc_ready", true, "message:nvc_idle"},
      {"message", "nvc_ready", false, "message:nvc_shutdown"},
  };
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].error, "");
    EXPECT_EQ(seen[i].kind, expected[i].kind);
    EXPECT_EQ(seen[i].name, expected[i].name);
    EXPECT_EQ(seen[i].section("host_metadata") != nullptr, expected[i].metadata);
    EXPECT_EQ(seen[i].answered, expected[i].answered);
    // Idling keeps the connection: the whole conversation is on one.
    EXPECT_EQ(seen[i].conn, seen[0].conn);
  }
  EXPECT_EQ(nvpeers::read_text(dir_ + "/root/etc/host_uuid"), std::string(kHostUuid) + "\n");
  const std::string err = agent->err();
  EXPECT_NE(err.find("NVC00094T [handle_shutdown] Forced shutdown requested"), std::string::npos);
  EXPECT_NE(err.find("NVC00095I [handle_shutdown] Graceful shutdown"), std::string::npos);
}

TEST_F(ClientTest, ProtocolErrorsAreAnsweredAndTheLoopCarriesOn) {
  nvc_control_proto::error_details details;
  details.set_reason("echo me");
  const std::string garbage = "\xff\xff\xff";
  const struct {
    const char *what;
    std::vector<std::string> env;
    std::string answer;
    // The response that must follow: status, protocol error code, details.
    int status;
    int code;
    const char *details;
    std::string payload;
  } cases[] = {
      {"unknown request without a handler", {}, request_answer("prog_request", ""), 1000, 404,
       "no request handler is registered", ""},
      {"unparsable payload of a program request", {"NVT_ON_REQUEST=echo"},
       request_answer("prog_request", garbage), 1000, 400, "failed to parse request parameters",
       ""},
      {"unparsable payload of a library request", {"NVT_ON_REQUEST=echo"},
       request_answer("nvc_register", garbage), 1000, 400, "failed to parse request parameters",
       ""},
      {"neither request nor message", {},
       "{\"body_b64\": \"" + nvpeers::base64_encode(response_only_body()) + "\"}", 1000, 400,
       "bad packet: request or message expected", ""},
      {"program request answered", {"NVT_ON_REQUEST=echo"},
       request_answer("prog_request", details.SerializeAsString()), 200, 0, "",
       details.SerializeAsString()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Controller controller;
    ASSERT_TRUE(controller.ok());
    // The check-in gets the case, the answer to it a valid request, the
    // response to that the shutdown: the loop went on after the case.
    controller.script("{\"answers\": [" + c.answer + ", " +
                      request_answer("nvc_initialize", "") + ", " + kShutdown + "]}");
    std::vector<std::string> env = c.env;
    env.push_back("NVT_ON_RESPONSE_SENT=1");
    auto agent = start(args(controller), env);
    EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
    std::vector<Exchange> seen = controller.exchanges();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(is_first_message(seen[0]));
    const Exchange &answer = seen[1];
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.kind, "response");
    json_error_t error;
    std::string header = nvpeers::read_text(controller.work() + "/exchanges.jsonl");
    std::string second = lines_of(header)[1];
    json_t *root = json_loads(second.c_str(), 0, &error);
    json_t *response = json_object_get(json_object_get(root, "header"), "response");
    EXPECT_EQ(json_integer_value(json_object_get(response, "status")), c.status);
    if (c.status == 1000) {
      EXPECT_EQ(json_integer_value(json_object_get(response, "protocol_error_code")), c.code);
      EXPECT_STREQ(json_string_value(json_object_get(response, "protocol_error_details")),
                   c.details);
    }
    json_decref(root);
    EXPECT_EQ(answer.payload, c.payload);
    EXPECT_EQ(seen[2].name, "nvc_initialize");
    // Only the program's own requests are reported back to it.
    const std::string err = agent->err();
    EXPECT_EQ(count_of(err, "response_sent prog_request 1"),
              c.answer.find("prog_request") != std::string::npos ? 1u : 0u);
    EXPECT_EQ(count_of(err, "response_sent nvc_"), 0u);
  }
}

TEST_F(ClientTest, CallbackResultsOutsideTheirContractEndTheLoopWith100) {
  const struct {
    const char *what;
    std::vector<std::string> env;
    std::string answer;
  } cases[] = {
      {"on_request", {"NVT_ON_REQUEST=7"}, request_answer("prog_request", "")},
      {"on_message", {"NVT_ON_MESSAGE=9"}, message_answer("prog_message")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Controller controller;
    ASSERT_TRUE(controller.ok());
    controller.script("{\"answers\": [" + c.answer + "]}");
    auto agent = start(args(controller), c.env);
    EXPECT_EQ(agent->wait_exit(), 100) << agent->err();
    EXPECT_NE(agent->err().find("loop_result 100"), std::string::npos);
    EXPECT_EQ(controller.count(), 1u);
  }
}

TEST_F(ClientTest, ProgramMessagesGoIdleOrAreAnsweredWithThePreparedMessage) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  controller.script("{\"answers\": [" + message_answer("prog_message") + ", " + kShutdown + "]}");
  auto agent = start(args(controller), {"NVT_ON_MESSAGE=send"});
  EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
  std::vector<Exchange> seen = controller.exchanges();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, "message");
  EXPECT_EQ(seen[1].name, "test_reply");
}

TEST_F(ClientTest, HealthAndLogRecordsTravelUntilAPostSucceeds) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  // The first check-in fails; the retried one succeeds and two more follow.
  controller.script("{\"answers\": [{\"status\": 500}, " + Controller::idle_answer(1) + ", " +
                    Controller::idle_answer(1) + ", " + kShutdown + "]}");
  auto agent = start(args(controller), {"NVT_HEALTH=disk is slow"});
  EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
  std::vector<Exchange> seen = controller.exchanges();
  ASSERT_EQ(seen.size(), 4u);
  for (const Exchange &e : seen) {
    EXPECT_EQ(e.error, "");
    EXPECT_TRUE(is_first_message(e)) << e.name;
  }
  const std::string report_line = "NVC99999W [main] disk is slow";
  const std::string failure_line = "NVC00064E [nvc_main_start_loop] [COMM] failed to send the "
                                   "first message";
  // Sent with the failed POST and again with the next one, never after.
  EXPECT_NE(seen[0].section("nvc_health_update"), nullptr);
  EXPECT_NE(seen[1].section("nvc_health_update"), nullptr);
  EXPECT_EQ(seen[2].section("nvc_health_update"), nullptr);
  EXPECT_EQ(seen[3].section("nvc_health_update"), nullptr);
  std::vector<std::string> first = log_lines(seen[0]);
  std::vector<std::string> second = log_lines(seen[1]);
  EXPECT_TRUE(contains_line(first, report_line));
  for (const std::string &line : first) {
    EXPECT_TRUE(std::find(second.begin(), second.end(), line) != second.end()) << line;
  }
  EXPECT_TRUE(contains_line(second, failure_line));
  for (size_t i = 2; i < seen.size(); ++i) {
    std::vector<std::string> later = log_lines(seen[i]);
    EXPECT_FALSE(contains_line(later, report_line));
    EXPECT_FALSE(contains_line(later, failure_line));
  }
}

TEST_F(ClientTest, BackOffAlternatesBetweenControllersWithinTheWindows) {
  Controller primary, backup;
  ASSERT_TRUE(primary.ok() && backup.ok());
  primary.script("{\"default\": {\"drop\": true}}");
  backup.script("{\"default\": {\"drop\": true}}");
  auto agent = start(args(primary, &backup));
  ASSERT_TRUE(agent->wait_for([&] { return primary.count() + backup.count() >= 10; }))
      << agent->err();
  // Then both come back: the next attempt checks in and idles; the one
  // after fails once more, which waits a fast window again on the same
  // controller, and the retry is sent home.
  const std::string recovery = "{\"answers\": [" + Controller::idle_answer(0) +
                               ", {\"status\": 500}], \"default\": " + kShutdown + "}";
  primary.script(recovery);
  backup.script(recovery);
  EXPECT_EQ(agent->wait_exit(), 0) << agent->err();

  std::vector<std::pair<double, char>> attempts;
  for (const Exchange &e : primary.exchanges()) attempts.push_back({e.time, 'P'});
  for (const Exchange &e : backup.exchanges()) attempts.push_back({e.time, 'B'});
  std::sort(attempts.begin(), attempts.end());
  std::string order;
  for (const auto &a : attempts) order += a.second;
  // Three on the primary, three on the backup, then one each in turn.
  ASSERT_GE(order.size(), 11u);
  EXPECT_EQ(order.substr(0, 10), "PPPBBBPBPB");

  const std::string err = agent->err();
  std::vector<int> waits = backoff_waits(err);
  ASSERT_GE(waits.size(), 10u);
  // The failure after the recovery is a first failure again.
  EXPECT_GE(waits.back(), 3);
  EXPECT_LE(waits.back(), 7);
  waits.pop_back();
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i + 1);
    // The sixth failure switches back to the primary and to the slow windows.
    if (i < 5) {
      EXPECT_GE(waits[i], 3);
      EXPECT_LE(waits[i], 7);
    } else {
      EXPECT_GE(waits[i], 31);
      EXPECT_LE(waits[i], 90);
    }
  }
  EXPECT_EQ(count_of(err, "NVC00015W [nvc_main_start_loop] Reached maximum FAST retries, "
                          "switching to backup controller"),
            1u);
  EXPECT_EQ(count_of(err, "NVC00016W [nvc_main_start_loop] Reached maximum FAST retries on "
                          "failed controller connection, switching to slow"),
            1u);
  // Every attempt is a new check-in.
  std::vector<Exchange> all = primary.exchanges();
  for (const Exchange &e : backup.exchanges()) all.push_back(e);
  std::sort(all.begin(), all.end(),
            [](const Exchange &a, const Exchange &b) { return a.time < b.time; });
  for (const Exchange &e : all) EXPECT_TRUE(is_first_message(e)) << e.name;
  // The recovery stays on the controller that answered.
  ASSERT_GE(all.size(), 3u);
  const std::string tail = order.substr(order.size() - 3);
  EXPECT_TRUE(tail == "PPP" || tail == "BBB") << order;
  EXPECT_EQ(all[all.size() - 3].answered, "message:nvc_idle");
  EXPECT_EQ(all[all.size() - 2].answered, "status:500");
  EXPECT_EQ(all.back().answered, "message:nvc_shutdown");
}

TEST_F(ClientTest, ControllerDownThenUpReconnectsAndChecksInAnew) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  const uint16_t https = controller.https_port();
  const uint16_t http = controller.http_port();
  controller.script("{\"default\": " + Controller::idle_answer(2) + "}");
  auto agent = start(args(controller));
  ASSERT_TRUE(agent->wait_for([&] { return controller.count() >= 2; })) << agent->err();
  controller.stop();
  const size_t before_down = controller.count();
  ASSERT_TRUE(agent->wait_for([&] { return count_of(agent->err(), "[STATE] NVC_FAILED") >= 4; }))
      << agent->err();
  // The script is in place before the controller comes back, so that its
  // first answer ends the agent.
  controller.script("{\"default\": " + kShutdown + "}");
  ASSERT_TRUE(controller.restart(https, http));
  EXPECT_EQ(agent->wait_exit(), 0) << agent->err();

  std::vector<Exchange> seen = controller.exchanges();
  for (const Exchange &e : seen) EXPECT_TRUE(is_first_message(e)) << e.name;
  // Nothing arrived while the controller was away, and nothing kept from
  // then is sent after: one fresh check-in, answered with the shutdown.
  // (Check-ins a few milliseconds apart may be byte for byte the same, so
  // the count tells a resent packet, not the bodies.)
  ASSERT_EQ(seen.size(), before_down + 1);
  EXPECT_EQ(seen.back().answered, "message:nvc_shutdown");
  // Without a backup: two fast waits, then slow ones.
  std::vector<int> waits = backoff_waits(agent->err());
  ASSERT_GE(waits.size(), 4u);
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_GE(waits[i], i < 2 ? 3 : 31);
    EXPECT_LE(waits[i], i < 2 ? 7 : 90);
  }
}

TEST_F(ClientTest, WithoutCredentialsAClientWaitsForTheMaster) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  give_credentials(false);
  auto agent = start(args(controller));
  ASSERT_TRUE(agent->wait_for([&] { return backoff_waits(agent->err()).size() >= 4; }))
      << agent->err();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(), 0);
  const std::string err = agent->err();
  std::vector<int> waits = backoff_waits(err);
  EXPECT_GE(count_of(err, "NVC00070E [nvc_main_start_loop] No SSL credentials to connect yet"),
            waits.size());
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_GE(waits[i], i < 2 ? 3 : 31);
    EXPECT_LE(waits[i], i < 2 ? 7 : 90);
  }
  EXPECT_EQ(controller.count(), 0u);
}

TEST_F(ClientTest, SignalsAndShutdownRequestsEndTheProgram) {
  const struct {
    const char *what;
    std::vector<std::string> env;
    bool signal;
    std::vector<std::string> lines;
  } cases[] = {
      {"SIGTERM while idling", {}, true,
       {"NVC00094T [handle_shutdown] Graceful shutdown requested",
        "NVC00095I [handle_shutdown] Graceful shutdown"}},
      {"SIGTERM, on_shutdown agrees", {"NVT_ON_SHUTDOWN=yes"}, true,
       {"NVC00095I [handle_shutdown] Graceful shutdown"}},
      // Refused at every pass until the controller forces it.
      {"SIGTERM refused, then forced", {"NVT_ON_SHUTDOWN=no"}, true,
       {"NVC00094T [handle_shutdown] Graceful shutdown requested",
        "NVC00094T [handle_shutdown] Forced shutdown requested",
        "NVC00095W [handle_shutdown] Forced shutdown"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Controller controller;
    ASSERT_TRUE(controller.ok());
    controller.script("{\"default\": " + Controller::idle_answer(1000) + "}");
    auto agent = start(args(controller), c.env);
    ASSERT_TRUE(agent->wait_for([&] { return count_of(agent->err(), "tick") >= 5; }));
    agent->signal(SIGTERM);
    if (c.env.size() && c.env[0] == "NVT_ON_SHUTDOWN=no") {
      // Still idling: a refused shutdown changes nothing until the next check-in.
      ASSERT_TRUE(agent->wait_for(
          [&] { return count_of(agent->err(), "Graceful shutdown requested") >= 1; }));
      controller.script("{\"default\": " + kShutdown + "}");
      // The refused request ends the idle wait; the next check-in brings the shutdown.
    }
    EXPECT_EQ(agent->wait_exit(), 0) << agent->err();
    const std::string err = agent->err();
    for (const std::string &line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

TEST_F(ClientTest, MasterRunsTheLoopOncePerPassOfItsOwnLoop) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  // Registered on the first pass, which an unknown message then sends idle
  // with the initial 300 s; the second pass is told 5 s; a failed POST
  // makes the third back off; the fourth is sent home.
  controller.script("{\"answers\": [" +
                    request_answer("nvc_register", [] {
                      nvc_control_proto::register_input input;
                      input.set_host_uuid(kHostUuid);
                      return input.SerializeAsString();
                    }()) +
                    ", " + message_answer("prog_message") + ", " + Controller::idle_answer(5) +
                    ", {\"status\": 500}, " + kShutdown + "]}");
  auto agent = start(args(controller), {"NVT_MASTER=1"});
  EXPECT_EQ(agent->wait_exit(60000), 0) << agent->err();
  const std::string err = agent->err();
  EXPECT_NE(err.find("NVC00079E [handle_message] received unknown message: prog_message"),
            std::string::npos);
  std::vector<std::string> steps;
  for (const std::string &line : lines_of(err))
    if (line.rfind("loop_step ", 0) == 0) steps.push_back(line);
  ASSERT_EQ(steps.size(), 3u) << err;
  EXPECT_EQ(steps[0], "loop_step 0 idle 300");
  EXPECT_EQ(steps[1], "loop_step 0 idle 5");
  int backoff = atoi(steps[2].c_str() + strlen("loop_step 0 idle "));
  EXPECT_GE(backoff, 3);
  EXPECT_LE(backoff, 7);
  EXPECT_NE(err.find("NVC00080T [nvc_main_start_loop] Change state NVC_FAILED->NVC_IDLE for "
                     "master"),
            std::string::npos);
  std::vector<Exchange> seen = controller.exchanges();
  const char *names[] = {"nvc_unregistered", "nvc_register", "nvc_hello", "nvc_ready",
                         "nvc_ready"};
  ASSERT_EQ(seen.size(), std::size(names));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].name, names[i]);
  // Each pass checks in on the kept connection until the failure drops it.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(seen[i].conn, seen[0].conn) << i;
  EXPECT_NE(seen[4].conn, seen[0].conn);
}

TEST_F(ClientTest, MasterAnswersItsSelfUpdateOnceBeforeCheckingIn) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  controller.script("{\"answers\": [{}, {\"status\": 500}, " + kShutdown + "]}");
  auto agent = start(args(controller, nullptr, {"--self-update"}), {"NVT_MASTER=1"});
  EXPECT_EQ(agent->wait_exit(60000), 0) << agent->err();
  std::vector<Exchange> seen = controller.exchanges();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, "response");
  EXPECT_EQ(seen[0].name, "master_update");
  EXPECT_EQ(seen[0].payload, "");
  // After the failure the master reconnects and does not answer it again.
  EXPECT_TRUE(is_first_message(seen[1]));
  EXPECT_TRUE(is_first_message(seen[2]));
}

TEST_F(ClientTest, MasterSendsACoreFileAfterTheFirstMessage) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  // Only the core of an agent program is sent.
  const std::string core = nv_core::MakeCoreFile("nv-master", 5000);
  nvpeers::write_text(dir_ + "/core", core);
  // The answer to the first message is not processed: the core file's is.
  controller.script("{\"on\": {\"message:nvc_coredump\": " + kShutdown + "}, \"default\": " +
                    request_answer("never_processed", "") + "}");
  std::vector<std::string> arguments = args(controller);
  arguments.insert(arguments.end(), {"--comp", "6"});
  // The master at debug level captures crash dumps.
  auto agent = start(arguments, {"NVT_MASTER=1"});
  EXPECT_EQ(agent->wait_exit(60000), 0) << agent->err();
  std::vector<Exchange> seen = controller.exchanges();
  ASSERT_EQ(seen.size(), 2u) << agent->err();
  EXPECT_TRUE(is_first_message(seen[0]));
  EXPECT_EQ(seen[1].name, "nvc_coredump");
  std::string joined;
  for (const nvpeers::Section &s : seen[1].sections)
    if (s.name == "nvc_coredump_chunk") joined += s.data;
  EXPECT_EQ(joined, core);
  EXPECT_EQ(seen[1].section_count("nvc_coredump_chunk"), 2u);
  EXPECT_EQ(agent->err().find("never_processed"), std::string::npos);
}

}  // namespace

namespace {

const char kApiKey[] = "test-api-key-0123456789";

TEST_F(ClientTest, MasterProvisionsAFreshHostThenItIsRegisteredAndShutDown) {
  Controller controller;
  ASSERT_TRUE(controller.ok());
  prepare_fresh_host(kApiKey);
  controller.script(Controller::fresh_host_script(kHostUuid, 0, 1));
  auto agent = start(args(controller), {"NVT_MASTER=1"});
  EXPECT_EQ(agent->wait_exit(60000), 0) << agent->err();

  std::vector<Controller::ProvisionRequest> asked = controller.provision_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "provision");
  EXPECT_EQ(asked[0].path, "/ravek/unified/agent/testclient/new");
  EXPECT_EQ(asked[0].client_cn, "provisioning-identity");
  EXPECT_EQ(asked[0].header("X-Norvane-API-Key"), kApiKey);
  EXPECT_EQ(asked[0].status, 200);

  struct stat key_info;
  ASSERT_EQ(stat((dir_ + "/share/etc/host_key.pem").c_str(), &key_info), 0);
  EXPECT_EQ(key_info.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(dir_ + "/share/etc/host_crt.pem"));
  EXPECT_FALSE(fs::exists(dir_ + "/share/etc/agent_api_key"));
  EXPECT_EQ(agent->err().find(kApiKey), std::string::npos);

  // Then the conversation of a fresh host, one pass of the master at a time.
  std::vector<Exchange> seen = controller.exchanges();
  const char *names[] = {"nvc_unregistered", "nvc_register", "nvc_hello", "nvc_ready",
                         "nvc_ready"};
  ASSERT_EQ(seen.size(), std::size(names)) << agent->err();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].error, "");
    EXPECT_EQ(seen[i].name, names[i]);
  }
}

TEST_F(ClientTest, MasterWaitsTheHintAndProvisionsOnTheOtherController) {
  Controller primary, backup;
  ASSERT_TRUE(primary.ok() && backup.ok());
  prepare_fresh_host(kApiKey);
  primary.provision_script(
      "{\"answers\": [{\"status\": 503, \"json\": {\"code\": \"request_error\", "
      "\"retry_wait_hint\": 45}}]}");
  backup.script("{\"default\": " + kShutdown + "}");
  auto agent = start(args(primary, &backup), {"NVT_MASTER=1"});
  EXPECT_EQ(agent->wait_exit(60000), 0) << agent->err();
  const std::string err = agent->err();
  EXPECT_NE(err.find("NVC00060I [nvc_main_start_loop] Will make another attempt in 45 seconds"),
            std::string::npos);
  EXPECT_NE(err.find("NVC00070E [nvc_main_start_loop] No SSL credentials to connect yet"),
            std::string::npos);
  EXPECT_NE(err.find("loop_step 0 idle 45"), std::string::npos);
  EXPECT_EQ(primary.provision_requests().size(), 1u);
  EXPECT_EQ(backup.provision_requests().size(), 1u);
  EXPECT_EQ(primary.count(), 0u);
  ASSERT_EQ(backup.count(), 1u);
  EXPECT_EQ(backup.exchanges()[0].name, "nvc_unregistered");
}

}  // namespace
