// nv-updater as a real program against the loopback test controller, which
// also serves the downloads (nvpeers.files). Each test runs its own copy of
// the program from its own bin directory with its own root and share
// directories, inside a mount namespace of its own in which regular files
// stand in for the kernel's core-dump settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "programs/nv_child_run.h"
#include "proto/updater_proto.pb.h"
#include "runtime/nvc_system.h"
#include "tests/updater/updater_fixture.h"
#include "transport/nvc_encoding.h"

namespace {

namespace fs = std::filesystem;
using updater_test::FilesPeer;
using updater_test::Response;
using updater_test::sha1_hex;

// $1, $2: stand-ins for the core-dump settings; then the program.
const char kWrapper[] =
    "mount --bind \"$1\" /proc/sys/kernel/core_pattern &&"
    " mount --bind \"$2\" /proc/sys/kernel/core_uses_pid || exit 99\n"
    "shift 2; exec \"$@\"\n";

using nvpeers::request_answer;

// The controller message that makes the program shut down; each script ends the conversation with
// it, which is what lets the tests expect exit code 0 from every run.
const char kShutdown[] = "{\"message\": {\"name\": \"nvc_shutdown\", \"instance_id\": true}}";

class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nvpeers::temp_dir("nvupdater");
    ASSERT_FALSE(dir_.empty());
    for (const char *sub : {"bin", "root/etc", "share/etc"})
      fs::create_directories(dir_ + "/" + sub);
    // The program runs from its own copy, so a product file written next to it in bin only affects
    // this test's runs.
    fs::copy_file(std::string(NV_BINARY_DIR) + "/updater/nv-updater", dir_ + "/bin/nv-updater");
    // Empty files that kWrapper bind-mounts over /proc/sys/kernel/core_pattern and core_uses_pid,
    // so whatever the program writes to those settings lands in the test's directory instead of
    // the kernel's.
    for (const char *name : {"core_pattern", "core_uses_pid"})
      nvpeers::write_text(dir_ + "/" + name, "");
    fs::copy_file(nvpeers::Dirs::find().pki + "/ca.crt", dir_ + "/root/etc/ca_crt.pem");
    nvpeers::Cert cert = nvpeers::make_client_cert(dir_, "host");
    ASSERT_FALSE(cert.cert.empty());
    fs::copy_file(cert.cert, dir_ + "/share/etc/host_crt.pem");
    fs::copy_file(cert.key, dir_ + "/share/etc/host_key.pem");
    chmod((dir_ + "/share/etc/host_key.pem").c_str(), 0600);
  }
  void TearDown() override { nvpeers::remove_tree(dir_); }

  // The argument after kWrapper becomes the shell's $0, so the two file paths are $1 and $2 for
  // the mounts and, after shift 2, the program path and all its arguments are "$@" for exec. With
  // private propagation the bind mounts stay inside the new mount namespace; if either mount fails
  // the wrapper exits with 99, which tells a setup failure apart from the program's own exit code.
  nv_child::result run(const FilesPeer &controller, const std::vector<std::string> &first) const {
    std::vector<std::string> argv = {"unshare",
                                     "-m",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     kWrapper,
                                     "sh",
                                     dir_ + "/core_pattern",
                                     dir_ + "/core_uses_pid",
                                     dir_ + "/bin/nv-updater"};
    argv.insert(argv.end(), first.begin(), first.end());
    argv.insert(argv.end(),
                {"-H", "127.0.0.1", "-P", std::to_string(controller.https_port()), "--root-dir",
                 dir_ + "/root", "--share-dir", dir_ + "/share", "-t", "standalone", "-l", "t"});
    return nv_child::run_program(argv, 60000);
  }

  std::string dir_;
};

// The script answers the program's message with a shutdown, so every run sends exactly one packet
// and its URL path shows which product the program chose: "-i 2kiv" gives a path starting with
// /pulsefarm/kiv/agent/, "-i 3" with nothing after the index gives /nvharvest/unified/agent/, and
// no -i with the file nv-sorrel-agent in bin gives /oakgather/sorrel/agent/.
TEST_F(UpdaterProgramTest, ProductDecidesTheControllerPath) {
  FilesPeer controller(true);
  ASSERT_TRUE(controller.ok());
  controller.script(std::string("{\"on\": {\"message\": ") + kShutdown + "}}");
  const struct {
    const char *what;
    std::vector<std::string> args;
    const char *product_file;
    const char *path;
  } cases[] = {
      {"index followed by a product", {"-i", "2kiv"}, nullptr, "/pulsefarm/kiv/agent/"},
      {"index without a rest, no product file", {"-i", "3"}, nullptr, "/nvharvest/unified/agent/"},
      {"product file next to the executable", {}, "nv-sorrel-agent", "/oakgather/sorrel/agent/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.product_file) nvpeers::write_text(dir_ + "/bin/" + c.product_file, "");
    // One controller serves all three cases and its record of packets keeps growing, so the count
    // taken before the run isolates the packet this run sent.
    size_t before = controller.packet_paths().size();
    nv_child::result r = run(controller, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> paths = controller.packet_paths();
    ASSERT_EQ(paths.size(), before + 1) << r.err;
    EXPECT_EQ(paths.back().rfind(c.path, 0), 0u) << paths.back();
    // Removed so the product file does not decide the path of a later case.
    if (c.product_file) fs::remove(dir_ + "/bin/" + c.product_file);
  }
}

// The controller asks for a client executable and two component installs,
// the first with a wrong digest; the updater answers each and shuts down.
TEST_F(UpdaterProgramTest, AnswersUpdateAndInstallRequests) {
  FilesPeer controller(true);
  ASSERT_TRUE(controller.ok());
  const std::string program = "#!/bin/sh\necho version 2.24.1\n";
  const std::string package = "package contents\n";
  nvpeers::write_text(dir_ + "/program", program);
  nvpeers::write_text(dir_ + "/package", package);
  controller.set_routes("{\"routes\": {\"/updates/kiv/" NV_PLATFORM
                        "/nv-kwo-2.24.1\": {\"file\": \"" +
                        dir_ + "/program\"}, \"/pkg.tar\": {\"file\": \"" + dir_ + "/package\"}}}");

  updater_proto::update_agent_input update;
  update.set_name("kwo");
  update.set_version("2.24.1");
  updater_proto::install_component_input install;
  component_proto::component_info *info = install.mutable_info();
  info->set_name("pkg");
  info->set_type(component_proto::package);
  info->set_version("1.0");
  info->mutable_file()->set_name("pkg.tar");
  info->mutable_file()->set_sha1(sha1_hex("something else"));
  transport::uri *source = info->mutable_file()->add_sources();
  source->set_host("127.0.0.1");
  source->set_port(controller.http_port());
  source->set_uri_ref("/pkg.tar");
  component_proto::component_command *command = info->add_install_command();
  command->set_command_line("/bin/sh -c 'cp &p " + dir_ + "/installed'");
  command->add_success_codes(0);
  // The copy is taken while the digest is still wrong; the next line then fixes the digest on
  // install only, so bad and install differ in nothing else.
  updater_proto::install_component_input bad = install;
  info->mutable_file()->set_sha1(sha1_hex(package));

  // Each key of "on" is what the controller reacts to: the program's first message gets the update
  // request, the answer to update_agent gets the bad install, and the answer to install_component
  // gets the good install followed by the shutdown.
  controller.script(
      "{\"on\": {\"message\": [" + request_answer("update_agent", update.SerializeAsString()) +
      "], \"response:update_agent\": " +
      request_answer("install_component", bad.SerializeAsString()) +
      ", \"response:install_component\": [" +
      request_answer("install_component", install.SerializeAsString()) + ", " + kShutdown + "]}}");
  nv_child::result r = run(controller, {"-i", "0unified"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::vector<Response> responses = controller.responses();
  ASSERT_EQ(responses.size(), 3u) << r.err;
  EXPECT_EQ(responses[0].request_name, "update_agent");
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[1].request_name, "install_component");
  EXPECT_EQ(responses[1].status, 500);
  updater_proto::error_details error;
  ASSERT_TRUE(error.ParseFromString(responses[1].payload));
  EXPECT_EQ(error.reason(), "NVU00012 Unable to download file pkg.tar");
  EXPECT_EQ(responses[2].status, 200);

  const std::string updated = dir_ + "/root/bin/nv-kwo.updated";
  EXPECT_EQ(nvpeers::read_text(updated), program);
  struct stat st;
  ASSERT_EQ(stat(updated.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(nvpeers::read_text(dir_ + "/root/updates/pkg/pkg.tar"), package);
  EXPECT_EQ(nvpeers::read_text(dir_ + "/installed"), package);
  // pkg.tar is fetched twice over plain HTTP, once for the request whose digest does not match and
  // again for the good one, while the executable comes over HTTPS.
  EXPECT_EQ(controller.gets(), std::vector<std::string>({
                                   "https /updates/kiv/" NV_PLATFORM "/nv-kwo-2.24.1",
                                   "http /pkg.tar",
                                   "http /pkg.tar",
                               }));
}

}  // namespace
