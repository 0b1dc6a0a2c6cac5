/*
 * Tests how stored entries, command-line values, controller redirects and remote configuration
 * updates combine in the shared settings struct s_, and how crash-dump capture follows the
 * master's debug level. Each test stores entries or sets fields of s_ directly, calls the loaders
 * or nvc_config_update, then checks s_, files under the root directory, and log lines captured
 * from standard error by exact text and count. restart() resets state between cases that share one
 * test. The crash-dump tests run a forked child or the real nv-master inside a private mount
 * namespace, where files in the test directory are bind-mounted over the kernel's core_pattern and
 * core_uses_pid, so capture switches only write those files.
 */
#include "transport/nvc_stored_config.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "master/master_exec_fixture.h"
#include "tests/transport/nvc_identity_fixture.h"
#include "transport/nvc_transport.h"

namespace {

using nvc_test::count_of;
using nvc_test::exists;
using nvc_test::read_file;
using nvc_test::StderrCapture;
using nvc_test::write_file;

// Turns a possibly null string into a printable std::string, so version checks can use EXPECT_EQ
// and show "<null>" when no version is set.
std::string text_or_null(const char *text) { return text ? text : "<null>"; }

// Builds a remote input that requests a value for each log and compression setting; the host type
// is added only when with_host_type is true, and config_version only when version is non-null, so
// tests can leave either field out.
nvc_control_proto::config_input remote_config(nvc_config::log_level level, nvc_config::log_mode mode,
                                              uint32_t ring, nvc_config::compress_level compress,
                                              bool with_host_type, const char *version) {
  nvc_control_proto::config_input input;
  nvc_config::config *config = input.mutable_config();
  config->set_log_level(level);
  config->set_log_mode(mode);
  config->set_log_buf_size(ring);
  config->set_compress_level(compress);
  if (with_host_type) config->set_host_type(nvc_config::host_type_amazon_ec2);
  if (version) input.set_config_version(version);
  return input;
}

class StoredConfigTest : public nvc_test::SettingsTest {
 protected:
  // ASSERT_TRUE in a void helper returns only from the helper, not from the calling test; the
  // entry name is printed with the failure.
  void store(const char *name, const char *text) {
    ASSERT_TRUE(zrt_config_store_string_entry(name, text)) << name;
  }
  // The entries that the configure command writes.
  void store_configured_entries() {
    store("controller_host", "stored.example");
    store("controller_port", "8443");
    store("backup_controller_host", "backup.example");
    store("backup_controller_port", "9443");
    store("use_proxy", "http://proxy.example:3128");
    store("use_direct_transport", "0");
    store("host_type", "amazon_ec2");
    store("debug_log", "5");
  }
  // Runs both stored-settings loaders, in the order every test in this fixture uses to model a
  // start.
  void load_all() {
    nvc_config_load_stored_log_file_cap();
    nvc_config_load_stored_settings();
  }
};

// With nothing given on the command line, every stored entry lands in s_ and its *_set flag is
// raised. default_controller drops to 0 because the stored host is not the built-in one, and no
// NVC00102 override line is logged.
TEST_F(StoredConfigTest, StoredEntriesFillWhatTheCommandLineLeftUnset) {
  store_configured_entries();
  StderrCapture capture;
  load_all();
  std::string log = capture.text();

  EXPECT_STREQ(s_->primary_controller_host, "stored.example");
  EXPECT_STREQ(s_->controller_host, "stored.example");
  EXPECT_EQ(s_->primary_controller_port, 8443);
  EXPECT_EQ(s_->controller_port, 8443);
  EXPECT_EQ(s_->default_controller, 0);
  EXPECT_STREQ(s_->backup_controller_host, "backup.example");
  EXPECT_EQ(s_->backup_controller_port, 9443);
  EXPECT_STREQ(s_->proxy, "http://proxy.example:3128");
  EXPECT_EQ(s_->proxy_set, 1);
  EXPECT_EQ(s_->use_direct_transport, 0);
  EXPECT_EQ(s_->use_direct_transport_set, 1);
  EXPECT_EQ(s_->host_type, NVC_HOST_TYPE_AMAZON_EC2);
  EXPECT_EQ(s_->host_type_set, 1);
  EXPECT_EQ(s_->log_config.log_file_mbytes, 5u);
  EXPECT_EQ(s_->log_config.log_file_mbytes_set, 1);
  EXPECT_EQ(log.find("NVC00102"), std::string::npos) << log;
}

// Fields set on s_ before loading act as the command line. An empty proxy with proxy_set means no
// proxy was chosen there. use_direct_transport_set is raised while the value keeps its default of
// 1, so the stored "0" must not win.
TEST_F(StoredConfigTest, TheCommandLineWinsAndEachOverrideIsLogged) {
  store_configured_entries();
  s_->controller_host = s_->primary_controller_host = "cli.example";
  s_->backup_controller_host = "cli-backup.example";
  s_->backup_controller_port = 444;
  s_->proxy = "";
  s_->proxy_set = 1;
  s_->use_direct_transport_set = 1;
  s_->host_type = NVC_HOST_TYPE_STANDALONE;
  s_->host_type_set = 1;
  s_->log_config.log_file_mbytes = 7;
  s_->log_config.log_file_mbytes_set = 1;
  StderrCapture capture;
  load_all();
  std::string log = capture.text();

  EXPECT_STREQ(s_->controller_host, "cli.example");
  EXPECT_STREQ(s_->primary_controller_host, "cli.example");
  // -P was not given: the stored port still applies.
  EXPECT_EQ(s_->controller_port, 8443);
  EXPECT_STREQ(s_->backup_controller_host, "cli-backup.example");
  EXPECT_EQ(s_->backup_controller_port, 444);
  EXPECT_STREQ(s_->proxy, "");
  EXPECT_EQ(s_->use_direct_transport, 1);
  EXPECT_EQ(s_->host_type, NVC_HOST_TYPE_STANDALONE);
  EXPECT_EQ(s_->log_config.log_file_mbytes, 7u);
  // Only these four settings must log an override line, exactly once each; the controller host and
  // backup pair are overridden without a required line.
  for (const char *setting :
       {"proxy_url", "use_direct_transport", "host_type", "log_config.log_file_mbytes"}) {
    std::string line = std::string("NVC00102T [nvc_config_init] Ignoring stored ") + setting +
                       " due to command line override";
    EXPECT_EQ(count_of(log, line), 1) << line << "\n" << log;
  }
}

// Each case stores a few entries into an otherwise empty store and checks only the fields it is
// about. For example, port "70000" is kept as 70000 & 0xffff = 4464.
TEST_F(StoredConfigTest, OddStoredValues) {
  struct {
    const char *name;
    std::vector<std::pair<const char *, const char *>> entries;
    std::function<void(const nvc_config_settings *)> check;
  } cases[] = {
      {"nothing stored: the built-in controller",
       {},
       [](const nvc_config_settings *s) {
         // With nothing stored, the built-in controller is used with port 0 and no backup, direct
         // transport is on by default, and no *_set flag is raised.
         EXPECT_STREQ(s->controller_host, NV_DEFAULT_CONTROLLER);
         EXPECT_EQ(s->default_controller, 1);
         EXPECT_EQ(s->controller_port, 0);
         EXPECT_EQ(s->backup_controller_host, nullptr);
         EXPECT_EQ(s->proxy_set, 0);
         EXPECT_EQ(s->use_direct_transport, 1);
         EXPECT_EQ(s->use_direct_transport_set, 0);
         EXPECT_EQ(s->log_config.log_file_mbytes_set, 0);
       }},
      {"the stored built-in name still counts as the default",
       {{"controller_host", NV_DEFAULT_CONTROLLER}},
       [](const nvc_config_settings *s) { EXPECT_EQ(s->default_controller, 1); }},
      {"empty entries are skipped",
       {{"controller_host", ""}, {"controller_port", ""}, {"use_direct_transport", ""}},
       [](const nvc_config_settings *s) {
         // Empty entries count as absent, so the built-in host and port 0 stay and the
         // direct-transport flag is not raised.
         EXPECT_STREQ(s->controller_host, NV_DEFAULT_CONTROLLER);
         EXPECT_EQ(s->controller_port, 0);
         EXPECT_EQ(s->use_direct_transport_set, 0);
       }},
      {"a port is cut to 16 bits", {{"controller_port", "70000"}},
       [](const nvc_config_settings *s) { EXPECT_EQ(s->controller_port, 70000 & 0xffff); }},
      {"an empty proxy entry chooses no proxy", {{"use_proxy", ""}},
       [](const nvc_config_settings *s) {
         EXPECT_STREQ(s->proxy, "");
         EXPECT_EQ(s->proxy_set, 1);
       }},
      {"proxy 1 is the system default", {{"use_proxy", "1"}},
       [](const nvc_config_settings *s) {
         // Unlike the empty entry above, which sets proxy to an empty string, the value "1" leaves
         // proxy null while still marking it as set.
         EXPECT_EQ(s->proxy, nullptr);
         EXPECT_EQ(s->proxy_set, 1);
       }},
      {"any non-zero direct transport value is 1", {{"use_direct_transport", "7"}},
       [](const nvc_config_settings *s) { EXPECT_EQ(s->use_direct_transport, 1); }},
      {"host type unknown leaves it to probing", {{"host_type", "unknown"}},
       [](const nvc_config_settings *s) {
         // "unknown" leaves both the type and its flag at 0, so the stored entry does not pin the
         // host type.
         EXPECT_EQ(s->host_type, 0u);
         EXPECT_EQ(s->host_type_set, 0);
       }},
      {"host type names are case-sensitive", {{"host_type", "Standalone"}},
       [](const nvc_config_settings *s) { EXPECT_EQ(s->host_type_set, 0); }},
      {"a local log cap of 0 is no cap", {{"debug_log", "0"}},
       [](const nvc_config_settings *s) { EXPECT_EQ(s->log_config.log_file_mbytes_set, 0); }},
  };
  // Removing the etc tree under root_ drops the previous case's entries, and restart() resets s_,
  // so each case sees only its own entries.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/etc");
    restart();
    for (const auto &entry : c.entries) store(entry.first, entry.second);
    load_all();
    c.check(s_);
  }
}

// A redirect applies at once and writes home_controller_host and home_controller_port entries,
// each with a trailing newline. On the next load they take precedence over the stored
// controller_host and controller_port, so 7443 replaces 8443.
TEST_F(StoredConfigTest, ARedirectBecomesTheHomeControllerAcrossRestarts) {
  store("controller_host", "stored.example");
  store("controller_port", "8443");
  load_all();
  nvc_config_process_redirect_url("home.example", 7443);
  EXPECT_STREQ(s_->controller_host, "home.example");
  EXPECT_EQ(s_->controller_port, 7443);
  EXPECT_EQ(read_file(root_entry("home_controller_host")), "home.example\n");
  EXPECT_EQ(read_file(root_entry("home_controller_port")), "7443\n");

  restart();
  load_all();
  EXPECT_STREQ(s_->primary_controller_host, "home.example");
  EXPECT_STREQ(s_->controller_host, "home.example");
  EXPECT_EQ(s_->primary_controller_port, 7443);
  EXPECT_EQ(s_->controller_port, 7443);

  // While the backup is current only the primary pair moves.
  s_->backup_controller_host = "backup.example";
  s_->backup_controller_port = 9443;
  // Switching with true makes the backup pair current, so the redirect below may change only the
  // primary pair.
  ASSERT_TRUE(nvc_config_switch_controller(true));
  nvc_config_process_redirect_url("next.example", 6443);
  EXPECT_STREQ(s_->primary_controller_host, "next.example");
  EXPECT_EQ(s_->primary_controller_port, 6443);
  EXPECT_STREQ(s_->controller_host, "backup.example");
  EXPECT_EQ(s_->controller_port, 9443);

  // A null or empty redirect host is ignored: neither the primary host nor the stored home entry
  // changes.
  for (const char *host : {static_cast<const char *>(nullptr), ""}) {
    nvc_config_process_redirect_url(host, 1);
    EXPECT_STREQ(s_->primary_controller_host, "next.example");
    EXPECT_EQ(read_file(root_entry("home_controller_host")), "next.example\n");
  }
}

TEST_F(StoredConfigTest, ARedirectThatCannotBeStoredStillMovesTheConnection) {
  // A directory at the port entry's path makes storing that entry fail.
  mkdir(root_entry("home_controller_port").c_str(), 0755);
  StderrCapture capture;
  nvc_config_process_redirect_url("home.example", 7443);
  std::string log = capture.text();
  EXPECT_EQ(count_of(log, "NVC00334E [nvc_config_process_redirect_url] Failed to store home "
                          "controller info from redirect url home.example:7443"),
            1)
      << log;
  // The failure is logged once, yet the connection still moves to the redirect target.
  EXPECT_STREQ(s_->controller_host, "home.example");
  // The host entry is stored even though the port entry failed.
  EXPECT_EQ(read_file(root_entry("home_controller_host")), "home.example\n");
}

// Each case pins one setting locally; the rest of the configuration applies.
TEST_F(StoredConfigTest, ARemoteConfigurationChangesOnlyWhatLocalSettingsDoNotPin) {
  // flag and log_flag are pointers to members, so one table can pin either a top-level settings
  // flag or a log_config flag. refused names the single setting whose remote value must be
  // refused.
  struct {
    const char *name;
    uint8_t nvc_config_settings::*flag;
    uint8_t log_config::*log_flag;
    const char *refused;
  } cases[] = {
      {"nothing pinned", nullptr, nullptr, nullptr},
      {"level given with -l", nullptr, &log_config::level_set, "log_config.level"},
      {"mode pinned", nullptr, &log_config::mode_set, "log_config.mode"},
      {"ring size pinned", nullptr, &log_config::max_buffer_size_set, "log_config.max_buffer_size"},
      {"compression given with --comp", &nvc_config_settings::compression_level_set, nullptr,
       "compression_level"},
      {"host type given with -t", &nvc_config_settings::host_type_set, nullptr, "host_type"},
  };
  // One input requests a new value for every setting, so each pinned case differs from "nothing
  // pinned" in exactly one field.
  const nvc_control_proto::config_input input = remote_config(
      nvc_config::trace, nvc_config::log_mode_stderr, 131072, nvc_config::compress_level_best,
      true, "v1");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Called before each update so that the staleness check below depends only on this update.
    fresh_host_metadata();
    if (c.flag) s_->*c.flag = 1;
    if (c.log_flag) s_->log_config.*c.log_flag = 1;
    // An empty string when nothing is pinned, so the comparisons below are plain string equality
    // and never match a setting name.
    const std::string refused = c.refused ? c.refused : "";

    StderrCapture capture;
    // With false as the second argument the input is applied but not saved, which is why the
    // config version stays null at the end.
    nvc_config_update(input, false);
    std::string log = capture.text();

    // A pinned setting keeps the value it had before the update: level 6, embed mode, a 65536
    // ring, compression 0 and an unknown host type. The applied values are 5, stderr, 131072, 9
    // and the requested host type.
    EXPECT_EQ(s_->log_config.level, refused == "log_config.level" ? 6 : 5);
    EXPECT_EQ(nvc_log_get_level(), refused == "log_config.level" ? 6 : 5);
    EXPECT_EQ(s_->log_config.mode, refused == "log_config.mode" ? log_mode_embed : log_mode_stderr);
    EXPECT_EQ(s_->log_config.max_buffer_size,
              refused == "log_config.max_buffer_size" ? 65536u : 131072u);
    EXPECT_EQ(s_->compression_level, refused == "compression_level" ? 0 : 9);
    EXPECT_EQ(s_->host_type, refused == "host_type" ? NVC_HOST_TYPE_UNKNOWN
                                                    : NVC_HOST_TYPE_AMAZON_EC2);
    // A new host type changes what the metadata reports.
    EXPECT_EQ(nvc_host_metadata_is_stale(), refused != "host_type");

    const struct {
      const char *setting;
      const char *applied;
    } lines[] = {
        {"log_config.level", "NVC00102T [nvc_config_update] Setting log level 5"},
        {"log_config.mode", "NVC00103T [nvc_config_update] Setting internal log mode to stderr"},
        {"log_config.max_buffer_size",
         "NVC00104T [nvc_config_update] Setting embedded log buffer size to 131072"},
        {"compression_level", "NVC00105T [nvc_config_update] Setting compression level 9"},
        {"host_type", "NVC00108T [nvc_config_update] Setting host type to amazon_ec2"},
    };
    // For each setting exactly one of the two lines appears: the applied line when it is free, the
    // refusal when it is pinned.
    for (const auto &line : lines) {
      bool pinned = refused == line.setting;
      std::string refusal = std::string("NVC00100T [nvc_config_update] Ignoring stored/remotely "
                                        "requested ") +
                            line.setting + " due to local override";
      EXPECT_EQ(count_of(log, line.applied), pinned ? 0 : 1) << line.applied << "\n" << log;
      EXPECT_EQ(count_of(log, refusal), pinned ? 1 : 0) << refusal << "\n" << log;
    }
    // Not saved: not the configuration reported in the check-in.
    EXPECT_EQ(nvc_config_get_config_version(), nullptr);
  }
}

// Every requested value equals the current one (trace, embed, 65536, compression 6), and the input
// carries no host type. The update therefore logs nothing under [nvc_config_update], keeps the
// standalone type and leaves host metadata fresh.
TEST_F(StoredConfigTest, AnEqualOrHostlessConfigurationChangesNothing) {
  s_->log_config.level = nvc_log_level::trace;
  s_->compression_level = 6;
  s_->host_type = NVC_HOST_TYPE_STANDALONE;
  const nvc_control_proto::config_input input =
      remote_config(nvc_config::trace, nvc_config::log_mode_embed, 65536,
                    nvc_config::compress_level_normal, false, nullptr);
  fresh_host_metadata();
  StderrCapture capture;
  nvc_config_update(input, false);
  std::string log = capture.text();
  EXPECT_EQ(log.find("[nvc_config_update]"), std::string::npos) << log;
  EXPECT_EQ(s_->host_type, NVC_HOST_TYPE_STANDALONE);
  EXPECT_FALSE(nvc_host_metadata_is_stale());
}

// In syslog mode the log target becomes the current controller host on port 514, the usual syslog
// port.
TEST_F(StoredConfigTest, SyslogModeLogsToTheCurrentController) {
  s_->controller_host = s_->primary_controller_host = "127.0.0.1";
  nvc_config_update(remote_config(nvc_config::debug, nvc_config::log_mode_syslog, 65536,
                                  nvc_config::compress_level_none, false, nullptr),
                    false);
  EXPECT_EQ(s_->log_config.mode, log_mode_syslog);
  EXPECT_STREQ(s_->log_config.syslog_host, "127.0.0.1");
  EXPECT_EQ(s_->log_config.syslog_port, 514);
}

// Saving with true writes master.nvc.conf and records version v7. After a restart, a host that has
// a host_uuid reloads it, with compress_level_fast applied as 1.
TEST_F(StoredConfigTest, ASavedConfigurationIsReappliedAtTheNextStartOfARegisteredHost) {
  const nvc_control_proto::config_input input = remote_config(
      nvc_config::trace, nvc_config::log_mode_embed, 131072, nvc_config::compress_level_fast,
      true, "v7");
  nvc_config_update(input, true);
  EXPECT_EQ(s_->config_applied, 1);
  EXPECT_EQ(text_or_null(nvc_config_get_config_version()), "v7");
  ASSERT_TRUE(exists(root_entry("master.nvc.conf")));

  restart();
  // Having a host_uuid is what makes this host count as registered for the reload.
  s_->host_uuid = nvc_mem_strdup("host-1");
  nvc_config_load_stored_library_config();
  EXPECT_EQ(s_->config_applied, 1);
  EXPECT_EQ(text_or_null(nvc_config_get_config_version()), "v7");
  EXPECT_EQ(s_->log_config.level, nvc_log_level::trace);
  EXPECT_EQ(s_->log_config.max_buffer_size, 131072u);
  EXPECT_EQ(s_->compression_level, 1);
  EXPECT_EQ(s_->host_type, NVC_HOST_TYPE_AMAZON_EC2);

  // A program of kind local has no registration to wait for.
  restart();
  // A local-kind program reapplies the stored config without any host_uuid.
  s_->kind = NVC_KIND_LOCAL;
  s_->instance_id = "master";
  nvc_config_load_stored_library_config();
  EXPECT_EQ(s_->config_applied, 1);
  EXPECT_EQ(s_->compression_level, 1);
}

TEST_F(StoredConfigTest, AnUnregisteredStartDropsTheStoredAndTransportConfiguration) {
  // For agent and remote kinds, a start without a host_uuid deletes both the saved config and the
  // transport entry, logs NVC00109I once, and leaves the config unapplied with compression 0 and
  // no version.
  for (nvc_kind kind : {NVC_KIND_AGENT, NVC_KIND_REMOTE}) {
    SCOPED_TRACE(kind);
    s_->kind = kind;
    nvc_config_update(remote_config(nvc_config::trace, nvc_config::log_mode_embed, 131072,
                                    nvc_config::compress_level_fast, false, "v7"),
                      true);
    // A leftover transport entry is written so that its deletion can be observed.
    write_file(root_entry(NVC_TRANSPORT_ENTRY), "stale");
    restart();
    s_->kind = kind;
    StderrCapture capture;
    nvc_config_load_stored_library_config();
    std::string log = capture.text();
    EXPECT_EQ(count_of(log, "NVC00109I [nvc_config_init] Agent is not registered, ignoring stored "
                            "NVC config"),
              1)
        << log;
    EXPECT_FALSE(exists(root_entry("master.nvc.conf")));
    EXPECT_FALSE(exists(root_entry(NVC_TRANSPORT_ENTRY)));
    EXPECT_EQ(s_->config_applied, 0);
    EXPECT_EQ(s_->compression_level, 0);
    EXPECT_EQ(nvc_config_get_config_version(), nullptr);
  }
  // Nothing stored now.
  StderrCapture capture;
  nvc_config_load_stored_library_config();
  std::string log = capture.text();
  EXPECT_EQ(count_of(log, "NVC00101T [nvc_config_init] Stored NVC library config is not available"),
            1)
      << log;
}

TEST_F(StoredConfigTest, ABrokenStoredConfigurationCountsAsAbsent) {
  // Field 1 holds a config whose log level (7) the closed enum does not
  // know: the parser drops it and the required field is missing.
  const char raw[] = {0x0a, 0x06, 0x08, 0x07, 0x10, 0x01, 0x20, 0x01};
  // Written as a raw binary entry, so the bytes reach the loader without going through
  // nvc_config_update.
  ASSERT_TRUE(zrt_config_store_binary_entry("master.nvc.conf", raw, sizeof(raw)));
  s_->host_uuid = nvc_mem_strdup("host-1");
  StderrCapture capture;
  nvc_config_load_stored_library_config();
  std::string log = capture.text();
  EXPECT_EQ(count_of(log, "NVC00121E [nvc_config_load_structured_entry] Failed to parse structured "
                          "config entry master.nvc.conf"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "NVC00101T [nvc_config_init] Stored NVC library config is not available"),
            1)
      << log;
  EXPECT_EQ(s_->config_applied, 0);
  // The failed parse leaves the input without a config, and the log level keeps its earlier value
  // of debug.
  EXPECT_FALSE(s_->config_input->has_config());
  EXPECT_EQ(s_->log_config.level, nvc_log_level::debug);
}

// After v1 is saved, a directory is put in place of the file so that saving v2 fails. A warning is
// logged and the reported version stays v1, but v2's compression of 9 is still applied.
TEST_F(StoredConfigTest, AFailedSaveKeepsTheReportedConfiguration) {
  nvc_config_update(remote_config(nvc_config::trace, nvc_config::log_mode_embed, 65536,
                                  nvc_config::compress_level_fast, false, "v1"),
                    true);
  ASSERT_EQ(text_or_null(nvc_config_get_config_version()), "v1");
  std::filesystem::remove(root_entry("master.nvc.conf"));
  mkdir(root_entry("master.nvc.conf").c_str(), 0755);
  StderrCapture capture;
  nvc_config_update(remote_config(nvc_config::trace, nvc_config::log_mode_embed, 65536,
                                  nvc_config::compress_level_best, false, "v2"),
                    true);
  std::string log = capture.text();
  EXPECT_EQ(count_of(log, "NVC00106W [nvc_config_update] Failed to save NVC library config"), 1)
      << log;
  EXPECT_EQ(text_or_null(nvc_config_get_config_version()), "v1");
  // Applied all the same: only the stored copy is missing.
  EXPECT_EQ(s_->compression_level, 9);
}

TEST_F(StoredConfigTest, TheDeploymentDocumentIsReadWhole) {
  // Thirteen bytes: seven for the object, a newline, a NUL and the four letters of "tail". Reading
  // must not stop at the embedded NUL.
  const std::string document("{\"a\":1}\n\0tail", 13);
  write_file(root_entry("deployment.json"), document);
  load_deployment_json();
  ASSERT_NE(s_->deployment_json, nullptr);
  // All 13 bytes are kept, and one extra NUL is written right after them.
  EXPECT_EQ(std::string(s_->deployment_json, document.size()), document);
  EXPECT_EQ(s_->deployment_json[document.size()], '\0');

  // A missing file is logged at trace level with errno 2, and a directory at error level with
  // errno 21; in both cases deployment_json stays null.
  struct {
    const char *name;
    bool directory;
    const char *line;
  } cases[] = {
      {"missing", false, "NVC00088T [load_deployment_json] Failed to read data from config file %s: "
                         "(2) No such file or directory"},
      {"unreadable", true, "NVC00088E [load_deployment_json] Failed to read data from config file "
                           "%s: (21) Is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    std::filesystem::remove_all(root_entry("deployment.json"));
    if (c.directory) mkdir(root_entry("deployment.json").c_str(), 0755);
    StderrCapture capture;
    load_deployment_json();
    std::string log = capture.text();
    char expected[512];
    // The expected line holds a %s for the file path, which is filled in here.
    snprintf(expected, sizeof(expected), c.line, root_entry("deployment.json").c_str());
    EXPECT_EQ(count_of(log, expected), 1) << log;
    EXPECT_EQ(s_->deployment_json, nullptr);
  }
}

// ---- crash-dump capture, switched only on stand-ins for the kernel files

struct child_result {
  // True only when the child exited normally with status 0.
  bool ok;
  std::string out;
  std::string log;
};

class CrashDumpTest : public StoredConfigTest {
 protected:
  // Files in the test directory that the child bind-mounts over the kernel's core-dump settings.
  std::string pattern_path() const { return dir_ + "/core_pattern"; }
  std::string uses_pid_path() const { return dir_ + "/core_uses_pid"; }

  // Runs the steps in a child inside its own mount namespace, with the two
  // kernel files bind-mounted from the test directory; after each step the
  // child reports the core pattern it sees.
  child_result run(const std::vector<std::function<void()>> &steps) {
    // Every run starts from pattern "core" and core_uses_pid "1".
    write_file(pattern_path(), "core\n");
    write_file(uses_pid_path(), "1\n");
    std::string log_path = dir_ + "/child.log";
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return {false, "", "no pipe"};
    // Flushing before fork keeps buffered output from being written twice, once by the child and
    // once by the parent.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(out_pipe[0]);
      int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The child's standard error goes to a file, so the parent can count its log lines after the
      // child exits.
      dup2(log_fd, 2);
      // A child stuck for 30 seconds is ended by SIGALRM, and the run then counts as failed.
      alarm(30);
      // Exit codes 90 to 93 tell which setup step failed: unshare, making the root private, the
      // bind mounts, or the pipe write.
      if (unshare(CLONE_NEWNS) != 0) _exit(90);
      // Making the mount tree private recursively keeps the bind mounts below from reaching the
      // parent's namespace.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
      if (mount(pattern_path().c_str(), "/proc/sys/kernel/core_pattern", nullptr, MS_BIND,
                nullptr) != 0 ||
          mount(uses_pid_path().c_str(), "/proc/sys/kernel/core_uses_pid", nullptr, MS_BIND,
                nullptr) != 0) {
        _exit(92);
      }
      std::string out;
      for (const auto &step : steps) {
        step();
        // A regular file keeps the tail of a longer old value, and the
        // untouched stand-in its newline: compare the agent's part only.
        std::string pattern = read_file(pattern_path());
        // Keeps at most 16 characters before the first newline. For example, "core\n" gives
        // "core", and "/tmp/nv-coredump" is exactly 16 characters; when there is no newline, npos
        // makes the min pick 16.
        out += pattern.substr(0, std::min(pattern.find('\n'), size_t{16})) + "|";
      }
      if (write(out_pipe[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(93);
      _exit(0);
    }
    close(out_pipe[1]);
    child_result result = {false, "", ""};
    char block[1024];
    ssize_t n;
    while ((n = read(out_pipe[0], block, sizeof(block))) > 0) result.out.append(block, n);
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal, such as the alarm, or any nonzero exit code, including the setup codes, makes ok
    // false.
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.log = read_file(log_path);
    return result;
  }

  // Sends and saves a remote config in which only the level varies, so each step tests the level
  // alone.
  static void apply(nvc_config::log_level level) {
    nvc_config_update(remote_config(level, nvc_config::log_mode_embed, 65536,
                                    nvc_config::compress_level_none, false, nullptr),
                      true);
  }
};

// Per-step output as the child reports it: the enabled pattern, or the untouched "core", each
// followed by the separator.
const char on[] = "/tmp/nv-coredump|";
const char off[] = "core|";

// The first bare call does nothing because no level has been received yet. Debug enables capture,
// a second debug changes nothing, and info disables it, so each switch is logged once.
TEST_F(CrashDumpTest, CaptureFollowsTheDebugLevelOfTheMasterOnceTheLevelIsKnown) {
  s_->is_master = 1;
  s_->log_config.level = nvc_log_level::debug;
  child_result run_result = run({
      [] { update_crash_dump_mode(); },  // level not known yet: nothing
      [] { apply(nvc_config::debug); },
      [] { apply(nvc_config::debug); },  // no change: no second switch
      [] { apply(nvc_config::info); },
  });
  ASSERT_TRUE(run_result.ok) << run_result.log;
  // Expected "core|/tmp/nv-coredump|/tmp/nv-coredump|core|".
  EXPECT_EQ(run_result.out, std::string(off) + on + on + off);
  EXPECT_EQ(count_of(run_result.log,
                     "NVC00124I [update_crash_dump_mode] Enabling crash dump capture"),
            1)
      << run_result.log;
  EXPECT_EQ(count_of(run_result.log,
                     "NVC00125I [update_crash_dump_mode] Disabling crash dump capture"),
            1)
      << run_result.log;
  EXPECT_EQ(read_file(uses_pid_path()), "1");
}

// With level_set raised, the first bare call already decides from the local level, and a later
// remote debug level cannot change it. A program that is not the master never switches and logs
// nothing.
TEST_F(CrashDumpTest, ALevelPinnedOnTheCommandLineDecidesAtOnce) {
  struct {
    const char *name;
    uint8_t is_master;
    int32_t level;
    std::string expected;
    const char *line;
  } cases[] = {
      {"debug with -l", 1, nvc_log_level::debug, std::string(on) + on,
       "NVC00124I [update_crash_dump_mode] Enabling crash dump capture"},
      // The first decision is logged even though nothing was on.
      {"info with -l: a remote debug level is refused", 1, nvc_log_level::info,
       std::string(off) + off, "NVC00125I [update_crash_dump_mode] Disabling crash dump capture"},
      {"not the master", 0, nvc_log_level::debug, std::string(off) + off, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    s_->is_master = c.is_master;
    s_->log_config.level = c.level;
    // Marks the level as given with -l.
    s_->log_config.level_set = 1;
    child_result run_result = run({[] { update_crash_dump_mode(); },
                                   [] { apply(nvc_config::debug); }});
    ASSERT_TRUE(run_result.ok) << run_result.log;
    EXPECT_EQ(run_result.out, c.expected);
    EXPECT_EQ(count_of(run_result.log, "[update_crash_dump_mode]"), c.line ? 1 : 0)
        << run_result.log;
    if (c.line) {
      EXPECT_EQ(count_of(run_result.log, c.line), 1) << run_result.log;
    }
  }
}

// The real nv-master, at debug level from the command line, inside a mount
// namespace of its own in which the test's files stand in for the kernel's
// core-dump settings.
class MasterProgramCrashDumpTest : public CrashDumpTest {
 protected:
  void SetUp() override {
    CrashDumpTest::SetUp();
    mkdir((dir_ + "/bin").c_str(), 0755);
    // The built nv-master is copied into the test's own bin directory before each test.
    std::filesystem::copy_file(std::string(NV_BINARY_DIR) + "/master/nv-master", master());
  }
  std::string master() const { return dir_ + "/bin/nv-master"; }

  // Runs the master with its first words, until it exits or its standard
  // error shows `until`.
  master_exec::run_result run_master(const std::vector<std::string> &words,
                                     const std::string &until = "") {
    // The shell script bind-mounts the two test files over the kernel's core-dump files, exiting
    // with 99 if either mount fails. It then drops those two paths and execs the remaining words,
    // starting with the master path.
    static const char wrapper[] =
        "mount --bind \"$1\" /proc/sys/kernel/core_pattern &&"
        " mount --bind \"$2\" /proc/sys/kernel/core_uses_pid || exit 99\n"
        "shift 2; exec \"$@\"\n";
    // "sh" fills $0 for sh -c, so the pattern and core_uses_pid paths become $1 and $2, followed
    // by the master path and its words.
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                     wrapper, "sh", pattern_path(), uses_pid_path(), master()};
    argv.insert(argv.end(), words.begin(), words.end());
    // The common options come after the command words: root and share directories, the standalone
    // host type, and debug level given on the command line.
    for (const char *word : {"--root-dir", root_.c_str(), "--share-dir", share_.c_str(), "-t",
                             "standalone", "-l", "debug"}) {
      argv.push_back(word);
    }
    return master_exec::RunUntil(
        [&argv] {
          std::vector<char *> pointers;
          // execvp needs a null-terminated array of char pointers; these point into the strings of
          // argv, which is captured by reference.
          for (std::string &arg : argv) pointers.push_back(&arg[0]);
          pointers.push_back(nullptr);
          execvp(pointers[0], pointers.data());
          // Reached only if execvp fails.
          _exit(127);
        },
        until);
  }
};

TEST_F(MasterProgramCrashDumpTest, OneShotCommandsLeaveTheHostSettingsTheRunningMasterSwitches) {
  // The one-shot commands must leave both files as written, create no nv-coredump.saved and log no
  // crash-dump switch, even at debug level. An exit code of 99 would mean the bind mounts failed.
  for (const char *command : {"print-metadata", "print-config", "validate", "configure"}) {
    SCOPED_TRACE(command);
    write_file(pattern_path(), "core\n");
    write_file(uses_pid_path(), "1\n");
    master_exec::run_result run_result = run_master({command});
    EXPECT_NE(run_result.exit_code, -1) << run_result.err;
    EXPECT_NE(run_result.exit_code, 99) << run_result.err;
    EXPECT_EQ(read_file(pattern_path()), "core\n");
    EXPECT_EQ(read_file(uses_pid_path()), "1\n");
    EXPECT_FALSE(exists(root_ + "/etc/nv-coredump.saved"));
    EXPECT_EQ(count_of(run_result.err, "[update_crash_dump_mode]"), 0) << run_result.err;
  }

  write_file(pattern_path(), "core\n");
  write_file(uses_pid_path(), "1\n");
  // Stopped once its client loop runs, well after start-up switched capture on.
  master_exec::run_result running = run_master({}, "[nvc_main_start_loop] [STATE]");
  ASSERT_TRUE(running.saw_until) << running.err;
  EXPECT_EQ(count_of(running.err, "NVC00124I [update_crash_dump_mode] Enabling crash dump capture"),
            1)
      << running.err;
  EXPECT_EQ(read_file(pattern_path()).substr(0, 16), "/tmp/nv-coredump");
  EXPECT_EQ(read_file(uses_pid_path()).substr(0, 1), "0");
}

}  // namespace
