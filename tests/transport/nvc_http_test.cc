// The HTTP client API and the file download against the loopback test peer.
#include "transport/nvc_http.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/nvc_system.h"
#include "tests/transport/nvc_http_fixture.h"
#include "transport/nvc_config.h"

namespace {

// The calls that put a download durably in place, in order, recorded while
// durability_calls points somewhere. The agent's library is linked in
// statically, so its fsync and rename calls come here first and are then
// passed on unchanged.
std::vector<std::string> *durability_calls = nullptr;
// When not 0, every fsync fails with this error.
int fsync_failure = 0;

std::string fd_path(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (durability_calls) durability_calls->push_back("fsync " + fd_path(fd));
  if (fsync_failure != 0) {
    errno = fsync_failure;
    return -1;
  }
  return real(fd);
}

extern "C" int rename(const char *from, const char *to) {
  static auto real =
      reinterpret_cast<int (*)(const char *, const char *)>(dlsym(RTLD_NEXT, "rename"));
  if (durability_calls) durability_calls->push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace {

using nvtest::HttpTest;
using nvtest::LogCapture;

std::string sha1_of(const std::string &data) {
  uint8_t digest[20];
  nvc_system_sha1(data.data(), data.size(), digest);
  return std::string(reinterpret_cast<char *>(digest), 20);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Points the controller settings at the suite's peer and restores them after.
class HttpApiTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    saved_ = *nvc_config_get_settings();
    nvc_config_settings *s = nvc_config_get_settings();
    s->controller_host = "127.0.0.1";
    s->controller_port = peer_->https_port();
    s->ca_cert_path = ca_path_.c_str();
    s->host_cert_path = cert_->cert.c_str();
    s->host_key_path = cert_->key.c_str();
    s->proxy = "";
    dir_ = nvpeers::temp_dir("nvdl");
  }
  void TearDown() override {
    *nvc_config_get_settings() = saved_;
    nvpeers::remove_tree(dir_);
  }
  bool download(const std::string &path, const std::string &file, const std::string *digest,
                bool to_controller = false) {
    return nvc_http_download(
        path.c_str(), file.c_str(), to_controller ? nullptr : "127.0.0.1", peer_->https_port(),
        nullptr, nullptr, true, true,
        digest ? reinterpret_cast<const uint8_t *>(digest->data()) : nullptr);
  }
  nvc_config_settings saved_;
  std::string dir_;
};

TEST_F(HttpApiTest, DownloadTable) {
  const size_t big = 300000;
  const std::string pattern = nvpeers::pattern_bytes(big);
  const std::string zipped = nvpeers::pattern_bytes(2 * 1024 * 1024);
  const std::string wrong(20, 'x');
  const std::string good = sha1_of(pattern);
  const std::string empty_sha1 = sha1_of("");
  const std::string zipped_sha1 = sha1_of(zipped);
  const struct {
    const char *name;
    std::string answer;
    const std::string *digest;
    bool ok;
    const std::string *content;
    std::vector<std::string> logged;
  } cases[] = {
      {"good digest", R"({"pattern": {"size": 300000}})", &good, true, &pattern,
       {"NVC00816T [nvc_http_download] Downloaded /f to "}},
      {"wrong digest", R"({"pattern": {"size": 300000}})", &wrong, false, nullptr,
       {"NVC00811E [nvc_http_download] Unable to download /f: hash mismatch",
        "NVC00803E [nvc_http_download] Unable to get /f"}},
      {"empty body", R"({"body": ""})", &empty_sha1, true, nullptr, {", size 0"}},
      {"cut off", R"({"pattern": {"size": 300000}, "cut_after": 100000})", nullptr, false,
       nullptr, {"NVC00803E"}},
      // The announced length counts the compressed bytes only.
      {"gzip", R"({"pattern": {"size": 2097152}, "gzip": true})", &zipped_sha1, true, &zipped,
       {", size 2097152"}},
      {"chunked", R"({"pattern": {"size": 300000}, "chunked": true, "piece_size": 7000})", &good,
       true, &pattern, {}},
      {"no length", R"({"pattern": {"size": 300000}, "no_length": true})", &good, true, &pattern,
       {}},
      {"not found", R"({"status": 404})", nullptr, false, nullptr,
       {"NVC00315E", "NVC00803E [nvc_http_download] Unable to get /f"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    peer_->set_routes(R"({"routes": {"/f": )" + c.answer + "}}");
    std::string target = dir_ + "/sub/dir/file.bin";
    std::filesystem::create_directories(dir_ + "/sub/dir");
    nvpeers::write_text(target, "old contents");
    LogCapture log;
    bool ok = download("/f", target, c.digest);
    std::string text = log.take();
    EXPECT_EQ(ok, c.ok) << text;
    for (const auto &line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_FALSE(exists(target + ".tmp"));
    std::string now = nvpeers::read_text(target);
    if (!c.ok) {
      EXPECT_EQ(now, "old contents");
    } else if (c.content) {
      EXPECT_TRUE(now == *c.content) << now.size();
    } else {
      EXPECT_EQ(now, "");
    }
  }
}

// A peer that announces more than the cap is refused as soon as its length
// is known, also before it sends anything; a length just at the cap is not.
TEST_F(HttpApiTest, DownloadOverTheSizeCapIsRefusedAtOnce) {
  const struct {
    const char *answer;
    bool over_cap;
  } cases[] = {
      {R"({"body": "", "content_length": 3000000000})", true},
      {R"({"body": "", "content_length": 2147483648})", true},
      {R"({"body": "x", "content_length": 5000000000})", true},
      // At the cap exactly, then cut off: an ordinary failed transfer.
      {R"({"body": "", "content_length": 2147483647, "cut_after": 0})", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    peer_->set_routes(std::string(R"({"routes": {"/big": )") + c.answer + "}}");
    std::string target = dir_ + "/big.bin";
    nvpeers::write_text(target, "old contents");
    LogCapture log;
    EXPECT_FALSE(download("/big", target, nullptr));
    std::string text = log.take();
    EXPECT_EQ(text.find("NVC00815E [nvc_http_download] Download size for /big exceeds 2147483647") !=
                  std::string::npos,
              c.over_cap)
        << text;
    EXPECT_NE(text.find("NVC00803E [nvc_http_download] Unable to get /big"), std::string::npos);
    EXPECT_EQ(nvpeers::read_text(target), "old contents");
    EXPECT_FALSE(exists(target + ".tmp"));
  }
}

// A download whose file cannot take its name (a directory stands there)
// fails and leaves no temporary file behind.
TEST_F(HttpApiTest, FailedRenameLeavesNoTemporaryFile) {
  peer_->set_routes(R"({"default": {"body": "complete body"}})");
  std::string target = dir_ + "/taken";
  std::filesystem::create_directories(target + "/inside");
  LogCapture log;
  EXPECT_FALSE(download("/f", target, nullptr));
  std::string text = log.take();
  EXPECT_NE(text.find("NVC00804E [nvc_http_download] Unable to rename " + target + ".tmp"),
            std::string::npos)
      << text;
  EXPECT_FALSE(exists(target + ".tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(target + "/inside"));
}

// A power cut cannot be staged here; what can be seen is the order of the
// calls: the complete temporary file is flushed, then renamed, then its
// directory is flushed. A failed download flushes nothing into place.
TEST_F(HttpApiTest, DownloadReachesTheDiskBeforeAndAfterItsRename) {
  const std::string body = nvpeers::pattern_bytes(100000);
  peer_->set_routes(R"({"routes": {"/f": {"pattern": {"size": 100000}},
                       "/cut": {"pattern": {"size": 100000}, "cut_after": 5000}}})");
  std::string dir = std::filesystem::canonical(dir_).string();
  std::string target = dir + "/nv-client.updated";
  std::vector<std::string> calls;
  durability_calls = &calls;
  bool ok = download("/f", target, nullptr);
  durability_calls = nullptr;
  ASSERT_TRUE(ok);
  EXPECT_TRUE(nvpeers::read_text(target) == body);
  EXPECT_FALSE(exists(target + ".tmp"));
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync " + target + ".tmp",
                                             "rename " + target + ".tmp " + target,
                                             "fsync " + dir}));

  calls.clear();
  durability_calls = &calls;
  ok = download("/cut", dir + "/cut.bin", nullptr);
  durability_calls = nullptr;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(calls.empty()) << testing::PrintToString(calls);
}

// A complete body that cannot be flushed to disk fails the download with
// the flush's own error, and leaves the old file and no temporary one.
TEST_F(HttpApiTest, FailedFlushIsLoggedWithItsError) {
  peer_->set_routes(R"({"default": {"body": "complete body"}})");
  std::string target = dir_ + "/flushed";
  nvpeers::write_text(target, "old contents");
  LogCapture log;
  fsync_failure = EIO;
  bool ok = download("/f", target, nullptr);
  fsync_failure = 0;
  EXPECT_FALSE(ok);
  std::string text = log.take();
  EXPECT_NE(text.find("NVC00810E [nvc_http_download] Unable to write file " + target +
                      ".tmp: (5) " + strerror(EIO)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("NVC00803E [nvc_http_download] Unable to get /f"), std::string::npos);
  EXPECT_EQ(nvpeers::read_text(target), "old contents");
  EXPECT_FALSE(exists(target + ".tmp"));
}

TEST_F(HttpApiTest, DownloadMakesMissingDirectories) {
  peer_->set_routes(R"({"default": {"body": "x"}})");
  std::string target = dir_ + "/a/b/c/file";
  ASSERT_TRUE(download("/f", target, nullptr));
  EXPECT_EQ(nvpeers::read_text(target), "x");
}

// Without a host the download goes to the controller, with its name and its
// client certificate, through the configured proxy.
TEST_F(HttpApiTest, DownloadWithoutHostGoesToTheController) {
  peer_->set_routes(R"({"default": {"body": "from controller"}})");
  std::string proxy = "http://127.0.0.1:" + std::to_string(peer_->proxy_port());
  nvc_config_get_settings()->proxy = proxy.c_str();
  size_t seen = peer_->requests().size();
  size_t proxied = peer_->proxy_requests().size();
  std::string target = dir_ + "/c";
  ASSERT_TRUE(download("/updates/f", target, nullptr, true));
  EXPECT_EQ(nvpeers::read_text(target), "from controller");
  auto got = requests_since(seen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sni, nvpeers::Peer::controller_name());
  EXPECT_EQ(got[0].client_cn, "test-host");
  EXPECT_EQ(got[0].path, "/updates/f");
  EXPECT_EQ(peer_->proxy_requests().size(), proxied + 1);
}

TEST_F(HttpApiTest, DownloadFailsWhenTheFileCannotBeMade) {
  peer_->set_routes(R"({"default": {"body": "x"}})");
  std::string blocker = dir_ + "/plain-file";
  nvpeers::write_text(blocker, "");
  LogCapture log;
  EXPECT_FALSE(download("/f", blocker + "/under/file", nullptr));
  EXPECT_NE(log.take().find("NVC00807E [nvc_http_download] Unable to create file " + blocker),
            std::string::npos);
}

TEST_F(HttpApiTest, SimpleRequestsAndReads) {
  peer_->set_routes(R"({"default": {"status": 200, "echo": true}})");
  nvc_http_conn cn = conn();
  nvtest::Session s(nvc_http_open(&cn));
  ASSERT_TRUE(s);
  size_t seen = peer_->requests().size();
  uint8_t buf[64];
  const uint8_t body[] = "hello body";
  EXPECT_EQ(nvc_http_request_simple(s.get(), "/echo", body, 10, buf, 5), 5);
  EXPECT_EQ(nvc_http_get_remaining(s.get()), 5);
  EXPECT_EQ(nvc_http_recv(s.get(), buf + 5, 64), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 10), "hello body");
  EXPECT_EQ(nvc_http_recv(s.get(), buf, 64), 0);
  EXPECT_EQ(nvc_http_request_simple(s.get(), "/get", nullptr, 0, buf, 64), 0);
  EXPECT_EQ(nvc_http_get_response_code(s.get()), 200);
  EXPECT_EQ(nvc_http_request_simple(s.get(), "/neg", body, -1, buf, 64), -1);
  EXPECT_EQ(nvc_http_request_simple(s.get(), "/neg", body, 1, buf, -1), -1);
  EXPECT_EQ(nvc_http_recv(s.get(), buf, -1), -1);
  auto got = requests_since(seen);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[1].method, "GET");
}

TEST_F(HttpApiTest, WaitNeedsAnOpenStream) {
  peer_->set_routes(R"({"default": {"status": 200, "body": "0123456789", "delay_ms": 0}})");
  nvc_http_conn cn = conn();
  nvtest::Session s(nvc_http_open(&cn));
  {
    LogCapture log;
    nvc_http_wait(s.get(), 10);
    EXPECT_NE(log.take().find("NVC00813T [nvc_http_wait] HTTP socket not in waitable state"),
              std::string::npos);
  }
  uint8_t buf[4];
  int32_t n = nvc_http_request(s.get(), "/s", nullptr, 0, nullptr, 0, buf, 4, 0, NVC_HTTP_GET,
                               true);
  ASSERT_TRUE(n == 4 || n == -11) << n;
  EXPECT_GE(nvc_http_get_wait_fd(s.get()), 0);
}

}  // namespace
