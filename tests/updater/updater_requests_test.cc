// The updater's requests against the loopback download peer: the handler
// prepares its answer in the packet layer's send buffer (uncompressed, so it
// is read back directly); executables and package files land in temporary
// root directories, and component commands are small shell scripts that
// record what ran and where.
#include "updater/updater_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proto/updater_proto.pb.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_system.h"
#include "support/nv_test_util.h"
#include "tests/updater/updater_fixture.h"
#include "transport/nvc_config.h"
#include "transport/nvc_encoding.h"
#include "transport/nvc_packet.h"
#include "transport/nvc_proto.h"
#include "updater/updater_start.h"

namespace {

namespace fs = std::filesystem;
using updater_test::FilesPeer;

using updater_test::sha1_hex;

// Permission bits, or -1 when nothing is there.
int mode_of(const std::string &path) {
  // lstat reports a symbolic link itself rather than its target; the mask keeps the permission
  // bits together with setuid, setgid and sticky, so 0755 compares equal only when none of those
  // is set.
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

bool contains(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// What the handler prepared.
struct Answer {
  // The handler's own return value; every test expects 0, even when the prepared answer is a
  // failure.
  int32_t result = -1;
  // reason is parsed only for status 500; protocol_code and details are read from every response
  // header.
  int status = 0;
  int protocol_code = 0;
  std::string details;
  std::string reason;
  // Everything logged at trace level during the handler call, used to check log lines and printed
  // when a status check fails.
  std::string log;
};

const char kPlatform[] = NV_PLATFORM;
// The same contents are written literally into the routes of InstallComponentTable, so the two
// must change together or every digest check fails.
const char kMain[] = "main file contents\n";
const char kOther[] = "other file contents\n";

class UpdaterRequestsTest : public ::testing::Test {
 protected:
  // The download peer, the client certificate and the protocol layer are started once for the
  // whole suite and shared by all tests.
  static void SetUpTestSuite() {
    cert_ = new nvpeers::TempCert("nvupdcerts");
    peer_ = new FilesPeer();
    // Answers carry the program's instance id.
    nvc_config_settings settings = *nvc_config_get_settings();
    settings.instance_id = "updater";
    ASSERT_TRUE(nvc_proto_init(&settings));
  }
  // Torn down in the reverse order of SetUpTestSuite.
  static void TearDownTestSuite() {
    nvc_proto_cleanup();
    delete peer_;
    peer_ = nullptr;
    delete cert_;
    cert_ = nullptr;
  }

  void SetUp() override {
    // Every test stops here when the suite-level setup failed, instead of failing later inside a
    // request.
    ASSERT_TRUE(peer_ && peer_->ok()) << "the download peer did not start";
    ASSERT_FALSE(cert_->cert.empty()) << "no client certificate";
    // Taken before fresh_root changes the global settings, and released in TearDown before the
    // temporary directory goes.
    saved_ = std::make_unique<nv_test::SavedSettings>();
    ca_path_ = nvpeers::Dirs::find().pki + "/ca.crt";
    fresh_root();
  }
  void TearDown() override {
    nvc_health_clear();
    saved_.reset();
    dir_.reset();
  }

  // A new temporary root (with its bin directory) and the controller
  // settings that route the controller's name to the peer's HTTPS port.
  void fresh_root() {
    // Replacing dir_ drops the previous TempDir, so each table case gets a new root.
    dir_ = std::make_unique<nv_test::TempDir>();
    root_ = dir_->At("root");
    fs::create_directories(root_ + "/bin");
    nvc_config_settings *s = nvc_config_get_settings();
    // root_dirs[0] points into root_'s character buffer, so root_ must stay unchanged while the
    // settings are in use; the pointer is set again right after each reassignment of root_.
    s->root_dirs[0] = &root_[0];
    nvpeers::route_controller(s, peer_->https_port(), *cert_, ca_path_);
    s->compression_level = 0;
    // The updates directory is derived from the root just set, so it is built after root_dirs[0]
    // changes.
    ASSERT_TRUE(updater_build_updates_dir());
    // Clears reports left by earlier cases and by building the updates directory.
    nvc_health_clear();
    // Until a test sets its own routes, every GET is answered with 404.
    peer_->set_routes(R"({"default": {"status": 404}})");
  }

  std::string updates() const { return root_ + "/updates/"; }
  std::string dir(const std::string &name) const { return dir_->At(name); }

  // "nv-<name>" in the bin directory answering "version" with this version.
  void install_exe(const std::string &name, const std::string &version) {
    // The script prints "Version <version>"; the tests rely on the updater running it to learn the
    // installed version of nv-<name>.
    const std::string path = root_ + "/bin/nv-" + name;
    nv_test::WriteFile(path, "#!/bin/sh\necho 'Version " + version + "'\n");
    chmod(path.c_str(), 0755);
  }

  // Returns what the handler prepared: the response is parsed back from the protocol layer's send
  // buffer, the GETs are cut down to those made during this call, and the log is captured around
  // the handler.
  Answer call(const char *name, const std::string &payload) {
    Answer a;
    size_t gets_before = peer_->gets().size();
    a.log = nv_test::CaptureLog(nvc_log_level::trace, [&] {
      a.result = updater_request_handler(name, reinterpret_cast<const uint8_t *>(payload.data()),
                                         static_cast<uint32_t>(payload.size()));
    });
    gets_ = peer_->gets();
    // Drops the GETs recorded before the call; with 5 before and 6 after, gets_ keeps only the
    // sixth.
    gets_.erase(gets_.begin(), gets_.begin() + static_cast<long>(gets_before));
    const nvc_buffer &sent = nvc_proto_get_state()->send_buffer;
    nvc_proto::header header;
    nvc_packet_view view;
    EXPECT_EQ(nvc_packet_parse(sent.data, sent.len, &header, &view), NVC_PACKET_OK);
    EXPECT_TRUE(header.has_response());
    const nvc_proto::response &response = header.response();
    a.status = static_cast<int>(response.status());
    a.protocol_code = static_cast<int>(response.protocol_error_code());
    a.details = response.protocol_error_details();
    // Only a 500 answer carries error_details, read from the first response.size() bytes of the
    // payload.
    if (a.status == 500) {
      updater_proto::error_details error;
      EXPECT_TRUE(error.ParseFromArray(view.payload, static_cast<int>(response.size())));
      a.reason = error.reason();
    }
    return a;
  }

  // The default version matches the "2.24.1" in the expected reasons and download paths.
  Answer update_agent(const std::string &name, const std::string &version = "2.24.1") {
    updater_proto::update_agent_input input;
    input.set_name(name);
    input.set_version(version);
    return call("update_agent", input.SerializeAsString());
  }

  // Suite-wide, created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline FilesPeer *peer_ = nullptr;
  static inline nvpeers::TempCert *cert_ = nullptr;
  std::unique_ptr<nv_test::SavedSettings> saved_;
  std::unique_ptr<nv_test::TempDir> dir_;
  // Backs root_dirs[0] of the global settings; see fresh_root.
  std::string root_;
  std::string ca_path_;
  // The GETs of the last call.
  std::vector<std::string> gets_;
};

// Each case starts from a fresh root and routes serving the same script at both the kiv and the
// unified path. An installed "2.25" still leads to a download of "2.24.1", so update_agent accepts
// only the identical version; "pym" maps to a kiv path the peer answers with 404, giving NVU00000;
// an unknown name, or HTTPS or server verification switched off, fails before any GET.
TEST_F(UpdaterRequestsTest, UpdateAgentDownloadsFromTheVerifiedController) {
  const std::string kwo_path = std::string("/updates/kiv/") + kPlatform + "/nv-kwo-2.24.1";
  const std::string master_path =
      std::string("/updates/unified/") + kPlatform + "/nv-master-2.24.1";
  const struct {
    const char *what;
    const char *name;
    const char *installed;  // version of the installed executable, or none
    void (*settings)(nvc_config_settings *);
    int status;
    std::string reason;
    std::vector<std::string> gets;
    const char *written;  // the ".updated" file expected, or none
  } cases[] = {
      {"installed version identical", "kwo", "2.24.1", nullptr, 200, "", {}, nullptr},
      {"installed version newer: strict",
       "kwo",
       "2.25",
       nullptr,
       200,
       "",
       {"https " + kwo_path},
       "nv-kwo.updated"},
      {"the master's own update",
       "master",
       nullptr,
       nullptr,
       200,
       "",
       {"https " + master_path},
       "nv-master.updated"},
      {"name outside the client table",
       "nosuch",
       nullptr,
       nullptr,
       500,
       "NVU00003 Unable to find client nosuch version 2.24.1 URL",
       {},
       nullptr},
      {"download fails",
       "pym",
       nullptr,
       nullptr,
       500,
       std::string("NVU00000 Unable to download /updates/kiv/") + kPlatform + "/nv-pym-2.24.1",
       {std::string("https /updates/kiv/") + kPlatform + "/nv-pym-2.24.1"},
       nullptr},
      {"HTTPS turned off",
       "kwo",
       nullptr,
       [](nvc_config_settings *s) { s->use_https = 0; },
       500,
       "NVU00030 Refusing to download client kwo version 2.24.1: HTTPS with server verification "
       "is off",
       {},
       nullptr},
      {"server verification turned off",
       "kwo",
       nullptr,
       [](nvc_config_settings *s) { s->https_verify_server = 0; },
       500,
       "NVU00030 Refusing to download client kwo version 2.24.1: HTTPS with server verification "
       "is off",
       {},
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_root();
    const std::string program = "#!/bin/sh\necho version 9.9\n";
    nv_test::WriteFile(dir("program"), program);
    peer_->set_routes(R"({"routes": {")" + kwo_path + R"(": {"file": ")" + dir("program") +
                      R"("}, ")" + master_path + R"(": {"file": ")" + dir("program") +
                      R"("}}, "default": {"status": 404}})");
    if (c.installed) install_exe(c.name, c.installed);
    if (c.settings) c.settings(nvc_config_get_settings());
    Answer a = update_agent(c.name);
    // The handler returns 0 whether the prepared answer is a success or a failure.
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.status, c.status) << a.log;
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(gets_, c.gets);
    std::vector<std::string> in_bin;
    for (const auto &entry : fs::directory_iterator(root_ + "/bin"))
      in_bin.push_back(entry.path().filename());
    std::vector<std::string> expected_bin;
    if (c.installed) expected_bin.push_back(std::string("nv-") + c.name);
    if (c.written) expected_bin.push_back(c.written);
    // Only the listing needs sorting: expected_bin is built as "nv-<name>" then
    // "nv-<name>.updated", which is already in order.
    std::sort(in_bin.begin(), in_bin.end());
    EXPECT_EQ(in_bin, expected_bin);
    if (c.written) {
      const std::string target = root_ + "/bin/" + c.written;
      EXPECT_EQ(nv_test::ReadFile(target), program);
      EXPECT_EQ(mode_of(target), 0755);
    }
  }
  // Over verified TLS with the host's certificate, to the controller's name.
  EXPECT_EQ(peer_->tls_peers().back(),
            std::string(nvpeers::Peer::controller_name()) + " test-host");
}

// Once downloaded, the ".updated" file is what the next request finds.
TEST_F(UpdaterRequestsTest, UpdatedExecutableCountsAsInstalled) {
  // An installed "2.23" makes the first call download 2.24.1 into nv-kwo.updated; the second call
  // then reports version 2.24.1 as installed and makes no GET.
  const std::string path = std::string("/updates/kiv/") + kPlatform + "/nv-kwo-2.24.1";
  nv_test::WriteFile(dir("program"), "#!/bin/sh\necho version 2.24.1\n");
  peer_->set_routes(R"({"routes": {")" + path + R"(": {"file": ")" + dir("program") + R"("}}})");
  install_exe("kwo", "2.23");
  ASSERT_EQ(update_agent("kwo").status, 200);
  ASSERT_EQ(gets_.size(), 1u);
  Answer again = update_agent("kwo");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(gets_.empty());
  EXPECT_TRUE(contains(again.log, "Component kwo version '2.24.1' is already installed ('2.24.1')"))
      << again.log;
}

// Each refusal is a protocol-level answer with status 1000: unknown names, including
// remove_component, get code 404, and payloads that fail to parse as the request's message get
// 400; an empty install_component payload fails too.
TEST_F(UpdaterRequestsTest, RequestsOutsideTheUpdatersAreRefused) {
  const struct {
    const char *name;
    std::string payload;
    int code;
    const char *details;
  } cases[] = {
      {"remove_component", "", 404, "unknown updater request name"},
      {"something_else", "", 404, "unknown updater request name"},
      {"update_agent", "\xff\xff", 400, "failed to parse request parameters"},
      // The version is required.
      {"update_agent", std::string("\x0a\x03kwo", 5), 400, "failed to parse request parameters"},
      {"install_component", "", 400, "failed to parse request parameters"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.name, c.payload);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.status, 1000);
    EXPECT_EQ(a.protocol_code, c.code);
    EXPECT_EQ(a.details, c.details);
  }
}

// The reason is the failure of this request: not an older report, and not
// the line that stands in for skipped reports once the health list is full.
TEST_F(UpdaterRequestsTest, ReasonIsTheFailureThatHappened) {
  // 120 reports fill the health list, so its last details become the line about skipped reports;
  // the reason must still be this request's own NVU00003 message.
  for (int i = 0; i < 120; ++i) {
    nvc_health_report("test", nvc_health_type_error, "TST00001", 0, 0, "older failure %d", i);
  }
  ASSERT_TRUE(contains(nvc_health_get_last_details(), "skipped"));
  EXPECT_EQ(update_agent("nosuch").reason,
            "NVU00003 Unable to find client nosuch version 2.24.1 URL");
  nvc_health_clear();
  // A single older report with the list not full; calling with version "3" shows the reason is
  // built from this request's input.
  nvc_health_report("test", nvc_health_type_error, "TST00002", 0, 0, "older failure");
  EXPECT_EQ(update_agent("nosuch", "3").reason,
            "NVU00003 Unable to find client nosuch version 3 URL");
}

// ---- install_component ------------------------------------------------------

// One component install: the component as the controller describes it,
// the scripts its commands run, and what they recorded.
struct Scene {
  std::string updates;  // the updates directory
  std::string dir;      // the case's own directory for scripts and records
  // The request the case sends; setup functions edit it through info().
  updater_proto::install_component_input input;

  component_proto::component_info &info() { return *input.mutable_info(); }

  // "/bin/sh run.sh <label> <exit code>" succeeding on 0, asking for a
  // restart on 1; run.sh records the label and its working directory.
  component_proto::component_command command(const std::string &label, int code) const {
    component_proto::component_command c;
    c.set_command_line("/bin/sh " + dir + "/run.sh " + label + " " + std::to_string(code));
    c.add_success_codes(0);
    c.add_reboot_codes(1);
    return c;
  }
  // version.sh prints this file, so the version command reports the given version; without the
  // file it prints nothing.
  void set_installed(const std::string &version) const {
    nv_test::WriteFile(dir + "/installed", version + "\n");
  }
  // Labels of the commands that ran, in order.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    std::istringstream lines(nv_test::ReadFile(dir + "/ran"));
    std::string line;
    while (std::getline(lines, line)) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }
  std::string cwd_of(const std::string &label) const {
    std::istringstream lines(nv_test::ReadFile(dir + "/ran"));
    std::string line;
    // Returns the directory of the first line with that label, or "" when the command never ran.
    while (std::getline(lines, line))
      if (line.rfind(label + " ", 0) == 0) return line.substr(label.size() + 1);
    return "";
  }
};

// Schema 0 leaves the field unset; a number the enum knows is set directly; any other number, such
// as 7, has to be put in through the wire format.
transport::uri source(int schema, uint16_t port, const std::string &path) {
  transport::uri u;
  bool known = transport::uri_schema_IsValid(schema);
  if (schema && known) u.set_schema(static_cast<transport::uri_schema>(schema));
  u.set_host("127.0.0.1");
  u.set_port(port);
  u.set_uri_ref(path);
  if (schema && !known) {
    // A scheme outside the enum can only arrive on the wire, as field 1.
    std::string wire = u.SerializePartialAsString();
    wire.push_back('\x08');
    wire.push_back(static_cast<char>(schema));
    u.ParsePartialFromString(wire);
  }
  return u;
}

// Every case starts from the same component, built in the loop below, and its setup changes only
// what the case is about.
TEST_F(UpdaterRequestsTest, InstallComponentTable) {
  const uint16_t http = peer_->http_port();
  const uint16_t https = peer_->https_port();
  using Setup = std::function<void(Scene &)>;
  // Package files on disk, by name, with their content; "" for none.
  struct Expect {
    std::string name;
    std::string content;
    int mode;
  };
  // What a full install fetches: main.bin from its HTTP source, then other.bin from its HTTPS
  // source.
  const std::vector<std::string> both = {"http /files/main.bin", "https /files/other.bin"};
  const struct {
    const char *what;
    Setup setup;
    int status;
    std::string reason;
    std::vector<std::string> ran;
    std::vector<std::string> gets;
    std::vector<Expect> files;
    std::vector<std::string> logged;
  } cases[] = {
      {"good digests over HTTP and HTTPS",
       [](Scene &) {},
       200,
       "",
       {"install", "stop", "start"},
       both,
       {{"main.bin", kMain, 0755}, {"other.bin", kOther, 0755}},
       {"NVU00011T [download_file] Successfully downloaded 'main.bin' from source 0 "
        "'http://127.0.0.1:"}},
      {"wrong digest",
       [](Scene &s) { s.info().mutable_file()->set_sha1(sha1_hex("other")); },
       500,
       "NVU00012 Unable to download file main.bin",
       {},
       {"http /files/main.bin"},
       {{"main.bin", "", -1}},
       {"Unable to download /files/main.bin: hash mismatch"}},
      {"digest of 39 digits",
       [](Scene &s) { s.info().mutable_file()->set_sha1(sha1_hex(kMain).substr(1)); },
       500,
       "NVU00010 Invalid hash '" + sha1_hex(kMain).substr(1) + "' for file 'main.bin'",
       {},
       {},
       {{"main.bin", "", -1}},
       {}},
      {"a source fails over to the next",
       [http, https](Scene &s) {
         // Source 0 hits a path the peer answers with 404, source 1 has a scheme number outside
         // the enum and makes no GET, only a warning naming source 1, and source 2 succeeds over
         // HTTPS.
         auto *sources = s.info().mutable_file()->mutable_sources();
         sources->Clear();
         *sources->Add() = source(1, http, "/missing");
         *sources->Add() = source(7, http, "/files/main.bin");
         *sources->Add() = source(2, https, "/files/main.bin");
       },
       200,
       "",
       {"install", "stop", "start"},
       {"http /missing", "https /files/main.bin", "https /files/other.bin"},
       {{"main.bin", kMain, 0755}},
       {"NVU00009W [download_file] Unknown download protocol 7 for file 'main.bin' source 1"}},
      {"files already in place are kept; a stale one is fetched again",
       [](Scene &s) {
         // main.bin already matches its digest and is kept without a GET, yet ends up 0755 rather
         // than the 0644 set here; other.bin's content does not match, so it is fetched again.
         const std::string d = s.updates + "pkg/";
         fs::create_directories(d);
         nv_test::WriteFile(d + "main.bin", kMain);
         nv_test::WriteFile(d + "other.bin", "stale");
         chmod((d + "main.bin").c_str(), 0644);
       },
       200,
       "",
       {"install", "stop", "start"},
       {"https /files/other.bin"},
       {{"main.bin", kMain, 0755}, {"other.bin", kOther, 0755}},
       {}},
      {"a stale file no source replaces stays as it was",
       [](Scene &s) {
         const std::string d = s.updates + "pkg/";
         fs::create_directories(d);
         nv_test::WriteFile(d + "main.bin", "stale");
         chmod((d + "main.bin").c_str(), 0644);
         // With its only source missing, the download fails and the stale main.bin keeps both its
         // content and its 0644 mode.
         s.info().mutable_file()->mutable_sources(0)->set_uri_ref("/missing");
       },
       500,
       "NVU00012 Unable to download file main.bin",
       {},
       {"http /missing"},
       {{"main.bin", "stale", 0644}},
       {}},
      {"a file without sources",
       [](Scene &s) { s.info().mutable_file()->clear_sources(); },
       500,
       "NVU00012 Unable to download file main.bin",
       {},
       {},
       {},
       {}},
      {"other file fails",
       [](Scene &s) { s.info().mutable_other_files(0)->clear_sources(); },
       500,
       "NVU00012 Unable to download file other.bin",
       {},
       {"http /files/main.bin"},
       {{"main.bin", kMain, 0755}},
       {}},
      {"default check: a newer installed version is enough",
       [](Scene &s) { s.set_installed("1.1"); },
       200,
       "",
       {},
       {},
       {{"main.bin", "", -1}},
       {"Component pkg version '1.0' is already installed ('1.1')"}},
      {"strict check: only the identical version is enough",
       [](Scene &s) {
         // Under strict, 1.1 installed against 1.0 wanted counts as absent, while the default
         // check treats the newer 1.1 as enough and neither downloads nor runs anything.
         s.set_installed("1.1");
         s.input.set_strict(true);
       },
       200,
       "",
       {"install", "stop", "start"},
       both,
       {},
       {"NVU00008T [is_component_present] Component pkg version '1.1' installed != '1.0'"}},
      {"default check: an older installed version is replaced",
       [](Scene &s) { s.set_installed("0.9"); },
       200,
       "",
       {"install", "stop", "start"},
       both,
       {},
       {"NVU00028T [is_component_present] Component pkg version '0.9' installed < '1.0'"}},
      {"present once its files are there",
       [](Scene &s) {
         // The version command fails until other.bin exists; after both downloads it prints 1.0,
         // and no install, stop or start command runs.
         s.info().mutable_version_command(0)->set_command_line(
             "/bin/sh -c '[ -f " + s.updates + "pkg/other.bin ] || exit 1; echo 1.0'");
       },
       200,
       "",
       {},
       both,
       {{"main.bin", kMain, 0755}},
       {}},
      {"install commands: 2 goes on to the next, 0 completes",
       [](Scene &s) {
         // Code 2 is a failure, so install-b runs next; its 0 ends the install commands.
         s.info().clear_install_command();
         *s.info().add_install_command() = s.command("install-a", 2);
         *s.info().add_install_command() = s.command("install-b", 0);
       },
       200,
       "",
       {"install-a", "install-b", "stop", "start"},
       both,
       {},
       {}},
      {"install command asks for a restart",
       [](Scene &s) { *s.info().mutable_install_command(0) = s.command("install", 1); },
       500,
       "NVU00014 System restart is required to complete pkg installation",
       {"install"},
       both,
       {},
       {}},
      {"every install command fails",
       [](Scene &s) { *s.info().mutable_install_command(0) = s.command("install", 2); },
       500,
       "NVU00015 Component pkg install failed",
       {"install"},
       both,
       {},
       {}},
      {"failing stop commands are only warned about",
       [](Scene &s) {
         // Both stop commands fail with 2 and 3, yet the install goes on to start and answers 200
         // with a warning.
         s.info().clear_stop_command();
         *s.info().add_stop_command() = s.command("stop-a", 2);
         *s.info().add_stop_command() = s.command("stop-b", 3);
       },
       200,
       "",
       {"install", "stop-a", "stop-b", "start"},
       both,
       {},
       {"NVU00017W [handle_install_component] Component pkg stop command failed"}},
      {"stop commands end at the first success",
       [](Scene &s) {
         // stop-a succeeds, so stop-b never runs.
         s.info().clear_stop_command();
         *s.info().add_stop_command() = s.command("stop-a", 0);
         *s.info().add_stop_command() = s.command("stop-b", 0);
       },
       200,
       "",
       {"install", "stop-a", "start"},
       both,
       {},
       {}},
      {"start commands: 2 goes on to the next, 0 completes",
       [](Scene &s) {
         s.info().clear_start_command();
         *s.info().add_start_command() = s.command("start-a", 2);
         *s.info().add_start_command() = s.command("start-b", 0);
       },
       200,
       "",
       {"install", "stop", "start-a", "start-b"},
       both,
       {},
       {}},
      {"start command asks for a restart",
       [](Scene &s) { *s.info().mutable_start_command(0) = s.command("start", 1); },
       500,
       "NVU00019 System restart is required to complete pkg installation",
       {"install", "stop", "start"},
       both,
       {},
       {}},
      {"every start command fails",
       [](Scene &s) { *s.info().mutable_start_command(0) = s.command("start", 2); },
       500,
       "NVU00020 Component pkg start failed",
       {"install", "stop", "start"},
       both,
       {},
       {}},
      {"no commands at all",
       [](Scene &s) {
         // With all three command lists empty, the files are still downloaded and the answer is
         // 200 with nothing run.
         s.info().clear_install_command();
         s.info().clear_stop_command();
         s.info().clear_start_command();
       },
       200,
       "",
       {},
       both,
       {{"main.bin", kMain, 0755}},
       {}},
      {"no version commands",
       [](Scene &s) { s.info().clear_version_command(); },
       200,
       "",
       {"install", "stop", "start"},
       both,
       {},
       {"NVU00006W [is_component_present] Unable to determine version for component pkg"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_root();
    // The bodies are the literal texts of kMain and kOther, so the default digests match.
    peer_->set_routes(
        R"({"routes": {"/files/main.bin": {"body": "main file contents\n"},)"
        R"( "/files/other.bin": {"body": "other file contents\n"}}, "default": {"status": 404}})");
    Scene s;
    s.updates = updates();
    s.dir = dir("scene");
    fs::create_directories(s.dir);
    // run.sh appends "$1 $(pwd)", the label and working directory, to ran, then exits with the
    // code in $2.
    nv_test::WriteFile(s.dir + "/run.sh", "echo \"$1 $(pwd)\" >> '" + s.dir + "/ran'\nexit $2\n");
    // version.sh always exits 0; with no installed file it prints nothing.
    nv_test::WriteFile(s.dir + "/version.sh",
                       "cat '" + s.dir + "/installed' 2>/dev/null\nexit 0\n");
    component_proto::component_info &info = s.info();
    info.set_name("pkg");
    info.set_type(component_proto::package);
    info.set_version("1.0");
    info.mutable_file()->set_name("main.bin");
    info.mutable_file()->set_sha1(sha1_hex(kMain));
    *info.mutable_file()->add_sources() = source(1, http, "/files/main.bin");
    component_proto::component_file *other = info.add_other_files();
    other->set_name("other.bin");
    other->set_sha1(sha1_hex(kOther));
    *other->add_sources() = source(2, https, "/files/other.bin");
    info.add_version_command()->set_command_line("/bin/sh " + s.dir + "/version.sh");
    info.mutable_version_command(0)->add_success_codes(0);
    *info.add_install_command() = s.command("install", 0);
    *info.add_stop_command() = s.command("stop", 0);
    *info.add_start_command() = s.command("start", 0);
    // Runs after the defaults, so a case may replace or clear anything set above.
    c.setup(s);

    Answer a = call("install_component", s.input.SerializeAsString());
    EXPECT_EQ(a.status, c.status) << a.log;
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(s.ran(), c.ran);
    EXPECT_EQ(gets_, c.gets);
    for (const Expect &e : c.files) {
      const std::string path = updates() + "pkg/" + e.name;
      EXPECT_EQ(mode_of(path), e.mode) << e.name;
      // A mode of -1 means the file must be absent, so its content is not read.
      if (e.mode >= 0) {
        EXPECT_EQ(nv_test::ReadFile(path), e.content) << e.name;
      }
    }
    for (const std::string &line : c.logged) EXPECT_TRUE(contains(a.log, line)) << line;
    // Install commands run in the component's directory.
    if (!s.cwd_of("install").empty()) {
      EXPECT_EQ(s.cwd_of("install"), updates() + "pkg");
    }
    // No temporary download file may remain, whatever the outcome.
    EXPECT_FALSE(nv_test::Exists(updates() + "pkg/main.bin.tmp"));
  }
}

TEST_F(UpdaterRequestsTest, InstallExecutableComponent) {
  const uint16_t http = peer_->http_port();
  const std::string program = "#!/bin/sh\necho version 3.1\n";
  const struct {
    const char *what;
    const char *installed;
    int strict;  // -1: not given
    std::string sha1;
    void (*settings)(nvc_config_settings *);
    int status;
    std::string reason;
    bool written;
  } cases[] = {
      {"not installed", nullptr, -1, sha1_hex(program), nullptr, 200, "", true},
      {"newer installed, default strict", "3.2", -1, sha1_hex(program), nullptr, 200, "", true},
      {"newer installed, not strict", "3.2", 0, sha1_hex(program), nullptr, 200, "", false},
      {"identical installed", "3.1", -1, sha1_hex(program), nullptr, 200, "", false},
      {"wrong digest", nullptr, -1, sha1_hex("x"), nullptr, 500,
       "NVU00012 Unable to download file dl.bin", false},
      // The digest vouches for the file whatever the connection settings.
      {"digest given, HTTPS off", nullptr, -1, sha1_hex(program),
       [](nvc_config_settings *s) { s->use_https = 0; }, 200, "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_root();
    peer_->set_routes(R"({"routes": {"/exe": {"file": ")" + dir("program") + R"("}}})");
    nv_test::WriteFile(dir("program"), program);
    if (c.installed) install_exe("kwo", c.installed);
    if (c.settings) c.settings(nvc_config_get_settings());
    updater_proto::install_component_input input;
    // -1 leaves strict unset in the request, so the handler's default applies.
    if (c.strict >= 0) input.set_strict(c.strict != 0);
    component_proto::component_info *info = input.mutable_info();
    info->set_name("kwo");
    info->set_type(component_proto::executable);
    info->set_version("3.1");
    info->mutable_file()->set_name("dl.bin");
    info->mutable_file()->set_sha1(c.sha1);
    *info->mutable_file()->add_sources() = source(1, http, "/exe");
    Answer a = call("install_component", input.SerializeAsString());
    EXPECT_EQ(a.status, c.status) << a.log;
    EXPECT_EQ(a.reason, c.reason);
    const std::string target = root_ + "/bin/nv-kwo.updated";
    EXPECT_EQ(mode_of(target), c.written ? 0755 : -1);
    if (c.written) {
      EXPECT_EQ(nv_test::ReadFile(target), program);
    }
    // The temporary file next to the target must not remain either way.
    EXPECT_FALSE(nv_test::Exists(target + ".tmp"));
  }
}

// Component and file names become path components: anything that would
// leave the updates or the bin directory is refused before a byte moves.
TEST_F(UpdaterRequestsTest, NamesThatLeaveTheirDirectoryAreRefused) {
  const uint16_t http = peer_->http_port();
  const struct {
    component_proto::component_type type;
    const char *component;
    const char *file;
    const char *reason;
  } cases[] = {
      {component_proto::package, "../pkg", "main.bin",
       "NVU00031 Unable to install component '../pkg': not a plain file name"},
      {component_proto::package, "..", "main.bin",
       "NVU00031 Unable to install component '..': not a plain file name"},
      {component_proto::package, "a/b", "main.bin",
       "NVU00031 Unable to install component 'a/b': not a plain file name"},
      {component_proto::package, "pkg", "../../bin/nv-kwo",
       "NVU00032 Unable to install component pkg: file name '../../bin/nv-kwo' is not a plain "
       "file name"},
      {component_proto::package, "pkg", "/etc/x",
       "NVU00032 Unable to install component pkg: file name '/etc/x' is not a plain file name"},
      {component_proto::package, "pkg", "",
       "NVU00032 Unable to install component pkg: file name '' is not a plain file name"},
      {component_proto::executable, "../../tmp/x", "main.bin",
       "NVU00031 Unable to install component '../../tmp/x': not a plain file name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.component) + " " + c.file);
    fresh_root();
    // Any path answers "x", which matches the digest below, so only the name check can make a case
    // fail.
    peer_->set_routes(R"({"default": {"body": "x"}})");
    updater_proto::install_component_input input;
    component_proto::component_info *info = input.mutable_info();
    info->set_name(c.component);
    info->set_type(c.type);
    info->set_version("1.0");
    info->mutable_file()->set_name(c.file);
    info->mutable_file()->set_sha1(sha1_hex("x"));
    *info->mutable_file()->add_sources() = source(1, http, "/x");
    // Would leave a file named installed in the test directory if the install commands ran.
    info->add_install_command()->set_command_line("/bin/touch " + dir("installed"));
    Answer a = call("install_component", input.SerializeAsString());
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_TRUE(gets_.empty());
    // Nothing written anywhere in the test's directory but the bin folder.
    std::vector<std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir_->path()))
      entries.push_back(entry.path().string());
    // Sorted so the comparison does not depend on the order the directory is walked in.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, std::vector<std::string>({root_, root_ + "/bin"}));
  }
}

}  // namespace
