/*
 * Tests autoclaim: which host types can be claimed without a key, the datacenter body built for a
 * standalone host, where the time budget goes, and how a provisioning service's error answer fills
 * an error description. The EC2, Azure and ECS claims run through run_in_cloud against scripted
 * metadata services, with claim_as or ecs_claim on the child's side. The child prints an ok/failed
 * line, the token line and the body, and read_claim splits that text back. Captured stderr or the
 * run's log is checked both for the expected lines and for tokens that must never appear.
 */
#include "lifecycle/nvc_autoclaim.h"

#include <jansson.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lifecycle/nvc_container_ecs.h"
#include "runtime/nvc_json.h"
#include "runtime/zrt_system.h"
#include "tests/lifecycle/nvc_cloud_world.h"
#include "tests/transport/nvc_identity_fixture.h"
#include "transport/nvc_socket.h"

namespace {

using nvc_test::StderrCapture;

// Lets json_ptr drop its jansson reference when it goes out of scope, so parsed documents are
// freed on every path, including a failed ASSERT.
struct json_deleter {
  void operator()(json_t *value) const { json_decref(value); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// One fetch's outcome, copied into strings so that the buffers can be freed straight away.
struct built {
  bool ok = false;
  std::string body;
  std::string token;
};

// Starts from zeroed buffers, copies out exactly len bytes of each, then frees both buffers.
built fetch(int64_t time_remaining) {
  nvc_buffer body{};
  nvc_buffer token{};
  built out;
  out.ok = nvc_autoclaim_fetch_registration_body_identity_token(time_remaining, &body, &token);
  out.body.assign(reinterpret_cast<const char *>(body.data), body.len);
  out.token.assign(reinterpret_cast<const char *>(token.data), token.len);
  // Both results must carry a NUL one past len, so data can be used as a C string.
  EXPECT_EQ(body.data[body.len], '\0');
  EXPECT_EQ(token.data[token.len], '\0');
  nvc_buffer_free(&body);
  nvc_buffer_free(&token);
  return out;
}

// Turns the array's strings into a set, so address lists compare without regard to order.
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
  // The pipe carries the body text from the child back to the parent.
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The child's own network and host-name namespaces keep the addresses and name set below away
    // from the host; exit codes 2 to 5 tell which step failed.
    if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) _exit(2);
    if (sethostname(host_name, strlen(host_name)) != 0) _exit(3);
    // The setup commands run inside the new network namespace, so their addresses are the only
    // ones the body can see besides loopback.
    if (system(setup) != 0) _exit(4);
    // -1 asks for a body without a time budget.
    built b = fetch(-1);
    if (!b.ok || write(fds[1], b.body.data(), b.body.size()) < 0) _exit(5);
    _exit(0);
  }
  // Closing the write end here lets read return 0 once the child exits.
  close(fds[1]);
  std::string text;
  char chunk[4096];
  // Bounded: the child needs well under a second.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // Each wait is limited to 30000 ms; a time-out or poll error kills the child and keeps
    // whatever text was read.
    if (poll(&p, 1, 30000) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(fds[0], chunk, sizeof(chunk));
    // 0 is end of file after the child has ended; a read error also ends the loop.
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // The child is reaped even after SIGKILL, and a killed child then fails the WIFEXITED check.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

// The JSON layer is set up once per suite, and each test starts with a standalone host, so fetch
// builds the datacenter body.
class AutoclaimTest : public nvc_test::SettingsTest {
 protected:
  static void SetUpTestSuite() { nvc_json_init(); }
  void SetUp() override {
    SettingsTest::SetUp();
    s_->host_type = NVC_HOST_TYPE_STANDALONE;
  }
};

// Only EC2, Azure and ECS can be claimed without a key; the other three types must report false.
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

// Private, public and IPv6 addresses on loopback are all reported, and with no budget there is no
// time_remaining member.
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
  // "Build\"Host" comes back lower-cased as one string value, so the quote was escaped rather than
  // ending the value.
  EXPECT_STREQ(json_string_value(json_object_get(root.get(), "local_hostname")), "build\"host");
  EXPECT_EQ(strings_of(json_object_get(root.get(), "ip_addresses")),
            (std::set<std::string>{"10.1.2.3", "8.8.8.8", "2001:db8::1"}));
  EXPECT_EQ(json_object_get(root.get(), "time_remaining"), nullptr);

  // Loopback is never reported.
  text = body_in_namespace("lonely", "ip link set lo up");
  // A loopback holding only its own addresses yields an empty ip_addresses array directly after
  // local_hostname, closing the object.
  EXPECT_NE(text.find("\"local_hostname\":\"lonely\",\"ip_addresses\":[]}"), std::string::npos)
      << text;
}

// -1 leaves the member out, while 0 and 45 both appear as the object's last member.
TEST_F(AutoclaimTest, TimeBudgetIsTheLastMemberWhenGiven) {
  struct {
    int64_t time_remaining;
    const char *ending;  // null: no member
  } cases[] = {{-1, nullptr}, {0, ",\"time_remaining\":0}"}, {45, ",\"time_remaining\":45}"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.time_remaining);
    // Stderr is captured while fetch runs so that the debug line carrying the full body can be
    // matched.
    StderrCapture capture;
    built b = fetch(c.time_remaining);
    std::string log = capture.text();
    ASSERT_TRUE(b.ok);
    // A standalone host has no identity token, so ok comes with an empty token.
    EXPECT_TRUE(b.token.empty());
    // rfind with position 0 returns 0 only when the body starts with the prefix.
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

// The table shows the rules: a member is taken only when it has the right type, meaning strings
// for originator and description, a string or integer for code, and non-negative integers within
// 32 bits for the wait hint and timeout. A missing originator becomes "ravek", and without a
// string description the text becomes "Response HTTP code is N". A 404 whose code is 404 or the
// deployment service's "not_found" counts as not deployed and raises the timeout to 900 unless the
// answer gives one, e.g. 60.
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
    // These defaults mirror a provisioning attempt; cases without members keep request_error, 41
    // and 120.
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
    // The expected log line is rebuilt from the case's own fields, so the message format is
    // checked as well.
    char line[512];
    snprintf(line, sizeof(line),
             "NVC01407D [nvc_autoclaim_provision_error] Provisioning service error: "
             "(%u/%s/%s): %s; timeout %u s, next %u s\n",
             c.status, c.originator, c.code, c.description, c.timeout, c.wait_hint);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

// ---- cloud environments -----------------------------------------------------------

using namespace nv_cloud_world;

// Registering at namespace scope installs the cloud environment once for the whole binary;
// googletest owns it and sets it up before any test runs.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new cloud_environment);

json_ptr parse(const std::string &text) {
  json_error_t error;
  return json_ptr(json_loads(text.c_str(), 0, &error));
}

std::string text_at(json_t *object, const char *key) {
  const char *value = json_string_value(json_object_get(object, key));
  return value ? value : "<none>";
}

// What one claim in the cloud gave: the child's "ok"/"failed" line, the
// token line, then the body.
struct claim {
  bool ok = false;
  std::string token;
  std::string body;
};

// "ok\nABC\n{...}" gives ok true, token "ABC" and body "{...}"; the body keeps any newlines of its
// own. Output with fewer than two newlines leaves ok false and both strings empty.
claim read_claim(const cloud_run &run) {
  claim c;
  size_t first = run.out.find('\n');
  size_t second = first == std::string::npos ? first : run.out.find('\n', first + 1);
  if (second == std::string::npos) return c;
  c.ok = run.out.compare(0, first, "ok") == 0;
  c.token = run.out.substr(first + 1, second - first - 1);
  c.body = run.out.substr(second + 1);
  return c;
}

// The child's side: the claim of a host of the given type.
std::function<std::string(const std::string &)> claim_as(nvc_config_host_type type,
                                                         int64_t time_remaining = -1) {
  // The argument is ignored; the host type is set in the child's settings before the fetch, so the
  // parent's settings stay unchanged.
  return [type, time_remaining](const std::string &) {
    nvc_config_get_settings()->host_type = type;
    built b = fetch(time_remaining);
    // Empty token and body still produce both newlines, so read_claim can split the text.
    return std::string(b.ok ? "ok\n" : "failed\n") + b.token + "\n" + b.body;
  };
}

// A scripted answer with status 500 and Retry-After 300, used to make one metadata item fail.
const char retry_later[] = "{\"status\": 500, \"headers\": [[\"Retry-After\", \"300\"]]}";
// Lists the interface MACs; each interface's own items lie under this path plus its MAC.
const char macs_path[] = "/latest/meta-data/network/interfaces/macs/";
const char mac_a[] = "0a:1b:2c:3d:4e:01";
const char ec2_document[] =
    "{\n  \"accountId\" : \"123456789012\",\n  \"instanceId\" : \"i-0123456789abcdef0\",\n"
    "  \"region\" : \"us-east-1\",\n  \"imageId\" : \"ami-0abc\"\n}";
// MD5 over "i-0123456789abcdef0" "123456789012" "us-east-1".
const char ec2_token[] = "05CCEF58-AB1C-BF3D-F638-E12BCD562390";
// Signature text that the body must carry back unchanged.
const char pkcs7[] = "MIAGCSqGSIb3DQEHAqCAMIACAQExCzAJBgUrDgMCGgUAMIAGCSqGSIb3DQEHAaCAJIAE\n"
                     "ggHbewogICJhY2NvdW50SWQiIDogIjEyMzQ1Njc4OTAxMiIsCn0=";

// An EC2 instance with one interface, listed with a trailing slash and an
// empty line after it.
std::map<std::string, std::string> ec2_claim_items() {
  // Each path maps to the answer the scripted service gives for it.
  std::string iface = std::string(macs_path) + mac_a;
  return {
      {"/latest/dynamic/instance-identity/document", body_answer(ec2_document)},
      {"/latest/dynamic/instance-identity/pkcs7", pkcs7},
      {macs_path, std::string(mac_a) + "/\n\n"},
      {iface + "/interface-id", "eni-0a1b2c3d\n"},
      {iface + "/vpc-id", "vpc-0abc"},
      {iface + "/owner-id", "123456789012"},
  };
}

// A claim with budget 45 is checked for its token, the order of body members, the parsed values
// and the session-token use.
TEST(AutoclaimEc2, BodyAndTokenComeFromTheInstanceMetadata) {
  cloud_run run = run_in_cloud(metadata_service(script(ec2_claim_items(), true)),
                               claim_as(NVC_HOST_TYPE_AMAZON_EC2, 45));
  ASSERT_EQ(run.failure, "") << run.log;
  claim c = read_claim(run);
  ASSERT_TRUE(c.ok) << run.out << run.log;
  EXPECT_EQ(c.token, ec2_token);
  // Members in their order; the one interface without its slash.
  const std::string expected_start = "{\"environment_type\":\"aws\",\"metadata\":{\"instance_document\":";
  EXPECT_EQ(c.body.compare(0, expected_start.size(), expected_start), 0) << c.body;
  // The "mac/" listing and its empty line yield exactly one interface with the slash dropped, its
  // members in the order mac, id, vpc, owner_id, followed by time_remaining as the last member.
  EXPECT_TRUE(has(c.body, std::string(",\"network_interfaces\":[{\"mac\":\"") + mac_a +
                              "\",\"id\":\"eni-0a1b2c3d\",\"vpc\":\"vpc-0abc\",\"owner_id\":"
                              "\"123456789012\"}]},\"time_remaining\":45}"))
      << c.body;
  json_ptr root = parse(c.body);
  ASSERT_TRUE(root) << c.body;
  json_t *metadata = json_object_get(root.get(), "metadata");
  EXPECT_EQ(text_at(metadata, "instance_document"), ec2_document);
  EXPECT_EQ(text_at(metadata, "pkcs7_signature"), pkcs7);
  EXPECT_EQ(json_array_size(json_object_get(metadata, "network_interfaces")), 1u);
  EXPECT_EQ(json_integer_value(json_object_get(root.get(), "time_remaining")), 45);

  // The session token was asked once and went with every request after it.
  int puts = 0;
  // Requests before the single PUT are not checked; every request after it must carry the session
  // token.
  for (const request &r : run.requests[0]) {
    if (r.method == "PUT") {
      ++puts;
    } else if (puts) {
      EXPECT_EQ(r.header("x-aws-ec2-metadata-token"), token) << r.path;
    }
  }
  EXPECT_EQ(puts, 1);
  // Only the identity token's length, 36, is logged; neither it nor the session token may appear.
  EXPECT_TRUE(has(run.log, "NVC01412D [nvc_autoclaim_fetch_registration_body_identity_token] "
                           "Identity token length: 36"))
      << run.log;
  EXPECT_FALSE(has(run.log, ec2_token)) << run.log;
  EXPECT_FALSE(has(run.log, token)) << run.log;
}

// Service values with quotes, backslashes and a control byte must stay string values: an id
// holding ",\"owner_id\":\"evil" would add a member if copied unescaped, and the counts 2, 3 and 4
// show none was added.
TEST(AutoclaimEc2, ValuesFromTheServiceCannotChangeTheDocument) {
  const std::string document =
      "{\"accountId\": \"1\", \"region\": \"r\", \"instanceId\": \"i\", "
      "\"note\": \"say \\\"hi\\\" \\\\ there\"}\t\n";
  const std::string id = "eni-1\",\"owner_id\":\"evil";
  const std::string vpc = "vpc\\\"}]}";
  const std::string owner = "1\x02\"";
  std::string iface = std::string(macs_path) + mac_a;
  std::map<std::string, std::string> items = ec2_claim_items();
  items["/latest/dynamic/instance-identity/document"] = body_answer(document);
  items[iface + "/interface-id"] = body_answer(id);
  items[iface + "/vpc-id"] = body_answer(vpc);
  items[iface + "/owner-id"] = body_answer(owner);
  cloud_run run = run_in_cloud(metadata_service(script(items)), claim_as(NVC_HOST_TYPE_AMAZON_EC2));
  ASSERT_EQ(run.failure, "") << run.log;
  claim c = read_claim(run);
  ASSERT_TRUE(c.ok) << run.out << run.log;
  json_ptr root = parse(c.body);
  ASSERT_TRUE(root) << c.body;
  json_t *metadata = json_object_get(root.get(), "metadata");
  EXPECT_EQ(json_object_size(root.get()), 2u) << c.body;
  EXPECT_EQ(json_object_size(metadata), 3u) << c.body;
  // The instance document is carried unchanged, including its trailing tab and newline.
  EXPECT_EQ(text_at(metadata, "instance_document"), document);
  json_t *interfaces = json_object_get(metadata, "network_interfaces");
  ASSERT_EQ(json_array_size(interfaces), 1u) << c.body;
  json_t *first = json_array_get(interfaces, 0);
  EXPECT_EQ(json_object_size(first), 4u) << c.body;
  EXPECT_EQ(text_at(first, "id"), id);
  EXPECT_EQ(text_at(first, "vpc"), vpc);
  EXPECT_EQ(text_at(first, "owner_id"), owner);
}

// Each case breaks one item, or removes the service, and expects failure, an empty token, that
// item's own error line, and no NVC01413 body line.
TEST(AutoclaimEc2, EachFailedItemFailsTheClaimWithItsOwnLine) {
  std::string iface = std::string(macs_path) + mac_a;
  struct {
    const char *name;
    std::string path;  // empty: no service at all
    std::string answer;
    const char *line;
  } cases[] = {
      {"no service", "", "",
       "NVC01404E [fetch_ec2_api_metadata] Could not extract EC2 instance document"},
      {"document", "/latest/dynamic/instance-identity/document", retry_later,
       "NVC01404E [fetch_ec2_api_metadata] Could not extract EC2 instance document"},
      {"signature", "/latest/dynamic/instance-identity/pkcs7", retry_later,
       "NVC01416E [fetch_ec2_api_metadata] Could not extract EC2 PKCS7 signature"},
      {"interface list", macs_path, retry_later,
       "NVC01417E [fetch_ec2_api_metadata] Could not extract EC2 network interfaces"},
      {"interface id", iface + "/interface-id", retry_later,
       "NVC01418E [fetch_ec2_api_metadata] Could not extract EC2 network interface id"},
      {"interface VPC", iface + "/vpc-id", retry_later,
       "NVC01419E [fetch_ec2_api_metadata] Could not extract EC2 network interface VPC"},
      {"interface owner", iface + "/owner-id", retry_later,
       "NVC01420E [fetch_ec2_api_metadata] Could not extract EC2 network interface owner"},
      {"document without accountId", "/latest/dynamic/instance-identity/document",
       body_answer("{\"instanceId\": \"i-1\", \"region\": \"us-east-1\"}"),
       "NVC01406E [populate_json_field] Unable to extract field accountId from instance document"},
      {"missing document", "/latest/dynamic/instance-identity/document", "{\"status\": 404}",
       "NVC01406E [populate_json_field] Unable to extract field region from instance document"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> items = ec2_claim_items();
    if (!c.path.empty()) items[c.path] = c.answer;
    cloud_world world = metadata_service(script(items));
    // With no services there is nothing to answer, so the first item, the document, fails.
    if (c.path.empty()) world.services.clear();
    cloud_run run = run_in_cloud(world, claim_as(NVC_HOST_TYPE_AMAZON_EC2));
    ASSERT_EQ(run.failure, "") << run.log;
    claim got = read_claim(run);
    EXPECT_FALSE(got.ok) << run.out;
    EXPECT_EQ(got.token, "");
    EXPECT_TRUE(has(run.log, c.line)) << run.log;
    EXPECT_FALSE(has(run.log, "NVC01413")) << run.log;
  }
}

// The token depends only on the three identity fields; a missing or non-string accountId, or text
// that is not JSON, gives false and an empty token.
TEST(AutoclaimEc2, TokenIsTheUuidTextOfTheIdentityFields) {
  struct {
    const char *document;
    const char *token;  // null: none
    const char *line;
  } cases[] = {
      {ec2_document, ec2_token, nullptr},
      // Other members and another order change nothing.
      {"{\"region\":\"us-east-1\",\"instanceId\":\"i-0123456789abcdef0\",\"x\":1,"
       "\"accountId\":\"123456789012\"}",
       ec2_token, nullptr},
      {"{\"region\":\"us-east-1\",\"instanceId\":\"i-0123456789abcdef0\"}", nullptr,
       "NVC01406E [populate_json_field] Unable to extract field accountId from instance document"},
      {"{\"region\":\"us-east-1\",\"instanceId\":\"i-0123456789abcdef0\",\"accountId\":12}",
       nullptr, "Unable to extract field accountId"},
      {"region=us-east-1", nullptr, "Unable to extract field region"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.document);
    nvc_buffer token{};
    StderrCapture capture;
    bool ok = nvc_autoclaim_ec2_identity_token(c.document, &token);
    std::string log = capture.text();
    std::string text(reinterpret_cast<const char *>(token.data), token.len);
    nvc_buffer_free(&token);
    EXPECT_EQ(ok, c.token != nullptr);
    EXPECT_EQ(text, c.token ? c.token : "");
    if (c.line) {
      EXPECT_TRUE(has(log, c.line)) << log;
    }
  }

  // The 16 bytes print as upper-case hex grouped 8-4-4-4-12; bytes 0x0a 0x0b 0xbc give "0A0BBC".
  const uint8_t digest[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0xbc, 0xcd, 0xde, 0xef};
  char text[37];
  EXPECT_EQ(nvc_autoclaim_format_uuid(text, sizeof(text), digest), 37u);
  EXPECT_STREQ(text, "00010203-0405-0607-0809-0A0BBCCDDEEF");
  char small[10];
  // The return is always the full 37 (36 characters and NUL); a 10-byte buffer keeps the first 9
  // characters and a NUL.
  EXPECT_EQ(nvc_autoclaim_format_uuid(small, sizeof(small), digest), 37u);
  EXPECT_STREQ(small, "00010203-");
}

TEST(AutoclaimEc2, FieldsAreCopiedCutTo255Characters) {
  json_ptr root = parse("{\"long\":\"" + std::string(300, 'x') + "\"}");
  char out[256];
  // A 256-byte destination gets at most 255 characters plus the NUL, so 300 x's become 255.
  ASSERT_TRUE(populate_json_field(root.get(), "long", out));
  EXPECT_EQ(std::string(out), std::string(255, 'x'));
}

// ---- Azure

const char azure_query[] = "?api-version=2017-08-01&format=text";
// A header pair given to the Azure service's script; every request is also checked below for
// metadata: true.
const char azure_required[] = "[\"Metadata\", \"true\"]";
// The UUID line's value becomes the token, upper-cased, when the VM id is missing.
const char machine_uuid_table[] =
    "# dmidecode 3.4\nSMBIOS 2.8 present.\n\tUUID: 00112233-4455-6677-8899-aabbccddeeff\n";

// From the table: UUID-shaped values are upper-cased and trimmed of CR LF, while others such as
// "vm-1" and "sub-1" stay as given. An empty subscription id drops the member, and a VM id of just
// "\n" falls back to the machine UUID. A table with no UUID gives success with an empty token, and
// a failing VM id or subscription query fails the claim.
TEST(AutoclaimAzure, TokenIsTheVmIdElseTheMachineUuid) {
  const std::string vm_path = std::string("/metadata/instance/compute/vmId") + azure_query;
  const std::string sub_path = std::string("/metadata/instance/compute/subscriptionId") + azure_query;
  const std::string hostile = "8f\"},\"environment_type\":\"datacenter";
  struct {
    const char *name;
    std::string vm_id;         // answer; empty: 404
    std::string subscription;  // answer
    std::string dmidecode;
    bool ok;
    const char *token;
    std::string body;  // when ok
    const char *line;
  } cases[] = {
      {"VM id in lower case", "13f56399-bd52-4150-9748-7190aae1ff21\r\n",
       "8f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9", "", true, "13F56399-BD52-4150-9748-7190AAE1FF21",
       "{\"environment_type\":\"azure\",\"subscription_id\":\"8F1E2D3C-4B5A-6978-8695-A4B3C2D1E0F9\"}",
       nullptr},
      {"no VM id: the machine UUID", "", "sub-1", machine_uuid_table, true,
       "00112233-4455-6677-8899-AABBCCDDEEFF",
       "{\"environment_type\":\"azure\",\"subscription_id\":\"sub-1\"}",
       "NVC01410T [fetch_azure_registration_body_identity_token] VM ID is not available through "
       "instance metadata; using machine UUID"},
      {"neither: no token", "\n", "sub-1", "# dmidecode 3.4\n", true, "",
       "{\"environment_type\":\"azure\",\"subscription_id\":\"sub-1\"}", "NVC01410T"},
      {"empty subscription id", "vm-1", "", "", true, "vm-1", "{\"environment_type\":\"azure\"}",
       nullptr},
      {"subscription id that would end the document", "vm-1", hostile, "", true, "vm-1",
       "{\"environment_type\":\"azure\",\"subscription_id\":\"8f\\\"},\\\"environment_type\\\":"
       "\\\"datacenter\"}",
       nullptr},
      {"VM id failing", retry_later, "sub-1", "", false, "", "",
       "NVC01409E [fetch_azure_registration_body_identity_token] Could not fetch Azure VM ID"},
      {"subscription id failing", "vm-1", retry_later, "", false, "", "",
       "NVC01411E [fetch_azure_registration_body_identity_token] Could not fetch Azure "
       "subscription ID"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> items = {{sub_path, c.subscription}};
    // An empty vm_id leaves its path out of the script, so the service answers 404.
    if (!c.vm_id.empty()) items[vm_path] = c.vm_id;
    cloud_world world;
    world.services = {{metadata_address, script(items, false, azure_required)}};
    world.dmidecode = c.dmidecode;
    cloud_run run = run_in_cloud(world, claim_as(NVC_HOST_TYPE_MS_AZURE));
    ASSERT_EQ(run.failure, "") << run.log;
    claim got = read_claim(run);
    EXPECT_EQ(got.ok, c.ok) << run.out << run.log;
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.body, c.body);
    if (c.ok) {
      EXPECT_TRUE(parse(got.body)) << got.body;
    }
    if (c.line) {
      EXPECT_TRUE(has(run.log, c.line)) << run.log;
    }
    // The VM id is the token; the machine UUID is logged by its own query.
    if (c.dmidecode.empty() && *c.token) {
      EXPECT_FALSE(has(run.log, c.token)) << run.log;
    }
    for (const request &r : run.requests[0]) EXPECT_EQ(r.header("metadata"), "true") << r.path;
  }
}

// ---- ECS

const char task_arn[] = "arn:aws:ecs:us-east-1:123456789012:task/web/0a1b2c3d4e5f";
// MD5 over the task ARN.
const char ecs_token[] = "5F3F86E4-35ED-E6A7-8C0B-76DBC6EA9945";

// A JSON document as the task metadata service sends it.
std::string json_answer(const std::string &document) {
  std::string answer = body_answer(document);
  // Swaps the closing brace of body_answer's object for a content_type member: "{...}" becomes
  // "{..., \"content_type\": \"application/json\"}".
  return answer.substr(0, answer.size() - 1) + ", \"content_type\": \"application/json\"}";
}

std::string task_document(const char *arn) {
  // The body reports LaunchType lower-cased as "fargate".
  return json_answer(std::string("{\"TaskARN\": \"") + arn + "\", \"LaunchType\": \"FARGATE\"}");
}

// The claim of a task whose metadata service the environment names (or the
// fixed address, when uri is empty).
std::function<std::string(const std::string &)> ecs_claim(const std::string &uri) {
  // The older variable is always cleared and V4 is set or cleared, so only the given uri can name
  // the service; forgetting the cached task metadata makes each case fetch it anew.
  return [uri](const std::string &dir) {
    unsetenv("ECS_CONTAINER_METADATA_URI");
    if (uri.empty()) {
      unsetenv("ECS_CONTAINER_METADATA_URI_V4");
    } else {
      setenv("ECS_CONTAINER_METADATA_URI_V4", uri.c_str(), 1);
    }
    nvc_container_forget_ecs_task_meta();
    return claim_as(NVC_HOST_TYPE_AMAZON_ECS)(dir);
  };
}

// The task document comes from uri + "/task" and the container document from uri itself, whose
// DockerId goes in escaped. An empty DockerId, or a task path not ending in task, as at the fixed
// address, drops docker_id with a warning. An empty ARN, or a service that cannot be reached,
// fails the claim.
TEST(AutoclaimEcs, TaskArnMakesTheTokenAndTheContainerDocumentTheDockerId) {
  const char v4[] = "http://127.0.0.1/v4/0a1b2c3d-web";
  const std::string with_docker_id =
      std::string("{\"environment_type\":\"aws\",\"metadata\":{\"launch_type\":\"fargate\","
                  "\"task_arn\":\"") +
      task_arn + "\",\"docker_id\":\"d0c4e7f1\\\"x\"}}";
  const std::string without_docker_id =
      std::string("{\"environment_type\":\"aws\",\"metadata\":{\"launch_type\":\"fargate\","
                  "\"task_arn\":\"") +
      task_arn + "\"}}";
  struct {
    const char *name;
    std::string bind;
    std::string uri;
    std::map<std::string, std::string> items;
    bool ok;
    std::string body;
    const char *line;
  } cases[] = {
      {"task and container documents", "127.0.0.1", v4,
       {{"/v4/0a1b2c3d-web/task", task_document(task_arn)},
        {"/v4/0a1b2c3d-web", json_answer("{\"DockerId\": \"d0c4e7f1\\\"x\"}")}},
       true, with_docker_id, nullptr},
      {"container document without DockerId", "127.0.0.1", v4,
       {{"/v4/0a1b2c3d-web/task", task_document(task_arn)},
        {"/v4/0a1b2c3d-web", json_answer("{\"DockerId\": \"\"}")}},
       true, without_docker_id,
       "NVC01423W [fetch_ecs_registration_body_identity_token] Could not find the current "
       "container id"},
      {"the fixed address, whose document is not named task", "169.254.170.2", "",
       {{"/v2/metadata", task_document(task_arn)}, {"/v2", json_answer("{\"DockerId\": \"d0\"}")}},
       true, without_docker_id, "NVC01423W"},
      {"empty task ARN", "127.0.0.1", v4, {{"/v4/0a1b2c3d-web/task", task_document("")}}, false, "",
       "NVC01422E [fetch_ecs_registration_body_identity_token] Could not fetch ECS task ARN"},
      {"no task metadata service", "127.0.0.1", "http://127.0.0.1:9/v4/x", {}, false, "",
       "NVC02201"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cloud_world world;
    world.services = {{c.bind, script(c.items)}};
    cloud_run run = run_in_cloud(world, ecs_claim(c.uri));
    ASSERT_EQ(run.failure, "") << run.log;
    claim got = read_claim(run);
    EXPECT_EQ(got.ok, c.ok) << run.out << run.log;
    if (c.ok) {
      EXPECT_EQ(got.token, ecs_token);
      EXPECT_EQ(got.body, c.body);
      EXPECT_TRUE(parse(got.body)) << got.body;
      EXPECT_FALSE(has(run.log, ecs_token)) << run.log;
    } else {
      EXPECT_EQ(got.token, "");
    }
    if (c.line) {
      EXPECT_TRUE(has(run.log, c.line)) << run.log;
    }
    // The container document is asked only beside a task document.
    for (const request &r : run.requests[0]) EXPECT_NE(r.path, "/v2") << run.log;
  }
}

// Only a final "task" component, in any case, is cut off, and "/task" leaves "/"; "tasks", a
// middle "task" or a path without a leading slash gives false.
TEST(AutoclaimEcs, ContainerDocumentIsTheTaskPathWithoutItsTaskComponent) {
  struct {
    const char *task_path;
    const char *container_path;  // null: none
  } cases[] = {
      {"/v4/0a1b-web/task", "/v4/0a1b-web"},
      {"/v4/0a1b-web/TASK", "/v4/0a1b-web"},
      {"/v3/x/Task", "/v3/x"},
      {"/task", "/"},
      {"/v2/metadata", nullptr},
      {"/v4/x/tasks", nullptr},
      {"/v4/task/stats", nullptr},
      {"task", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.task_path);
    std::string path;
    EXPECT_EQ(nvc_autoclaim_ecs_container_path(c.task_path, &path), c.container_path != nullptr);
    if (c.container_path) {
      EXPECT_EQ(path, c.container_path);
    }
  }
}

}  // namespace
