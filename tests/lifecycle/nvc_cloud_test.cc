/*
 * Tests cloud host detection and metadata fetching by running each scenario through run_in_cloud.
 * Each scenario is a world of scripted HTTP services, DHCP lease files and dmidecode output. A
 * callback runs inside the world, and the run returns its printed output, the log, and the
 * requests each service received (indexed by service, in world order). The helpers render fetched
 * dicts as key=value text, so tests can compare values, key order and duplicates as plain strings.
 * Most tests are case tables. detect resets the cached host type before each probe, and the clock
 * tests install their own clock through nvc_cloud_set_clock.
 */
#include "lifecycle/nvc_cloud.h"

#include <fcntl.h>
#include <jansson.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/nvc_container_ecs.h"
#include "lifecycle/nvc_host.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_system.h"
#include "tests/lifecycle/nvc_cloud_world.h"
#include "tests/peers/nvpeers_harness.h"
#include "tests/support/nv_test_util.h"
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"

namespace {

using namespace nv_cloud_world;

// CloudStack servers of the lease files: the first has no service.
const char dead_server[] = "127.0.1.1";
// The leases name dead_server before live_server, so a detection that finds CloudStack must have
// skipped a server that does not answer.
const char live_server[] = "127.0.1.2";

// key=value lines of a dict: lists as [a,b], booleans and integers as text.
std::string dict_text(const nvc_dict::dict &dict) {
  std::string out;
  // Elements are written in the dict's own order, so the key-order checks below see the order in
  // which the fetch inserted them.
  for (const nvc_dict::elem &elem : dict.elem()) {
    out += elem.key() + "=";
    const nvc_dict::value &v = elem.value();
    switch (nvc_dict_value_get_kind(&v)) {
      case nvc_dict_value_kind_str:
        out += v.str();
        break;
      case nvc_dict_value_kind_list: {
        out += "[";
        // List elements are each read as strings and joined by commas: a list of a and b gives
        // [a,b], an empty list gives [].
        for (int i = 0; i < v.list().elem_size(); ++i) out += (i ? "," : "") + v.list().elem(i).str();
        out += "]";
        break;
      }
      case nvc_dict_value_kind_b:
        out += v.b() ? "true" : "false";
        break;
      case nvc_dict_value_kind_i:
        out += std::to_string(v.i());
        break;
      // Any other kind prints as ?, so an unexpected kind shows up in a failed comparison instead
      // of vanishing.
      default:
        out += "?";
        break;
    }
    out += "\n";
  }
  return out;
}

// Returns the key of each line: everything before the first =. A line without = is kept whole,
// because substr with npos takes the rest.
std::vector<std::string> keys_in(const std::string &text) {
  std::vector<std::string> keys;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) keys.push_back(line.substr(0, line.find('=')));
  return keys;
}

// Keys that appear more than once, space-separated.
std::string repeated_keys(const std::string &text) {
  std::map<std::string, int> seen;
  std::string repeated;
  for (const std::string &key : keys_in(text)) {
    // Counting to exactly 2 reports each key once however often it repeats; keys a, b, a, a give
    // "a ".
    if (++seen[key] == 2) repeated += key + " ";
  }
  return repeated;
}

// Registered during static initialization, so gtest sets up the cloud environment before any test
// in this file runs.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new cloud_environment);

// ---- first line ---------------------------------------------------------------

TEST(FirstLine, CutsAtTheFirstLineBreakAndUpperCasesOnlyTrueUuids) {
  // Each case holds the input text, whether UUID upper-casing is asked for, and the expected first
  // line.
  struct {
    const char *text;
    bool uuid_upper;
    const char *expected;  // null: no line
  } cases[] = {
      {"web-01\r\nsecond", false, "web-01"},
      {"web-01\rsecond", false, "web-01"},
      {"\nafter an empty first line", false, nullptr},
      {"", true, nullptr},
      {"4a7c9e1f-00bd-4d2e-9a3b-6f5e4d3c2b1a\n", true, "4A7C9E1F-00BD-4D2E-9A3B-6F5E4D3C2B1A"},
      {"4a7c9e1f-00bd-4d2e-9a3b-6f5e4d3c2b1a", false, "4a7c9e1f-00bd-4d2e-9a3b-6f5e4d3c2b1a"},
      // Not the 8-4-4-4-12 form: one character short, a non-hex digit, dashes moved.
      {"4a7c9e1f-00bd-4d2e-9a3b-6f5e4d3c2b1", true, "4a7c9e1f-00bd-4d2e-9a3b-6f5e4d3c2b1"},
      {"4a7c9e1f-00bd-4d2e-9a3b-6f5e4d3c2b1g", true, "4a7c9e1f-00bd-4d2e-9a3b-6f5e4d3c2b1g"},
      {"4a7c9e1f0-0bd-4d2e-9a3b-6f5e4d3c2b1a", true, "4a7c9e1f0-0bd-4d2e-9a3b-6f5e4d3c2b1a"},
      {"vpc-0abc", true, "vpc-0abc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The text is copied so the call gets its own writable buffer instead of a string literal.
    std::string text = c.text;
    // The cases show that CR or LF ends the line, that an empty first line gives null, and that
    // upper-casing happens only when the flag is set and the text has the exact hex UUID form.
    const char *line = nvc_host_first_line(&text[0], c.uuid_upper);
    if (!c.expected) {
      EXPECT_EQ(line, nullptr);
    } else {
      // ASSERT ends the test on a null line, so EXPECT_STREQ never compares through a null
      // pointer.
      ASSERT_NE(line, nullptr);
      EXPECT_STREQ(line, c.expected);
    }
  }
}

// ---- detection ------------------------------------------------------------------

// The host type through the settings, which ask the detection once.
std::string detect(const std::string &) {
  // The setting and the remembered detection are both reset, so every call probes the services
  // again instead of returning an earlier answer. The directory argument is ignored.
  nvc_config_settings *s = nvc_config_get_settings();
  s->host_type = NVC_HOST_TYPE_UNKNOWN;
  nvc_config_clear_detected_host_type();
  return std::to_string(nvc_config_get_host_type());
}

// The listing path the Azure probe asks, with a fixed API version and the text format.
const char azure_listing_path[] = "/metadata/instance/?api-version=2017-08-01&format=text";
// The header name and value the Azure script demands. Requests without it are refused, which is
// why an EC2-style probe gets no answer from it.
const char azure_required[] = "[\"Metadata\", \"true\"]";

TEST(CloudDetection, ProbesEachServiceInTurnAndStopsAtTheFirstThatAnswers) {
  // Answers the listing directly, with no session token needed.
  const std::string ec2_open = script({{"/latest/meta-data/", "ami-id\ninstance-id\n"}});
  // The true flag makes the script refuse the first GET until a session token is fetched, as the
  // next test traces.
  const std::string ec2_tokens = script({{"/latest/meta-data/", "ami-id\n"}}, true);
  const std::string azure = script({{azure_listing_path, "compute/\nnetwork/\n"}}, false,
                                   azure_required);
  // Both paths answer, but the answers carry a Via header, which marks them as coming through a
  // proxy.
  const std::string via = script({{"/latest/meta-data/",
                                   "{\"body\": \"ami-id\\n\", \"headers\": [[\"Via\", \"1.1 cache\"]]}"},
                                  {azure_listing_path,
                                   "{\"body\": \"compute/\\n\", \"headers\": [[\"Via\", \"1.1 cache\"]]}"}});
  // The listing is refused with 401 and the token request with 403, so no retry can follow.
  const std::string token_refused =
      script({{"/latest/meta-data/", "{\"status\": 401}"}, {"/latest/api/token", "{\"status\": 403}"}});
  struct {
    const char *name;
    std::vector<service> services;
    std::vector<std::pair<std::string, std::string>> leases;
    nvc_config_host_type expected;
    // A substring the log must contain. Bare message ids suffice where the full text is checked in
    // another case.
    const char *log_line;
  } cases[] = {
      {"EC2 without session tokens", {{metadata_address, ec2_open}}, {},
       NVC_HOST_TYPE_AMAZON_EC2,
       "NVC00709I [nvc_host_detect_type] Local host appears to be in Amazon EC2 environment"},
      {"EC2 demanding session tokens", {{metadata_address, ec2_tokens}}, {},
       NVC_HOST_TYPE_AMAZON_EC2,
       "NVC00744I [nvc_host_detect_type] Local host appears to be in Amazon EC2 environment"},
      {"Azure, which refuses the EC2 path without its header", {{metadata_address, azure}}, {},
       NVC_HOST_TYPE_MS_AZURE,
       "NVC00740I [nvc_host_detect_type] Local host appears to be in Microsoft Azure environment"},
      {"CloudStack on the second DHCP server", {{live_server, ec2_open}},
       {{"dhclient.eth0.leases", dead_server}, {"dhclient.eth1.leases", live_server}},
       NVC_HOST_TYPE_CLOUDSTACK,
       "NVC00719I [nvc_host_detect_type] Local host appears to be in Cloudstack environment"},
      {"answers through a proxy do not count", {{metadata_address, via}}, {},
       NVC_HOST_TYPE_STANDALONE, "NVC00710I"},
      {"a refused token leaves the 401 final", {{metadata_address, token_refused}}, {},
       NVC_HOST_TYPE_STANDALONE, "NVC00710I"},
      {"no service at all", {}, {}, NVC_HOST_TYPE_STANDALONE,
       "NVC00710I [nvc_host_detect_type] No known VM environments detected; local host appears "
       "to be standalone"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The world is the services, the lease files and an empty dmidecode output.
    cloud_run run = run_in_cloud({c.services, c.leases, ""}, detect);
    // A harness failure stops the test here, because the other checks would be meaningless.
    ASSERT_EQ(run.failure, "") << run.log;
    EXPECT_EQ(run.out, std::to_string(c.expected)) << run.log;
    EXPECT_TRUE(has(run.log, c.log_line)) << run.log;
    // The token the scripts issue must never appear in the log, in any case.
    EXPECT_FALSE(has(run.log, token)) << run.log;
    for (const std::vector<request> &requests : run.requests) {
      for (const request &r : requests) {
        // Every request to every service, probe or retry, asks for a kept-alive connection and
        // plain text.
        EXPECT_EQ(r.header("connection"), "keep-alive") << r.path;
        EXPECT_EQ(r.header("accept"), "text/plain") << r.path;
      }
    }
  }
}

TEST(CloudDetection, SessionTokenLivesThirtySecondsAndIsSentOnlyToTheRetry) {
  // metadata_service puts the single scripted service at the metadata address.
  cloud_run run = run_in_cloud(metadata_service(script({{"/latest/meta-data/", "ami-id\n"}}, true)),
                               detect);
  ASSERT_EQ(run.failure, "") << run.log;
  // Exactly three requests are expected: the refused GET, the token PUT, and the retried GET.
  ASSERT_EQ(run.requests[0].size(), 3u) << run.log;
  const std::vector<request> &r = run.requests[0];
  EXPECT_EQ(r[0].method + " " + r[0].path, "GET /latest/meta-data/");
  EXPECT_EQ(r[0].header("x-aws-ec2-metadata-token"), "");
  EXPECT_EQ(r[1].method + " " + r[1].path, "PUT /latest/api/token");
  // The detection asks for a token that lives 30 seconds; the fetch test below sees 120.
  EXPECT_EQ(r[1].header("x-aws-ec2-metadata-token-ttl-seconds"), "30");
  EXPECT_EQ(r[2].method + " " + r[2].path, "GET /latest/meta-data/");
  // Only the retry carries the token; the first GET above has none.
  EXPECT_EQ(r[2].header("x-aws-ec2-metadata-token"), token);
  EXPECT_TRUE(has(run.log, "NVC00743D [fetch_ec2_meta_token]")) << run.log;
  // The HTTP trace shows the header, never its value.
  EXPECT_TRUE(has(run.log, "X-AWS-EC2-Metadata-Token:")) << run.log;
  EXPECT_FALSE(has(run.log, token)) << run.log;
}

TEST(CloudDetection, RemembersTheCloudStackServerAndLaterAsksOnlyIt) {
  cloud_world world;
  world.services = {{live_server, script({{"/latest/meta-data/", "instance-id\n"}})}};
  world.leases = {{"dhclient.eth0.leases", dead_server}, {"dhclient.eth1.leases", live_server}};
  cloud_run run = run_in_cloud(world, [](const std::string &dir) {
    // The first detection walks the leases and caches the live server.
    std::string first = detect(dir);
    // Even with the lease files gone, the remembered server is asked.
    unlink("/var/lib/dhcp/dhclient.eth0.leases");
    unlink("/var/lib/dhcp/dhclient.eth1.leases");
    // The second detection runs with the lease files gone, so it can only succeed through the
    // cached server.
    return first + " " + detect(dir);
  });
  ASSERT_EQ(run.failure, "") << run.log;
  // Both detections print the same numeric host type.
  EXPECT_EQ(run.out, "5 5") << run.log;
  EXPECT_TRUE(has(run.log, std::string("NVC00720T [cache_cloudstack_dhcp] Caching Cloudstack "
                                       "metadata server ") + live_server))
      << run.log;
  EXPECT_TRUE(has(run.log, std::string("NVC00721T [get_cloudstack_dhcp] Using cached Cloudstack "
                                       "metadata server ") + live_server))
      << run.log;
  // One request per detection reaches the live server; dead_server has no service, so nothing is
  // recorded for it.
  EXPECT_EQ(run.requests[0].size(), 2u);
}

// "candidates N" and a line feed: how many CloudStack servers would be asked now.
std::string candidate_count() {
  uint64_t count = 0;
  sockaddr_storage *servers = nullptr;
  // Fills count and an array of server addresses. These are either the cached server or a freshly
  // built list from the lease files.
  get_cloudstack_dhcp(&count, &servers);
  // Only a freshly built array is freed here; the cached server's storage stays owned by the
  // cache.
  if (!nvc_cloud_is_cached_server(servers)) free(servers);
  return "candidates " + std::to_string(count) + "\n";
}

// A lease without a server names 0.0.0.0 or 255.255.255.255; the first
// reaches this very host, where a service listens on loopback. Neither is
// asked, by the detection or by the fetch, while the server list keeps them.
TEST(CloudDetection, DhcpPlaceholdersAreNeverAskedAsCloudStackServers) {
  cloud_world world;
  world.services = {{"127.0.0.1", script({{"/latest/meta-data/", "instance-id\n"},
                                          {"/latest/meta-data/instance-id", "i-local"}})}};
  world.leases = {{"dhclient.eth0.leases", "0.0.0.0"},
                  {"dhclient.eth1.leases", "255.255.255.255"}};
  cloud_run run = run_in_cloud(world, [](const std::string &dir) {
    std::string out = detect(dir) + "\n";
    nvc_dict::dict data;
    out += nvc_host_fetch_cloud_metadata(NVC_HOST_TYPE_CLOUDSTACK, &data) ? "fetched\n"
                                                                           : "not fetched\n";
    return out + candidate_count();
  });
  ASSERT_EQ(run.failure, "") << run.log;
  // Detection finds nothing and the fetch fails, yet the candidate list still counts both
  // placeholder leases.
  EXPECT_EQ(run.out, std::to_string(NVC_HOST_TYPE_STANDALONE) + "\nnot fetched\ncandidates 2\n")
      << run.log;
  // The loopback service received no request at all.
  EXPECT_EQ(run.requests[0].size(), 0u) << run.log;
  // Only the lease lines name the placeholders: no session was opened to them.
  std::istringstream lines(run.log);
  for (std::string line; std::getline(lines, line);) {
    // Lines from the lease reader are skipped, since they rightly name the placeholder addresses.
    if (has(line, "[zrt_system_get_dhcp_srvs]")) continue;
    EXPECT_FALSE(has(line, "0.0.0.0")) << line;
    EXPECT_FALSE(has(line, "255.255.255.255")) << line;
  }
}

// ---- fetch ----------------------------------------------------------------------

const char mac_a[] = "0a:1b:2c:3d:4e:01";
// The listing below names mac_b first, and mac_b's /mac item is upper case with dashes. The fetch
// test expects mac_a first and mac_b in lower-case colon form.
const char mac_b[] = "0a:1b:2c:3d:4e:02";

// An EC2 instance with two interfaces in one VPC and one account.
std::map<std::string, std::string> ec2_items() {
  std::string macs = std::string("/latest/meta-data/network/interfaces/macs/");
  // Items not in this map answer 404, as ec2_ami_id shows. local-hostname carries a second line
  // the fetch must cut, and mac_b's local-ipv4s has no trailing line feed.
  return {
      {"/latest/meta-data/", "ami-id\n"},
      {"/latest/meta-data/public-hostname", "54.210.1.2"},
      {"/latest/meta-data/local-hostname", "ip-10-0-0-5.ec2.internal\nsecond line"},
      {"/latest/meta-data/instance-id", "i-0123456789abcdef0"},
      {"/latest/meta-data/instance-type", "t3.micro"},
      {"/latest/meta-data/placement/availability-zone", "us-east-1a"},
      {"/latest/meta-data/public-ipv4", "54.210.1.2"},
      {"/latest/meta-data/local-ipv4", "10.0.0.5"},
      {macs, std::string(mac_b) + "/\n" + mac_a + "/\n"},
      {macs + mac_a + "/vpc-id", "vpc-0abc"},
      {macs + mac_b + "/vpc-id", "vpc-0abc"},
      {macs + mac_a + "/owner-id", "123456789012"},
      {macs + mac_b + "/owner-id", "123456789012"},
      {macs + mac_a + "/mac", mac_a},
      {macs + mac_b + "/mac", "0A-1B-2C-3D-4E-02"},
      {macs + mac_a + "/public-ipv4s", "54.210.1.2\n"},
      {macs + mac_a + "/local-ipv4s", "10.0.0.5\n10.0.0.6\n"},
      {macs + mac_b + "/local-ipv4s", "10.0.1.7"},
      {macs + mac_a + "/ipv6s", "2600:1f18:abcd::5"},
      {"/latest/dynamic/instance-identity/document",
       body_answer("{\"accountId\": \"123456789012\", \"region\": \"us-east-1\", "
                   "\"instanceId\": \"i-0123456789abcdef0\"}")},
  };
}

// The host metadata of a host whose type is detected, as dict_text.
std::string collect_metadata(const std::string &) { return detected_host_metadata(dict_text); }

TEST(CloudFetch, Ec2WithSessionTokensFillsTheHostDescription) {
  // The true flag makes the script demand session tokens, for the detection and the fetch alike.
  cloud_run run = run_in_cloud(metadata_service(script(ec2_items(), true)), collect_metadata);
  ASSERT_EQ(run.failure, "") << run.log;
  const std::string &d = run.out;
  EXPECT_EQ(value_in(d, "host_type"), "amazon_ec2") << d << run.log;
  // Keys filled from both the cloud items and the host facts must not appear twice.
  EXPECT_EQ(repeated_keys(d), "") << d;
  // A numeric public name is dropped; nothing resolves it in the namespace.
  EXPECT_EQ(value_in(d, "public_hostname"), "<none>") << d;
  EXPECT_EQ(value_in(d, "local_hostname"), "ip-10-0-0-5.ec2.internal") << d;
  EXPECT_EQ(value_in(d, "ec2_instance_id"), "i-0123456789abcdef0") << d;
  EXPECT_EQ(value_in(d, "ec2_instance_type"), "t3.micro") << d;
  EXPECT_EQ(value_in(d, "ec2_ami_id"), "<none>") << d;  // 404
  EXPECT_EQ(value_in(d, "ec2_availability_zone"), "us-east-1a") << d;
  EXPECT_EQ(value_in(d, "ec2_region"), "us-east-1") << d;
  EXPECT_EQ(value_in(d, "ec2_account_id"), "123456789012") << d;
  EXPECT_EQ(value_in(d, "public_ipv4"), "[54.210.1.2]") << d;
  // The metadata address on the namespace's lo is a local address too.
  EXPECT_EQ(value_in(d, "local_ipv4"), "[10.0.0.5,10.0.0.6,10.0.1.7,169.254.169.254]") << d;
  EXPECT_EQ(value_in(d, "public_ipv6"), "[2600:1f18:abcd::5]") << d;
  EXPECT_EQ(value_in(d, "ec2_vpc"), "[vpc-0abc]") << d;
  EXPECT_EQ(value_in(d, "macs"), std::string("[") + mac_a + "," + mac_b + "]") << d;
  EXPECT_EQ(value_in(d, "account_ids"), "[123456789012]") << d;
  // Cloud keys in slot order, the document's after them, the lists last
  // before the host facts.
  std::vector<std::string> keys = keys_in(d);
  std::vector<std::string> cloud_keys;
  for (const std::string &key : keys) {
    // Keeps only the cloud-derived keys, so their relative order can be compared without the host
    // facts in between.
    if (key.compare(0, 4, "ec2_") == 0 || key == "local_hostname" || key == "macs" ||
        key == "account_ids") {
      cloud_keys.push_back(key);
    }
  }
  EXPECT_EQ(cloud_keys, (std::vector<std::string>{"local_hostname", "ec2_instance_id",
                                                  "ec2_instance_type", "ec2_availability_zone",
                                                  "ec2_region", "ec2_account_id", "ec2_vpc",
                                                  "macs", "account_ids"}))
      << d;

  // One token, for 120 s, asked once the first item was refused; every item
  // after it carries the token.
  int puts = 0;
  // Becomes true only after the fetch's PUT, so just the fetch's requests are checked for the
  // token.
  bool after_token = false;
  for (const request &r : run.requests[0]) {
    if (r.method == "PUT") {
      ++puts;
      // The first PUT belongs to the detection and asks for 30 seconds; the second belongs to the
      // fetch and asks for 120.
      EXPECT_EQ(r.header("x-aws-ec2-metadata-token-ttl-seconds"), puts == 1 ? "30" : "120");
      after_token = puts == 2;
      continue;
    }
    if (after_token) {
      EXPECT_EQ(r.header("x-aws-ec2-metadata-token"), token) << r.path;
    }
    EXPECT_EQ(r.header("accept"), "text/plain") << r.path;
  }
  EXPECT_EQ(puts, 2) << "one for the detection, one for the fetch";
  // The interface listed as "MAC/" is asked without the slash.
  bool asked_mac = false;
  // The listing names the interface as "MAC/". The check shows the slash is removed before the
  // item path is built.
  for (const request &r : run.requests[0])
    asked_mac |= r.path == std::string("/latest/meta-data/network/interfaces/macs/") + mac_a + "/mac";
  EXPECT_TRUE(asked_mac);
  EXPECT_TRUE(has(run.log, "NVC00703T [fetch_api_metadata] API metadata extracted successfully"));
  EXPECT_FALSE(has(run.log, token)) << run.log;
}

// A fetch of the EC2 tree with some items replaced; the fetch's log and result.
std::string fetch_ec2(const std::string &) {
  nvc_dict::dict data;
  bool ok = nvc_host_fetch_cloud_metadata(NVC_HOST_TYPE_AMAZON_EC2, &data);
  // The first line is ok or failed, followed by whatever the dict holds even on failure, so tests
  // can read values either way.
  return (ok ? "ok\n" : "failed\n") + dict_text(data);
}

TEST(CloudFetch, FailedItemsFailTheWholeFetchAndMissingOnesAddNothing) {
  // A 500 answer that carries a Retry-After header, used for items that keep failing.
  const std::string retry_later = "{\"status\": 500, \"headers\": [[\"Retry-After\", \"300\"]]}";
  struct {
    const char *name;
    std::map<std::string, std::string> changes;
    bool with_token;
    bool ok;
    // A log substring expected in that case.
    const char *log_line;
  } cases[] = {
      {"an item that keeps failing",
       {{"/latest/meta-data/instance-type", retry_later}}, false, false,
       "NVC00728E [nvc_host_fetch_api_meta_item] Could not extract API metadata item "
       "'/latest/meta-data/instance-type': response code is 500"},
      {"an overloaded service that recovers",
       {{"/latest/meta-data/instance-type", "[{\"status\": 503}, \"t3.micro\"]"}}, false, true,
       "NVC00364T"},
      {"an answer through a proxy",
       {{"/latest/meta-data/instance-id",
         "{\"body\": \"i-1\", \"headers\": [[\"Via\", \"1.1 cache\"]]}"}},
       false, false,
       "NVC00712E [nvc_host_fetch_api_meta_item] HTTP proxy detected while fetching metadata "
       "item '/latest/meta-data/instance-id'"},
      {"a second 401 after the token",
       {{"/latest/meta-data/ami-id", "{\"status\": 401}"}}, true, false,
       "NVC00728E [nvc_host_fetch_api_meta_item] Could not extract API metadata item "
       "'/latest/meta-data/ami-id': response code is 401"},
      {"a failed identity document",
       {{"/latest/dynamic/instance-identity/document", retry_later}}, false, false,
       "NVC00702E [fetch_api_metadata] Could not extract API metadata: (22)"},
      {"a missing identity document", {{"/latest/dynamic/instance-identity/document", "{\"status\": 404}"}},
       false, true,
       "NVC00724T [nvc_host_fetch_api_meta_item] Response code 404 treated as empty data for item "
       "'/latest/dynamic/instance-identity/document'"},
      {"an identity document that is no JSON",
       {{"/latest/dynamic/instance-identity/document", "region=us-east-1"}}, false, true,
       "NVC00703T"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> items = ec2_items();
    // Each case's changes overwrite or add to the healthy EC2 tree.
    for (const auto &change : c.changes) items[change.first] = change.second;
    cloud_run run = run_in_cloud(metadata_service(script(items, c.with_token)), fetch_ec2);
    ASSERT_EQ(run.failure, "") << run.log;
    // Only the first line, ok or failed, is compared here.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.ok ? "ok" : "failed") << run.out << run.log;
    EXPECT_TRUE(has(run.log, c.log_line)) << run.log;
    // Every failing case also logs the fetch-level summary error, whatever item caused it.
    if (!c.ok) {
      EXPECT_TRUE(has(run.log, "NVC00702E [fetch_api_metadata] Could not extract API metadata: (22)"))
          << run.log;
    }
    EXPECT_FALSE(has(run.log, token)) << run.log;
  }
}

TEST(CloudFetch, IdentityDocumentGivesRegionAndAccountOnlyWhenItHasThem) {
  std::map<std::string, std::string> items = ec2_items();
  // An empty region and a numeric account id both count as absent.
  items["/latest/dynamic/instance-identity/document"] =
      body_answer("{\"region\": \"\", \"accountId\": 7}");
  cloud_run run = run_in_cloud(metadata_service(script(items)), fetch_ec2);
  ASSERT_EQ(run.failure, "") << run.log;
  EXPECT_EQ(value_in(run.out, "ec2_region"), "<none>") << run.out;
  EXPECT_EQ(value_in(run.out, "ec2_account_id"), "<none>") << run.out;
  // The owner ids of the interfaces still make the account list.
  EXPECT_EQ(value_in(run.out, "account_ids"), "[123456789012]") << run.out;
}

// Counts readings of the injected clocks; each case resets it to 0 before installing its clock.
int64_t g_clock_calls = 0;
// The budget's start, then two more readings, then two minutes and a second later.
int64_t late_clock() { return 1700000000 + (++g_clock_calls > 3 ? 121 : 0); }

// A shutdown request, raised here while the second item is under way.
int64_t shutdown_clock() {
  // The third reading raises the shutdown flag. Time never moves here, so only the shutdown can
  // end the fetch.
  if (++g_clock_calls == 3) nvc_system_set_shutdown(1);
  return 1700000000;
}

// The second item's request runs its course; no later one starts, and the
// fetch fails.
TEST(CloudFetch, SpentBudgetOrAShutdownRequestStopsBeforeTheNextItem) {
  const struct {
    const char *name;
    nvc_cloud_clock_fn clock;
    const char *log_line;
  } cases[] = {
      {"budget spent", late_clock,
       "NVC00729E [nvc_host_fetch_api_meta_item] Could not extract API metadata item "
       "'/latest/meta-data/instance-id': 120000 ms timeout expired"},
      {"shutdown requested", shutdown_clock,
       "NVC00751I [fetch_api_metadata] API metadata fetch ended by shutdown request"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cloud_run run =
        run_in_cloud(metadata_service(script(ec2_items())), [&](const std::string &dir) {
          g_clock_calls = 0;
          // The injected clock replaces the real one for this fetch. Both clocks trip during the
          // second item's request.
          nvc_cloud_set_clock(c.clock);
          return fetch_ec2(dir);
        });
    ASSERT_EQ(run.failure, "") << run.log;
    // Both cases end in a failed fetch, whichever limit stopped it.
    EXPECT_EQ(run.out.substr(0, 6), "failed") << run.out;
    EXPECT_TRUE(has(run.log, c.log_line)) << run.log;
    // The two items before it were asked, nothing after it.
    EXPECT_EQ(run.requests[0].size(), 2u);
  }
}

// Resident memory of this process in KiB: the peak (field "VmHWM:") or now.
long memory_kb(const std::string &field) {
  // Reads this process's status file, whose lines look like "VmHWM:     5120 kB".
  std::string status = nv_test::ReadFile("/proc/self/status");
  size_t at = status.find(field);
  // atol skips the spaces after the field name and stops at " kB", so the example gives 5120. A
  // missing field gives -1.
  return at == std::string::npos ? -1 : atol(status.c_str() + at + field.size());
}

// How much body raised the peak memory of the process, in KiB, on a line
// before what body returned.
std::string with_peak_growth(const std::function<std::string()> &body) {
  // Writing 5 to clear_refs resets the peak resident size, so the later reading measures only
  // body.
  nv_test::WriteFile("/proc/self/clear_refs", "5");  // the peak starts from now
  long before = memory_kb("VmHWM:");
  std::string out = body();
  // The growth goes on the first line; body's own output follows unchanged.
  return std::to_string(memory_kb("VmHWM:") - before) + "\n" + out;
}

// A hostile service answers one request with many times the cap of what it
// should carry: the request fails with the line of the stopped transfer,
// and the process's memory stays far below the answer's size. (A buffer
// grown to a 4 MiB cap leaves some 30 MB behind in a sanitizer's
// quarantine; holding the answer whole takes twice its size.)
TEST(CloudFetch, AnswersPastTheirCapFailTheFetchWhileTheyArrive) {
  // 128 MiB, many times either cap, so a transfer held whole would clearly show in the peak
  // memory.
  const uint64_t hostile_size = 128ULL << 20;
  // Of the type the request accepts, so that nothing but its length fails it.
  auto hostile = [&](const char *type) {
    // The service sends a generated body of hostile_size bytes under the given content type.
    return std::string("{\"content_type\": \"") + type + "\", \"pattern\": {\"size\": " +
           std::to_string(hostile_size) + "}}";
  };
  // A second loopback address, where the ECS task service listens.
  const std::string task_service = "127.0.0.2";
  std::string fargate_task =
      body_answer("{\"TaskARN\": \"arn:aws:ecs:us-west-2:123456789012:task/prod/0f1e2d3c\"}");
  // Adds a JSON content type just before the closing brace of the answer that body_answer built,
  // so the task answer is accepted by type.
  fargate_task.insert(fargate_task.size() - 1, ", \"content_type\": \"application/json\"");
  struct {
    const char *name;
    cloud_world world;
    std::function<std::string()> fetch;
    // The cap expected in the log: values and documents have different limits.
    uint64_t cap;
  } cases[] = {
      {"a value", metadata_service(script([&] {
         auto items = ec2_items();
         items["/latest/meta-data/instance-id"] = hostile("text/plain");
         return items;
       }())),
       [] { return fetch_ec2(""); }, NVC_CLOUD_MAX_VALUE_SIZE},
      {"a listing", metadata_service(script([&] {
         auto items = ec2_items();
         items["/latest/meta-data/network/interfaces/macs/"] = hostile("text/plain");
         return items;
       }())),
       [] { return fetch_ec2(""); }, NVC_CLOUD_MAX_DOCUMENT_SIZE},
      // The probe gets a Fargate task, the fetch the hostile document.
      {"the ECS task document",
       cloud_world{
           {{task_service,
             script({{"/task", "[" + fargate_task + ", " + hostile("application/json") + "]"}})}},
           {},
           ""},
       [&] {
         // Points the ECS task lookup at the task service in this world.
         setenv("ECS_CONTAINER_METADATA_URI_V4", ("http://" + task_service).c_str(), 1);
         nvc_dict::dict data;
         return std::string(nvc_container_fetch_ecs_task_metadata(&data) ? "ok\n" : "failed\n");
       },
       NVC_CLOUD_MAX_DOCUMENT_SIZE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cloud_run run =
        run_in_cloud(c.world, [&](const std::string &) { return with_peak_growth(c.fetch); });
    ASSERT_EQ(run.failure, "") << run.log;
    size_t line_end = run.out.find('\n');
    // atol reads the growth from the first line and stops at the line feed.
    long growth_kb = atol(run.out.c_str());
    // The output's second line is the fetch result, after the growth line.
    EXPECT_EQ(run.out.substr(line_end + 1, 6), "failed") << run.out;
    EXPECT_TRUE(has(run.log, "NVC00392E [writer_callback] Answer of session ")) << run.log;
    EXPECT_TRUE(has(run.log, "is longer than " + std::to_string(c.cap) +
                                 " bytes; transfer stopped"))
        << run.log;
    // Both readings come after the reset, so a negative value would mean the status field was not
    // found.
    EXPECT_GT(growth_kb, -1);
    // With 128 MiB sent, the growth must stay under 64 MiB, that is under 65536 KiB.
    EXPECT_LT(static_cast<uint64_t>(growth_kb) * 1024, hostile_size / 2) << growth_kb << " KiB";
  }
}

// An Azure VM with one interface holding one IPv4 entry.
std::map<std::string, std::string> azure_items(bool with_vm_id) {
  // The query most items share. The zone item uses a newer API version, so it is written out in
  // full.
  const std::string q = "?api-version=2017-08-01&format=text";
  const std::string iface = "/metadata/instance/network/interface/";
  std::map<std::string, std::string> items = {
      {"/metadata/instance/compute/name" + q, "web-01\r\n"},
      {"/metadata/instance/compute/vmSize" + q, "Standard_B1s"},
      {"/metadata/instance/compute/zone?api-version=2017-12-01&format=text", "2"},
      {"/metadata/instance/compute/location" + q, "westeurope"},
      {"/metadata/instance/compute/subscriptionId" + q, "8f1e2d3c-4b5a-6978-8695-a4b3c2d1e0f9"},
      {"/metadata/instance/compute/resourceGroupName" + q, "rg-web"},
      {iface + q, "0/\n"},
      {iface + "0/macAddress" + q, "000D3A123456"},
      {iface + "0/ipv4/ipAddress/" + q, "0/\n"},
      {iface + "0/ipv4/ipAddress/0/publicIpAddress" + q, "52.174.1.2"},
      {iface + "0/ipv4/ipAddress/0/privateIpAddress" + q, "10.1.0.4"},
  };
  // Without vmId, the instance id falls back to the UUID from dmidecode.
  if (with_vm_id) items["/metadata/instance/compute/vmId" + q] = "13f56399-bd52-4150-9748-7190aae1ff21";
  return items;
}

std::string fetch_azure(const std::string &) {
  nvc_dict::dict data;
  bool ok = nvc_host_fetch_cloud_metadata(NVC_HOST_TYPE_MS_AZURE, &data);
  return (ok ? "ok\n" : "failed\n") + dict_text(data);
}

TEST(CloudFetch, AzureUpperCasesUuidsAndFallsBackToTheMachineUuid) {
  struct {
    const char *name;
    bool with_vm_id;
    const char *instance_id;
  } cases[] = {
      {"vmId given in lower case", true, "13F56399-BD52-4150-9748-7190AAE1FF21"},
      {"no vmId: the machine UUID", false, "00112233-4455-6677-8899-AABBCCDDEEFF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cloud_world world;
    world.services = {{metadata_address, script(azure_items(c.with_vm_id), false, azure_required)}};
    // The UUID is lower case here, while the expected instance id is upper case.
    world.dmidecode =
        "# dmidecode 3.4\nSMBIOS 2.8 present.\n\tUUID: 00112233-4455-6677-8899-aabbccddeeff\n";
    cloud_run run = run_in_cloud(world, fetch_azure);
    ASSERT_EQ(run.failure, "") << run.log;
    const std::string &d = run.out;
    // ASSERT stops the test if the fetch failed, since every value check below assumes a filled
    // dict.
    ASSERT_EQ(d.substr(0, 3), "ok\n") << d << run.log;
    // The "ok" line is cut off before looking for repeated keys.
    EXPECT_EQ(repeated_keys(d.substr(3)), "") << d;
    EXPECT_EQ(value_in(d, "ec2_instance_id"), c.instance_id) << d;
    EXPECT_EQ(value_in(d, "local_hostname"), "web-01") << d;
    EXPECT_EQ(value_in(d, "ec2_instance_type"), "Standard_B1s") << d;
    EXPECT_EQ(value_in(d, "ec2_availability_zone"), "2") << d;
    EXPECT_EQ(value_in(d, "ec2_region"), "westeurope") << d;
    EXPECT_EQ(value_in(d, "ec2_account_id"), "8F1E2D3C-4B5A-6978-8695-A4B3C2D1E0F9") << d;
    EXPECT_EQ(value_in(d, "account_ids"), "[8F1E2D3C-4B5A-6978-8695-A4B3C2D1E0F9]") << d;
    EXPECT_EQ(value_in(d, "resource_group"), "rg-web") << d;
    EXPECT_EQ(value_in(d, "macs"), "[00:0d:3a:12:34:56]") << d;
    EXPECT_EQ(value_in(d, "public_ipv4"), "[52.174.1.2]") << d;
    // The metadata address on the loopback interface counts as a local address, as with EC2.
    EXPECT_EQ(value_in(d, "local_ipv4"), "[10.1.0.4,169.254.169.254]") << d;
    // Every Azure request carries the Metadata: true header that the script requires.
    for (const request &r : run.requests[0]) EXPECT_EQ(r.header("metadata"), "true") << r.path;
  }
}

TEST(CloudFetch, CloudStackRemembersTheServerThatAnsweredAndForgetsItWhenItStops) {
  cloud_world world;
  world.services = {{live_server, script({
                                      {"/latest/meta-data/instance-id", "i-42-VM"},
                                      {"/latest/meta-data/service-offering", "Medium Instance"},
                                      {"/latest/meta-data/availability-zone", "zone-1"},
                                      {"/latest/meta-data/cloud-identifier",
                                       "CloudStack-{4f0b6e1c-2a3d-4e5f-8a9b-0c1d2e3f4a5b}"},
                                      {"/latest/meta-data/local-ipv4", "10.1.1.10"},
                                  })}};
  world.leases = {{"dhclient.eth0.leases", dead_server}, {"dhclient.eth1.leases", live_server}};
  cloud_run run = run_in_cloud(world, [](const std::string &dir) {
    std::string out;
    nvc_dict::dict first;
    // The first fetch walks the leases, finds the live server and caches it.
    out += nvc_host_fetch_cloud_metadata(NVC_HOST_TYPE_CLOUDSTACK, &first) ? "ok\n" : "failed\n";
    out += dict_text(first);
    // The remembered server stops answering.
    nv_test::WriteFile(script_path(dir, 0),
                       "{\"default\": {\"status\": 500, \"headers\": [[\"Retry-After\", \"300\"]]}}");
    nvc_dict::dict second;
    // The second fetch asks only the cached server, fails, and drops it from the cache.
    out += nvc_host_fetch_cloud_metadata(NVC_HOST_TYPE_CLOUDSTACK, &second) ? "ok\n" : "failed\n";
    // Forgotten: the next round takes the lease files again.
    return out + candidate_count();
  });
  ASSERT_EQ(run.failure, "") << run.log;
  const std::string &d = run.out;
  EXPECT_EQ(d.substr(0, 3), "ok\n") << d << run.log;
  EXPECT_EQ(value_in(d, "ec2_instance_id"), "i-42-VM") << d;
  EXPECT_EQ(value_in(d, "ec2_instance_type"), "Medium Instance") << d;
  EXPECT_EQ(value_in(d, "service_offering"), "Medium Instance") << d;
  EXPECT_EQ(value_in(d, "ec2_availability_zone"), "zone-1") << d;
  EXPECT_EQ(value_in(d, "cloud_id"), "CloudStack-{4f0b6e1c-2a3d-4e5f-8a9b-0c1d2e3f4a5b}") << d;
  EXPECT_EQ(value_in(d, "ec2_vpc"), "[CloudStack-{4f0b6e1c-2a3d-4e5f-8a9b-0c1d2e3f4a5b}]") << d;
  // After the failure the candidate count is 2 again, which shows the cache was cleared and the
  // leases are used.
  EXPECT_TRUE(has(d, "failed\ncandidates 2\n")) << d;
  EXPECT_TRUE(has(run.log, std::string("NVC00720T [cache_cloudstack_dhcp] Caching Cloudstack "
                                       "metadata server ") + live_server))
      << run.log;
  EXPECT_TRUE(has(run.log, "NVC00721T")) << run.log;
  // The count of one DHCP server shows the failed fetch asked only the cached server.
  EXPECT_TRUE(has(run.log, "NVC00716E [nvc_host_fetch_metadata] Could not extract Cloudstack "
                           "metadata (1 DHCP servers)"))
      << run.log;
}

}  // namespace
