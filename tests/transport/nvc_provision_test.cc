#include "transport/nvc_provision.h"

#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/nvc_json.h"
#include "tests/peers/nvpeers_controller.h"
#include "tests/support/nv_test_util.h"
#include "tests/transport/nvc_identity_fixture.h"
#include "tests/transport/nvc_provision_fixture.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_socket.h"

namespace {

using nvc_test::exists;
using nvc_test::read_file;
using nvc_test::StderrCapture;
using nvc_test::write_file;
using nvpeers::closed_port;

const char pkcs8_marker[] = "-----BEGIN PRIVATE KEY-----";
// An answer with a certificate and a key block of the right forms, each
// holding base64 of no certificate and no key.
const char kGarbagePair[] =
    "{\"body\": \"-----BEGIN CERTIFICATE-----\\nR2FyYmFnZQ==\\n-----END CERTIFICATE-----\\n"
    "-----BEGIN PRIVATE KEY-----\\nR2FyYmFnZQ==\\n-----END PRIVATE KEY-----\\n\"}";
const char pkcs1_marker[] = "-----BEGIN RSA PRIVATE KEY-----";

using Received = nvtest::ProvisionRequest;

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The certificate and key parts of an issued answer, split at the key's line.
std::pair<std::string, std::string> split_answer(const std::string &answer) {
  size_t at = answer.find(pkcs1_marker);
  if (at == std::string::npos) at = answer.find(pkcs8_marker);
  if (at == std::string::npos) return {answer, ""};
  return {answer.substr(0, at), answer.substr(at)};
}

std::string common_name_of(const std::string &cert_path) {
  std::string out;
  FILE *pipe = popen(("openssl x509 -noout -subject -nameopt multiline -in '" + cert_path +
                      "' | sed -n 's/^ *commonName *= *//p'")
                         .c_str(),
                     "r");
  if (!pipe) return out;
  char line[256];
  if (fgets(line, sizeof(line), pipe)) out = line;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int64_t g_now = 0;
int64_t test_clock() { return g_now; }

class ProvisionTest : public nvtest::ProvisionServiceTest<nvc_test::SettingsTest> {
 protected:
  static void SetUpTestSuite() {
    nvc_json_init();
    ASSERT_TRUE(nvc_socket_init());
    nvpeers::clear_proxy_environment();
    ProvisionServiceTest::SetUpTestSuite();
  }

  void SetUp() override {
    SettingsTest::SetUp();
    ASSERT_TRUE(service_->ok()) << "the provisioning service did not start";
    ASSERT_FALSE(prov_->cert.empty());
    // The provisioning identity is a fixture: nothing in the agent writes it.
    write_file(root_entry("prov_crt.pem"), read_file(prov_->cert));
    write_file(root_entry("prov_key.pem"), read_file(prov_->key));
    ca_ = service_->dirs().pki + "/ca.crt";
    s_->ca_cert_path = ca_.c_str();
    s_->controller_host = "127.0.0.1";
    s_->controller_port = service_port("https");
    s_->primary_controller_host = s_->controller_host;
    s_->primary_controller_port = s_->controller_port;
    s_->host_type = NVC_HOST_TYPE_STANDALONE;
    script("{}");
    seen_ = received().size();
  }

  void set_key(const char *key) {
    ASSERT_TRUE(nvc_config_store_api_key(key));
    nvc_config_load_api_key();
  }
  bool key_entry_exists() const { return exists(share_entry("agent_api_key")); }

  std::string ca_;
};

TEST_F(ProvisionTest, FreshHostTradesItsKeyForAnOwnerOnlyPair) {
  struct {
    const char *form;
    const char *marker;
    bool https;
  } cases[] = {{"pkcs8", pkcs8_marker, true},
               {"pkcs1", pkcs1_marker, true},
               {"pkcs8", pkcs8_marker, false},
               // The CA's certificate after the host's: the chain is kept.
               {"chained", pkcs8_marker, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.form) + (c.https ? " over HTTPS" : " over plain HTTP"));
    s_->use_https = c.https;
    s_->controller_port = service_port(c.https ? "https" : "http");
    script(std::string("{\"default\": {\"issue\": \"") + c.form + "\"}}");
    set_key("Kfresh-1234");
    // A world-readable key left by an earlier attempt, with a second name:
    // the new key must not be written into that file.
    write_file(key_, "stale\n");
    chmod(key_.c_str(), 0644);
    std::string spy = dir_ + "/spy";
    unlink(spy.c_str());
    ASSERT_EQ(link(key_.c_str(), spy.c_str()), 0);
    unlink(cert_.c_str());
    size_t before = received().size();

    nvc_provision::error_description error;
    StderrCapture capture;
    ASSERT_TRUE(nvc_config_provision_host(-1, &error));
    std::string log = capture.text();

    std::vector<Received> got = received();
    ASSERT_EQ(got.size(), before + 1);
    const Received &r = got.back();
    EXPECT_EQ(r.kind, "provision");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/ravek/unified/agent/master/new");
    // Without TLS the host has no certificate to show, and names itself in a header.
    EXPECT_EQ(r.client_cn, c.https ? kProvisioningCn : "");
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto &h : r.headers)
      if (h.first.rfind("X-", 0) == 0 || h.first == "Content-Type") ours.push_back(h);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"X-Norvane-API-Key", "Kfresh-1234"},
        {"X-Norvane-Inst-Type", "host"},
        {"Content-Type", "application/json"}};
    if (!c.https)
      expected.emplace_back("X-SSL-Certificate-Subject",
                            "/C=" NV_CERT_COUNTRY "/ST=" NV_CERT_STATE
                            "/O=Norvane, inc./OU=00000000-0000-0000-0000-000000000000/OU=host"
                            "/CN=00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(ours, expected);
    json_error_t json_error;
    json_t *body = json_loads(r.body.c_str(), 0, &json_error);
    ASSERT_TRUE(body) << r.body;
    EXPECT_STREQ(json_string_value(json_object_get(body, "environment_type")), "datacenter");
    EXPECT_EQ(json_object_get(body, "time_remaining"), nullptr);
    json_decref(body);

    auto parts = split_answer(r.answer);
    EXPECT_EQ(parts.second.rfind(c.marker, 0), 0u);
    EXPECT_EQ(read_file(cert_), parts.first);
    EXPECT_EQ(read_file(key_), parts.second);
    struct stat st;
    ASSERT_EQ(stat(key_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(spy), "stale\n");
    EXPECT_EQ(error.ByteSizeLong(), 0u) << error.DebugString();
    EXPECT_FALSE(key_entry_exists());
    EXPECT_EQ(s_->api_key, nullptr);
    EXPECT_NE(log.find("NVC00080I [nvc_config_provision_host] Fetched host certificate \"" + cert_ +
                       "\", \"" + key_ + "\""),
              std::string::npos)
        << log;
  }
}

TEST_F(ProvisionTest, PermanentRedirectMakesTheTargetTheHomeController) {
  s_->default_controller = 1;
  std::string target = "https://127.0.0.1:" + std::to_string(service_port("https")) +
                       "/ravek/unified/agent/master/new";
  script("{\"answers\": [{\"status\": 308, \"headers\": [[\"Location\", \"" + target +
         "\"]]}], \"default\": {\"issue\": \"pkcs8\"}}");
  set_key("Kredirected");
  nvc_provision::error_description error;
  ASSERT_TRUE(nvc_config_provision_host(-1, &error));
  EXPECT_EQ(new_requests().size(), 2u);
  EXPECT_EQ(read_file(root_entry("home_controller_host")), "127.0.0.1\n");
  EXPECT_EQ(read_file(root_entry("home_controller_port")),
            std::to_string(service_port("https")) + "\n");
}

TEST_F(ProvisionTest, RefusedOrUnstoredAnswersLeaveNothingBehind) {
  struct {
    const char *name;
    const char *answer;
    const char *originator;
    const char *code;
    const char *description;  // null: the attempt's default
    uint32_t wait_hint;       // 0: the attempt's random default
    uint32_t timeout;
    std::string log;
    // A directory in the share directory's etc where a file of the pair
    // belongs, so that its store cannot land; null for none.
    const char *blocked = nullptr;
  } cases[] = {
      {"EC private key", "{\"issue\": \"ec\"}", "agent", "request_error", nullptr, 0, 120,
       "NVC00076E [nvc_config_provision_host] No private key eyecatcher in the provisioning "
       "response"},
      {"encrypted PKCS#8 key", "{\"issue\": \"encrypted\"}", "agent", "request_error", nullptr, 0,
       120, "NVC00076E"},
      {"not PEM at all", "{\"body\": \"hello\"}", "agent", "request_error", nullptr, 0, 120,
       "NVC00076E"},
      {"key without a certificate", "{\"issue\": \"key_only\"}", "agent", "request_error", nullptr,
       0, 120, "NVC00076E"},
      // Marker lines around what no TLS library loads: credentials that
      // would fail every connection.
      {"garbage between the markers", kGarbagePair, "agent", "request_error", nullptr, 0, 120,
       "NVC00117E [nvc_config_provision_host] Certificate and private key in the provisioning "
       "response do not load or do not belong together"},
      {"key of another pair", "{\"issue\": \"mismatched\"}", "agent", "request_error", nullptr,
       0, 120, "NVC00117E"},
      {"key cut short", "{\"issue\": \"truncated_key\"}", "agent", "request_error", nullptr, 0,
       120, "NVC00117E"},
      {"garbage in the chain", "{\"issue\": \"garbled_chain\"}", "agent", "request_error",
       nullptr, 0, 120, "NVC00117E"},
      {"asset not yet claimed",
       "{\"status\": 404, \"json\": {\"originator\": \"deploy\", \"code\": \"not_found\", "
       "\"description\": \"Asset not claimed\", \"retry_wait_hint\": 7}}",
       "deploy", "not_found", "Asset not claimed", 7, 900,
       "NVC00120E [nvc_config_provision_host] Unable to provision an agent: (deploy/not_found) "
       "Asset not claimed"},
      {"service busy with its hints",
       "{\"status\": 503, \"json\": {\"code\": \"busy\", \"retry_wait_hint\": 5, "
       "\"retry_timeout\": 60}}",
       "ravek", "busy", "Response HTTP code is 503", 5, 60, "NVC00120E"},
      {"error that is not JSON", "{\"status\": 404, \"body\": \"<html>\"}", "ravek",
       "request_error", "Response HTTP code is 404", 0, 120,
       "Unable to provision an agent: (ravek/request_error) Response HTTP code is 404"},
      {"certificate that cannot be stored", "{\"issue\": \"pkcs8\"}", "agent",
       "storage_error", nullptr, 0, 120,
       "NVC00077E [nvc_config_provision_host] Could not save \"" + cert_ +
           "\": (21) Is a directory",
       "host_crt.pem"},
      {"key that cannot be stored", "{\"issue\": \"pkcs8\"}", "agent", "storage_error", nullptr,
       0, 120,
       "NVC00078E [nvc_config_provision_host] Could not save \"" + key_ +
           "\": (21) Is a directory",
       "host_key.pem"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    script(std::string("{\"default\": ") + c.answer + "}");
    set_key("Krefused");
    std::filesystem::remove_all(cert_);
    std::filesystem::remove_all(key_);
    if (c.blocked) {
      ASSERT_EQ(mkdir(share_entry(c.blocked).c_str(), 0755), 0);
    }
    std::vector<std::string> files = files_in(share_ + "/etc");
    size_t before = received().size();
    nvc_provision::error_description error;
    StderrCapture capture;
    EXPECT_FALSE(nvc_config_provision_host(-1, &error));
    std::string log = capture.text();
    EXPECT_EQ(received().size(), before + 1);
    EXPECT_FALSE(std::filesystem::is_regular_file(cert_));
    EXPECT_FALSE(std::filesystem::is_regular_file(key_));
    EXPECT_EQ(files_in(share_ + "/etc"), files);
    EXPECT_TRUE(key_entry_exists());
    EXPECT_STREQ(s_->api_key, "Krefused");
    EXPECT_EQ(error.originator(), c.originator);
    EXPECT_EQ(error.error_code(), c.code);
    EXPECT_EQ(error.description(),
              c.description ? c.description : "Failed to issue provisioning request");
    if (c.wait_hint) {
      EXPECT_EQ(error.retry_wait_hint(), c.wait_hint);
    } else {
      EXPECT_GE(error.retry_wait_hint(), 30u);
      EXPECT_LT(error.retry_wait_hint(), 60u);
    }
    EXPECT_EQ(error.retry_timeout(), c.timeout);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(ProvisionTest, AttemptsThatCannotStartSendNothing) {
  const std::string long_key(300, 'k');
  struct {
    const char *name;
    const char *key;
    nvc_config_host_type type;
    const char *code;
    const char *log;
    bool leftover_kept;
  } cases[] = {
      {"no key on a standalone host", nullptr, NVC_HOST_TYPE_STANDALONE, "prereq_not_met",
       "NVC00070E [nvc_config_provision_host] No API key configured, cannot automatically "
       "provision the host in the environment that doesn't support autoclaim",
       true},
      {"no key on cloudstack", nullptr, NVC_HOST_TYPE_CLOUDSTACK, "prereq_not_met", "NVC00070E",
       true},
      {"key on a cloud host without its metadata", "Kcloud", NVC_HOST_TYPE_AMAZON_EC2,
       "request_error",
       "NVC00069E [nvc_config_provision_host] Failed to fetch auto deployment document and "
       "identity token",
       false},
      {"no key on a cloud host without its metadata", nullptr, NVC_HOST_TYPE_MS_AZURE,
       "request_error", "NVC00069E", false},
      {"key too long for its header", long_key.c_str(), NVC_HOST_TYPE_STANDALONE,
       "prereq_not_met", "NVC00071E [nvc_config_provision_host] API key is too long", false},
      {"key holding a line break", "Kbroken\r\nX-Injected: 1", NVC_HOST_TYPE_STANDALONE,
       "prereq_not_met",
       "NVC00391E [nvc_config_provision_host] Header X-Norvane-API-Key holds a line break or NUL; "
       "not sent",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nvc_config_set_api_key(c.key);
    s_->host_type = c.type;
    // A certificate left without its key: the host has no credentials.
    write_file(cert_, "-----BEGIN CERTIFICATE-----\nold\n");
    size_t before = received().size();
    nvc_provision::error_description error;
    StderrCapture capture;
    {
      // A cloud host's claim asks the link-local metadata service first:
      // never from the host's own network.
      std::optional<nv_test::PrivateNetwork> isolated;
      if (nvc_autoclaim_is_supported(c.type)) isolated.emplace();
      EXPECT_FALSE(nvc_config_provision_host(-1, &error));
    }
    std::string log = capture.text();
    EXPECT_EQ(received().size(), before);
    EXPECT_EQ(log.find("Injected"), std::string::npos) << log;
    EXPECT_EQ(error.error_code(), c.code);
    EXPECT_EQ(exists(cert_), c.leftover_kept);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(ProvisionTest, TransportFailuresAreWorthRetrying) {
  set_key("Kunreachable");
  s_->controller_port = closed_port();
  for (uint32_t callers_timeout : {0u, 77u}) {
    nvc_provision::error_description error;
    if (callers_timeout) error.set_retry_timeout(callers_timeout);
    StderrCapture capture;
    EXPECT_FALSE(nvc_config_provision_host(-1, &error));
    std::string log = capture.text();
    EXPECT_EQ(error.originator(), "agent");
    EXPECT_EQ(error.error_code(), "request_error");
    EXPECT_EQ(error.description(), "Failed to issue provisioning request");
    EXPECT_GE(error.retry_wait_hint(), 30u);
    EXPECT_LT(error.retry_wait_hint(), 60u);
    EXPECT_EQ(error.retry_timeout(), callers_timeout ? callers_timeout : 120u);
    EXPECT_NE(log.find("NVC00074E [nvc_config_provision_host] Could not issue provisioning request"),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(key_entry_exists());
}

TEST_F(ProvisionTest, ReprovisioningNeverLeavesTheHostWithoutItsPair) {
  const std::string old_cert = "-----BEGIN CERTIFICATE-----\nold\n";
  const std::string old_key = "-----BEGIN PRIVATE KEY-----\nold\n";
  enum { none, cert_is_dir, key_is_dir };
  struct {
    const char *name;
    const char *answer;
    int obstacle;
    bool ok;
  } cases[] = {
      {"new pair saved", "{\"issue\": \"pkcs8\"}", none, true},
      {"service refuses", "{\"status\": 500, \"json\": {\"code\": \"down\"}}", none, false},
      {"EC key in the answer", "{\"issue\": \"ec\"}", none, false},
      {"garbage between the markers", kGarbagePair, none, false},
      {"key of another pair", "{\"issue\": \"mismatched\"}", none, false},
      // The second rename fails after the key was replaced: the old key comes back.
      {"certificate cannot be replaced", "{\"issue\": \"pkcs8\"}", cert_is_dir, false},
      {"key cannot be replaced", "{\"issue\": \"pkcs8\"}", key_is_dir, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cert_);
    std::filesystem::remove_all(key_);
    write_file(cert_, old_cert);
    write_file(key_, old_key);
    chmod(key_.c_str(), 0600);
    ASSERT_TRUE(nvc_config_store_registration("HOST-UUID", nullptr));
    // A non-empty directory where a file of the pair belongs refuses the rename.
    const std::string *blocked =
        c.obstacle == cert_is_dir ? &cert_ : c.obstacle == key_is_dir ? &key_ : nullptr;
    if (blocked) {
      unlink(blocked->c_str());
      mkdir(blocked->c_str(), 0755);
      write_file(*blocked + "/inside", "x");
    }
    nvc_config_set_api_key("Kreprovision");
    script(std::string("{\"default\": ") + c.answer + "}");
    size_t before = received().size();

    EXPECT_EQ(nvc_config_reprovision_host(), c.ok);
    std::vector<Received> got = received();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().client_cn, kProvisioningCn);
    for (const char *temp : {"tmp_key.pem", "tmp_crt.pem", "old_key.pem"})
      EXPECT_FALSE(exists(share_entry(temp))) << temp;
    EXPECT_STREQ(nvc_config_get_host_cert_path(), cert_.c_str());
    EXPECT_STREQ(nvc_config_get_host_key_path(), key_.c_str());
    if (c.ok) {
      auto parts = split_answer(got.back().answer);
      EXPECT_EQ(read_file(cert_), parts.first);
      EXPECT_EQ(read_file(key_), parts.second);
      struct stat st;
      ASSERT_EQ(stat(key_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_FALSE(nvc_config_is_registered());
      EXPECT_FALSE(exists(root_entry("host_uuid")));
    } else {
      if (c.obstacle != cert_is_dir) {
        EXPECT_EQ(read_file(cert_), old_cert);
      }
      if (c.obstacle != key_is_dir) {
        EXPECT_EQ(read_file(key_), old_key);
      }
      EXPECT_TRUE(nvc_config_is_registered());
    }
  }
}

TEST_F(ProvisionTest, ValidationAsksWithTheHostCertificate) {
  // Without credentials nothing is asked.
  EXPECT_FALSE(nvc_config_validate_key("Kvalid"));
  EXPECT_TRUE(new_requests().empty());

  script("{\"valid_keys\": [\"Kvalid\"]}");
  nvpeers::Cert host = nvpeers::make_client_cert(dir_, "validated-host");
  std::filesystem::copy_file(host.cert, cert_);
  std::filesystem::copy_file(host.key, key_);
  EXPECT_FALSE(nvc_config_validate_key(""));
  EXPECT_FALSE(nvc_config_validate_key(nullptr));
  EXPECT_TRUE(nvc_config_validate_key("Kvalid"));
  EXPECT_FALSE(nvc_config_validate_key("Kother"));
  std::vector<Received> got = new_requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/ravek/validate/Kvalid");
  EXPECT_EQ(got[0].client_cn, "validated-host");
  EXPECT_EQ(got[1].path, "/ravek/validate/Kother");
}

TEST_F(ProvisionTest, ValidationKeyStaysOneSegmentOfThePath) {
  nvpeers::Cert host = nvpeers::make_client_cert(dir_, "validated-host");
  std::filesystem::copy_file(host.cert, cert_);
  std::filesystem::copy_file(host.key, key_);
  s_->debug_http = 1;
  const struct {
    const char *key;
    const char *path;  // as the service received it
  } cases[] = {
      {"SECRET-plain.1_2~3", "/ravek/validate/SECRET-plain.1_2~3"},
      {"SECRET/../../unified/agent/master/new",
       "/ravek/validate/SECRET%2F..%2F..%2Funified%2Fagent%2Fmaster%2Fnew"},
      {"?SECRET=1&k=2", "/ravek/validate/%3FSECRET%3D1%26k%3D2"},
      {"SECRET#fragment", "/ravek/validate/SECRET%23fragment"},
      {"SECRET key 100%", "/ravek/validate/SECRET%20key%20100%25"},
      {"SECRET\xc3\xa9", "/ravek/validate/SECRET%C3%A9"},
      // Whole dot segments would take the segment before them away.
      {"..", "/ravek/validate/%2E%2E"},
      {".", "/ravek/validate/%2E"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    seen_ = received().size();
    StderrCapture capture;
    EXPECT_FALSE(nvc_config_validate_key(c.key));
    std::string log = capture.text();
    // A request sent elsewhere falls outside the service and is not one of
    // its records.
    std::vector<Received> got = new_requests();
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].kind, "validate");
      EXPECT_EQ(got[0].method, "GET");
      EXPECT_EQ(got[0].path, c.path);
    }
    // Every line that shows the URL shows the key masked, encoded or not.
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("GET /ravek/validate/") +
                       std::string(strlen(c.path) - strlen("/ravek/validate/"), '*') + " "),
              std::string::npos)
        << log;
  }
}

TEST_F(ProvisionTest, TheKeyNeverReachesTheLog) {
  // Everything the agent logs, HTTP traces included.
  s_->debug_http = 1;
  const char key[] = "SECRET-Kq7Zx";
  set_key(key);
  StderrCapture capture;
  nvc_provision::error_description error;
  ASSERT_TRUE(nvc_config_provision_host(45, &error));
  // The key the host provisioned with is valid; another is refused.
  EXPECT_TRUE(nvc_config_validate_key(key));
  EXPECT_FALSE(nvc_config_validate_key("SECRET-other"));
  std::string log = capture.text();
  EXPECT_EQ(log.find("SECRET-"), std::string::npos) << log;
  // The traces were there, with the key masked.
  EXPECT_NE(log.find("X-Norvane-API-Key: ****"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /ravek/validate/****"), std::string::npos) << log;
  // The body carries the caller's budget.
  std::vector<Received> got = new_requests();
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.front().body.find(",\"time_remaining\":45}"), std::string::npos);
  EXPECT_EQ(got.back().client_cn, common_name_of(cert_));
}

TEST_F(ProvisionTest, BudgetLeftCountsFromTheFirstAttempt) {
  nvc_provision_set_clock(test_clock);
  nvc_provision::error_description error;
  error.set_retry_timeout(120);
  struct {
    int32_t prov_timeout;
    int64_t elapsed;
    uint32_t left;
  } cases[] = {
      {0, 0, 0},      {0, -5, 0},    {-1, 0, 120},  {-1, 119, 1},
      {-1, 120, 0},   {-1, 500, 0},  {30, 10, 20},  {30, 31, 0},
  };
  const int64_t start = 1700000000;
  for (const auto &c : cases) {
    s_->prov_timeout = c.prov_timeout;
    g_now = start + c.elapsed;
    EXPECT_EQ(nvc_config_provision_time_left(start, error), c.left)
        << c.prov_timeout << " after " << c.elapsed << " s";
  }
  nvc_provision_set_clock(nullptr);
}

}  // namespace
