/*
 * Tests the configuration setup by running nvc_config_init inside a child run and having it print
 * every field of the record it fills as a key=value line on stdout. The parent parses that text
 * back into a map and compares it with each case's expected values. Each test gets a fresh
 * temporary directory with bin, root and share subdirectories. init places the program under bin
 * and puts the root, share and host-type options ahead of the case's own arguments. The usage-text
 * tests run in this process instead, capturing nvc_config_print_usage output through an in-memory
 * stream.
 */
#include "transport/nvc_config_init.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lifecycle/nvc_program.h"
#include "programs/nv_child_run.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_config.h"
#include "tests/lifecycle/nvc_program_fixture.h"

namespace {

// Prints a null pointer as "(null)", so the parent can tell an unset field from an empty string.
// For example, the proxy is "(null)" after "--proxy 1" but "" by default.
std::string text(const char *value) { return value ? value : "(null)"; }

// One line per field, so that the parent can compare what the child filled.
void dump_settings(const nvc_config_settings *s) {
  // The std::map prints keys in sorted order, which does not matter because the parent looks
  // fields up by name. root_dir_count is "1" only when the first root entry is set and the second
  // is null, and "0" otherwise. proxy_variable reads the environment after init has returned, so
  // it shows whether the variable is still there.
  std::map<std::string, std::string> fields = {
      {"kind", std::to_string(s->kind)},
      {"instance_id", text(s->instance_id)},
      {"product", text(s->product)},
      {"cust_uuid", text(s->cust_uuid)},
      {"log_level", std::to_string(s->log_config.level)},
      {"log_level_set", std::to_string(s->log_config.level_set)},
      {"stderr_too", std::to_string(s->log_config.stderr_too)},
      {"log_mode", std::to_string(s->log_config.mode)},
      {"max_buffer_size", std::to_string(s->log_config.max_buffer_size)},
      {"log_file_path", text(s->log_config.log_file_path)},
      {"log_file_mbytes", std::to_string(s->log_config.log_file_mbytes)},
      {"log_file_mbytes_set", std::to_string(s->log_config.log_file_mbytes_set)},
      {"controller_host", text(s->controller_host)},
      {"controller_port", std::to_string(s->controller_port)},
      {"primary_controller_host", text(s->primary_controller_host)},
      {"primary_controller_port", std::to_string(s->primary_controller_port)},
      {"backup_controller_host", text(s->backup_controller_host)},
      {"backup_controller_port", std::to_string(s->backup_controller_port)},
      {"default_controller", std::to_string(s->default_controller)},
      {"controller_url_path", text(s->controller_url_path)},
      {"root_dir", text(s->root_dirs[0])},
      {"root_dir_count", std::to_string(s->root_dirs[0] && !s->root_dirs[1] ? 1 : 0)},
      {"share_dir", text(s->share_dir)},
      {"share_dir2", text(s->share_dir2)},
      {"base_reg_path", text(s->base_reg_paths[0])},
      {"ca_cert_path", text(s->ca_cert_path)},
      {"host_cert_path", text(s->host_cert_path)},
      {"host_key_path", text(s->host_key_path)},
      {"api_key", text(s->api_key)},
      {"api_key_set", std::to_string(s->api_key_set)},
      {"inst_type", std::to_string(s->inst_type)},
      {"host_type", std::to_string(s->host_type)},
      {"host_type_set", std::to_string(s->host_type_set)},
      {"compression_level", std::to_string(s->compression_level)},
      {"compression_level_set", std::to_string(s->compression_level_set)},
      {"proxy", text(s->proxy)},
      {"proxy_set", std::to_string(s->proxy_set)},
      {"proxy_variable", text(getenv(NVC_CONFIG_PROXY_VARIABLE))},
      {"use_https", std::to_string(s->use_https)},
      {"https_verify_server", std::to_string(s->https_verify_server)},
      {"use_direct_transport", std::to_string(s->use_direct_transport)},
      {"use_direct_transport_set", std::to_string(s->use_direct_transport_set)},
      {"slave_mode", std::to_string(s->slave_mode)},
      {"daemon_mode", std::to_string(s->daemon_mode)},
      {"debug_http", std::to_string(s->debug_http)},
      {"self_update", std::to_string(s->self_update)},
      {"prov_timeout", std::to_string(s->prov_timeout)},
      {"display_name", text(s->display_name)},
      {"version", text(s->version)},
  };
  // A value that itself contains '=' still parses, because the reader splits at the first '='. A
  // value containing a newline would be split across two lines.
  for (const auto &field : fields) printf("%s=%s\n", field.first.c_str(), field.second.c_str());
}

// Lines without '=' are skipped, so a child that printed only "null" yields an empty map. If a key
// repeats, the last line for it wins.
std::map<std::string, std::string> parse_dump(const std::string &out) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// The next search starts after the text just inserted, so a replacement that contains `from` is
// not scanned again. For example, "$T/share,$T/second" with "$T" replaced by "/tmp/d" becomes
// "/tmp/d/share,/tmp/d/second".
std::string replace_all(std::string value, const std::string &from, const std::string &to) {
  for (size_t at = value.find(from); at != std::string::npos;
       at = value.find(from, at + to.size())) {
    value.replace(at, from.size(), to);
  }
  return value;
}

using nvc_program_test::test_descriptor;

class ConfigInitTest : public ::testing::Test {
 protected:
  // The ASSERT ends SetUp before any subdirectory is made if no temp directory could be created.
  // bin holds the program path, beside which the default log file is expected. root and share are
  // the directories passed on every command line.
  void SetUp() override {
    dir_ = nv_child::temp_dir("nvc_config_init");
    ASSERT_FALSE(dir_.empty());
    for (const char *sub : {"bin", "root", "share"})
      std::filesystem::create_directory(dir_ + "/" + sub);
  }
  // Uses the error_code overload, so a failed removal does not throw out of TearDown.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs nvc_config_init in a child with the test's own directories ahead of
  // the case's arguments (a repeated option's last value wins), and dumps
  // the record when it returns one.
  nv_child::result init(const nvc_program_descriptor &descriptor,
                        const std::vector<std::string> &args,
                        const char *program = "nv-collector") {
    // argv[0] matters to nvc_config_init: its directory is where collector.log is expected. Its
    // name can also change the kind, as the "-remote" case shows.
    std::vector<std::string> argv = {dir_ + "/bin/" + program};
    // A first argument that does not start with '-', or that is "--self-update", is kept as the
    // command word at argv[1], ahead of the injected options.
    bool command = !args.empty() && (args[0][0] != '-' || args[0] == "--self-update");
    if (command) argv.push_back(args[0]);
    // "-t standalone" is what makes the defaults case expect host_type 1 with host_type_set 1.
    for (const std::string &arg :
         {std::string("--root-dir"), dir_ + "/root", std::string("--share-dir"), dir_ + "/share",
          std::string("-t"), std::string("standalone")}) {
      argv.push_back(arg);
    }
    // The case's options come after the injected ones, so a repeated option such as "--root-dir"
    // overrides the test directory.
    argv.insert(argv.end(), args.begin() + (command ? 1 : 0), args.end());
    // The lambda captures argv and descriptor by reference. The run's exit code, stdout and stderr
    // come back in the result.
    return nv_child::run([&] {
      std::vector<char *> pointers;
      // &arg[0] gives writable char pointers into argv's own strings. The trailing null follows
      // the C argv convention and is not counted in argc.
      for (std::string &arg : argv) pointers.push_back(&arg[0]);
      pointers.push_back(nullptr);
      nvc_system_init(pointers[0]);
      nvc_config_settings *settings =
          nvc_config_init(static_cast<int>(argv.size()), pointers.data(), &descriptor);
      // A null return prints a line without '=', which parse_dump ignores. Tests that expect
      // refusal compare stdout with "null\n" exactly.
      if (settings) {
        dump_settings(settings);
      } else {
        printf("null\n");
      }
    });
  }

  // Absolute path of the per-test directory; it replaces "$T" in case arguments and expectations.
  std::string dir_;
};

// Only the keys listed in expected are checked; every other dumped field is ignored for that case.
struct fill_case {
  const char *label;
  nvc_kind kind;
  const char *program;
  std::vector<std::string> args;
  std::map<std::string, std::string> expected;  // "$T" stands for the test directory
};

TEST_F(ConfigInitTest, FillsTheRecordFromDescriptorCommandLineAndDefaults) {
  // Read from the library, so the defaults and the empty "-H" case follow whatever default host it
  // reports.
  const std::string default_host = nvc_config_get_default_controller_host();
  // Each case runs in its own child, so settings from one case never carry into the next. Clamped
  // values are traced by the cases themselves. Log level "0" becomes "1" and "9" becomes "6". A
  // provisioning timeout of 99999999999 becomes 2147483647, the largest int32 value.
  const fill_case cases[] = {
      {"defaults",
       NVC_KIND_AGENT,
       "nv-collector",
       {},
       {{"kind", "1"},
        {"instance_id", "collector"},
        {"product", "unified"},
        {"display_name", "Test Collector"},
        {"version", "9.8.7"},
        {"cust_uuid", "00000000-0000-0000-0000-000000000000"},
        {"log_level", "4"},
        {"log_level_set", "0"},
        {"stderr_too", "1"},
        {"log_mode", "1"},
        {"max_buffer_size", "65536"},
        {"log_file_path", "$T/bin/collector.log"},
        {"controller_host", default_host},
        {"primary_controller_host", default_host},
        {"controller_port", "0"},
        {"default_controller", "1"},
        {"controller_url_path", "/nvharvest/unified/agent/collector"},
        {"root_dir", "$T/root"},
        {"root_dir_count", "1"},
        {"share_dir", "$T/share"},
        {"share_dir2", ""},
        {"ca_cert_path", "$T/root/etc/ca_crt.pem"},
        {"host_cert_path", "$T/share/etc/host_crt.pem"},
        {"host_key_path", "$T/share/etc/host_key.pem"},
        {"api_key", "(null)"},
        {"proxy", ""},
        {"proxy_set", "0"},
        {"use_https", "1"},
        {"https_verify_server", "1"},
        {"use_direct_transport", "1"},
        {"use_direct_transport_set", "0"},
        {"prov_timeout", "-1"},
        {"daemon_mode", "0"},
        {"slave_mode", "0"},
        {"host_type", "1"},
        {"host_type_set", "1"}}},
      {"port 443 sets primary and current",
       NVC_KIND_AGENT,
       "nv-collector",
       {"-H", "127.0.0.1", "-P", "443", "-BH", "backup.test", "-BP", "8443"},
       {{"controller_host", "127.0.0.1"},
        {"primary_controller_host", "127.0.0.1"},
        {"controller_port", "443"},
        {"primary_controller_port", "443"},
        {"default_controller", "0"},
        {"backup_controller_host", "backup.test"},
        {"backup_controller_port", "8443"}}},
      {"last value wins; long forms",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--port", "1", "--port", "65535", "--host", "a.test", "--host", "b.test"},
       {{"controller_port", "65535"}, {"controller_host", "b.test"}}},
      {"empty -H as last argument leaves the default",
       NVC_KIND_AGENT,
       "nv-collector",
       {"-H"},
       {{"controller_host", default_host}, {"default_controller", "1"}}},
      {"log level 0 clamps to critical",
       NVC_KIND_AGENT,
       "nv-collector",
       {"-l", "0"},
       {{"log_level", "1"}, {"log_level_set", "1"}}},
      {"log level 9 clamps to debug",
       NVC_KIND_AGENT,
       "nv-collector",
       {"-l", "9"},
       {{"log_level", "6"}}},
      {"log level word",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--log-level", "debug"},
       {{"log_level", "6"}}},
      {"log level letter", NVC_KIND_AGENT, "nv-collector", {"-l", "w"}, {{"log_level", "3"}}},
      {"slave mode logs at debug, not on stderr",
       NVC_KIND_AGENT,
       "nv-collector",
       {"-s"},
       {{"slave_mode", "1"}, {"log_level", "6"}, {"stderr_too", "0"}}},
      {"daemon mode logs at debug, not on stderr",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--daemon-mode"},
       {{"daemon_mode", "1"}, {"log_level", "6"}, {"stderr_too", "0"}}},
      {"-l wins over slave mode's default",
       NVC_KIND_AGENT,
       "nv-collector",
       {"-s", "-l", "e"},
       {{"log_level", "2"}}},
      {"direct transport 0 is kept and marked",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--direct-transport", "0"},
       {{"use_direct_transport", "0"}, {"use_direct_transport_set", "1"}}},
      {"host type unknown is configured as probing",
       NVC_KIND_AGENT,
       "nv-collector",
       {"-t", "unknown"},
       {{"host_type", "0"}, {"host_type_set", "1"}}},
      {"host type name",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--host-type", "ms_azure"},
       {{"host_type", "6"}}},
      {"instance index for a remote kind",
       NVC_KIND_REMOTE,
       "nv-collector",
       {"-i", "2"},
       {{"instance_id", "collector2"},
        {"log_file_path", "$T/bin/collector2.log"},
        {"controller_url_path", "/nvharvest/unified/remote/collector2"}}},
      {"instance index for a local kind",
       NVC_KIND_LOCAL,
       "nv-collector",
       {"--instance-index", "7"},
       {{"instance_id", "collector7"}, {"kind", "2"}}},
      {"kind agent ignores the index but consumes it",
       NVC_KIND_AGENT,
       "nv-collector",
       {"-i", "0unified", "-s"},
       {{"instance_id", "collector"}, {"slave_mode", "1"}}},
      {"-remote in the program name makes the kind remote",
       NVC_KIND_AGENT,
       "nv-collector-remote",
       {"-i", "3"},
       {{"kind", "3"},
        {"instance_id", "collector3"},
        {"host_cert_path", "$T/share/etc/remote_crt.pem"},
        {"host_key_path", "$T/share/etc/remote_key.pem"}}},
      {"share dir with a second directory",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--share-dir", "$T/share,$T/second"},
       {{"share_dir", "$T/share"},
        {"share_dir2", "$T/second"},
        {"host_cert_path", "$T/share/etc/host_crt.pem"}}},
      {"customer uuid is upper-cased",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--cust-uuid", "abc-def"},
       {{"cust_uuid", "ABC-DEF"}}},
      {"key",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--key", "k1", "--key", "k2"},
       {{"api_key", "k2"}, {"api_key_set", "1"}}},
      {"proxy from the system",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--proxy", "1"},
       {{"proxy", "(null)"}, {"proxy_set", "1"}}},
      {"proxy url, repeated",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--proxy", "http://a.test:3128", "--proxy", "socks5://b.test"},
       {{"proxy", "socks5://b.test"}, {"proxy_set", "1"}}},
      {"switches",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--no-https", "--no-https-verify-server", "--debug-http", "--comp", "9"},
       {{"use_https", "0"},
        {"https_verify_server", "0"},
        {"debug_http", "1"},
        {"compression_level", "9"},
        {"compression_level_set", "1"}}},
      {"instance type and registry path",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--inst-type", "appliance", "--base-reg-path", "/reg"},
       {{"inst_type", "3"}, {"base_reg_path", "/reg"}}},
      {"local log cap",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--local-log-mb", "5"},
       {{"log_file_mbytes", "5"}, {"log_file_mbytes_set", "1"}}},
      {"provisioning budget",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--prov-timeout", "30"},
       {{"prov_timeout", "30"}}},
      {"provisioning budget beyond 32 bits stays positive",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--prov-timeout", "99999999999"},
       {{"prov_timeout", "2147483647"}}},
      {"no-block makes one attempt",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--prov-timeout", "30", "--no-block"},
       {{"prov_timeout", "0"}}},
      {"prov-timeout as the last argument is 0",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--prov-timeout"},
       {{"prov_timeout", "0"}}},
      {"self-update word",
       NVC_KIND_AGENT,
       "nv-collector",
       {"--self-update", "-s"},
       {{"self_update", "1"}, {"slave_mode", "1"}}},
  };
  // SCOPED_TRACE tags every failure with the case label. The ASSERTs end the whole test at the
  // first case whose child fails or prints no fields.
  for (const fill_case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args;
    // "$T" is expanded in the arguments here and again in each expected value below.
    for (const std::string &arg : c.args) args.push_back(replace_all(arg, "$T", dir_));
    nv_child::result run = init(test_descriptor(c.kind), args, c.program);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, std::string> fields = parse_dump(run.out);
    ASSERT_FALSE(fields.empty()) << run.out << run.err;
    for (const auto &want : c.expected) {
      // operator[] yields "" for a key the child did not print. dump_settings always prints every
      // key, so this only matters if its list changes.
      EXPECT_EQ(fields[want.first], replace_all(want.second, "$T", dir_)) << want.first;
    }
  }
}

// The master hands a child a proxy that holds a password in the
// environment: it counts as "--proxy" (over the stored entry, under the
// command line) and is gone before the program runs anything.
TEST_F(ConfigInitTest, ProxyFromTheMasterInTheEnvironmentCountsAsTheOption) {
  // The handed value contains a space and a '/' inside the password part, and the "handed" case
  // expects it back unchanged.
  const std::string handed = "http://user:pa ss/w@proxy.test:3128";
  const char stored[] = "http://stored.test:1";
  // One stored use_proxy entry is written under the root directory before the loop, and every case
  // sees it. strlen excludes the terminator from the stored length.
  ASSERT_TRUE(zrt_config_store_entry_to((dir_ + "/root").c_str(), "use_proxy", stored,
                                        static_cast<int32_t>(strlen(stored)), 0,
                                        ZRT_CONFIG_MODE_OWNER_ONLY));
  // Together the cases fix the precedence: command line over the environment variable, and the
  // variable over the stored entry. A variable value of "1" means the system default, which leaves
  // proxy null. The stored entry only counts when neither of the other two gives a proxy.
  const struct {
    const char *label;
    const char *variable;  // null: not set
    std::vector<std::string> args;
    std::string proxy;
  } cases[] = {
      {"handed", handed.c_str(), {}, handed},
      {"command line first", handed.c_str(), {"--proxy", "socks5://cli.test"}, "socks5://cli.test"},
      {"command line without proxy", handed.c_str(), {"--proxy", "0"}, ""},
      {"system default", "1", {}, "(null)"},
      {"stored entry without one", nullptr, {}, stored},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Set in this process before the run so the child's init sees it. The last case leaves it
    // unset.
    if (c.variable) setenv(NVC_CONFIG_PROXY_VARIABLE, c.variable, 1);
    nv_child::result run = init(test_descriptor(NVC_KIND_AGENT), c.args);
    // Unset right after the run, so a case with no variable is not affected by an earlier one.
    unsetenv(NVC_CONFIG_PROXY_VARIABLE);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::map<std::string, std::string> fields = parse_dump(run.out);
    EXPECT_EQ(fields["proxy"], c.proxy);
    // Every source, the stored entry included, marks the proxy as set.
    EXPECT_EQ(fields["proxy_set"], "1");
    // The dump runs after init, so "(null)" here means init removed the variable before returning.
    EXPECT_EQ(fields["proxy_variable"], "(null)");
  }
}

TEST_F(ConfigInitTest, LocalLogFileLivesNextToTheProgram) {
  // "-l t" asks for the trace level. The override message is itself written at that level, so it
  // appears only if the new level is already in force.
  nv_child::result run = init(test_descriptor(NVC_KIND_AGENT), {"-l", "t"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The log file is bin/collector.log, beside the program path that init places under bin.
  std::string log = nv_child::read_file(dir_ + "/bin/collector.log");
  // The level asked for is in force when the override is reported.
  EXPECT_NE(log.find("NVC00100T [init_log_config] Ignoring stored/remotely requested "
                     "log_config.level due to local override"),
            std::string::npos)
      << log;
  // The same message also reaches stderr, because stderr_too defaults to 1 when neither slave nor
  // daemon mode is on.
  EXPECT_NE(run.err.find("NVC00100T [init_log_config]"), std::string::npos) << run.err;
}

TEST_F(ConfigInitTest, FailedChecksReturnNullBeforeAnyEntryIsRead) {
  struct check_case {
    const char *label;
    nvc_program_descriptor descriptor;
    std::string logged;
  };
  // Each descriptor differs from a valid one in a single field, so each run fails exactly one
  // check. Kind 0 is rejected as an unknown mode.
  nvc_program_descriptor no_kind = test_descriptor(0);
  nvc_program_descriptor no_product = test_descriptor(NVC_KIND_AGENT);
  no_product.product = nullptr;
  nvc_program_descriptor no_name = test_descriptor(NVC_KIND_AGENT);
  // An empty name counts as a missing instance id, just as a null product does for the product
  // check.
  no_name.name = "";
  nvc_program_descriptor no_word = test_descriptor(NVC_KIND_AGENT);
  no_word.product_word = nullptr;
  const check_case cases[] = {
      {"kind", no_kind, "NVC00111E [check_config] Unknown collector mode 0\n"},
      {"product", no_product, "NVC00113E [check_config] Product code not specified in context\n"},
      {"instance", no_name, "NVC00114E [check_config] Instance id not specified in context\n"},
      {"service", no_word,
       "NVC00115E [check_config] Controller service not specified in context\n"},
  };
  for (const check_case &c : cases) {
    SCOPED_TRACE(c.label);
    nv_child::result run = init(c.descriptor, {});
    // A failed check shows up as a null return; the child still exits with 0.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "null\n");
    EXPECT_NE(run.err.find(c.logged), std::string::npos) << run.err;
    // No identity or stored setting was looked at.
    EXPECT_EQ(run.err.find("NVC00083"), std::string::npos) << run.err;
  }
}

TEST_F(ConfigInitTest, EmptyRootDirIsRefusedRatherThanUsingTheFileSystemRoot) {
  // The empty value comes after the injected "--root-dir", so it replaces the test's root
  // directory.
  nv_child::result run = init(test_descriptor(NVC_KIND_AGENT), {"--root-dir", ""});
  EXPECT_EQ(run.out, "null\n");
  EXPECT_NE(run.err.find("NVC00110E [check_config] Could not determine the base path; please "
                         "install the package using the supplied installer or provide the base "
                         "path explicitly with --root-dir\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("NVC00083"), std::string::npos) << run.err;
}

// Writes kind and display_name into the record returned by nvc_config_get_settings, which the
// usage text reads. This runs in the test process, so those values stay set after the call. The
// buffer from open_memstream is only complete after fclose, and size excludes its terminator.
std::string usage_of(nvc_kind kind, const char *path, bool extended) {
  nvc_config_settings *settings = nvc_config_get_settings();
  settings->kind = kind;
  settings->display_name = "Test Collector";
  char *buffer = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  // Only the last component of the path appears in the text. "/opt/x/bin/nv-collector" prints as
  // "Usage: nv-collector".
  nvc_config_print_usage(stream, path, extended);
  fclose(stream);
  std::string out(buffer, size);
  free(buffer);
  return out;
}

// Counts newline characters only, so text after the last newline adds nothing.
size_t line_count(const std::string &value) {
  size_t count = 0;
  for (char c : value) count += c == '\n';
  return count;
}

TEST(ConfigUsageTest, FillsTheUsageTextAndAddsTheExtendedPartByKind) {
  std::string help = usage_of(NVC_KIND_AGENT, "/opt/x/bin/nv-collector", false);
  // rfind with start position 0 only matches at the beginning, so this checks that the text starts
  // with the usage line.
  EXPECT_EQ(help.rfind("Usage: nv-collector [command] [options]\n\n", 0), 0u) << help;
  EXPECT_NE(help.find("    values if there are none. Running Test Collector service must be\n"),
            std::string::npos);
  // The reported default host is placed in the option description after a line break and deep
  // indentation.
  EXPECT_NE(help.find(std::string("Controller host name (default is\n") +
                      "                                   " +
                      nvc_config_get_default_controller_host() + ").\n"),
            std::string::npos);
  EXPECT_NE(help.find("    results in an error. The value 11 (EAGAIN) is returned"),
            std::string::npos);
  EXPECT_NE(help.find("(default is\n                          900 s for asset claim errors and "
                      "120 s for other non-\n"),
            std::string::npos);
  EXPECT_NE(help.find("      Any options for the \"configure\" command can be used"),
            std::string::npos);
  // The basic text is 73 lines and ends with a blank line.
  EXPECT_EQ(line_count(help), 73u);
  EXPECT_EQ(help.substr(help.size() - 2), "\n\n");

  const std::string inst_type =
      "  --inst-type <host|role>  Lets the host be provisioned as the specified\n"
      "                           instance type. Role identities are deprecated\n"
      "                           (use the autoclaim feature instead).\n";
  std::string agent = usage_of(NVC_KIND_AGENT, "nv-collector", true);
  // The extended text starts with the basic text unchanged, even though the path passed here
  // differs. The shown program name is the same in both calls.
  EXPECT_EQ(agent.substr(0, help.size()), help);
  EXPECT_EQ(agent.substr(help.size()).rfind("Other commands and options:\n  print-config\n", 0),
            0u);
  // For the agent kind, the 29 extra lines end with the --inst-type block followed by one blank
  // line.
  EXPECT_EQ(agent.substr(agent.size() - inst_type.size() - 1), inst_type + "\n");
  EXPECT_EQ(line_count(agent), 73u + 29u);

  // The local and remote kinds add 26 lines, 99 in total. They have no --inst-type block and end
  // with the "HTTP(S) traffic." line and a blank line.
  for (nvc_kind kind : {NVC_KIND_LOCAL, NVC_KIND_REMOTE}) {
    std::string other = usage_of(kind, "nv-collector", true);
    EXPECT_EQ(other.find("--inst-type"), std::string::npos);
    const std::string last = "HTTP(S) traffic.\n\n";
    EXPECT_EQ(other.substr(other.size() - last.size()), last);
    EXPECT_EQ(line_count(other), 73u + 26u);
  }
}

}  // namespace
