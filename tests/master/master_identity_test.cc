// The built-in CA bundle and its installation, and the host-wide identity
// operations: the reset after a new host certificate, deprovisioning and a
// failed reprovisioning, each of which stops the clients without holding
// the machine-wide lock.
#include "master/master_identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "master/master_children_fixture.h"
#include "master/master_clients.h"
#include "master/master_exec_fixture.h"
#include "master/master_instances.h"
#include "proto/master_proto.pb.h"
#include "support/nv_test_util.h"
#include "transport/nvc_config.h"
#include "transport/nvc_config_entry.h"
#include "transport/nvc_identity.h"

namespace {

using master_exec::ModeOf;

std::string Bundle() {
  return std::string(reinterpret_cast<const char *>(master_ca_bundle), master_ca_bundle_size);
}

ino_t InodeOf(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(MasterCaBundleTest, EmbeddedBundleIsTheBuildsPemFile) {
  const std::string built = std::string(NV_TEST_PKI_DIR) + "/bundle.pem";
  if (!nv_test::Exists(built)) GTEST_SKIP() << "built without the test CA";
  EXPECT_TRUE(Bundle() == nv_test::ReadFile(built));
  EXPECT_EQ(master_ca_bundle[master_ca_bundle_size], 0);
  // The system's roots followed by the build's test CA.
  EXPECT_GT(master_ca_bundle_size, 100000u);
  const std::string test_ca = nv_test::ReadFile(std::string(NV_TEST_PKI_DIR) + "/ca.crt");
  EXPECT_TRUE(Bundle().substr(Bundle().size() - test_ca.size()) == test_ca);
}

class MasterCaInstallTest : public nv_test::LogFileTest {
 protected:
  void SetUp() override {
    for (const char *sub : {"root", "root/etc", "share"}) mkdir(dir_.At(sub).c_str(), 0755);
    root_ = dir_.At("root");
    share_ = dir_.At("share");
    nvc_config_settings *settings = nvc_config_get_settings();
    settings->root_dirs[0] = &root_[0];
    settings->root_dirs[1] = nullptr;
    settings->share_dir = &share_[0];
  }

  std::string Etc(const std::string &name) const { return root_ + "/etc/" + name; }

  bool Update(const std::string &bundle) {
    return master_commands_update_ca_certs(reinterpret_cast<const uint8_t *>(bundle.data()),
                                           bundle.size());
  }

  nv_test::TempDir dir_;
  std::string root_, share_;

 private:
  nv_test::SavedSettings saved_;
};

TEST_F(MasterCaInstallTest, InstalledWhenDifferentAndLeftAloneWhenEqual) {
  // The daemon runs with umask 027: the bundle must still be readable by all.
  mode_t saved_umask = umask(027);
  const std::string bundle = Bundle();
  const struct {
    const char *name;
    std::function<void()> before;
    const char *log;
    const char *current_after;  // "bundle", "" (absent) or the text
    const char *previous_after;
  } steps[] = {
      {"only the product's file, different",
       [&] { nv_test::WriteFile(Etc("ca_crt.pem"), "product roots\n"); },
       "NMD00180I [master_commands_update_ca_certs] Successfully updated CA certificates",
       "bundle", ""},
      {"installed and equal", [] {},
       "NMD00181T [master_commands_update_ca_certs] Installed CA certificates are up to date",
       "bundle", ""},
      {"installed but different",
       [&] { nv_test::WriteFile(Etc("ca_crt.pem.current"), "older roots\n"); },
       "NMD00180I", "bundle", "older roots\n"},
      // "ca_crt.pem" itself is never written, nor copied when it is equal.
      {"only the product's file, equal",
       [&] {
         unlink(Etc("ca_crt.pem.current").c_str());
         unlink(Etc("ca_crt.pem.previous").c_str());
         nv_test::WriteFile(Etc("ca_crt.pem"), bundle);
       },
       "NMD00181T", "", ""},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    ino_t inode = InodeOf(Etc("ca_crt.pem.current"));
    EXPECT_TRUE(Update(bundle));
    EXPECT_NE(last_line().find(step.log), std::string::npos) << last_line();
    std::string current_after = strcmp(step.current_after, "bundle") == 0 ? bundle : step.current_after;
    const std::string current = nv_test::ReadFile(Etc("ca_crt.pem.current"));
    EXPECT_TRUE(current == current_after) << current.size() << " bytes";
    EXPECT_EQ(nv_test::ReadFile(Etc("ca_crt.pem.previous")), step.previous_after);
    if (!current_after.empty()) {
      EXPECT_EQ(ModeOf(Etc("ca_crt.pem.current")), "644");
    }
    if (strstr(step.log, "NMD00181")) {
      EXPECT_EQ(InodeOf(Etc("ca_crt.pem.current")), inode);
    }
    EXPECT_FALSE(nv_test::Exists(Etc("ca_crt.pem.current.tmp")));
  }
  umask(saved_umask);
}

TEST_F(MasterCaInstallTest, FailedReplacementKeepsTheInstalledBundle) {
  const struct {
    const char *name;
    const char *fs_type;  // mounted over the etc directory
    unsigned long flags;
    const char *options;
  } cases[] = {
      {"read-only etc directory", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr},
      {"file system full", "tmpfs", 0, "size=64k"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string report = nv_test::RunInChild([&]() -> std::string {
      std::string failed = nv_test::EnterPrivateMounts();
      if (!failed.empty()) return failed;
      const std::string etc = root_ + "/etc";
      if (c.fs_type) {
        if (mount("none", etc.c_str(), c.fs_type, c.flags, c.options) != 0) return "mount failed";
      }
      nv_test::WriteFile(Etc("ca_crt.pem"), "product roots\n");
      nv_test::WriteFile(Etc("ca_crt.pem.current"), "older roots\n");
      if (!c.fs_type) {
        if (mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, etc.c_str(), nullptr, c.flags, nullptr) != 0) {
          return "read-only bind mount failed";
        }
      }
      std::string errors;
      if (Update(Bundle())) errors += "reported success\n";
      if (last_line().find("NMD00179E [master_commands_update_ca_certs] Failed to update CA "
                           "certificates: (") == std::string::npos) {
        errors += "no failure logged: " + last_line() + "\n";
      }
      if (nv_test::ReadFile(Etc("ca_crt.pem.current")) != "older roots\n") errors += "current lost\n";
      if (nv_test::Exists(Etc("ca_crt.pem.previous"))) errors += "previous left behind\n";
      if (nv_test::Exists(Etc("ca_crt.pem.current.tmp"))) errors += "temporary file left\n";
      return errors;
    });
    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
  }
}

TEST_F(MasterCaInstallTest, ACrashWhileWritingLeavesTheOldBundleWhole) {
  nv_test::WriteFile(Etc("ca_crt.pem.current"), "older roots\n");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The process dies the moment a write crosses 64 KiB, as if it crashed
    // in the middle of the bundle.
    signal(SIGXFSZ, [](int) { _exit(9); });
    struct rlimit limit = {64 << 10, 64 << 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    Update(Bundle());
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(nv_test::WaitChild(pid, &status, 10000));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  const std::string left = nv_test::ReadFile(Etc("ca_crt.pem.current"));
  EXPECT_TRUE(left == "older roots\n") << left.size() << " bytes";

  // The next start finishes the job.
  EXPECT_TRUE(Update(Bundle()));
  EXPECT_TRUE(nv_test::ReadFile(Etc("ca_crt.pem.current")) == Bundle());
  EXPECT_EQ(nv_test::ReadFile(Etc("ca_crt.pem.previous")), "older roots\n");
  EXPECT_FALSE(nv_test::Exists(Etc("ca_crt.pem.current.tmp")));
}

// ---- identity operations -------------------------------------------------------

// A client that, when asked to stop, records whether it could take the
// machine-wide lock at that moment ("free" or "held"), then exits.
const char kLockProbe[] =
    "import fcntl, os, signal, sys, time\n"
    "out, lock = sys.argv[1], sys.argv[2]\n"
    "def on_int(*_):\n"
    "    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o644)\n"
    "    try:\n"
    "        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
    "        state = 'free'\n"
    "    except OSError:\n"
    "        state = 'held'\n"
    "    with open(out + '.tmp', 'w') as f:\n"
    "        f.write(state)\n"
    "    os.rename(out + '.tmp', out)\n"
    "    sys.exit(0)\n"
    "signal.signal(signal.SIGINT, on_int)\n"
    "open(out + '.ready', 'w').close()\n"
    "while True:\n"
    "    time.sleep(1)\n";

class MasterIdentityTest : public master_test::ChildrenTest {
 protected:
  void SetUp() override {
    ChildrenTest::SetUp();
    master_stop_grace_seconds = 10;
    settings_ = nvc_config_get_settings();
    settings_->use_https = 1;
    // Provisioning describes the host; a detected type would ask the cloud
    // metadata services first.
    settings_->host_type = NVC_HOST_TYPE_STANDALONE;
    cert_ = root_->At("etc/host_crt.pem");
    key_ = root_->At("etc/host_key.pem");
    settings_->host_cert_path = cert_.c_str();
    settings_->host_key_path = key_.c_str();
    settings_->api_key = nullptr;
    settings_->api_key_set = 0;
    // No controller listens there: provisioning fails at once.
    settings_->controller_host = "127.0.0.1";
    settings_->controller_port = 1;
    settings_->primary_controller_host = "127.0.0.1";
    settings_->primary_controller_port = 1;
    nv_test::WriteFile(root_->At("probe.py"), kLockProbe);
  }

  void TearDown() override {
    free(settings_->api_key);
    free(settings_->host_uuid);
    free(settings_->role_instance_uuid);
    settings_->api_key = nullptr;
    ChildrenTest::TearDown();
  }

  // A registered host with credentials, a stored API key, an applied client
  // list and one running client that probes the lock when it is stopped.
  void MakeHost() {
    nv_test::WriteFile(cert_, "-----BEGIN CERTIFICATE-----\nONE\n");
    nv_test::WriteFile(key_, "-----BEGIN PRIVATE KEY-----\nONE\n");
    settings_->host_uuid = nullptr;
    settings_->role_instance_uuid = nullptr;
    ASSERT_TRUE(nvc_config_store_registration("HOST-1", "ROLE-1"));
    ASSERT_TRUE(nvc_config_store_api_key("stored-key"));
    master_proto::config_input config;
    config.set_config_version("v1");
    master_commands_store_config(config);
    ASSERT_TRUE(nv_test::Exists(root_->At("etc/master.conf")));

    InstallStub("kwo", "exec /usr/bin/python3 '" + root_->At("probe.py") + "' \"$rec/$$.lock\" '" +
                           root_->At("etc/nvc.lock") + "'");
    master_commands_instances() = {Record("kwo", 0, INSTANCE_TYPE_CLIENT)};
    ASSERT_TRUE(start_instance(&master_commands_instances()[0], false));
    pid_ = master_commands_instances()[0].pid;
    ASSERT_TRUE(nv_test::Eventually([&] { return nv_test::Exists(Probe() + ".ready"); }));
  }

  std::string Probe() const { return root_->At("rec/" + std::to_string(pid_) + ".lock"); }

  // Every operation leaves the clients stopped and the client list gone.
  void ExpectDisabled() {
    EXPECT_EQ(nv_test::ReadFile(Probe()), "free");
    EXPECT_TRUE(master_commands_instances().empty());
    EXPECT_TRUE(nv_test::GoneOrZombie(static_cast<pid_t>(pid_)));
    EXPECT_FALSE(master_commands_config_loaded());
    EXPECT_FALSE(nv_test::Exists(root_->At("etc/master.conf")));
  }

  nvc_config_settings *settings_ = nullptr;
  std::string cert_, key_;
  uint32_t pid_ = 0;
};

TEST_F(MasterIdentityTest, UnchangedIdentityChangesNothing) {
  MakeHost();
  size_t offset = LogSize();
  master_commands_check_reset_id();
  EXPECT_EQ(LogFrom(offset), "");
  EXPECT_EQ(master_commands_instances()[0].pid, pid_);
  EXPECT_TRUE(master_commands_config_loaded());
  EXPECT_TRUE(nv_test::Exists(root_->At("etc/master.conf")));
  EXPECT_STREQ(nvc_config_get_host_uuid(), "HOST-1");
}

TEST_F(MasterIdentityTest, NewHostCertificateResetsTheMaster) {
  MakeHost();
  nv_test::WriteFile(cert_, "-----BEGIN CERTIFICATE-----\nTWO\n");
  size_t offset = LogSize();
  master_commands_check_reset_id();
  EXPECT_NE(LogFrom(offset).find("NMD00178I [master_commands_check_reset_id] Host connection "
                                 "identity has changed; resetting the master"),
            std::string::npos);
  ExpectDisabled();
  EXPECT_EQ(nvc_config_get_host_uuid(), nullptr);
  EXPECT_FALSE(nv_test::Exists(root_->At("etc/host_uuid")));
  EXPECT_FALSE(nv_test::Exists(root_->At("etc/role_instance_uuid")));
  // The credentials stay: the host registers again with them.
  EXPECT_TRUE(nv_test::Exists(cert_));
}

TEST_F(MasterIdentityTest, DeprovisioningRemovesCredentialsKeyAndList) {
  MakeHost();
  EXPECT_TRUE(master_commands_deprovision());
  ExpectDisabled();
  EXPECT_FALSE(nv_test::Exists(cert_));
  EXPECT_FALSE(nv_test::Exists(key_));
  EXPECT_FALSE(nv_test::Exists(root_->At("etc/agent_api_key")));
}

TEST_F(MasterIdentityTest, FailedReprovisioningIsReportedAndKeepsTheOldPair) {
  MakeHost();
  EXPECT_FALSE(master_commands_reprovision("new-key"));
  ExpectDisabled();
  EXPECT_EQ(nv_test::ReadFile(cert_), "-----BEGIN CERTIFICATE-----\nONE\n");
  EXPECT_EQ(settings_->api_key, nullptr);
  // Still registered: nothing new was installed.
  EXPECT_STREQ(nvc_config_get_host_uuid(), "HOST-1");
}

}  // namespace
