#include "transport/nvc_version.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "proto/component_proto.pb.h"
#include "runtime/nvc_log.h"
#include "runtime/zrt_system.h"
#include "transport/nvc_config.h"

namespace {

TEST(CompareVersions, Table) {
  struct {
    const char *a;
    const char *b;
    int32_t expected;
  } cases[] = {
      {"2.24.1", "2.24.1", NVC_VERSION_IDENTICAL},
      {"2.24.1", "2.24.2", NVC_VERSION_OLDER},
      {"2.25", "2.24.9", NVC_VERSION_NEWER},
      {"2.24", "2.24.1", NVC_VERSION_OLDER},
      {"2.24.1.8", "2.24.1", NVC_VERSION_NEWER},
      {"2.24.1.7", "2.24.1.8", NVC_VERSION_EQUAL},
      {"2.24.1", "2.24.1.0", NVC_VERSION_OLDER},
      {"1:2.0", "3.0", NVC_VERSION_OLDER},
      {"3.0", "1:2.0", NVC_VERSION_NEWER},
      {"2:1.0", "1:2.0", NVC_VERSION_OLDER},
      {"2.0rc1", "2.0", NVC_VERSION_EQUAL},
      {"", "", NVC_VERSION_IDENTICAL},
      {"2.24.1", "", NVC_VERSION_NEWER},
      {"", "2.24.1", NVC_VERSION_OLDER},
      {"10.0", "9.9", NVC_VERSION_NEWER},
      {"1-2", "1.3", NVC_VERSION_OLDER},
      {"1 2", "1..2", NVC_VERSION_EQUAL},
      {"2.0", "2.0.", NVC_VERSION_EQUAL},
      {"beta", "alpha", NVC_VERSION_EQUAL},
      {"4294967297", "1", NVC_VERSION_EQUAL},  // compared as 32-bit values
  };
  for (const auto &c : cases) {
    EXPECT_EQ(nvc_proto_compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
  EXPECT_STREQ(nvc_proto_skip_version_separators(". -:1.2"), "1.2");
}

class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/nvc_version_test.XXXXXX";
    path_ = mkdtemp(path);
  }
  ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

void write_script(const std::string &path, const std::string &body, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), mode);
}

std::string text_of(const nvc_buffer &buf) {
  return std::string(reinterpret_cast<const char *>(buf.data), buf.len);
}

// Log lines of the code under test, read from standard error.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zrt_system_init();  // the command runner's time-outs need its signal set-up
    nvc_log_set_level(nvc_log_level::debug);
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    if (!log_taken_) testing::internal::GetCapturedStderr();
    nvc_log_set_level(nvc_log_level::info);
  }
  std::string log() {
    log_taken_ = true;
    return testing::internal::GetCapturedStderr();
  }
  bool log_taken_ = false;
};

// ---- command templates

struct run_result {
  int32_t result;
  uint32_t status;
  std::string out;
  std::string err;
};

run_result run(const std::string &line, const component_proto::component_info &info,
               const char *work_dir = nullptr, std::vector<uint32_t> success = {0},
               std::vector<uint32_t> reboot = {}, const char *input = nullptr,
               uint32_t timeout = 20) {
  component_proto::component_command command;
  command.set_command_line(line);
  if (input) command.set_input(input);
  for (uint32_t code : success) command.add_success_codes(code);
  for (uint32_t code : reboot) command.add_reboot_codes(code);
  nvc_buffer out, err;
  nvc_buffer_init(&out, 16);
  nvc_buffer_init(&err, 16);
  run_result r;
  r.status = 12345;
  r.result = nvc_proto_run_command(command, info, work_dir, &r.status, &out, &err, timeout);
  r.out = text_of(out);
  r.err = text_of(err);
  nvc_buffer_free(&out);
  nvc_buffer_free(&err);
  return r;
}

component_proto::component_info sample_info() {
  component_proto::component_info info;
  info.set_name("comp");
  info.set_type(component_proto::package);
  info.set_version("1.2 beta");
  info.mutable_file()->set_name("pkg.deb");
  info.mutable_file()->set_sha1(std::string(40, '0'));
  return info;
}

using CommandTemplate = LoggedTest;

TEST_F(CommandTemplate, SplitsQuotesEscapesAndSubstitutions) {
  TempDir work;
  setenv("NVC_VERSION_TEST_VAR", "from-env", 1);
  unsetenv("NVC_NO_SUCH_A");
  unsetenv("NVC_NO_SUCH_B");
  struct {
    std::string tail;      // after the program and its format
    std::string expected;  // printf's output: each argument in <>
    const char *log_code;  // a line the case must log, or null
  } cases[] = {
      {"install.sh -v &v", "<install.sh><-v><1.2 beta>", nullptr},
      {"\"b c\"", "<b c>", nullptr},
      {"'d\"e'", "<d\"e>", nullptr},
      {"\"d'e\"", "<d'e>", nullptr},
      {"f\\ g", "<f g>", nullptr},
      {"\"a\\\"b\"", "<a\"b>", nullptr},
      {"x \"\"", "<x><>", nullptr},
      {"x ''", "<x><>", nullptr},
      {"x \"\"y", "<x><y>", nullptr},
      {"x  \t ", "<x>", nullptr},
      {"x\t\ty", "<x><y>", nullptr},
      {"\"&v\"", "<1.2 beta>", nullptr},
      {"&n-&f-&p", "<comp-pkg.deb-WORK/pkg.deb>", nullptr},
      {"&{NVC_NO_SUCH_A;NVC_VERSION_TEST_VAR}/x", "<from-env/x>", nullptr},
      {"&{NVC_NO_SUCH_A;NVC_NO_SUCH_B}/x", "</x>", "NVC01218T"},
      {"&z", "<z>", "NVC01220W"},
      {"&&", "<&>", "NVC01220W"},
      {"&i x", "<i><x>", "NVC01220W"},
      {"a&{b", "<a&{b>", "NVC01219W"},
      {"'open quote  runs", "<open quote  runs>", nullptr},
      {"ends\\", "<ends>", nullptr},
      {"ends&", "<ends&>", "NVC01219W"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    std::string expected = c.expected;
    size_t at = expected.find("WORK");
    if (at != std::string::npos) expected.replace(at, 4, dir.path());
    run_result r = run("printf <%s> " + c.tail, sample_info(), dir.path().c_str());
    EXPECT_EQ(r.out, expected) << c.tail;
    EXPECT_EQ(r.result, NVC_COMMAND_SUCCESS) << c.tail;
    if (c.log_code) {
      std::string text = log();
      EXPECT_NE(text.find(c.log_code), std::string::npos) << c.tail << "\n" << text;
      testing::internal::CaptureStderr();
      log_taken_ = false;
    }
  }
}

// A URL's password in a command line is shown masked in every line that
// logs the line or one of its words; the program gets it whole.
TEST_F(CommandTemplate, CommandLinesAreLoggedWithTheirUrlPasswordsMasked) {
  const struct {
    const char *line;
    const char *code;
  } cases[] = {
      {"printf %s http://user:s3cr3t@proxy.test:3128/", "NVC01217D"},
      {"http://user:s3cr3t@proxy.test/run", "NVC01223D"},
      {"printf %s http://user:s3cr3t@proxy.test/ &{NVC_NO_SUCH_A}", "NVC01218T"},
      {"printf %s http://user:s3cr3t@proxy.test/ &{NVC_NO_SUCH_A", "NVC01219W"},
      {"printf %s http://user:s3cr3t@proxy.test/ &z", "NVC01220W"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    run_result r = run(c.line, sample_info());
    std::string text = log();
    testing::internal::CaptureStderr();
    log_taken_ = false;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
    EXPECT_NE(text.find("user:***@proxy.test"), std::string::npos) << text;
    if (strcmp(c.code, "NVC01217D") == 0) {
      EXPECT_EQ(r.out, "http://user:s3cr3t@proxy.test:3128/");
    }
  }
}

TEST_F(CommandTemplate, LeadingBlanksQuotesAndEmptyCommands) {
  component_proto::component_info info = sample_info();
  run_result r = run("  \t\"\" printf <%s> a", info);
  EXPECT_EQ(r.out, "<a>");
  for (const char *empty : {"", "   ", "\"\"", "''  ", "&i"}) {
    r = run(empty, info);
    EXPECT_EQ(r.result, NVC_COMMAND_FAILURE) << empty;
    EXPECT_EQ(r.status, NVC_SYSTEM_EXIT_FAILED) << empty;
  }
  EXPECT_NE(log().find("NVC01221E [nvc_proto_run_command] Cannot execute an empty command '   '"),
            std::string::npos);
}

TEST_F(CommandTemplate, ExitStatusesMapToSuccessRebootOrFailure) {
  component_proto::component_info info = sample_info();
  struct {
    const char *line;
    std::vector<uint32_t> success;
    std::vector<uint32_t> reboot;
    int32_t result;
    uint32_t status;
  } cases[] = {
      {"sh -c 'exit 3'", {0}, {3}, NVC_COMMAND_REBOOT, 3},
      {"sh -c 'exit 3'", {3}, {3}, NVC_COMMAND_SUCCESS, 3},
      {"sh -c 'exit 3'", {0}, {1}, NVC_COMMAND_FAILURE, 3},
      {"true", {}, {0}, NVC_COMMAND_REBOOT, 0},
      {"true", {}, {}, NVC_COMMAND_FAILURE, 0},
      {"sh -c 'kill -9 $$'", {0}, {}, NVC_COMMAND_FAILURE, 0xE0000009u},
      {"/no/such/program", {0}, {}, NVC_COMMAND_FAILURE, 253},
      {"sleep 10", {0}, {}, NVC_COMMAND_FAILURE, NVC_SYSTEM_EXIT_FAILED},
      {"sleep 10", {NVC_SYSTEM_EXIT_FAILED}, {}, NVC_COMMAND_SUCCESS, NVC_SYSTEM_EXIT_FAILED},
  };
  for (const auto &c : cases) {
    run_result r = run(c.line, info, nullptr, c.success, c.reboot, nullptr, 1);
    EXPECT_EQ(r.result, c.result) << c.line;
    EXPECT_EQ(r.status, c.status) << c.line;
  }
}

TEST_F(CommandTemplate, FeedsInputAndCapturesBothStreams) {
  component_proto::component_info info = sample_info();
  // Substitutions apply inside quotes too: a literal ampersand is written "&&".
  run_result r = run("sh -c 'cat; echo oops >&&2'", info, nullptr, {0}, {}, "hello\n");
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "oops\n");
  // An empty input gives the program no standard input at all.
  r = run("sh -c 'cat; echo done'", info, nullptr, {0}, {}, "");
  EXPECT_EQ(r.out, "done\n");
  std::string text = log();
  EXPECT_NE(text.find("NVC01223D [nvc_proto_run_command] Command line arguments: 'sh'"),
            std::string::npos);
  EXPECT_NE(text.find("NVC01224D [nvc_proto_run_command] argv[1] = '-c'"), std::string::npos);
}

TEST_F(CommandTemplate, VersionQueryAsksThePackageDatabaseAndRunsNothing) {
  component_proto::component_info info = sample_info();
  std::string bash_version;
  {
    FILE *pipe = popen("dpkg-query --showformat='${Version}' --show bash", "r");
    char block[128];
    size_t n;
    while ((n = fread(block, 1, sizeof(block), pipe)) > 0) bash_version.append(block, n);
    pclose(pipe);
  }
  ASSERT_FALSE(bash_version.empty());
  run_result r = run("&i /bin/bash", info);
  EXPECT_EQ(r.result, NVC_COMMAND_SUCCESS);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out, bash_version);

  // A file no package owns: the script would leave a mark if it were run.
  TempDir dir;
  write_script(dir / "script", "touch '" + (dir / "ran") + "'\n");
  r = run("&i " + (dir / "script") + " more", info);
  EXPECT_EQ(r.result, NVC_COMMAND_FAILURE);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(access((dir / "ran").c_str(), F_OK), 0);

  r = run("&i " + (dir / "absent"), info);
  EXPECT_EQ(r.result, NVC_COMMAND_FAILURE);
  EXPECT_EQ(r.status, 1u);
  EXPECT_NE(log().find("NVC01222D [nvc_proto_run_command] Version target file: '/bin/bash'"),
            std::string::npos);
}

// ---- executable version

class ExeVersion : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    mkdir((root_ / "bin").c_str(), 0755);
    settings_ = *nvc_config_get_settings();
    nvc_config_get_settings()->root_dirs[0] = const_cast<char *>(root_.path().c_str());
    nvc_config_get_settings()->kind = NVC_KIND_AGENT;
  }
  void TearDown() override {
    *nvc_config_get_settings() = settings_;
    LoggedTest::TearDown();
  }
  void exe(const std::string &name, const std::string &body, mode_t mode = 0755) {
    write_script(root_ / ("bin/nv-" + name), body, mode);
  }
  std::string version_of(const char *name, bool *ok, size_t size = 64) {
    std::vector<char> out(size + 1, 'x');
    *ok = nvc_proto_get_exe_version(name, out.data(), size);
    return std::string(out.data());
  }
  TempDir root_;
  nvc_config_settings settings_;
};

TEST_F(ExeVersion, UpdatedFileComesFirst) {
  exe("updater.updated", "[ \"$1\" = version ] && printf 'Agent\\nVersion 2.25.0\\n'\n");
  exe("updater.current", "echo version 9.9.9\n");
  exe("updater", "echo version 1.0\n");
  bool ok = false;
  EXPECT_EQ(version_of("updater", &ok), "2.25.0");
  EXPECT_TRUE(ok);
  EXPECT_EQ(version_of("updater", &ok, 3), "2.");  // bounded by the size
}

TEST_F(ExeVersion, OutcomesOfOneInstalledFile) {
  struct {
    const char *name;
    std::string body;
    mode_t mode;
    bool ok;
    std::string version;
    const char *log_code;
  } cases[] = {
      {"words", "printf 'build x\\n \\tversion\\t1.2.3 extra\\n'\n", 0755, true, "1.2.3", nullptr},
      {"lone", "echo version\necho VERSION 4\n", 0755, true, "4", nullptr},
      {"fails", "echo version 1; exit 1\n", 0755, false, "", "NVC01215W"},
      {"silent", "echo nothing here\n", 0755, false, "", "NVC01225W"},
      {"hangs", "sleep 30\n", 0755, false, "", "NVC01215W"},
      {"plain", "echo version 1\n", 0644, true, "", "NVC01214W"},
      {"gone", "", 0755, true, "", "NVC01214T"},
  };
  for (const auto &c : cases) {
    // Only the hanging one meets a short limit: a loaded machine may take
    // more than a second to start the others.
    nvc_proto_version_timeout = c.name == std::string("hangs") ? 2 : 30;
    if (c.name != std::string("gone")) exe(c.name, c.body, c.mode);
    bool ok = !c.ok;
    EXPECT_EQ(version_of(c.name, &ok), c.version) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    std::string text = log();
    EXPECT_NE(text.find(c.log_code ? c.log_code : "NVC012"), std::string::npos)
        << c.name << "\n" << text;
    testing::internal::CaptureStderr();
    log_taken_ = false;
  }
  nvc_proto_version_timeout = 30;
}

TEST_F(ExeVersion, AFailedFileThatVanishedLetsTheNextOneAnswer) {
  exe("tool.updated", "rm -f \"$0\"; exit 1\n");
  exe("tool", "echo version 3.1\n");
  bool ok = false;
  EXPECT_EQ(version_of("tool", &ok), "3.1");
  EXPECT_TRUE(ok);
  // Vanished with nothing else installed: the failure is reported.
  exe("lost.current", "rm -f \"$0\"; exit 1\n");
  EXPECT_EQ(version_of("lost", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_NE(log().find("NVC01216W [nvc_proto_get_exe_version] Unable to find version for program "
                       "'lost'"),
            std::string::npos);
}

TEST_F(ExeVersion, MasterFallsBackToKindAndProductNames) {
  exe("sorrel-agent.current", "echo version 5.0\n");
  exe("dusk-remote", "echo version 6.0\n");
  bool ok = false;
  EXPECT_EQ(version_of("master", &ok), "5.0");
  nvc_config_get_settings()->kind = NVC_KIND_REMOTE;
  EXPECT_EQ(version_of("master", &ok), "6.0");
  exe("remote", "echo version 7.0\n");
  EXPECT_EQ(version_of("master", &ok), "7.0");
  EXPECT_TRUE(ok);
  // Other names never borrow a product's file.
  EXPECT_EQ(version_of("updater", &ok), "");
  EXPECT_TRUE(ok);
}

TEST_F(ExeVersion, NamesWithASlashAreRefused) {
  mkdir((root_ / "bin/nv-x").c_str(), 0755);
  exe("x/y", "echo version 1.0\n");
  bool ok = true;
  EXPECT_EQ(version_of("x/y", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(nvc_proto_get_exe_version("../../bin/sh", nullptr, 0));
  std::string text = log();
  EXPECT_NE(text.find("NVC01228W [nvc_proto_get_exe_version] Invalid program name 'x/y'"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("NVC01214"), std::string::npos);
}

}  // namespace
