// The one-shot commands of a real program: nv-updater copied into the
// test's own bin directory and run with the test's root and share
// directories, inside a mount namespace of its own in which regular files
// stand in for the kernel's core-dump settings.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "programs/nv_child_run.h"
#include "tests/peers/nvpeers_controller.h"

namespace {

namespace fs = std::filesystem;

const char kWrapper[] =
    "mount --bind \"$1\" /proc/sys/kernel/core_pattern &&"
    " mount --bind \"$2\" /proc/sys/kernel/core_uses_pid || exit 99\n"
    "shift 2; exec \"$@\"\n";

// As kWrapper, in a root directory of its own (a tmpfs that sees the host's
// /usr, /dev, /proc and the test's directory) whose top holds a product
// file: "$1" is the test's directory.
const char kFakeRootWrapper[] =
    "d=$1; r=$1/fakeroot; shift\n"
    "mkdir -p \"$r\" && mount -t tmpfs tmpfs \"$r\" || exit 99\n"
    "for l in bin lib lib64 sbin; do ln -s usr/$l \"$r/$l\"; done\n"
    "for m in /usr /dev /proc \"$d\"; do\n"
    "  mkdir -p \"$r$m\" && mount --rbind \"$m\" \"$r$m\" || exit 99\n"
    "done\n"
    "mount --bind \"$d/core_pattern\" \"$r/proc/sys/kernel/core_pattern\" &&"
    " mount --bind \"$d/core_uses_pid\" \"$r/proc/sys/kernel/core_uses_pid\" || exit 99\n"
    ": > \"$r/nv-kiv-agent\"\n"
    "exec chroot \"$r\" \"$@\"\n";

class CommandsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nv_child::temp_dir("nv_commands_program");
    ASSERT_FALSE(dir_.empty());
    for (const char *sub : {"bin", "root", "root/etc", "share", "share/etc"})
      fs::create_directory(dir_ + "/" + sub);
    fs::copy_file(std::string(NV_BINARY_DIR) + "/updater/nv-updater", dir_ + "/bin/nv-updater");
    for (const char *name : {"core_pattern", "core_uses_pid"}) nvpeers::write_text(dir_ + "/" + name, "");
  }
  void TearDown() override { nvpeers::remove_tree(dir_); }

  // The command word first, then the test's directories and host type, then
  // the options.
  nv_child::result run(const std::string &word, const std::vector<std::string> &options = {}) {
    return run_as({"sh", "-c", kWrapper, "sh", dir_ + "/core_pattern", dir_ + "/core_uses_pid",
                   dir_ + "/bin/nv-updater"},
                  word, options);
  }
  // As run, in a root directory whose top holds "nv-kiv-agent", with the
  // program started the way a shell finds it through PATH: by its bare
  // name, with the test's bin directory first on PATH.
  nv_child::result run_through_path_in_fake_root(const std::string &word) {
    return run_as({"sh", "-c", kFakeRootWrapper, "sh", dir_, "env",
                   "PATH=" + dir_ + "/bin:/usr/bin:/bin", "nv-updater"},
                  word, {});
  }
  nv_child::result run_as(const std::vector<std::string> &program, const std::string &word,
                          const std::vector<std::string> &options) {
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private"};
    argv.insert(argv.end(), program.begin(), program.end());
    for (const std::string &arg : {word, std::string("--root-dir"), dir_ + "/root",
                                   std::string("--share-dir"), dir_ + "/share", std::string("-t"),
                                   std::string("standalone")})
      argv.push_back(arg);
    argv.insert(argv.end(), options.begin(), options.end());
    return nv_child::run_program(argv);
  }

  std::string log() const { return nv_child::read_file(dir_ + "/bin/updater.log"); }
  bool share_file(const char *name) const { return fs::exists(dir_ + "/share/etc/" + name); }

  std::string dir_;
};

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST_F(CommandsProgramTest, ConfiguredSettingsAreWhatTheNextStartPrints) {
  const std::string key = "Kprogram-secret-7788";
  const std::string proxy_password = "Pproxy-secret-9911";
  nv_child::result configured =
      run("configure", {"-H", "primary.test", "-P", "8443", "-BH", "backup.test", "--proxy",
                        "http://user:" + proxy_password + "@proxy.test:3128", "--local-log-mb",
                        "2", "--direct-transport", "0", "--key", key, "-l", "trace"});
  EXPECT_EQ(configured.exit_code, 0) << configured.err;
  EXPECT_EQ(configured.out, "*** configuration settings saved ***\n");
  // The stored proxy URL carries a password: neither file of the entry is
  // readable by others, whatever the umask allows.
  for (const char *file : {"use_proxy", "use_proxy.sha1"}) {
    struct stat st{};
    ASSERT_EQ(stat((dir_ + "/root/etc/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  nv_child::result printed = run("print-config", {"-l", "trace"});
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  for (const char *line :
       {"\n*** nvc config ***\n\nproduct = unified\nmode = agent\n",
        "\n    api_key = ****************7788\n", "\ninstance_id = updater\n",
        "\nlog_file_mbytes = 2\n", "\ncontroller_host = primary.test\ncontroller_port = 8443\n",
        "\nbackup_controller_host = backup.test\nbackup_controller_port = (protocol default)\n",
        "\nuse_direct_transport = false\n", "\nproxy = http://user:***@proxy.test:3128\n"}) {
    EXPECT_TRUE(has(printed.out, line)) << line << printed.out;
  }
  for (const std::string &text : {configured.err, printed.out, printed.err, log()}) {
    EXPECT_FALSE(has(text, key));
    EXPECT_FALSE(has(text, proxy_password));
  }
}

TEST_F(CommandsProgramTest, ProgramStartedThroughPathFindsItsProductNextToItself) {
  // A bare argv[0] holds no directory: the installer's product file is
  // looked for beside the executable, never in the file-system root.
  const struct {
    const char *beside;  // product file next to the executable, or null
    const char *product;
  } cases[] = {{"nv-sorrel-agent", "sorrel"}, {nullptr, "unified"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.product);
    fs::remove(dir_ + "/bin/nv-sorrel-agent");
    if (c.beside) nvpeers::write_text(dir_ + "/bin/" + c.beside, "");
    nv_child::result printed = run_through_path_in_fake_root("print-config");
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_TRUE(has(printed.out, std::string("\nproduct = ") + c.product + "\n")) << printed.out;
  }
  // The log lies in the same directory.
  EXPECT_FALSE(log().empty());
}

TEST_F(CommandsProgramTest, ProvisionsOnceAndValidatesTheKeyItUsed) {
  nvpeers::PeerProcess service("nvpeers.provision", {});
  ASSERT_TRUE(service.ok()) << "the provisioning service did not start";
  nvpeers::Cert prov = nvpeers::make_client_cert(dir_, "provisioning-identity");
  ASSERT_FALSE(prov.cert.empty());
  fs::copy_file(prov.cert, dir_ + "/root/etc/prov_crt.pem");
  fs::copy_file(prov.key, dir_ + "/root/etc/prov_key.pem");
  fs::copy_file(service.dirs().pki + "/ca.crt", dir_ + "/root/etc/ca_crt.pem");
  const std::string port =
      std::to_string(json_integer_value(json_object_get(service.ready(), "https")));
  auto requests = [&service] {
    return nv_child::read_file(service.work() + "/provision.jsonl").size();
  };

  const std::string key = "Kprovision-4455";
  ASSERT_EQ(run("configure", {"-H", "127.0.0.1", "-P", port, "--key", key}).exit_code, 0);
  ASSERT_TRUE(share_file("agent_api_key"));

  nvpeers::write_text(service.work() + "/provision.json",
                      "{\"default\": {\"status\": 404, \"json\": {\"originator\": \"deploy\", "
                      "\"code\": \"not_found\"}}}");
  nv_child::result waiting = run("provision", {"--no-block"});
  EXPECT_EQ(waiting.exit_code, 11) << waiting.err;
  EXPECT_TRUE(has(waiting.err, "NVC00079E [nvc_commands_provision] Could not provision the host, "
                               "try again\n"))
      << waiting.err;
  EXPECT_FALSE(share_file("host_crt.pem"));
  EXPECT_TRUE(share_file("agent_api_key"));

  nvpeers::write_text(service.work() + "/provision.json", "{}");
  nv_child::result issued = run("provision", {"--no-block"});
  EXPECT_EQ(issued.exit_code, 0) << issued.err;
  EXPECT_EQ(issued.out, "");
  ASSERT_TRUE(share_file("host_crt.pem"));
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/share/etc/host_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key has served its purpose.
  EXPECT_FALSE(share_file("agent_api_key"));

  size_t before = requests();
  nv_child::result again = run("provision");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(has(again.err, "NVC00118E [nvc_commands_provision] Cannot automatically provision "
                             "an already provisioned host\n"))
      << again.err;
  EXPECT_EQ(requests(), before);

  nv_child::result validated = run("validate", {"--key", key});
  EXPECT_EQ(validated.exit_code, 0) << validated.err;
  EXPECT_EQ(validated.out, "Provided api_key matches with the one used during provisioning.\n");
  EXPECT_FALSE(has(log(), key));
}

TEST_F(CommandsProgramTest, PrintsProvisioningMetadataAndHostMetadataOfAStandaloneHost) {
  nv_child::result prov_meta = run("print-prov-meta");
  EXPECT_EQ(prov_meta.exit_code, 0) << prov_meta.err;
  EXPECT_EQ(prov_meta.out.rfind("X-Norvane-Inst-Type: host\nX-Norvane-Identity-Token: \n"
                                "{\"environment_type\":\"datacenter\"",
                                0),
            0u)
      << prov_meta.out;

  nv_child::result metadata = run("print-metadata");
  EXPECT_EQ(metadata.exit_code, 0) << metadata.err;
  EXPECT_EQ(metadata.out.rfind("\n*** host metadata ***\n\n", 0), 0u);
  EXPECT_TRUE(has(metadata.out, "str: \"standalone\"")) << metadata.out;
}

}  // namespace
