#include "lifecycle/nvc_autoclaim.h"

#include <jansson.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "runtime/nvc_json.h"
#include "tests/transport/nvc_identity_fixture.h"

namespace {

using nvc_test::StderrCapture;

struct json_deleter {
  void operator()(json_t *value) const { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

struct built {
  bool ok = false;
  std::string body;
  std::string token;
};

built fetch(int64_t time_remaining) {
  nvc_buffer body{};
  nvc_buffer token{};
  built out;
  out.ok = nvc_autoclaim_fetch_registration_body_identity_token(time_remaining, &body, &token);
  out.body.assign(reinterpret_cast<const char *>(body.data), body.len);
  out.token.assign(reinterpret_cast<const char *>(token.data), token.len);
  EXPECT_EQ(body.data[body.len], '\0');
  EXPECT_EQ(token.data[token.len], '\0');
  nvc_buffer_free(&body);
  nvc_buffer_free(&token);
  return out;
}

std::set<std::string> strings_of(json_t *array) {
  std::set<std::string> out;
  for (size_t i = 0; i < json_array_size(array); ++i)
    out.insert(json_string_value(json_array_get(array, i)));
  return out;
}

// Runs setup (shell commands) and then the body's construction in a child of
// its own network and host-name namespaces; the body text, or "" when the
// child failed.
std::string body_in_namespace(const char *host_name, const char *setup) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) _exit(2);
    if (sethostname(host_name, strlen(host_name)) != 0) _exit(3);
    if (system(setup) != 0) _exit(4);
    built b = fetch(-1);
    if (!b.ok || write(fds[1], b.body.data(), b.body.size()) < 0) _exit(5);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char chunk[4096];
  // Bounded: the child needs well under a second.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(fds[0], chunk, sizeof(chunk));
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

class AutoclaimTest : public nvc_test::SettingsTest {
 protected:
  static void SetUpTestSuite() { nvc_json_init(); }
  void SetUp() override {
    SettingsTest::SetUp();
    s_->host_type = NVC_HOST_TYPE_STANDALONE;
  }
};

TEST_F(AutoclaimTest, OnlyCloudIdentitiesCanBeClaimedWithoutAKey) {
  struct {
    nvc_config_host_type type;
    bool supported;
  } cases[] = {
      {NVC_HOST_TYPE_UNKNOWN, false},   {NVC_HOST_TYPE_STANDALONE, false},
      {NVC_HOST_TYPE_AMAZON_EC2, true}, {NVC_HOST_TYPE_CLOUDSTACK, false},
      {NVC_HOST_TYPE_MS_AZURE, true},   {NVC_HOST_TYPE_AMAZON_ECS, true},
  };
  for (const auto &c : cases) EXPECT_EQ(nvc_autoclaim_is_supported(c.type), c.supported) << c.type;
}

TEST_F(AutoclaimTest, DatacenterBodyNamesTheHostAndItsReportableAddresses) {
  // A name with a quote and upper case: the body stays one valid document
  // and carries the name lower-cased.
  std::string text = body_in_namespace(
      "Build\"Host",
      "ip link set lo up && ip addr add 10.1.2.3/32 dev lo && ip addr add 8.8.8.8/32 dev lo && "
      "ip -6 addr add 2001:db8::1/128 dev lo");
  json_error_t error;
  json_ptr root(json_loads(text.c_str(), 0, &error));
  ASSERT_TRUE(root) << text;
  EXPECT_STREQ(json_string_value(json_object_get(root.get(), "environment_type")), "datacenter");
  EXPECT_STREQ(json_string_value(json_object_get(root.get(), "local_hostname")), "build\"host");
  EXPECT_EQ(strings_of(json_object_get(root.get(), "ip_addresses")),
            (std::set<std::string>{"10.1.2.3", "8.8.8.8", "2001:db8::1"}));
  EXPECT_EQ(json_object_get(root.get(), "time_remaining"), nullptr);

  // Loopback is never reported.
  text = body_in_namespace("lonely", "ip link set lo up");
  EXPECT_NE(text.find("\"local_hostname\":\"lonely\",\"ip_addresses\":[]}"), std::string::npos)
      << text;
}

TEST_F(AutoclaimTest, TimeBudgetIsTheLastMemberWhenGiven) {
  struct {
    int64_t time_remaining;
    const char *ending;  // null: no member
  } cases[] = {{-1, nullptr}, {0, ",\"time_remaining\":0}"}, {45, ",\"time_remaining\":45}"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.time_remaining);
    StderrCapture capture;
    built b = fetch(c.time_remaining);
    std::string log = capture.text();
    ASSERT_TRUE(b.ok);
    EXPECT_TRUE(b.token.empty());
    EXPECT_EQ(b.body.rfind("{\"environment_type\":\"datacenter\"", 0), 0u) << b.body;
    if (c.ending) {
      EXPECT_EQ(b.body.substr(b.body.size() - strlen(c.ending)), c.ending);
    } else {
      EXPECT_EQ(b.body.find("time_remaining"), std::string::npos);
    }
    json_error_t error;
    EXPECT_TRUE(json_ptr(json_loads(b.body.c_str(), 0, &error))) << b.body;
    EXPECT_NE(log.find("NVC01413D [nvc_autoclaim_fetch_registration_body_identity_token] "
                       "Provisioning request body: " + b.body + "\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(AutoclaimTest, ServiceErrorsFillTheDescription) {
  struct {
    const char *name;
    uint32_t status;
    const char *text;
    const char *originator;
    const char *code;
    const char *description;
    uint32_t wait_hint;
    uint32_t timeout;
    bool not_deployed;
  } cases[] = {
      {"every member given", 503,
       "{\"originator\":\"deploy\",\"code\":\"busy\",\"description\":\"Try later\","
       "\"retry_wait_hint\":5,\"retry_timeout\":60}",
       "deploy", "busy", "Try later", 5, 60, false},
      {"not JSON", 404, "<html>gone</html>", "ravek", "request_error", "Response HTTP code is 404",
       41, 120, false},
      {"empty body", 502, "", "ravek", "request_error", "Response HTTP code is 502", 41, 120, false},
      {"integer code of an unclaimed asset", 404, "{\"code\":404,\"originator\":\"deploy\"}",
       "deploy", "404", "Response HTTP code is 404", 41, 900, true},
      {"unclaimed asset with its own timeout", 404,
       "{\"code\":404,\"originator\":\"deploy\",\"retry_timeout\":60}", "deploy", "404",
       "Response HTTP code is 404", 41, 60, true},
      {"not_found of the deployment service", 404,
       "{\"code\":\"not_found\",\"originator\":\"deploy\",\"retry_wait_hint\":7}", "deploy",
       "not_found", "Response HTTP code is 404", 7, 900, true},
      {"not_found of another originator", 404, "{\"code\":\"not_found\"}", "ravek", "not_found",
       "Response HTTP code is 404", 41, 120, false},
      {"ill-typed members take the defaults", 400,
       "{\"code\":true,\"originator\":5,\"description\":[],\"retry_wait_hint\":\"9\","
       "\"retry_timeout\":-1}",
       "ravek", "request_error", "Response HTTP code is 400", 41, 120, false},
      {"a number past 32 bits is ill-typed", 400, "{\"retry_wait_hint\":4294967296}", "ravek",
       "request_error", "Response HTTP code is 400", 41, 120, false},
      {"a JSON value that is not an object", 500, "[1,2]", "ravek", "request_error",
       "Response HTTP code is 500", 41, 120, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The attempt's defaults, as provisioning sets them.
    nvc_provision::error_description error;
    error.set_originator("agent");
    error.set_error_code("request_error");
    error.set_description("Failed to issue provisioning request");
    error.set_retry_wait_hint(41);
    error.set_retry_timeout(120);
    StderrCapture capture;
    nvc_autoclaim_provision_error(c.status, c.text, &error);
    std::string log = capture.text();
    EXPECT_EQ(error.originator(), c.originator);
    EXPECT_EQ(error.error_code(), c.code);
    EXPECT_EQ(error.description(), c.description);
    EXPECT_EQ(error.retry_wait_hint(), c.wait_hint);
    EXPECT_EQ(error.retry_timeout(), c.timeout);
    EXPECT_EQ(nvc_autoclaim_is_not_deployed(error), c.not_deployed);
    char line[512];
    snprintf(line, sizeof(line),
             "NVC01407D [nvc_autoclaim_provision_error] Provisioning service error: "
             "(%u/%s/%s): %s; timeout %u s, next %u s\n",
             c.status, c.originator, c.code, c.description, c.timeout, c.wait_hint);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

}  // namespace
