// Library start-up in child processes (it configures the whole process),
// the controller-connection reset and the parse-failure answers.
#include "lifecycle/nvc_main.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "programs/nv_child_run.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "tests/lifecycle/nvc_program_fixture.h"
#include "tests/transport/nvc_identity_fixture.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_socket.h"

namespace {

namespace fs = std::filesystem;

class MainInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nv_child::temp_dir("nvc_main");
    ASSERT_FALSE(dir_.empty());
    for (const char *sub : {"bin", "root", "root/etc", "share", "share/etc"})
      fs::create_directory(dir_ + "/" + sub);
    descriptor_ = nvc_program_test::test_descriptor(NVC_KIND_AGENT, "testclient", "Test Client");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // nvc_main_init in a child with the test's directories and these extra
  // arguments; then `after` in the same child when it returned true.
  nv_child::result init(const std::vector<std::string> &extra,
                        const std::function<void()> &before = [] {},
                        const std::function<void()> &after = [] {}) {
    return nv_child::run([&] {
      std::vector<std::string> text = {dir_ + "/bin/nv-testclient", "--root-dir", dir_ + "/root",
                                       "--share-dir", dir_ + "/share", "-t", "standalone"};
      text.insert(text.end(), extra.begin(), extra.end());
      std::vector<char *> argv;
      for (std::string &a : text) argv.push_back(a.data());
      argv.push_back(nullptr);
      before();
      bool ok = nvc_main_init(static_cast<int>(text.size()), argv.data(), &descriptor_);
      printf("init %d\n", ok ? 1 : 0);
      if (ok) after();
    });
  }

  void write(const std::string &relative, const std::string &data) {
    std::ofstream(dir_ + "/" + relative, std::ios::binary) << data;
  }

  // A settings entry: the data and its SHA-1 beside it. Digested in a
  // child: OpenSSL takes the agent's allocators only before its first use,
  // so this process never uses it.
  void write_entry(const std::string &relative, const std::string &data) {
    nv_child::run([&] {
      write(relative, data);
      uint8_t digest[20];
      nvc_system_sha1(data.data(), data.size(), digest);
      write(relative + ".sha1", std::string(reinterpret_cast<char *>(digest), 20));
    });
  }

  std::string dir_;
  nvc_program_descriptor descriptor_ = {};
};

TEST_F(MainInitTest, StoredApiKeyGoesOnceTheHostHasCredentials) {
  for (bool credentials : {false, true}) {
    SCOPED_TRACE(credentials);
    write_entry("share/etc/agent_api_key", "the-key");
    if (credentials) {
      write("share/etc/host_crt.pem", "-----BEGIN CERTIFICATE-----\nA\n");
      write("share/etc/host_key.pem", "-----BEGIN PRIVATE KEY-----\nB\n");
    }
    nv_child::result run = init({});
    EXPECT_EQ(run.out, "init 1\n") << run.err;
    EXPECT_EQ(fs::exists(dir_ + "/share/etc/agent_api_key"), !credentials);
  }
}

TEST_F(MainInitTest, RefusedSettingsEndStartUp) {
  descriptor_.product = "";
  nv_child::result run = init({});
  EXPECT_EQ(run.out, "init 0\n");
  EXPECT_NE(run.err.find("NVC00011C [nvc_main_init] Initialization failed"), std::string::npos)
      << run.err;
}

TEST_F(MainInitTest, FailedDaemonForkEndsStartUpBeforeTheProtocolLibrary) {
  // An unprivileged user allowed no processes: the daemon's fork fails.
  for (const char *sub : {"", "/bin", "/root", "/root/etc", "/share", "/share/etc"})
    chmod((dir_ + sub).c_str(), 0777);
  nv_child::result run = init(
      {"-d"},
      [] {
        rlimit none = {0, 0};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
          printf("no unprivileged user\n");
      },
      [] {});
  EXPECT_EQ(run.out, "init 0\n") << run.err;
  // A daemon logs to its local file, not to standard error.
  std::string log = nv_child::read_file(dir_ + "/bin/testclient.log");
  EXPECT_NE(log.find("NVC00010C [nvc_main_init] Failed to daemonize"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to initizlie protocol library"), std::string::npos);
}

TEST_F(MainInitTest, StartUpKeepsTheLoopSlots) {
  descriptor_.on_idle = [](int32_t) { return 0; };
  descriptor_.on_shutdown = [] { return true; };
  nv_child::result run = init({}, [] {}, [this] {
    const nvc_main_state *state = nvc_main_get_state();
    printf("slots %d %d %d\n", state->on_idle == descriptor_.on_idle,
           state->on_shutdown == descriptor_.on_shutdown, state->on_request == nullptr);
    printf("settings %d session %d\n", state->settings != nullptr, state->session == nullptr);
  });
  EXPECT_EQ(run.out, "init 1\nslots 1 1 1\nsettings 1 session 1\n") << run.err;
}

class MainRoutinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_config config = {};
    config.level = nvc_log_level::debug;
    config.stderr_too = 1;
    config.mode = log_mode_stderr;
    nvc_log_configure(&config);
  }
};

TEST_F(MainRoutinesTest, ResetClosesAndForgetsTheSessionOnlyWhenThereIsOne) {
  // In a child: libcurl brings OpenSSL up, which the start-up tests need untouched.
  nv_child::result run = nv_child::run([] {
    nvc_main_reset_controller_socket(true);
    fprintf(stderr, "-- with a session\n");
    if (!nvc_socket_init()) return;
    nvc_main_get_state()->session = nvc_test::idle_controller_session();
    if (!nvc_main_get_state()->session) return;
    nvc_main_reset_controller_socket(true);
    printf("session %s\n", nvc_main_get_state()->session ? "kept" : "forgotten");
  });
  EXPECT_EQ(run.out, "session forgotten\n") << run.err;
  // Nothing at all without a session.
  EXPECT_EQ(run.err.rfind("-- with a session\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("NVC00076T [nvc_main_reset_controller_socket] Resetting persistent "
                         "controller connection"),
            std::string::npos);
  EXPECT_NE(run.err.find("Clearing HTTP session cookies"), std::string::npos);
}

TEST_F(MainRoutinesTest, UnparsableMessageIsLoggedAndAnswersIdle) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(nvc_bad_message("prog_message"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "NVC00066E [nvc_bad_message] [PROTO] failed to parse message prog_message"),
            std::string::npos);
}

}  // namespace
