// Outgoing packets against the loopback test controller: the health and log
// sections that travel with every packet until a POST succeeds, the daily
// repeat summary, the redirect that moves the home controller, the core-file
// upload (in a mount namespace of its own, where /tmp is a fresh tmpfs), and
// the idle wait under a virtual clock.
#include "lifecycle/nvc_outgoing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lifecycle/nvc_lifecycle_fixture.h"
#include "lifecycle/nvc_main.h"
#include "programs/nv_child_run.h"
#include "proto/nvc_health.pb.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "tests/peers/nvpeers_controller.h"
#include "tests/support/nv_core_file.h"
#include "tests/transport/nvc_controller_fixture.h"
#include "transport/nvc_config.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_transport.h"

namespace {

using nvc_lifecycle_test::contains_line;
using nvc_lifecycle_test::log_lines;

// ---- the idle wait under a virtual clock

int64_t g_now = 0;
int g_sleeps = 0;
int g_idle_calls = 0;
int32_t g_idle_result = 0;
// Virtual seconds that one on_idle call takes.
int g_idle_cost = 0;
// The call after which on_idle raises the shutdown flag (0: never).
int g_shutdown_at_call = 0;

int64_t fake_clock() { return g_now; }
bool fake_sleep(int32_t seconds) {
  ++g_sleeps;
  g_now += seconds;
  return true;
}
int32_t fake_on_idle(int32_t) {
  ++g_idle_calls;
  g_now += g_idle_cost;
  if (g_idle_calls == g_shutdown_at_call) nvc_system_set_shutdown(1);
  return g_idle_result;
}

class IdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nvc_outgoing_set_time_seam(fake_clock, fake_sleep);
    g_now = 5000;
    g_sleeps = g_idle_calls = g_idle_cost = g_shutdown_at_call = 0;
    g_idle_result = 0;
    nvc_system_set_shutdown(0);
  }
  void TearDown() override {
    nvc_outgoing_set_time_seam(nullptr, nullptr);
    nvc_system_set_shutdown(0);
    nvc_program_descriptor none = {};
    nvc_main_set_slots(&none);
  }
  static void set_on_idle(bool present) {
    nvc_program_descriptor descriptor = {};
    if (present) descriptor.on_idle = fake_on_idle;
    nvc_main_set_slots(&descriptor);
  }
};

TEST_F(IdleTest, WaitsCallsAndReturnsAsTheSlotAnswers) {
  const struct {
    const char *what;
    bool slot;
    int32_t seconds;
    bool no_credentials;
    int32_t slot_result;
    int cost;
    int shutdown_at;
    int32_t expected;
    int calls;
    int sleeps;
  } cases[] = {
      {"nothing to wait", true, 0, false, 1, 0, 0, 0, 0, 0},
      {"negative wait", true, -5, false, 1, 0, 0, 0, 0, 0},
      {"no slot: one-second sleeps", false, 3, false, 0, 0, 0, 0, 0, 3},
      {"slot keeps idling", true, 3, false, 0, 0, 0, 0, 3, 3},
      {"message with credentials ends at once", true, 5, false, 1, 0, 0, 1, 1, 0},
      {"message without credentials waits it out", true, 5, true, 1, 0, 0, 1, 5, 5},
      {"forced shutdown", true, 5, false, 3, 0, 0, 3, 1, 0},
      {"result 2", true, 5, true, 2, 0, 0, 2, 1, 0},
      {"negative result", true, 5, true, -1, 0, 0, -1, 1, 0},
      // The slot's own time counts: 2 + 2 + 2 seconds cover a wait of 5.
      {"slow slot", true, 5, false, 0, 2, 0, 0, 3, 0},
      {"shutdown flag changes", true, 10, false, 0, 0, 2, 0, 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    set_on_idle(c.slot);
    g_idle_result = c.slot_result;
    g_idle_cost = c.cost;
    g_shutdown_at_call = c.shutdown_at;
    EXPECT_EQ(handle_idle(c.seconds, c.no_credentials, 0), c.expected);
    EXPECT_EQ(g_idle_calls, c.calls);
    EXPECT_EQ(g_sleeps, c.sleeps);
  }
}

TEST_F(IdleTest, ShutdownFlagSetBeforeTheWaitDoesNotCutItShort) {
  // Only a change against the value the loop read counts.
  nvc_system_set_shutdown(1);
  set_on_idle(false);
  EXPECT_EQ(handle_idle(4, true, 1), 0);
  EXPECT_EQ(g_sleeps, 4);
}

// ---- packets against the test controller

class OutgoingTest : public nvtest::ControllerTest<> {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    nvc_config_get_settings()->compression_level = 0;
    configure_log(65536, nvc_log_level::warning);
    nvc_health_clear();
    controller_->script("{}");
    session_ = open_session(controller_->https_port());
    ASSERT_NE(session_, nullptr);
    nvc_outgoing_set_time_seam(nullptr, nullptr);
  }
  void TearDown() override {
    nvc_socket_close(session_, false);
    nvc_health_clear();
    log_config plain = {};
    plain.level = nvc_log_level::info;
    plain.stderr_too = 1;
    plain.mode = log_mode_stderr;
    nvc_log_configure(&plain);
  }

  // Embedded log of ring_size bytes, emptied.
  static void configure_log(uint64_t ring_size, int32_t level, bool to_stderr = false) {
    log_config config = {};
    config.level = level;
    config.stderr_too = to_stderr ? 1 : 0;
    config.mode = log_mode_embed;
    config.max_buffer_size = ring_size;
    nvc_log_configure(&config);
    const uint8_t *a, *b;
    uint64_t al, bl;
    nvc_log_ring_read_begin(&a, &al, &b, &bl);
    nvc_log_ring_read_end();
    nvc_log_ring_read_commit();
  }

  // Builds a message and sends it through nvc_main_send; the exchange the
  // controller recorded for it.
  nvpeers::Exchange send(bool expect_ok = true) {
    size_t before = controller_->count();
    EXPECT_TRUE(nvc_proto_make_message("nvc_ready", nullptr));
    EXPECT_EQ(nvc_main_send(session_, 0), expect_ok);
    std::vector<nvpeers::Exchange> sent = controller_->exchanges(before);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return {};
    EXPECT_EQ(sent[0].error, "");
    return sent[0];
  }

  nvc_socket_session *session_ = nullptr;
};

TEST_F(OutgoingTest, SectionsTravelOnlyWhileThereIsSomethingToSend) {
  nvpeers::Exchange quiet = send();
  EXPECT_TRUE(quiet.sections.empty());

  nvc_health_report("outgoing_test", nvc_health_type_warning, "NVC99001", 0, 0, "disk is %s",
                    "slow");
  nvc_log_write("outgoing_test", nvc_log_level::warning, "NVC99002", 0, 0, "a line to deliver");
  time_t before = time(nullptr);
  nvpeers::Exchange busy = send();
  ASSERT_EQ(busy.section_count("nvc_health_update"), 1u);
  nvc_health::status_update report;
  ASSERT_TRUE(report.ParseFromString(busy.section("nvc_health_update")->data));
  EXPECT_EQ(report.status(), nvc_health::STATUS_WARNING);
  EXPECT_GE(report.timestamp(), static_cast<uint64_t>(before));
  EXPECT_LE(report.timestamp(), static_cast<uint64_t>(time(nullptr)));
  ASSERT_EQ(report.item_size(), 1);
  EXPECT_EQ(report.item(0).details(), "NVC99001 disk is slow");
  EXPECT_TRUE(contains_line(log_lines(busy), "NVC99002W [outgoing_test] a line to deliver"));
  EXPECT_TRUE(contains_line(log_lines(busy), "NVC99001W [outgoing_test] disk is slow"));

  // Delivered: neither goes again.
  nvpeers::Exchange after = send();
  EXPECT_TRUE(after.sections.empty());
  EXPECT_EQ(nvc_health_get_status_update()->status(), nvc_health::STATUS_OK);
}

TEST_F(OutgoingTest, FailedPostKeepsReportAndRecordsForTheNextPacket) {
  // Answers whose POST fails; each failure then leaves nothing behind.
  for (const char *failure : {"{\"status\": 500}", "{\"status\": 404}"}) {
    SCOPED_TRACE(failure);
    nvc_health_report("outgoing_test", nvc_health_type_warning, "NVC99003", 0, 0, "still wrong");
    // Distinct per case: a repeated line would wait in the fold window.
    nvc_log_write("outgoing_test", nvc_log_level::warning, "NVC99004", 0, 0,
                  "before the failure %s", failure);
    controller_->script(std::string("{\"answers\": [") + failure + "]}");
    nvpeers::Exchange failed = send(false);
    EXPECT_EQ(failed.section_count("nvc_health_update"), 1u);
    EXPECT_TRUE(contains_line(log_lines(failed), "before the failure"));

    // A new connection, as the loop makes after a failure.
    nvc_socket_close(session_, false);
    session_ = open_session(controller_->https_port());
    nvpeers::Exchange retried = send();
    EXPECT_EQ(retried.section_count("nvc_health_update"), 1u);
    std::vector<std::string> lines = log_lines(retried);
    EXPECT_TRUE(contains_line(lines, "before the failure"));
    // The failure itself was logged after the read-out: it comes now too.
    EXPECT_TRUE(contains_line(lines, "NVC01205E [send_data] Could not send protocol packet data"));

    configure_log(65536, nvc_log_level::warning);
    nvpeers::Exchange settled = send();
    EXPECT_EQ(settled.section_count("nvc_health_update"), 0u);
    EXPECT_FALSE(contains_line(log_lines(settled), "before the failure"));
  }
}

TEST_F(OutgoingTest, WrappedRingGoesAsTwoSectionsOlderRecordsFirst) {
  configure_log(1024, nvc_log_level::warning);
  std::vector<std::string> written;
  for (int i = 0; i < 16; ++i) {
    std::string text = "wrapping line " + std::to_string(i) + std::string(40, 'x');
    nvc_log_write("outgoing_test", nvc_log_level::warning, "NVC99005", 0, 0, "%s", text.c_str());
    written.push_back(text);
  }
  nvpeers::Exchange e = send();
  ASSERT_EQ(e.section_count("nvc_logs"), 2u);
  std::vector<std::string> lines = log_lines(e);
  ASSERT_FALSE(lines.empty());
  ASSERT_LT(lines.size(), written.size());  // the oldest made room
  // The newest lines, in the order written, the last one last.
  size_t first = written.size() - lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(written[first + i]), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(send().sections.empty());
}

TEST_F(OutgoingTest, PendingRepetitionIsSummarisedOnceADay) {
  g_now = 100000;
  nvc_outgoing_set_time_seam(fake_clock, fake_sleep);
  send();  // the first send starts the day
  for (int i = 0; i < 4; ++i)
    nvc_log_write("outgoing_test", nvc_log_level::warning, "NVC99006", 0, 0, "same again");
  nvpeers::Exchange same_day = send();
  EXPECT_FALSE(contains_line(log_lines(same_day), "repeated"));

  g_now += 86401;
  nvpeers::Exchange next_day = send();
  EXPECT_TRUE(contains_line(log_lines(next_day), "Last 1 messages repeated 3 more times"));
}

TEST_F(OutgoingTest, PermanentRedirectMakesTheTargetTheHomeController) {
  nvpeers::Controller home;
  ASSERT_TRUE(home.ok());
  std::string root = nvpeers::temp_dir("nvroot");
  mkdir((root + "/etc").c_str(), 0755);
  nvc_config_settings *settings = nvc_config_get_settings();
  char *saved_root = settings->root_dirs[0];
  settings->root_dirs[0] = const_cast<char *>(root.c_str());

  const std::string target =
      "https://127.0.0.1:" + std::to_string(home.https_port()) + "/controller";
  controller_->script("{\"answers\": [{\"status\": 308, \"headers\": [[\"Location\", \"" + target +
                      "\"]]}]}");
  nvc_socket_close(session_, false);
  session_ = open_session(controller_->https_port(), true);
  ASSERT_TRUE(nvc_proto_make_message("nvc_ready", nullptr));
  EXPECT_TRUE(nvc_main_send(session_, 0));
  EXPECT_EQ(home.count(), 1u);
  EXPECT_EQ(nvpeers::read_text(root + "/etc/home_controller_host"), "127.0.0.1\n");
  EXPECT_EQ(nvpeers::read_text(root + "/etc/home_controller_port"),
            std::to_string(home.https_port()) + "\n");

  settings->root_dirs[0] = saved_root;
  nvpeers::remove_tree(root);
}

// ---- the core file

const char kCorePath[] = "/tmp/nv-coredump";

std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 % 251);
  return out;
}

bool write_whole(const std::string &path, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return close(fd) == 0 && ok;
}

struct core_case {
  const char *what;
  std::function<bool()> make;  // puts something at kCorePath
  int compression;
  const char *answer;  // the controller's script
  bool sent;
  std::vector<size_t> chunks;
  bool remains;
  // Not sent, and removed, as the core of another program (or none at all).
  bool foreign;
  std::string content;  // what the chunks join to when sent
};

// Chunks of 4096 bytes and the rest.
std::vector<size_t> chunk_sizes(size_t size) {
  std::vector<size_t> sizes(size / 4096, 4096);
  if (size % 4096) sizes.push_back(size % 4096);
  return sizes;
}

TEST_F(OutgoingTest, CoreFileGoesInChunksOnlyWhenItIsTheCoreOfAnAgentProgram) {
  // The kernel names the process after the program file, cut to 15 characters.
  const std::string core = nv_core::MakeCoreFile("nv-master.curre", 8193);
  const std::string foreign_core = nv_core::MakeCoreFile("keyholder", 8193);
  const std::string cut_core = core.substr(0, 300);
  const std::string not_a_core = pattern(8193);
  nv_test::TempDir crashes;
  const std::string real_agent_core = nv_core::RealCoreFile(crashes.path(), "nv-crasher");
  const std::string real_foreign_core = nv_core::RealCoreFile(crashes.path(), "keyholder");
  std::vector<core_case> cases = {
      {"8193 bytes", [&] { return write_whole(kCorePath, core); }, 6, "{}", true,
       {4096, 4096, 1}, false, false, core},
      {"compression off", [&] { return write_whole(kCorePath, core); }, 0, "{}", false, {}, true,
       false, ""},
      {"symbolic link to a root file",
       [&] { return write_whole("/tmp/target", core) && symlink("/tmp/target", kCorePath) == 0; },
       6, "{}", false, {}, true, false, ""},
      {"second hard link",
       [&] { return write_whole("/tmp/other", core) && link("/tmp/other", kCorePath) == 0; }, 6,
       "{}", false, {}, true, false, ""},
      {"owned by someone else",
       [&] { return write_whole(kCorePath, core) && chown(kCorePath, 65534, 65534) == 0; }, 6,
       "{}", false, {}, true, false, ""},
      {"named pipe", [] { return mkfifo(kCorePath, 0644) == 0; }, 6, "{}", false, {}, true, false,
       ""},
      {"send fails", [&] { return write_whole(kCorePath, core); }, 6,
       "{\"answers\": [{\"status\": 500}]}", true, {4096, 4096, 1}, true, false, core},
      {"core of another program", [&] { return write_whole(kCorePath, foreign_core); }, 6, "{}",
       false, {}, false, true, ""},
      {"cut short before its process information",
       [&] { return write_whole(kCorePath, cut_core); }, 6, "{}", false, {}, false, true, ""},
      {"no core file at all", [&] { return write_whole(kCorePath, not_a_core); }, 6, "{}", false,
       {}, false, true, ""},
      {"empty", [] { return write_whole(kCorePath, ""); }, 6, "{}", false, {}, false, true, ""},
  };
  if (!real_agent_core.empty() && !real_foreign_core.empty()) {
    cases.push_back({"the kernel's core of an agent program",
                     [&] { return write_whole(kCorePath, real_agent_core); }, 6, "{}", true,
                     chunk_sizes(real_agent_core.size()), false, false, real_agent_core});
    cases.push_back({"the kernel's core of another program",
                     [&] { return write_whole(kCorePath, real_foreign_core); }, 6, "{}", false, {},
                     false, true, ""});
  } else {
    printf("the host's core pattern writes no core into the crashed process's directory: "
           "no kernel-written cores tried\n");
  }
  // The client certificate lives under /tmp, which the child covers.
  const std::string cert = nvpeers::read_text(cert_->cert);
  const std::string key = nvpeers::read_text(cert_->key);
  const std::string ca = nvpeers::read_text(ca_path_);

  for (const core_case &c : cases) {
    SCOPED_TRACE(c.what);
    controller_->script(c.answer);
    size_t before = controller_->count();
    nv_child::result run = nv_child::run(
        [&] {
          if (unshare(CLONE_NEWNS) != 0 ||
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
            printf("no namespace\n");
            return;
          }
          mkdir("/tmp/certs", 0700);
          write_whole("/tmp/certs/c.crt", cert);
          write_whole("/tmp/certs/c.key", key);
          write_whole("/tmp/certs/ca.crt", ca);
          static_cast<nvpeers::Cert &>(*cert_) = {"/tmp/certs/c.crt", "/tmp/certs/c.key"};
          ca_path_ = "/tmp/certs/ca.crt";
          if (!c.make()) {
            printf("no core file\n");
            return;
          }
          configure_log(65536, nvc_log_level::debug, true);
          nvc_config_get_settings()->compression_level = c.compression;
          nvc_config_get_settings()->version = "9.8.7";
          nvc_socket_session *session = open_session(controller_->https_port());
          nvc_send_coredump(session);
          struct stat info;
          printf("remains %d\n", lstat(kCorePath, &info) == 0 ? 1 : 0);
          if (access("/tmp/target", F_OK) == 0) {
            printf("target %s\n", nvpeers::read_text("/tmp/target") == core ? "intact" : "changed");
          }
        },
        30000);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.remains ? "remains 1" : "remains 0"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("target changed"), std::string::npos);

    std::vector<nvpeers::Exchange> sent = controller_->exchanges(before);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    bool said_foreign = run.err.find("NVC00096W [nvc_send_coredump] Coredump file "
                                     "\"/tmp/nv-coredump\" is not the core of an agent "
                                     "program") != std::string::npos;
    EXPECT_EQ(said_foreign, c.foreign) << run.err;
    if (c.foreign) continue;
    if (!c.sent) {
      if (c.compression != 0) {
        EXPECT_NE(run.err.find("NVC0000D [nvc_send_coredump] Failed to open coredump file "
                               "/tmp/nv-coredump for sending."),
                  std::string::npos)
            << run.err;
      }
      continue;
    }
    const nvpeers::Exchange &e = sent[0];
    EXPECT_EQ(e.kind, "message");
    EXPECT_EQ(e.name, "nvc_coredump");
    EXPECT_EQ(e.content_encoding, "deflate");
    std::vector<size_t> sizes;
    std::string joined;
    for (const nvpeers::Section &s : e.sections) {
      if (s.name != "nvc_coredump_chunk") continue;
      sizes.push_back(s.data.size());
      joined += s.data;
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_TRUE(joined == c.content) << joined.size() << " bytes sent";
    EXPECT_NE(run.err.find("NVC00073D [nvc_main_start_loop] Coredump file \"/tmp/nv-coredump\" "
                           "was found."),
              std::string::npos);
    if (c.remains) {
      EXPECT_NE(run.err.find("NVC0000D [nvc_send_coredump] Failed to send coredump"),
                std::string::npos);
      EXPECT_NE(run.err.find("NVC00075D [nvc_main_start_loop] Error sending the coredump "
                             "\"/tmp/nv-coredump\"."),
                std::string::npos);
    }
  }
}

}  // namespace
