// The one-shot commands, run the way start-up runs them: nvc_config_init in
// a child process with the test's own directories, against the loopback
// provisioning service where a command talks to a peer.
#include "transport/nvc_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lifecycle/nvc_program.h"
#include "programs/nv_child_run.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_config.h"
#include "tests/lifecycle/nvc_program_fixture.h"
#include "tests/peers/nvpeers_controller.h"
#include "tests/transport/nvc_provision_fixture.h"
#include "transport/nvc_config_init.h"

namespace {

namespace fs = std::filesystem;

// The exact standard output a successful configure must give, compared whole: any other line on
// stdout fails the case, including the "start-up returned" line that run prints if nvc_config_init
// comes back.
const char kSaved[] = "*** configuration settings saved ***\n";
// The text that stands for the program's own part of print-config; every expected print-config
// output begins with it, ahead of the "*** nvc config ***" block.
const char kOwnSettings[] = "the program's own settings\n";

// Installed as the descriptor's on_print_config in run, so a print-config case shows where the
// program's own settings fall relative to the shared ones.
void print_own_settings() { fputs(kOwnSettings, stdout); }

// ---- the child's clock and waits: each wait reports how long it was, the
// controller that the next attempt will use, and whether another process
// would find the machine-wide lock taken.
int64_t g_now = 1000000;
// Seconds that pass with every reading of the clock: attempts that take time.
int64_t g_clock_step = 0;
// Set per case through run's `before`; when true, test_sleep asks for shutdown after its wait, so
// at most one wait is printed.
bool g_shutdown_in_wait = false;
// Set in the child to share/etc/nvc.lock before start-up, so that lock_taken_by_another_process
// probes the lock file under the test's own share directory.
std::string g_lock_path;

// Hands out the fake time and then moves it on by g_clock_step. With a step of 40, the first
// reading gives 1000000 and the next 1000040, as if the work between them took 40 s. The globals
// are set inside the child, so each run starts from the values the test process holds.
int64_t test_clock() {
  int64_t now = g_now;
  g_now += g_clock_step;
  return now;
}

// Forks because lockf locks belong to a process: the caller would never see its own lock as taken.
// The child exits 1 only when the file opens and F_TEST reports a lock held elsewhere. A missing
// lock file gives 0, which reads as "not locked".
bool lock_taken_by_another_process() {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(g_lock_path.c_str(), O_RDWR);
    _exit(fd >= 0 && lockf(fd, F_TEST, 0) != 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Stands in for the real sleep. It prints "wait <seconds> <next controller>" plus " locked" when
// another process would find the lock taken, so the tests read the retry schedule from stdout. It
// then moves the fake clock on by the seconds instead of sleeping, and always reports the wait as
// completed.
bool test_sleep(int32_t seconds) {
  printf("wait %d %s%s\n", seconds, nvc_config_get_controller_host(),
         lock_taken_by_another_process() ? " locked" : "");
  g_now += seconds;
  if (g_shutdown_in_wait) nvc_system_set_shutdown(1);
  return true;
}

// Each test lays out an installation in a fresh directory and runs start-up in a child with that
// directory. The loopback provisioning service comes from the base fixture, and its scripted
// answers are replaced per case.
class CommandsTest : public nvtest::ProvisionServiceTest<> {
 protected:
  // A client certificate named "host" is made once for the suite in the provisioning directory;
  // give_credentials copies it in when a case needs an already provisioned host.
  static void SetUpTestSuite() {
    ProvisionServiceTest::SetUpTestSuite();
    host_ = new nvpeers::Cert(nvpeers::make_client_cert(prov_->dir, "host"));
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
    ProvisionServiceTest::TearDownTestSuite();
  }

  // root/etc gets the service's CA and the provisioning certificate and key, while share/etc
  // starts empty, so a host begins unprovisioned. script("{}") resets the answers, and seen_
  // records how many requests the service had received before the test.
  void SetUp() override {
    ASSERT_TRUE(service_->ok()) << "the provisioning service did not start";
    ASSERT_FALSE(prov_->cert.empty());
    ASSERT_FALSE(host_->cert.empty());
    dir_ = nv_child::temp_dir("nvc_commands");
    ASSERT_FALSE(dir_.empty());
    for (const char *sub : {"bin", "root", "root/etc", "share", "share/etc"})
      fs::create_directory(dir_ + "/" + sub);
    fs::copy_file(service_->dirs().pki + "/ca.crt", root_etc("ca_crt.pem"));
    fs::copy_file(prov_->cert, root_etc("prov_crt.pem"));
    fs::copy_file(prov_->key, root_etc("prov_key.pem"));
    script("{}");
    seen_ = received().size();
  }
  // Removes everything the test laid out, including any stored entries and issued credentials.
  void TearDown() override { nvpeers::remove_tree(dir_); }

  std::string root_etc(const char *name) const { return dir_ + "/root/etc/" + name; }
  std::string share_etc(const char *name) const { return dir_ + "/share/etc/" + name; }
  std::string https_port() const { return port("https"); }
  // The loopback service's port for the named protocol, as text for a command-line option.
  std::string port(const char *name) const { return std::to_string(service_port(name)); }

  // Puts the suite's host certificate and key where a provisioned host keeps them, with the key
  // readable by its owner only.
  void give_credentials() {
    fs::copy_file(host_->cert, share_etc("host_crt.pem"));
    fs::copy_file(host_->key, share_etc("host_key.pem"));
    chmod(share_etc("host_key.pem").c_str(), 0600);
  }

  // Writes an entry into the given directory's store and fails the test if it does not land; used
  // to seed state that start-up then reads.
  void store_entry(const std::string &directory, const char *name, const std::string &text) {
    ASSERT_TRUE(zrt_config_store_entry_to(directory.c_str(), name, text.data(),
                                          static_cast<int32_t>(text.size()), 0,
                                          ZRT_CONFIG_MODE_DEFAULT));
  }
  // The stored text, or "(none)".
  std::string entry(const std::string &directory, const char *name) const {
    // Reads back what a child stored, from the test process, so each check sees the files and not
    // the child's memory.
    const char *text = zrt_config_load_string_entry_from(directory.c_str(), name);
    return text ? text : "(none)";
  }


  // Start-up in a child: the test's directories and host type first, the
  // command word ahead of them, the case's options after (the last value
  // of a repeated option wins). before runs in the child ahead of start-up.
  nv_child::result run(nvc_kind kind, const std::string &word,
                       const std::vector<std::string> &args,
                       const std::function<void()> &before = nullptr) const {
    // The fixed options come before the case's own, so a case's later value wins. For example, "-t
    // unknown" overrides "standalone" in the every-option case, which then stores host_type
    // unknown.
    std::vector<std::string> argv = {dir_ + "/bin/nv-collector", word,
                                     "--root-dir",               dir_ + "/root",
                                     "--share-dir",              dir_ + "/share",
                                     "-t",                       "standalone"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs in the child. nvc_config_init takes non-const char pointers, so they point into the
    // strings of argv, with a null at the end as for main.
    return nv_child::run([&] {
      nvc_program_descriptor descriptor = nvc_program_test::test_descriptor(kind);
      descriptor.on_print_config = print_own_settings;
      std::vector<char *> pointers;
      for (std::string &arg : argv) pointers.push_back(&arg[0]);
      pointers.push_back(nullptr);
      // The system and JSON set-up, the lock path and the fake clock and sleep are all in place
      // before start-up, so commands that wait or retry use them. `before` runs last so a case can
      // still change the globals or the namespaces.
      nvc_system_init(pointers[0]);
      nvc_json_init();
      g_lock_path = dir_ + "/share/etc/nvc.lock";
      nvc_commands_set_time(test_clock, test_sleep);
      if (before) before();
      nvc_config_init(static_cast<int>(argv.size()), pointers.data(), &descriptor);
      // None of the expected outputs contain this line, so each command tested must end the child
      // from inside nvc_config_init.
      printf("start-up returned\n");
    });
  }

  static inline nvpeers::Cert *host_ = nullptr;
  std::string dir_;
};

// ---- configure

TEST_F(CommandsTest, ConfigureStoresTheSettingsForTheNextStart) {
  // Read in the test process: the controller host that configure stores when no -H is given.
  const std::string default_host = nvc_config_get_default_controller_host();
  const struct {
    const char *label;
    nvc_kind kind;
    std::vector<std::string> args;
    bool stored_redirect;
    std::vector<std::pair<const char *, std::string>> root;
    const char *key_entry;  // share entry holding the key, or null
  } cases[] = {
      {"defaults",
       NVC_KIND_AGENT,
       {},
       false,
       {{"controller_host", default_host},
        {"controller_port", "(none)"},
        {"backup_controller_host", "(none)"},
        {"backup_controller_port", "(none)"},
        {"use_proxy", "0"},
        {"debug_log", "0"},
        {"use_direct_transport", "1"},
        {"host_type", "standalone"}},
       nullptr},
      // The redirect is the current primary: stored as the configured
      // controller, and the redirect entries go.
      {"stored redirect",
       NVC_KIND_AGENT,
       {},
       true,
       {{"controller_host", "redirect.test"},
        {"controller_port", "8443"},
        {"home_controller_host", "(none)"},
        {"home_controller_port", "(none)"}},
       nullptr},
      {"every option",
       NVC_KIND_AGENT,
       {"-H", "primary.test", "-P", "444", "-BH", "backup.test", "-BP", "555", "--proxy", "1",
        "--local-log-mb", "7", "--direct-transport", "0", "-t", "unknown", "--key",
        "Kconfigured-5678"},
       true,
       {{"controller_host", "primary.test"},
        {"controller_port", "444"},
        {"home_controller_host", "(none)"},
        {"home_controller_port", "(none)"},
        {"backup_controller_host", "backup.test"},
        {"backup_controller_port", "555"},
        {"use_proxy", "1"},
        {"debug_log", "7"},
        {"use_direct_transport", "0"},
        {"host_type", "unknown"}},
       "agent_api_key"},
      {"proxy URL, local kind's key",
       NVC_KIND_LOCAL,
       {"--proxy", "http://proxy.test:3128", "--key", "Klocal-0001"},
       false,
       {{"use_proxy", "http://proxy.test:3128"}},
       "local_api_key"},
  };
  // Each case starts with empty etc directories so that entries stored by an earlier case cannot
  // satisfy a later one. The CA copies go too, which is harmless because configure asks no peer.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ + "/root/etc");
    fs::remove_all(dir_ + "/share/etc");
    fs::create_directory(dir_ + "/root/etc");
    fs::create_directory(dir_ + "/share/etc");
    // Seeds a redirect: a configured host plus home_controller entries. Configure is expected to
    // keep redirect.test as controller_host with port 8443 and to drop the home entries.
    if (c.stored_redirect) {
      store_entry(dir_ + "/root", "controller_host", "old.test");
      store_entry(dir_ + "/root", "home_controller_host", "redirect.test");
      store_entry(dir_ + "/root", "home_controller_port", "8443");
    }
    nv_child::result result = run(c.kind, "configure", c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, kSaved);
    for (const auto &expected : c.root)
      EXPECT_EQ(entry(dir_ + "/root", expected.first), expected.second) << expected.first;
    // In every case that names a key entry, --key and its value come last, so args.back() is the
    // key. The stored file must be mode 0600 and the key must not appear on stderr.
    if (c.key_entry) {
      EXPECT_EQ(entry(dir_ + "/share", c.key_entry), c.args.back());
      struct stat st{};
      ASSERT_EQ(stat(share_etc(c.key_entry).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(result.err.find(c.args.back()), std::string::npos);
    } else {
      // Without --key nothing is stored under agent_api_key, whatever the kind.
      EXPECT_EQ(entry(dir_ + "/share", "agent_api_key"), "(none)");
    }
    // Nothing was asked of a peer.
    EXPECT_TRUE(new_requests().empty());
  }
}

// The error comes only at the end: controller_host and host_type still land although use_proxy
// cannot. The command exits 1 and prints nothing to stdout.
TEST_F(CommandsTest, ConfigureReportsAFailedWriteAfterTryingTheRest) {
  // A directory where the entry's data file belongs: that store cannot land.
  fs::create_directory(root_etc("use_proxy"));
  nv_child::result result = run(NVC_KIND_AGENT, "configure", {"-H", "primary.test"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  const std::string message = "Error while saving configuration settings\n";
  ASSERT_GE(result.err.size(), message.size());
  EXPECT_EQ(result.err.substr(result.err.size() - message.size()), message);
  EXPECT_EQ(entry(dir_ + "/root", "controller_host"), "primary.test");
  EXPECT_EQ(entry(dir_ + "/root", "host_type"), "standalone");
}

// ---- print-config

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again; "$T/root" with the test directory as `to` becomes "<dir>/root".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST_F(CommandsTest, PrintConfigShowsTheSettingsInOrderAfterTheProgramsOwn) {
  // The controller shown when -H is not given, which the local case expects.
  const std::string url_host = nvc_config_get_default_controller_host();
  const struct {
    const char *label;
    nvc_kind kind;
    std::vector<std::string> args;
    std::string expected;  // $T: the test directory
  } cases[] = {
      {"agent over HTTPS",
       NVC_KIND_AGENT,
       {"--key", "Kshown-9876", "-H", "primary.test", "-BH", "backup.test", "-BP", "8443",
        "--proxy", "http://proxy.test:3128", "-l", "t", "--local-log-mb", "3", "--comp", "6"},
       std::string(kOwnSettings) +
           "\n*** nvc config ***\n\n"
           "product = unified\n"
           "mode = agent\n"
           "    api_key = *******9876\n"
           "    host_uuid = <undefined>\n"
           "    role_inst_uuid = <undefined>\n"
           "    host_type = standalone\n"
           "instance_id = collector\n"
           "log_level = trace\n"
           "log_file_mbytes = 3\n"
           "controller_host = primary.test\n"
           "controller_port = (protocol default)\n"
           "backup_controller_host = backup.test\n"
           "backup_controller_port = 8443\n"
           "use_direct_transport = true\n"
           "0. base directory = $T/root\n"
           "shared directory = $T/share\n"
           "compression_level = 6\n"
           "use_http = true\n"
           "controller_url_path = /nvharvest/unified/agent/collector\n"
           "proxy = http://proxy.test:3128\n"
           "reg_inst_type = host\n"
           "use_https = true\n"
           "    host_key_path = $T/share/etc/host_key.pem\n"
           "    host_cert_path = $T/share/etc/host_crt.pem\n"
           "    https_verify_server = true\n"
           "        ca_cert_path = $T/root/etc/ca_crt.pem\n"
           "\n"},
      // A local program has no key, registration or host type to show.
      {"local kind without HTTPS",
       NVC_KIND_LOCAL,
       {"--no-https", "-P", "8080", "--proxy", "1", "--direct-transport", "0", "--cust-uuid",
        "abc-def"},
       std::string(kOwnSettings) +
           "\n*** nvc config ***\n\n"
           "product = unified\n"
           "mode = local\n"
           "instance_id = collector\n"
           "log_level = info\n"
           "log_file_mbytes = 0\n"
           "controller_host = " +
           url_host +
           "\n"
           "controller_port = 8080\n"
           "use_direct_transport = false\n"
           "0. base directory = $T/root\n"
           "shared directory = $T/share\n"
           "compression_level = 0\n"
           "use_http = true\n"
           "controller_url_path = /nvharvest/unified/local/collector\n"
           "proxy = (system default)\n"
           "reg_inst_type = appliance\n"
           "use_https = false\n"
           "    cust_uuid = ABC-DEF\n"
           "\n"},
  };
  // The whole print-out is compared after "$T" is replaced by the test directory, so both the
  // order and the indentation of the lines count.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    nv_child::result result = run(c.kind, "print-config", c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, replace_all(c.expected, "$T", dir_));
  }
}

// The masking rule these cases show: the last four characters stay, the rest become stars. "abcde"
// gives "*bcde" and "Kfrom-args" gives six stars and "args". A key of four characters or fewer is
// starred in full, and no key shows "<undefined>". "-c" as the command word gives the same
// print-out.
TEST_F(CommandsTest, PrintConfigNeverShowsTheKeyInFull) {
  const struct {
    std::vector<std::string> args;
    const char *shown;
  } cases[] = {
      {{"--key", "abcdefgh1234"}, "********1234"},
      {{"--key", "abcde"}, "*bcde"},
      {{"--key", "abcd"}, "****"},
      {{"--key", "ab"}, "**"},
      {{}, "<undefined>"},
      {{"--no-https-verify-server", "--key", "Kfrom-args"}, "******args"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.shown);
    nv_child::result result = run(NVC_KIND_AGENT, "-c", c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find(std::string("    api_key = ") + c.shown + "\n"), std::string::npos)
        << result.out;
    // Verification is off only when the case begins with --no-https-verify-server, and then the CA
    // path line goes too.
    bool verifying = c.args.empty() || c.args[0] != "--no-https-verify-server";
    EXPECT_EQ(result.out.find("https_verify_server = true\n") != std::string::npos, verifying);
    EXPECT_EQ(result.out.find("ca_cert_path") != std::string::npos, verifying);
  }
  // A key stored by configure is shown the same way.
  ASSERT_EQ(run(NVC_KIND_AGENT, "configure", {"--key", "Kstored-4321"}).exit_code, 0);
  // No --key this time: the key comes from what configure stored, and no part of its prefix may
  // show.
  nv_child::result result = run(NVC_KIND_AGENT, "print-config", {});
  EXPECT_NE(result.out.find("    api_key = ********4321\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Kstored"), std::string::npos);
}

// ---- print-prov-meta

TEST_F(CommandsTest, PrintProvMetaShowsWhatProvisioningWouldSend) {
  // The output is two header lines with an empty identity token, then the JSON body on one line
  // ended by a newline. Printing contacts no service.
  nv_child::result result = run(NVC_KIND_AGENT, "print-prov-meta", {"--inst-type", "role"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string head = "X-Norvane-Inst-Type: role\nX-Norvane-Identity-Token: \n";
  ASSERT_EQ(result.out.substr(0, head.size()), head) << result.out;
  std::string body = result.out.substr(head.size());
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  body.pop_back();
  json_error_t error;
  json_t *root = json_loads(body.c_str(), 0, &error);
  ASSERT_NE(root, nullptr) << body;
  EXPECT_STREQ(json_string_value(json_object_get(root, "environment_type")), "datacenter");
  // Without a budget there is no time_remaining member.
  EXPECT_EQ(json_object_get(root, "time_remaining"), nullptr);
  json_decref(root);
  EXPECT_TRUE(new_requests().empty());

  nv_child::result local = run(NVC_KIND_LOCAL, "print-prov-meta", {});
  // The first 27 characters are compared: the local kind's instance type begins with "applia".
  EXPECT_EQ(local.out.substr(0, 27), "X-Norvane-Inst-Type: applia");
}

// With host type amazon_ec2 and a network namespace without an outside route, the cloud identity
// cannot be fetched. The command still exits 0 and prints only the instance-type line, with no
// body.
TEST_F(CommandsTest, PrintProvMetaExitsZeroWhenTheCloudIdentityCannotBeRead) {
  // In a network namespace of its own no metadata service can answer.
  nv_child::result result = run(NVC_KIND_AGENT, "print-prov-meta", {"-t", "amazon_ec2"},
                                [] { unshare(CLONE_NEWNET); });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "X-Norvane-Inst-Type: host\n");
}

// ---- validate

TEST_F(CommandsTest, ValidateComparesTheKeyWithTheService) {
  // The mismatch text keeps its space before the newline, because stdout is compared exactly.
  const char match[] = "Provided api_key matches with the one used during provisioning.\n";
  const char mismatch[] = "Provided api_key does not match provisioned one. \n";
  // The service accepts only this key.
  script("{\"valid_keys\": [\"Kvalid-1111\"]}");
  const struct {
    const char *label;
    bool credentials;
    std::vector<std::string> args;
    int exit_code;
    const char *out;
    size_t requests;
  } cases[] = {
      {"no credentials: nothing to compare with", false, {"--key", "Kvalid-1111"}, 1, mismatch, 0},
      {"accepted key", true, {"--key", "Kvalid-1111"}, 0, match, 1},
      {"refused key", true, {"--key", "Kother-2222"}, 1, mismatch, 1},
      {"no key", true, {}, 1, mismatch, 0},
  };
  // Credentials, once given, stay for the later cases, so the order of the cases matters. Without
  // credentials or without a key no request is made; otherwise exactly one request goes to
  // /ravek/validate/<key>.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.credentials && !fs::exists(share_etc("host_crt.pem"))) give_credentials();
    seen_ = received().size();
    // The primary controller is the loopback service's HTTPS port, ahead of the case's own
    // options.
    std::vector<std::string> args = {"-H", "127.0.0.1", "-P", https_port()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    nv_child::result result = run(NVC_KIND_AGENT, "validate", args);
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    std::vector<nvtest::ProvisionRequest> got = new_requests();
    ASSERT_EQ(got.size(), c.requests);
    if (!got.empty()) {
      EXPECT_EQ(got[0].path, "/ravek/validate/" + c.args.back());
    }
  }
}

// ---- print-metadata

TEST_F(CommandsTest, PrintMetadataPrintsTheCollectedDescription) {
  // "-m" as the command word prints the metadata in text form under a heading, including the host
  // type given by -t.
  nv_child::result result = run(NVC_KIND_AGENT, "-m", {});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string head = "\n*** host metadata ***\n\n";
  EXPECT_EQ(result.out.substr(0, head.size()), head);
  EXPECT_NE(result.out.find("key: \"host_type\"\n    value {\n      str: \"standalone\""),
            std::string::npos)
      << result.out;

  // A local program has no host description to collect.
  nv_child::result local = run(NVC_KIND_LOCAL, "print-metadata", {});
  // The local kind exits 1 with nothing on stdout, and its error is the last text on stderr,
  // without a newline.
  EXPECT_EQ(local.exit_code, 1);
  EXPECT_EQ(local.out, "");
  const std::string message = "Failed to read host metadata";
  ASSERT_GE(local.err.size(), message.size());
  EXPECT_EQ(local.err.substr(local.err.size() - message.size()), message);
}

// ---- provision

const char kNotClaimed[] =
    "{\"status\": 404, \"json\": {\"originator\": \"deploy\", \"code\": \"not_found\", "
    "\"retry_wait_hint\": 300}}";
const char kRequestError[] =
    "{\"status\": 503, \"json\": {\"code\": \"request_error\", \"retry_wait_hint\": 25}}";

// -1 when the member is absent. jansson returns NULL for a body that does not parse, and a lookup
// on NULL also gives NULL.
int64_t time_remaining(const std::string &body) {
  json_error_t error;
  json_t *root = json_loads(body.c_str(), 0, &error);
  json_t *member = json_object_get(root, "time_remaining");
  int64_t seconds = member ? json_integer_value(member) : -1;
  json_decref(root);
  return seconds;
}

// Traced example, "request errors alternate controllers": the budget is 60, and each 503 hints 25.
// The bodies report 60, then 35 after a 25 s wait, then 10, and the last wait is cut to the 10
// left. The attempt that starts with 0 left is the last, and it ends with exit 1 and no ", try
// again". A 404 case ends with 11 and ", try again".
TEST_F(CommandsTest, ProvisionRetriesWithinItsBudgetAndEndsWithTheRightCode) {
  const std::string failed = "NVC00079E [nvc_commands_provision] Could not provision the host";
  const struct {
    const char *label;
    std::string answer;  // the service's default answer
    std::vector<std::string> args;
    bool shutdown_in_wait;
    int64_t clock_step;
    int exit_code;
    std::vector<std::string> waits;         // "<seconds> <next controller>"
    std::vector<int64_t> time_remaining;    // of each request's body
    std::string last_line;                  // "" when provisioned
  } cases[] = {
      {"issued at once", "{\"issue\": \"pkcs8\"}", {"--key", "Kissued-0001"}, false, 0, 0, {},
       {120}, ""},
      {"not claimed, one attempt", kNotClaimed, {"--key", "Kwait-0002", "--no-block"}, false, 0,
       11, {}, {0}, failed + ", try again\n"},
      // The first answer raises the budget to the service's 900 s.
      {"not claimed within the service's budget",
       kNotClaimed,
       {"--key", "Kwait-0003"},
       false,
       0,
       11,
       {"300 127.0.0.1", "300 127.0.0.1", "300 127.0.0.1"},
       {120, 600, 300, 0},
       failed + ", try again\n"},
      // Attempts alternate between the backup and the primary; the one
      // that starts with no time left is the last.
      {"request errors alternate controllers",
       kRequestError,
       {"--key", "Kwait-0004", "--prov-timeout", "60", "-BH", "localhost", "-BP", "$PORT"},
       false,
       0,
       1,
       {"25 localhost", "25 127.0.0.1", "10 localhost"},
       {60, 35, 10, 0},
       failed + "\n"},
      // The budget runs out while an attempt is under way: one more follows.
      {"budget spent during an attempt",
       kRequestError,
       {"--key", "Kwait-0005", "--prov-timeout", "60"},
       false,
       40,
       1,
       {"0 127.0.0.1"},
       {20, 0},
       failed + "\n"},
      {"a refusal is final",
       "{\"status\": 403, \"json\": {\"code\": \"invalid_key\", \"retry_wait_hint\": 5}}",
       {"--key", "Kbad-0006", "--prov-timeout", "60"},
       false,
       0,
       1,
       {},
       {60},
       failed + "\n"},
      {"shutdown during a wait", kNotClaimed, {"--key", "Kwait-0007"}, true, 0, 11,
       {"300 127.0.0.1"}, {120}, failed + ", try again\n"},
      // No key and no automatic claim: nothing to ask the service.
      {"no key on a standalone host", "{\"issue\": \"pkcs8\"}", {}, false, 0, 1, {}, {},
       failed + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(share_etc("host_crt.pem"));
    fs::remove(share_etc("host_key.pem"));
    // Every request in this case gets the same scripted answer.
    script("{\"default\": " + c.answer + "}");
    seen_ = received().size();
    std::vector<std::string> args = {"-H", "127.0.0.1", "-P", https_port()};
    // "$PORT" is replaced so that the backup "localhost" reaches the same loopback service as the
    // primary.
    for (const std::string &arg : c.args) args.push_back(arg == "$PORT" ? https_port() : arg);
    bool shutdown = c.shutdown_in_wait;
    int64_t step = c.clock_step;
    // The values are copied into the closure, which sets the child's globals before start-up.
    nv_child::result result = run(NVC_KIND_AGENT, "provision", args, [shutdown, step] {
      g_shutdown_in_wait = shutdown;
      g_clock_step = step;
    });
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;

    std::string expected_out;
    // Every wait line ends in " locked": the machine-wide lock stays held through the waits
    // between attempts.
    for (const std::string &wait : c.waits) expected_out += "wait " + wait + " locked\n";
    EXPECT_EQ(result.out, expected_out);
    std::vector<nvtest::ProvisionRequest> got = new_requests();
    ASSERT_EQ(got.size(), c.time_remaining.size()) << result.err;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, "/ravek/unified/agent/collector/new");
      EXPECT_EQ(time_remaining(got[i].body), c.time_remaining[i]) << i;
    }
    // Certificate and key exist afterwards exactly when the command exited 0. Each case removes
    // them first.
    bool provisioned = c.exit_code == 0;
    EXPECT_EQ(fs::exists(share_etc("host_crt.pem")), provisioned);
    EXPECT_EQ(fs::exists(share_etc("host_key.pem")), provisioned);
    if (c.last_line.empty()) {
      EXPECT_EQ(result.err.find("NVC00079"), std::string::npos) << result.err;
    } else {
      ASSERT_GE(result.err.size(), c.last_line.size());
      EXPECT_EQ(result.err.substr(result.err.size() - c.last_line.size()), c.last_line);
    }
    // The "another attempt" message is checked from the second wait on only; the first wait's
    // message is not required.
    for (size_t i = 1; i < c.waits.size(); ++i) {
      EXPECT_NE(result.err.find("NVC00127I [nvc_commands_provision] Will make another attempt in " +
                                c.waits[i].substr(0, c.waits[i].find(' '))),
                std::string::npos);
    }
  }
}

// What the share directory's etc holds when the child exits, printed by the
// child itself: a file system mounted in the child's namespace goes with it.
std::string g_listed_dir;
// Registered with atexit in the child, so it runs while the child exits. At that point a tmpfs
// mounted in the child's own namespace is still visible, which it is not to the test process.
void print_listing() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(g_listed_dir))
    names.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
  std::sort(names.begin(), names.end());
  printf("left:");
  for (const std::string &name : names) printf(" %s", name.c_str());
  printf("\n");
}

// Each case expects one request, no wait and exit 1, although the default budget would allow a
// retry. stderr must name the file that could not be saved and end with the final failure line.
TEST_F(CommandsTest, ProvisionStopsWhenTheAnswerCannotBeStored) {
  const struct {
    const char *label;
    bool full;  // the share directory's etc is a file system with room for one page
    const char *log;
    const char *left;
  } cases[] = {
      {"a directory where the certificate belongs", false,
       "NVC00077E [nvc_config_provision_host] Could not save \"$ETC/host_crt.pem\": (21) Is a "
       "directory\n",
       "left: host_crt.pem/ nvc.lock\n"},
      // The certificate fits, the key that follows it does not.
      {"a full file system", true,
       "NVC00078E [nvc_config_provision_host] Could not save \"$ETC/host_key.pem\": (28) No "
       "space left on device\n",
       "left: nvc.lock\n"},
  };
  script("{\"default\": {\"issue\": \"pkcs8\"}}");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(share_etc("host_crt.pem"));
    // A directory at the certificate's path makes the save fail with EISDIR, and that directory is
    // left behind next to the lock file.
    if (!c.full) fs::create_directory(share_etc("host_crt.pem"));
    seen_ = received().size();
    const std::string etc = dir_ + "/share/etc";
    const bool full = c.full;
    // The default budget: a retry would follow within it.
    nv_child::result result = run(
        NVC_KIND_AGENT, "provision", {"-H", "127.0.0.1", "-P", https_port(), "--key", "Kfull-0009"},
        [etc, full] {
          g_listed_dir = etc;
          atexit(print_listing);
          if (!full) return;
          // The tmpfs of one page is mounted in a private mount namespace so that it never reaches
          // the host. A child that cannot set this up exits 99, which the exit-code check then
          // reports.
          if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=4k") != 0)
            _exit(99);
        });
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // A single request: a failed save ends the command instead of leading to another attempt.
    EXPECT_EQ(new_requests().size(), 1u);
    // No wait, no second attempt: only the listing.
    EXPECT_EQ(result.out, c.left);
    std::string log = c.log;
    // The log names the path under the test's own share directory.
    log.replace(log.find("$ETC"), 4, etc);
    EXPECT_NE(result.err.find(log), std::string::npos) << result.err;
    const std::string last = "NVC00079E [nvc_commands_provision] Could not provision the host\n";
    ASSERT_GE(result.err.size(), last.size());
    EXPECT_EQ(result.err.substr(result.err.size() - last.size()), last);
  }
}

// With credentials already in place and HTTPS in use, provisioning is refused before any request,
// with both error lines on stderr and nothing on stdout.
TEST_F(CommandsTest, ProvisionRefusesAProvisionedHostWithoutARequest) {
  give_credentials();
  nv_child::result result = run(NVC_KIND_AGENT, "provision",
                                {"-H", "127.0.0.1", "-P", https_port(), "--key", "Kagain-0007"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("NVC00118E [nvc_commands_provision] Cannot automatically provision "
                            "an already provisioned host\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("NVC00079E [nvc_commands_provision] Could not provision the host\n"),
            std::string::npos);
  EXPECT_TRUE(new_requests().empty());
  EXPECT_EQ(result.out, "");

  // Without HTTPS the certificate is not what identifies the host.
  result = run(NVC_KIND_AGENT, "provision",
               {"--no-https", "-H", "127.0.0.1", "-P", port("http"), "--key", "Kplain-0008"});
  // Over plain HTTP the same existing credentials do not block provisioning: one request goes out
  // and the command exits 0.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(new_requests().size(), 1u);
}

}  // namespace
