// The command lines of nv-master and nv-updater, run as real programs. Each
// test runs its own copies from its own bin directory (the local log file
// lives next to the executable), passes its own root and share directories,
// and runs inside a mount namespace of its own in which regular files stand
// in for the kernel's core-dump settings. The programs never reach a peer
// off this host: the host type is always given, and the controller named is
// a loopback port that refuses connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "programs/nv_child_run.h"
#include "transport/nvc_config.h"
#include "transport/nvc_config_init.h"

namespace {

namespace fs = std::filesystem;

// $1, $2: stand-ins for the core-dump settings; $3: "-" or the directories
// to create on a tmpfs over /var; $4: "exec" to become the program, "child"
// to start it as a child (so that its parent is this shell), or
// "term:LOG" to start it as a child and send it SIGTERM once LOG shows its
// client loop running (at most 10 s later).
const char kWrapper[] =
    "mount --bind \"$1\" /proc/sys/kernel/core_pattern &&"
    " mount --bind \"$2\" /proc/sys/kernel/core_uses_pid || exit 99\n"
    "if [ \"$3\" != - ]; then mount -t tmpfs none /var && mkdir -p $3 || exit 99; fi\n"
    "mode=$4; shift 4\n"
    "if [ \"$mode\" = exec ]; then exec \"$@\"; fi\n"
    "case $mode in term:*)\n"
    "  log=${mode#term:}; \"$@\" & pid=$!; i=0\n"
    "  while [ $i -lt 200 ] && ! grep -q '\\[nvc_main_start_loop\\]' \"$log\" 2>/dev/null; do\n"
    "    sleep 0.05; i=$((i+1)); done\n"
    "  kill -TERM $pid; wait $pid; exit $?;;\n"
    "esac\n"
    "\"$@\"; exit $?\n";

// A loopback port on which connections are refused for as long as it lives:
// bound, never listening.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~RefusedPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusedPort(const RefusedPort &) = delete;
  RefusedPort &operator=(const RefusedPort &) = delete;
  std::string port() const { return std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Every error line of a log names one of these codes.
void expect_only_errors(const std::string &log, const std::vector<std::string> &codes) {
  size_t at = 0;
  while ((at = log.find("E [", at)) != std::string::npos) {
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = log.substr(start, log.find('\n', at) - start);
    bool known = false;
    for (const std::string &code : codes) known = known || has(line, code + "E [");
    EXPECT_TRUE(known) << line;
    at += 3;
  }
}

struct program {
  const char *file;
  const char *display_name;
  const char *log_name;
};

const program kMaster = {"nv-master", "Process Master", "master"};
const program kUpdater = {"nv-updater", "Updater Agent", "updater"};
const program kPrograms[] = {kMaster, kUpdater};

std::string usage_text(const char *display_name, nvc_kind kind, bool extended) {
  nvc_config_settings *settings = nvc_config_get_settings();
  settings->display_name = display_name;
  settings->kind = kind;
  char *buffer = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  nvc_config_print_usage(stream, "/any/where/nv-program", extended);
  fclose(stream);
  std::string text(buffer, size);
  free(buffer);
  // The programs print their own base name.
  return text;
}

std::string usage_for(const program &p, nvc_kind kind, bool extended) {
  std::string text = usage_text(p.display_name, kind, extended);
  const std::string placeholder = "nv-program";
  text.replace(text.find(placeholder), placeholder.size(), p.file);
  return text;
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nv_child::temp_dir("nv_command_line");
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(refused_.ok());
    for (const char *sub : {"bin", "root", "share"}) fs::create_directory(dir_ + "/" + sub);
    const std::string build = NV_BINARY_DIR;
    fs::copy_file(build + "/master/nv-master", dir_ + "/bin/nv-master");
    fs::copy_file(build + "/updater/nv-updater", dir_ + "/bin/nv-updater");
    for (const char *name : {"core_pattern", "core_uses_pid"}) {
      FILE *file = fopen((dir_ + "/" + name).c_str(), "w");
      ASSERT_NE(file, nullptr);
      fclose(file);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string bin(const char *file) const { return dir_ + "/bin/" + file; }

  // Runs the program with exactly these arguments.
  nv_child::result run_raw(const std::string &path, const std::vector<std::string> &args,
                           const std::string &var_dirs = "-", const char *mode = "exec",
                           bool new_pid_namespace = false) const {
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private"};
    if (new_pid_namespace) argv.insert(argv.end(), {"-p", "-f"});
    argv.insert(argv.end(), {"sh", "-c", kWrapper, "sh", dir_ + "/core_pattern",
                             dir_ + "/core_uses_pid", var_dirs, mode, path});
    argv.insert(argv.end(), args.begin(), args.end());
    return nv_child::run_program(argv);
  }

  // The test's directories, host type and controller.
  std::vector<std::string> own_options() const {
    return {"--root-dir", dir_ + "/root", "--share-dir", dir_ + "/share", "-t",
            "standalone", "-H",           "127.0.0.1",   "-P",           refused_.port()};
  }

  // Runs the program with the test's options after the arguments (and
  // after the command word, which has to come first).
  nv_child::result run(const std::string &path, std::vector<std::string> args,
                       const char *mode = "exec") const {
    std::vector<std::string> own = own_options();
    args.insert(args.end(), own.begin(), own.end());
    return run_raw(path, args, "-", mode);
  }

  // Runs the program into its client loop and stops it there with SIGTERM.
  nv_child::result run_until_loop(const program &p, std::vector<std::string> args) const {
    const std::string mode = "term:" + bin(p.log_name) + ".log";
    return run(bin(p.file), args, mode.c_str());
  }

  // Empty root and share directories for the next run.
  void clear_dirs() const {
    for (const char *sub : {"root", "share"}) {
      fs::remove_all(dir_ + "/" + sub);
      fs::create_directory(dir_ + "/" + sub);
    }
  }

  RefusedPort refused_;
  std::string dir_;
};

TEST_F(CommandLineTest, VersionAndHelpWordsPrintAndExitZero) {
  for (const program &p : kPrograms) {
    SCOPED_TRACE(p.file);
    const std::string version = std::string(p.display_name) + "\nversion 2.24.1\n\n";
    const std::string help = usage_for(p, NVC_KIND_AGENT, false);
    const std::string ext_help = usage_for(p, NVC_KIND_AGENT, true);
    const struct {
      std::vector<std::string> args;
      std::string out;
    } cases[] = {
        {{"version"}, version},
        {{"-v"}, version},
        // Nothing after the version word is read.
        {{"-v", "--bogus", "-P", "0"}, version},
        {{"help"}, help},
        {{"-h"}, help},
        {{"--help", "-P", "0"}, help},
        {{"ext-help"}, ext_help},
        {{"--ext-help"}, ext_help},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.args[0]);
      nv_child::result result = run_raw(bin(p.file), c.args);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(fs::exists(bin(p.log_name) + std::string(".log")));
  }
}

TEST_F(CommandLineTest, RefusedOptionsPrintTheirMessageAndTheUsageAndExitOne) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-P", "0"}, "Controller port must be between 1 and 65535 inclusive\n"},
      {{"--port", "65536"}, "Controller port must be between 1 and 65535 inclusive\n"},
      {{"-BP", "0"}, "Controller port must be between 1 and 65535 inclusive\n"},
      {{"--backup-port", "65536"}, "Controller port must be between 1 and 65535 inclusive\n"},
      {{"-s", "-P"}, "Controller port must be between 1 and 65535 inclusive\n"},
      {{"--direct-transport", "1x"}, "Direct transport option must be 0 or 1\n"},
      {{"--direct-transport", "2"}, "Direct transport option must be 0 or 1\n"},
      {{"--direct-transport", ""}, "Direct transport option must be 0 or 1\n"},
      {{"--key"}, "Provisioning key must not be blank\n"},
      {{"--key", ""}, "Provisioning key must not be blank\n"},
      {{"--comp", "10"}, "Compression level must be between 0 and 9 inclusive\n"},
      {{"--comp", "-1"}, "Compression level must be between 0 and 9 inclusive\n"},
      {{"-t", "Unknown"}, "Unknown host type: Unknown\n"},
      {{"--host-type", "aws"}, "Unknown host type: aws\n"},
      {{"-l", "x"}, "Unknown log level: x\n"},
      {{"--log-level", "-1"}, "Unknown log level: -1\n"},
      {{"-l"}, "Unknown log level: \n"},
      {{"--inst-type", "hosts"}, "Unknown instance type: hosts\n"},
      {{"--inst-type"}, "Unknown instance type: \n"},
      {{"--cust-uuid", ""}, "Customer UUID must not be empty\n"},
      {{"--local-log-mb", "many"}, "--local-log-mb requires a numeric value\n"},
      {{"--local-log-mb"}, "--local-log-mb requires a numeric value\n"},
      {{"--prov-timeout", "-5"}, "Provisioning retry timeout must be >= 0\n"},
      {{"--bogus"}, "Unknown command-line parameter: --bogus\n"},
      {{std::string(3000, 'x')},
       "Unknown command-line parameter: " + std::string(3000, 'x') + "\n"},
      // Command words count only as the first argument.
      {{"-s", "version"}, "Unknown command-line parameter: version\n"},
      {{"configure", "provision"}, "Unknown command-line parameter: provision\n"},
      {{"-s", "--self-update"}, "Unknown command-line parameter: --self-update\n"},
      // No joined values, no joined short options.
      {{"--host=example.test"}, "Unknown command-line parameter: --host=example.test\n"},
      {{"-sd"}, "Unknown command-line parameter: -sd\n"},
      // The first refusal ends the parsing.
      {{"-P", "0", "--bogus"}, "Controller port must be between 1 and 65535 inclusive\n"},
  };
  for (const program &p : kPrograms) {
    SCOPED_TRACE(p.file);
    const std::string help = usage_for(p, NVC_KIND_AGENT, false);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.message);
      nv_child::result result = run_raw(bin(p.file), c.args);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.message + help);
    }
  }
}

TEST_F(CommandLineTest, OneShotCommandsAreParsedAfterTheWholeStartUp) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char *out_start;  // what standard output starts with
    const char *err_end;    // what standard error ends with
  } cases[] = {
      {{"configure"}, 0, "*** configuration settings saved ***\n", ""},
      // One refused attempt at the test's controller, no waiting.
      {{"provision", "--no-block"},
       1,
       "",
       "NVC00079E [nvc_commands_provision] Could not provision the host\n"},
      {{"validate"}, 1, "Provided api_key does not match provisioned one. \n", ""},
      {{"print-config"}, 0, "\n*** nvc config ***\n\n", ""},
      {{"-c"}, 0, "\n*** nvc config ***\n\n", ""},
      {{"print-metadata"}, 0, "\n*** host metadata ***\n\n", ""},
      {{"-m"}, 0, "\n*** host metadata ***\n\n", ""},
      {{"print-prov-meta"}, 0, "X-Norvane-Inst-Type: host\n", ""},
  };
  for (const program &p : kPrograms) {
    SCOPED_TRACE(p.file);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.args[0]);
      clear_dirs();
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--key", "secret-test-key"});
      nv_child::result result = run(bin(p.file), args);
      EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
      EXPECT_EQ(result.out.rfind(c.out_start, 0), 0u) << result.out;
      const std::string err_end = c.err_end;
      ASSERT_GE(result.err.size(), err_end.size()) << result.err;
      EXPECT_EQ(result.err.substr(result.err.size() - err_end.size()), err_end);
      // The settings were read first: the missing credentials unregistered the host.
      EXPECT_TRUE(has(result.err, "NVC00083I [nvc_config_unregister]")) << result.err;
      for (const std::string &text :
           {result.out, result.err, nv_child::read_file(bin(p.log_name) + std::string(".log"))})
        EXPECT_FALSE(has(text, "secret-test-key"));
    }
  }
}

TEST_F(CommandLineTest, StartsWithItsOwnDirectoriesAndLogsNextToTheExecutable) {
  for (const program &p : kPrograms) {
    SCOPED_TRACE(p.file);
    nv_child::result result = run_until_loop(p, {"-i", "0unified"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string log = nv_child::read_file(bin(p.log_name) + std::string(".log"));
    // The only errors are those of a host without credentials yet.
    expect_only_errors(log, {"NVC00070"});
    EXPECT_TRUE(has(log, "NVC00070E [nvc_main_start_loop] No SSL credentials to connect yet"))
        << log;
    EXPECT_TRUE(has(log, "NVC00095I [handle_shutdown] Graceful shutdown")) << log;
    // Kind agent keeps its plain instance id whatever the index.
    EXPECT_TRUE(has(log, "NVC00083I [nvc_config_unregister] clean up registration artefacts"))
        << log;
    nv_child::result printed = run(bin(p.file), {"print-config", "-i", "0unified"});
    EXPECT_EQ(printed.exit_code, 0);
    EXPECT_TRUE(has(printed.out, std::string("\ninstance_id = ") + p.log_name + "\n"))
        << printed.out;
    EXPECT_TRUE(has(printed.out, "\n0. base directory = " + dir_ + "/root\nshared directory = " +
                                     dir_ + "/share\n"))
        << printed.out;
    expect_only_errors(printed.err, {});
  }
}

TEST_F(CommandLineTest, ProgramFoundThroughPathLogsNextToItsExecutable) {
  std::vector<std::string> args = {"PATH=" + dir_ + "/bin", "nv-master", "print-config"};
  std::vector<std::string> own = own_options();
  args.insert(args.end(), own.begin(), own.end());
  nv_child::result result = run_raw("env", args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(nv_child::read_file(bin("master.log")).find("NVC00083I"), std::string::npos)
      << result.err;
}

TEST_F(CommandLineTest, RemoteProgramNameMakesTheKindRemote) {
  const std::string remote = bin("nv-master-remote");
  fs::copy_file(bin("nv-master"), remote);
  const program p = {"nv-master-remote", "Process Master", "master"};

  nv_child::result help = run_raw(remote, {"ext-help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, usage_for(p, NVC_KIND_REMOTE, true));
  EXPECT_EQ(help.out.find("--inst-type"), std::string::npos);

  // A remote kind takes the instance index into its instance id, and so
  // into the name of its local log file.
  nv_child::result started = run(remote, {"print-config", "-i", "2"});
  EXPECT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(has(started.out, "\nmode = remote\n")) << started.out;
  EXPECT_TRUE(has(started.out, "\ninstance_id = master2\n")) << started.out;
  EXPECT_TRUE(fs::exists(bin("master2.log"))) << started.err;
  EXPECT_FALSE(fs::exists(bin("master.log")));
}

TEST_F(CommandLineTest, DefaultDirectoriesComeFromVarNorvane) {
  // A tmpfs over /var inside the test's namespace: the real /var is never seen.
  nv_child::result missing = run_raw(bin("nv-master"), {"-t", "standalone"}, "/var/norvane");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("NVC00110E [check_config] Could not determine the base path"),
            std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("NMD00010E [main] Unable to do nvc_main_init\n"), std::string::npos);

  nv_child::result found = run_raw(bin("nv-updater"), {"print-config", "-t", "standalone"},
                                   "/var/norvane/lib/agent");
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.err.find("NVC00110"), std::string::npos) << found.err;
  EXPECT_TRUE(has(found.out, "\n0. base directory = /var/norvane/lib/agent\n")) << found.out;
}

TEST_F(CommandLineTest, DaemonModeAndDebugLevelFollowAParentThatIsProcessOne) {
  std::vector<std::string> args = {"print-config"};
  std::vector<std::string> own = own_options();
  args.insert(args.end(), own.begin(), own.end());
  // Started by this test: info level, log lines on standard error too.
  nv_child::result plain = run_raw(bin("nv-updater"), args, "-", "child");
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(has(plain.out, "\nlog_level = info\n")) << plain.out;
  EXPECT_NE(plain.err.find("NVC00083I"), std::string::npos) << plain.err;
  EXPECT_EQ(nv_child::read_file(bin("updater.log")).find("T ["), std::string::npos);

  // Started by process 1 of a new PID namespace: debug level, no log lines
  // on standard error.
  nv_child::result daemon = run_raw(bin("nv-updater"), args, "-", "child", true);
  EXPECT_EQ(daemon.exit_code, 0) << daemon.err;
  EXPECT_TRUE(has(daemon.out, "\nlog_level = debug\n")) << daemon.out;
  EXPECT_EQ(daemon.err, "");
  std::string log = nv_child::read_file(bin("updater.log"));
  EXPECT_NE(log.find("NVC00101T [nvc_config_init] Stored NVC library config is not available"),
            std::string::npos)
      << log;
}

TEST_F(CommandLineTest, UpdaterTakesItsProductFromTheInstanceIndex) {
  // The product decides which default root directory comes first; the
  // client loop then looks for the deployment document there.
  const std::string var_dirs = "/var/norvane/lib/kiv-agent /var/norvane/lib/sorrel-agent";
  const struct {
    std::vector<std::string> args;
    const char *first_root;
    const char *second_root;
  } cases[] = {
      {{"-s", "-i", "2sorrel"}, "sorrel-agent", "kiv-agent"},
      {{"--instance-index", "0sorrel", "-i", "3"}, "sorrel-agent", "kiv-agent"},
      {{"-i", "0unified"}, "kiv-agent", "sorrel-agent"},
      {{"-i", "3"}, "kiv-agent", "sorrel-agent"},
      {{"-s", "-i"}, "kiv-agent", "sorrel-agent"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"-t", "standalone", "-H", "127.0.0.1", "-P",
                                     refused_.port(), "-l", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> print_args = args;
    print_args.insert(print_args.begin(), "print-config");
    nv_child::result printed = run_raw(bin("nv-updater"), print_args, var_dirs);
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    const std::string order = std::string("\n0. base directory = /var/norvane/lib/") +
                              c.first_root + "\n1. base directory = /var/norvane/lib/" +
                              c.second_root + "\n";
    EXPECT_TRUE(has(printed.out, order)) << printed.out;

    const std::string mode = "term:" + bin("updater") + ".log";
    fs::remove(bin("updater") + ".log");
    nv_child::result looped = run_raw(bin("nv-updater"), args, var_dirs, mode.c_str());
    EXPECT_EQ(looped.exit_code, 0) << looped.err;
    const std::string expected =
        std::string("Failed to read data from config file /var/norvane/lib/") + c.first_root +
        "/etc/deployment.json";
    std::string log = nv_child::read_file(bin("updater.log"));
    EXPECT_NE(log.find(expected), std::string::npos) << log;
  }
}

TEST_F(CommandLineTest, MasterAtDebugLevelSwitchesCrashDumpsInItsOwnNamespaceOnly) {
  const std::string host_pattern = nv_child::read_file("/proc/sys/kernel/core_pattern");
  const std::string stand_in = dir_ + "/core_pattern";
  const struct {
    program p;
    bool switches;
  } cases[] = {{kUpdater, false}, {kMaster, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.p.file);
    FILE *file = fopen(stand_in.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("core\n", file);
    fclose(file);
    // Run into the client loop: a one-shot command never switches.
    nv_child::result result = run_until_loop(c.p, {"-l", "d"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    bool enabled =
        result.err.find("NVC00124I [update_crash_dump_mode] Enabling crash dump capture") !=
        std::string::npos;
    EXPECT_EQ(enabled, c.switches) << result.err;
    EXPECT_EQ(nv_child::read_file(stand_in).rfind("/tmp/nv-coredump", 0) == 0, c.switches);
  }
  EXPECT_EQ(nv_child::read_file("/proc/sys/kernel/core_pattern"), host_pattern);
}

}  // namespace
