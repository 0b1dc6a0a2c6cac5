/*
 * Tests the ECS container code against fake task metadata services that run in a forked child with
 * network and mount namespaces of its own. run_ecs turns an ecs_world into a cloud world: a
 * loopback service scripted from path-to-answer items and, when a fixed answer is given, a second
 * service on the fixed link-local address. The child sets the candidate variables, runs the body,
 * then appends the fixed service's request records to its output after a marker, which the parent
 * splits off. Bodies return text: probe results, or dict lines built by render and lines_of. The
 * tests compare that text, the request paths and the log lines with expected strings.
 */
#include "lifecycle/nvc_container_ecs.h"

#include <jansson.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/nvc_host.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/zrt_system.h"
#include "tests/lifecycle/nvc_cloud_world.h"
#include "tests/support/nv_test_util.h"
#include "transport/nvc_config.h"
#include "transport/nvc_host_seam.h"

namespace {

using nv_cloud_world::cloud_run;
using nv_cloud_world::has;
using nv_cloud_world::request;
using nv_cloud_world::value_in;

// Registered as a global environment, so the system, JSON and socket layers are set up once before
// any test, and so before any child is forked.
class EcsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zrt_system_init());
    nvc_json_init();
    ASSERT_TRUE(nvc_socket_init());
  }
};
// The pointer is kept only so that registration happens during static initialisation; gtest owns
// the environment from here on.
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new EcsEnvironment);

const char v4_variable[] = "ECS_CONTAINER_METADATA_URI_V4";
const char v3_variable[] = "ECS_CONTAINER_METADATA_URI";
// The loopback service that the environment candidates point at.
const char loopback_service[] = "127.0.0.2";
// Only run_ecs puts this address on lo, and only when a fixed answer is scripted; the probe's last
// candidate is its /v2/metadata path.
const char fixed_address[] = "169.254.170.2";

// ---- the services ------------------------------------------------------------

std::string json_text(json_t *value) {
  // JSON_ENCODE_ANY lets a bare string be dumped, which script needs to quote its keys. A failed
  // dump becomes empty text. The function takes ownership of value and releases it.
  char *dumped = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string text = dumped ? dumped : "";
  free(dumped);
  json_decref(value);
  return text;
}

// A service answer (cloudmeta.py) carrying document as a JSON body.
std::string answer(const std::string &document) {
  // The document goes in as a string, so the service sends it as raw body text that the client
  // must parse itself; an invalid document is therefore sent unchanged.
  return json_text(json_pack("{s:s, s:s}", "body", document.c_str(), "content_type",
                             "application/json"));
}

// Answers in turn: the probe gets the first, the fetch the second.
std::string answers(const std::string &probe, const std::string &fetch) {
  return "[" + answer(probe) + "," + answer(fetch) + "]";
}

// Unlike nv_cloud_world::script, item values are pasted in raw, so each one must already be JSON
// (an answer or an array of answers); only the keys are quoted here. For example, {"/v2/metadata":
// A} becomes {"items": {"/v2/metadata": A}}.
std::string script(const std::map<std::string, std::string> &items) {
  std::string text = "{\"items\": {";
  const char *comma = "";
  for (const auto &item : items) {
    text += comma + json_text(json_string(item.first.c_str())) + ": " + item.second;
    comma = ", ";
  }
  return text + "}}";
}

// Has an ARN but no LaunchType; the first probe case shows such a task counts as Fargate (output
// "7 1").
const char fargate_task[] =
    R"({"TaskARN": "arn:aws:ecs:us-west-2:123456789012:task/prod/0f1e2d3c"})";

struct ecs_world {
  // The environment candidates; a variable not named here is unset.
  std::map<std::string, std::string> environment;
  // Answers of the loopback service by path; no service when empty.
  std::map<std::string, std::string> loopback_items;
  // The answer at the fixed address; no service there when empty.
  std::string fixed_answer;
};

struct ecs_run {
  cloud_run run;
  std::vector<request> fixed_requests;
  // The loopback service is the only entry of the cloud's services, so its records are
  // requests[0]. When no loopback service was scripted, a static empty list is returned so callers
  // can always iterate.
  const std::vector<request> &loopback_requests() const {
    static const std::vector<request> none;
    return run.requests.empty() ? none : run.requests[0];
  }
};

// Joins "METHOD path" pairs with single spaces, e.g. "GET /v4/task GET /v3/task", the form of the
// expected strings in the tests.
std::string paths(const std::vector<request> &requests) {
  std::string out;
  for (const request &r : requests) out += (out.empty() ? "" : " ") + r.method + " " + r.path;
  return out;
}

// Runs body in the fake cloud of a namespace of its own: the loopback
// service, and the fixed address on lo with its service when scripted.
ecs_run run_ecs(const ecs_world &world, const std::function<std::string()> &body) {
  nv_cloud_world::cloud_world cloud;
  // With no items the cloud has no services, so run_in_cloud spawns nothing and the loopback
  // address answers no one.
  if (!world.loopback_items.empty()) {
    cloud.services = {{loopback_service, script(world.loopback_items)}};
  }
  ecs_run result;
  result.run = nv_cloud_world::run_in_cloud(cloud, [&](const std::string &dir) -> std::string {
    // Both candidates are cleared first so that only variables named by the world are set; a named
    // variable may be set to empty text.
    unsetenv(v4_variable);
    unsetenv(v3_variable);
    for (const auto &variable : world.environment) {
      setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }
    // -1 means no fixed service, so the stop and record copy below are skipped.
    pid_t fixed = -1;
    std::string work = dir + "/fixed";
    if (!world.fixed_answer.empty()) {
      // The fixed address belongs to no cloud_world service, so it is added here; run_in_cloud has
      // already brought lo up inside this namespace.
      if (system((std::string("ip addr add ") + fixed_address + "/32 dev lo").c_str()) != 0) {
        return "no fixed address";
      }
      mkdir(work.c_str(), 0755);
      // The fixed service answers only /v2/metadata; any other path it is asked for goes
      // unanswered by the script.
      nv_test::WriteFile(work + "/cloud.json", script({{"/v2/metadata", world.fixed_answer}}));
      fixed = nvpeers::spawn({"/usr/bin/python3", "-m", "nvpeers.cloudmeta", "--work", work,
                              "--bind", fixed_address},
                             nvpeers::Dirs::find().peers, true);
      if (!nv_cloud_world::wait_ready(work)) return "fixed service not ready";
    }
    std::string out = body();
    // The service is stopped before its records are read so that requests.jsonl holds every
    // request. The records travel back after the marker because the body's output is the only text
    // the child returns.
    if (fixed > 0) {
      nvpeers::stop(fixed);
      out += "\n--fixed--\n" + nvpeers::read_text(work + "/requests.jsonl");
    }
    return out;
  });
  std::string &out = result.run.out;
  // The marker "\n--fixed--\n" is 11 characters long, hence mark + 11 below.
  size_t mark = out.find("\n--fixed--\n");
  if (mark != std::string::npos) {
    // The fixed service's records went through the child's output.
    std::string records = out.substr(mark + 11);
    // Cutting at the marker leaves only the body's own output for the tests to compare.
    out.resize(mark);
    // read_requests reads requests.jsonl from a directory, so the records are written to a fresh
    // one to reuse its parsing and header lower-casing.
    nv_test::TempDir copy;
    nv_test::WriteFile(copy.At("requests.jsonl"), records);
    result.fixed_requests = nv_cloud_world::read_requests(copy.path());
  }
  return result;
}

// ---- the dict as text ---------------------------------------------------------

std::string render(const nvc_dict::dict &dict);

// Booleans become true or false, integers decimal text, lists "[a,b]" and nested dicts go through
// the dict overload. Any other kind renders as "?", so an unexpected kind shows up in the compared
// text.
std::string render(const nvc_dict::value &value) {
  switch (nvc_dict_value_get_kind(&value)) {
    case nvc_dict_value_kind_b:
      return value.b() ? "true" : "false";
    case nvc_dict_value_kind_i:
      return std::to_string(value.i());
    case nvc_dict_value_kind_str:
      return value.str();
    case nvc_dict_value_kind_list: {
      std::string out = "[";
      for (int i = 0; i < value.list().elem_size(); ++i) {
        out += (i ? "," : "") + render(value.list().elem(i));
      }
      return out + "]";
    }
    case nvc_dict_value_kind_dict:
      return render(value.dict());
    default:
      return "?";
  }
}

// Elements are written in stored order as "{k=v,k2=v2}"; container_of depends on this brace
// syntax.
std::string render(const nvc_dict::dict &dict) {
  std::string out = "{";
  for (int i = 0; i < dict.elem_size(); ++i) {
    out += (i ? "," : "") + dict.elem(i).key() + "=" + render(dict.elem(i).value());
  }
  return out + "}";
}

// One line per key of the top level: "key=value".
std::string lines_of(const nvc_dict::dict &dict) {
  // Only the top level is split into lines, so a nested dict such as container_metadata stays
  // whole on its one line, where value_in can return it.
  std::string out;
  for (const nvc_dict::elem &elem : dict.elem()) {
    out += elem.key() + "=" + render(elem.value()) + "\n";
  }
  return out;
}

// Takes the text before the first '=' of each line, in order; a line without '=' gives the whole
// line.
std::string keys_in(const std::string &lines) {
  std::istringstream in(lines);
  std::string line, keys;
  while (std::getline(in, line)) keys += (keys.empty() ? "" : " ") + line.substr(0, line.find('='));
  return keys;
}

// ---- the text cursor ----------------------------------------------------------

TEST(EcsNextLine, SkipsLeadingBreaksAndStopsAtTheNextOne) {
  // Each case gives text, the length that bounds it, whether a line is found, and the line
  // expected back.
  struct {
    const char *text;
    size_t length;
    bool found;
    const char *line;
  } cases[] = {
      {"abc", 3, true, "abc"},
      {"\r\n\nabc\r\ndef", 11, true, "abc"},
      {"\n\r\n", 3, false, ""},
      {"", 0, false, ""},
      // The length bounds the text; no terminator is needed.
      {"abcdef", 3, true, "abc"},
      {"\nab\ncd", 3, true, "ab"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const char *at = c.text;
    size_t length = c.length;
    EXPECT_EQ(nvc_container_next_line(&at, &length), c.found);
    EXPECT_EQ(std::string(at, length), c.line);
    // The line returned must stay inside the bound. With "abcdef" and length 3 the result is
    // "abc"; with "\nab\ncd" and length 3 it is "ab", not "ab\nc".
    EXPECT_LE(at + length, c.text + c.length);
  }
}

// ---- the probe ----------------------------------------------------------------

// Detection, a second probe, then the service settings, as text.
std::string probe_twice() {
  // The host type is printed as a number; the cases expect 7 when a Fargate task is found and 1
  // otherwise. nvc_container_is_fargate then probes a second time, which shows whether the first
  // result was remembered.
  std::string out = std::to_string(nvc_host_detect_type());
  out += std::string(" ") + (nvc_container_is_fargate() ? "1" : "0");
  nvc_http_conn conn;
  // conn is first filled with 0x5a bytes, so the " zeroed" suffix proves that a failing call
  // clears host and path rather than leaving them as they were.
  memset(&conn, 0x5a, sizeof(conn));
  if (!nvc_container_get_ecs_task_meta_conn(&conn)) {
    return out + " no-conn" + (conn.host == nullptr && conn.path == nullptr ? " zeroed" : "");
  }
  char settings[512];
  // The header field prints "?" unless exactly one header is set, so an extra or missing header
  // changes the text.
  snprintf(settings, sizeof(settings),
           " %s:%u/%s https=%d timeouts=%d/%d accept=%s proxy='%s' url_host=%s client_cert=%d "
           "verify=%d retry=%d follow=%d header=%s",
           conn.host, conn.port, conn.path, conn.https, conn.connect_timeout_ms,
           conn.transfer_timeout_ms, conn.accept_type, conn.proxy,
           conn.url_host ? conn.url_host : "none", conn.client_cert, conn.verify_server, conn.retry,
           conn.follow_redirects, conn.header_count == 1 ? conn.headers[0] : "?");
  return out + settings;
}

// Trace lines the probe logs; the tests look for each one as a substring of the child's debug log.
const char trying_v4[] =
    "NVC02203T [nvc_container_is_fargate] Trying ECS task metadata service "
    "'$ECS_CONTAINER_METADATA_URI_V4/task'";
const char trying_v3[] =
    "NVC02203T [nvc_container_is_fargate] Trying ECS task metadata service "
    "'$ECS_CONTAINER_METADATA_URI/task'";
const char trying_fixed[] =
    "NVC02203T [nvc_container_is_fargate] Trying ECS task metadata service "
    "'http://169.254.170.2/v2/metadata'";
const char found_fargate[] =
    "NVC02202T [nvc_container_is_fargate] ECS task metadata service found: 1, Fargate: 1";
const char found_other[] =
    "NVC02202T [nvc_container_is_fargate] ECS task metadata service found: 1, Fargate: 0";
const char found_none[] =
    "NVC02202T [nvc_container_is_fargate] ECS task metadata service found: 0, Fargate: 0";

TEST(EcsProbe, CandidatesInOrderFirstTaskDocumentDecides) {
  // Settings every found connection is expected to share, whichever candidate supplied the host
  // and path.
  const std::string service_settings =
      " https=0 timeouts=0/120000 accept=application/json proxy='' url_host=none client_cert=0 "
      "verify=1 retry=1 follow=0 header=Connection: keep-alive";
  // Each case names a world, the probe_twice output, the request paths each service saw, and log
  // lines that must or must not appear. Where no task decides, each of the three probes
  // (detection, is_fargate, the connection) asks every candidate again: three GETs for the EC2
  // task, six on the loopback service for two variables. A found Fargate task is asked once.
  struct {
    const char *name;
    ecs_world world;
    std::string out;
    const char *loopback_requests;
    const char *fixed_requests;
    std::vector<const char *> logged;
    std::vector<const char *> not_logged;
  } cases[] = {
      {"the first variable names a Fargate task; later probes ask nobody",
       {{{v4_variable, "http://127.0.0.2/v4/abc"}},
        {{"/v4/abc/task", answer(fargate_task)}},
        answer(fargate_task)},
       "7 1 127.0.0.2:0/v4/abc/task" + service_settings,
       "GET /v4/abc/task",
       "",
       {trying_v4, found_fargate,
        "NVC00747I [nvc_host_detect_type] Local host appears to be in Amazon ECS environment"},
       {trying_v3, trying_fixed}},
      {"empty and unset variables leave the fixed address; FARGATE in capitals",
       {{{v4_variable, ""}},
        {},
        answer(R"({"TaskARN": "arn:aws:ecs:r:1:task/x", "LaunchType": "FARGATE"})")},
       "7 1 169.254.170.2:0/v2/metadata" + service_settings,
       "",
       "GET /v2/metadata",
       {trying_v4, trying_v3, trying_fixed, found_fargate},
       {}},
      {"an EC2 task ends the probe and is not remembered",
       {{{v4_variable, "http://127.0.0.2/ec2"}},
        {{"/ec2/task", answer(R"({"TaskARN": "arn:aws:ecs:r:1:task/x", "LaunchType": "EC2"})")}},
        answer(fargate_task)},
       "1 0 no-conn zeroed",
       "GET /ec2/task GET /ec2/task GET /ec2/task",
       "",
       {found_other,
        "NVC02201E [nvc_container_get_ecs_task_meta_conn] No ECS task metadata service found"},
       {found_fargate, trying_v3}},
      {"documents without a task, broken or not an object send the probe on",
       {{{v4_variable, "http://127.0.0.2/v4"}, {v3_variable, "http://127.0.0.2/v3"}},
        {{"/v4/task", answer(R"({"Family": "web", "LaunchType": "FARGATE"})")},
         {"/v3/task", answer(R"([{"TaskARN": "arn:aws:ecs:r:1:task/x"}])")}},
        answer(R"({"TaskARN": "arn:aws:ecs:r:1:task/x", "LaunchType": 7})")},
       "1 0 no-conn zeroed",
       "GET /v4/task GET /v3/task GET /v4/task GET /v3/task GET /v4/task GET /v3/task",
       "GET /v2/metadata GET /v2/metadata GET /v2/metadata",
       {trying_v4, trying_v3, trying_fixed, found_other},
       {found_fargate}},
      {"an address that does not fit is not cut to another path",
       {{{v4_variable, "http://127.0.0.2/" + std::string(236, 'a')},
         {v3_variable, "http://127.0.0.2/v3"}},
        {{"/v3/task", answer(fargate_task)},
         // Where 255 bytes of the address would lead.
         {"/" + std::string(236, 'a') + "/t", answer(fargate_task)}},
        ""},
       "7 1 127.0.0.2:0/v3/task" + service_settings,
       "GET /v3/task",
       "",
       {trying_v4, trying_v3, found_fargate},
       {}},
      {"no service anywhere",
       {{{v4_variable, "http://127.0.0.2/none"}, {v3_variable, "not a url"}}, {}, ""},
       "1 0 no-conn zeroed",
       "",
       "",
       {trying_v4, trying_v3, trying_fixed, found_none},
       {found_fargate, found_other}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ecs_run r = run_ecs(c.world, probe_twice);
    // An ASSERT failure ends the whole test, so the cases after a failed child do not run.
    ASSERT_EQ(r.run.failure, "") << r.run.log;
    EXPECT_EQ(r.run.out, c.out) << r.run.log;
    EXPECT_EQ(paths(r.loopback_requests()), c.loopback_requests);
    EXPECT_EQ(paths(r.fixed_requests), c.fixed_requests);
    for (const char *line : c.logged) {
      EXPECT_TRUE(has(r.run.log, line)) << line << "\n" << r.run.log;
    }
    for (const char *line : c.not_logged) EXPECT_FALSE(has(r.run.log, line)) << line;
    std::vector<request> all = r.loopback_requests();
    all.insert(all.end(), r.fixed_requests.begin(), r.fixed_requests.end());
    // Every request to either service must carry the Accept and Connection headers that the
    // connection settings name.
    for (const request &q : all) {
      EXPECT_EQ(q.header("accept"), "application/json") << q.path;
      EXPECT_EQ(q.header("connection"), "keep-alive") << q.path;
    }
  }
}

// ---- the task document ----------------------------------------------------------

// The fetch into a fresh dict: "1" or "0", then lines_of the dict.
std::string fetch_lines() {
  // A fresh dict per call, so nothing from an earlier fetch leaks into the lines.
  nvc_dict::dict data;
  bool ok = nvc_container_fetch_ecs_task_metadata(&data);
  // The "1\n" or "0\n" prefix is two characters, which callers strip with substr(2).
  return std::string(ok ? "1" : "0") + "\n" + lines_of(data);
}

// Two containers share an image under two names; the others are not
// reported or carry members of the wrong kind.
const char task_document[] = R"({
  "TaskARN": "arn:aws:ecs:us-west-2:123456789012:task/prod-cluster/0f1e2d3c",
  "Family": "web", "Revision": "3", "LaunchType": "FARGATE",
  "AvailabilityZone": "us-west-2b\nsecond line",
  "Containers": [
    {"DockerId": "c2", "DockerName": "ecs-web-3-app", "CreatedAt": "2026-12-01T10:00:00Z",
     "ImageID": "sha256:bbb", "Image": "repo/app:1",
     "Labels": {"com.amazonaws.ecs.container-name": "app", "replicas": 3, "canary": true,
                "ratio": 0.5, "empty": "", "nested": {"a": 1}, "none": null,
                "multi": "\r\nfirst\nsecond"},
     "Networks": [
       {"NetworkMode": "awsvpc", "PublicDNSName": "54.1.2.3",
        "PrivateDNSName": "ip-10-0-1-5.us-west-2.compute.internal",
        "IPv4Addresses": ["10.0.1.5", 7, "\n"], "IPv6Addresses": ["2600:1f14::5"],
        "MACAddress": "0A:1B:2C:3D:4E:5F"},
       {"NetworkMode": "bridge", "PrivateDNSName": "second.internal",
        "IPv4Addresses": ["54.1.2.3"], "MACAddress": "0a-1b-2c-3d-4e-60"},
       "not an object"]},
    {"DockerId": "c1", "ImageID": "sha256:bbb", "Image": "mirror/app:1",
     "Labels": "not an object", "Networks": {"not": "an array"}},
    {"DockerName": "no id", "ImageID": "sha256:ccc"},
    {"DockerId": "c3", "ImageID": 5},
    {"DockerId": "\n", "ImageID": "sha256:ddd"},
    "not an object",
    {"DockerId": "c4", "ImageID": "sha256:aaa",
     "Labels": {"io.kubernetes.container.name": "k"},
     "Networks": [{"PrivateDNSName": "10.0.9.9", "PublicDNSName": "public.example.test"}]}
  ]})";

// The container dict of id in the rendered "containers" list.
std::string container_of(const std::string &metadata, const std::string &id) {
  // The trailing comma keeps "id=c1" from matching an id such as c10. The search walks back to the
  // nearest '{' and counts braces forward until they balance. This assumes no brace appears
  // between the container's opening brace and its id key; the keys before id here are plain text.
  size_t at = metadata.find("id=" + id + ",");
  if (at == std::string::npos) return "<none>";
  size_t start = metadata.rfind("{", at);
  int depth = 0;
  for (size_t i = start; i < metadata.size(); ++i) {
    depth += metadata[i] == '{' ? 1 : metadata[i] == '}' ? -1 : 0;
    if (depth == 0) return metadata.substr(start, i - start + 1);
  }
  return "<none>";
}

TEST(EcsFetch, TaskDocumentBecomesTheHostAndContainerMetadata) {
  // Only the v4 candidate is set and no fixed service runs, so both requests must go to the
  // loopback path.
  ecs_run r = run_ecs({{{v4_variable, "http://127.0.0.2/v4/t"}},
                       {{"/v4/t/task", answer(task_document)}},
                       ""},
                      fetch_lines);
  ASSERT_EQ(r.run.failure, "") << r.run.log;
  const std::string &d = r.run.out;
  ASSERT_EQ(d.substr(0, 2), "1\n") << d << r.run.log;
  EXPECT_TRUE(has(r.run.log, "NVC02204T [nvc_container_fetch_ecs_task_metadata] ECS task "
                             "metadata extracted successfully"));
  // The probe and the fetch each ask once.
  EXPECT_EQ(paths(r.loopback_requests()), "GET /v4/t/task GET /v4/t/task");
  // Not normalised: the order of the keys is part of the report. The host
  // names come in the order the networks name them: the first container's
  // public name is an address, the last one's is a name.
  EXPECT_EQ(keys_in(d.substr(2)),
            "ec2_region account_ids ec2_account_id ec2_instance_id ec2_ami_id ec2_instance_type "
            "ec2_availability_zone container_metadata local_hostname public_hostname public_ipv4 "
            "public_ipv6 local_ipv4 local_ipv4_net macs")
      << d;
  EXPECT_EQ(value_in(d, "ec2_region"), "us-west-2");
  EXPECT_EQ(value_in(d, "account_ids"), "[123456789012]");
  EXPECT_EQ(value_in(d, "ec2_account_id"), "123456789012");
  EXPECT_EQ(value_in(d, "ec2_instance_id"), "prod-cluster/0f1e2d3c");
  EXPECT_EQ(value_in(d, "ec2_ami_id"), "web:3");
  EXPECT_EQ(value_in(d, "ec2_instance_type"), "fargate");
  EXPECT_EQ(value_in(d, "ec2_availability_zone"), "us-west-2b");
  // The first network that names a host name wins; an address is no name.
  EXPECT_EQ(value_in(d, "public_hostname"), "public.example.test");
  EXPECT_EQ(value_in(d, "local_hostname"), "ip-10-0-1-5.us-west-2.compute.internal");
  EXPECT_EQ(value_in(d, "public_ipv4"), "[54.1.2.3]");
  // The agent's own addresses join the containers' (the metadata address on lo).
  EXPECT_EQ(value_in(d, "local_ipv4"), "[10.0.1.5,169.254.169.254]");
  EXPECT_EQ(value_in(d, "public_ipv6"), "[2600:1f14::5]");
  EXPECT_EQ(value_in(d, "macs"), "[0a:1b:2c:3d:4e:5f,0a:1b:2c:3d:4e:60]");

  const std::string metadata = value_in(d, "container_metadata");
  // A container without a DockerId, with a DockerId that is only a line break, or with an ImageID
  // of the wrong kind, leaves no trace in the metadata.
  EXPECT_EQ(metadata.find("sha256:ccc"), std::string::npos) << metadata;
  EXPECT_EQ(metadata.find("sha256:ddd"), std::string::npos) << metadata;
  EXPECT_EQ(metadata.find("id=c3"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find(",runtime_name=fargate}"), std::string::npos) << metadata;
  // Images are merged by ImageID with their repo tags sorted. sha256:aaa carries no repo_tags
  // because its only container names no Image.
  EXPECT_NE(metadata.find("images=[{id=sha256:aaa},{id=sha256:bbb,repo_tags=[mirror/app:1,"
                          "repo/app:1]}]"),
            std::string::npos)
      << metadata;
  // Of c2's labels only the string, number and boolean ones are kept, with "multi" cut to its
  // first non-empty line. The container-name label becomes ecs_container_name. The 7 and the line
  // break are dropped from IPv4Addresses, and only the first network's details are reported.
  EXPECT_EQ(container_of(metadata, "c2"),
            "{created=2026-12-01T10:00:00Z,ecs_container_name=app,id=c2,image=sha256:bbb,"
            "labels={canary=true,multi=first,ratio=0.500000,replicas=3},"
            "local_hostname=ip-10-0-1-5.us-west-2.compute.internal,local_ipv4=[10.0.1.5],"
            "name=ecs-web-3-app,network_mode=awsvpc,orchestrator_type=ecs,public_ipv4=[54.1.2.3],"
            "public_ipv6=[2600:1f14::5]}");
  // Labels that are not an object and networks that are not an array leave c1 with only its id,
  // image and orchestrator.
  EXPECT_EQ(container_of(metadata, "c1"), "{id=c1,image=sha256:bbb,orchestrator_type=ecs}");
  // A kubernetes container-name label turns the orchestrator type into eks.
  EXPECT_EQ(container_of(metadata, "c4"),
            "{id=c4,image=sha256:aaa,kubernetes_container_name=k,orchestrator_type=eks}");
}

TEST(EcsFetch, TaskMembersMapOrAreLeftOut) {
  struct {
    const char *name;
    const char *document;
    std::map<std::string, std::string> expected;  // "<none>": key absent
  } cases[] = {
      {"task ARN without a cluster, revision as text",
       R"({"TaskARN": "arn:aws:ecs:us-east-1:111122223333:task/9781c248",
           "Family": "api", "Revision": "3"})",
       {{"ec2_instance_id", "9781c248"}, {"ec2_ami_id", "api:3"}, {"ec2_region", "us-east-1"}}},
      {"revision as a number, EC2 launch type",
       R"({"TaskARN": "x", "Family": "api", "Revision": 3, "LaunchType": "EC2"})",
       {{"ec2_ami_id", "api:3"}, {"ec2_instance_type", "ec2"}, {"ec2_region", "<none>"}}},
      {"revision without a first line or of another kind",
       R"({"TaskARN": "x", "Family": "\r\napi\nold", "Revision": "\n"})",
       {{"ec2_ami_id", "api"}}},
      {"revision of another kind", R"({"TaskARN": "x", "Family": "api", "Revision": true})",
       {{"ec2_ami_id", "api"}}},
      {"ARN ends after the region",
       R"({"TaskARN": "arn:aws:ecs:eu-west-1"})",
       {{"ec2_region", "eu-west-1"}, {"account_ids", "<none>"}, {"ec2_instance_id", "<none>"}}},
      {"ARN resource without a slash",
       R"({"TaskARN": "arn:aws:ecs:eu-west-1:444:task"})",
       {{"ec2_account_id", "444"}, {"ec2_instance_id", "<none>"}}},
      {"ARN with a seventh field",
       R"({"TaskARN": "arn:aws:ecs:eu-west-1:444:task/c/abc:q7:q8"})",
       {{"ec2_instance_id", "q7"}}},
      {"members of the wrong kind",
       R"({"TaskARN": {"a": 1}, "Family": 5, "LaunchType": [1], "AvailabilityZone": {},
           "Containers": {"DockerId": "c1", "ImageID": "i"}})",
       {{"ec2_region", "<none>"}, {"ec2_ami_id", "<none>"}, {"ec2_instance_type", "fargate"},
        {"ec2_availability_zone", "<none>"}, {"container_metadata", "<none>"}}},
      {"no container reported",
       R"({"TaskARN": "x", "Containers": [{"ImageID": "sha256:1", "Image": "a"},
           {"DockerId": "c"}, {"DockerId": "c", "ImageID": "\r\n"}, 7]})",
       {{"container_metadata", "<none>"}}},
      {"not a JSON document", "{\"TaskARN\": ", {{"ok", "0"}}},
  };
  // Each case has its own path /c<i>/task with two answers: the Fargate task for the probe and the
  // case document for the fetch.
  std::map<std::string, std::string> items;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    items["/c" + std::to_string(i) + "/task"] = answers(fargate_task, cases[i].document);
  }
  size_t count = sizeof(cases) / sizeof(cases[0]);
  // All cases run in one child, in order, so each one must undo what the previous one left.
  ecs_run r = run_ecs({{}, items, ""}, [count]() {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      // Clears what the previous probe remembered, so the next case's variable is probed anew and
      // not the earlier URL.
      nvc_container_forget_ecs_task_meta();
      setenv(v4_variable, ("http://127.0.0.2/c" + std::to_string(i)).c_str(), 1);
      std::string lines = fetch_lines();
      // Each case yields "ok=1" or "ok=0", its dict lines, then "--case--" as a separator for the
      // parent.
      out += "ok=" + lines.substr(0, 1) + "\n" + lines.substr(2) + "--case--\n";
    }
    return out;
  });
  ASSERT_EQ(r.run.failure, "") << r.run.log;
  std::vector<std::string> outputs;
  std::string rest = r.run.out;
  // "--case--\n" is 9 characters; each pass moves one case's output into outputs and erases it
  // from rest.
  for (size_t at; (at = rest.find("--case--\n")) != std::string::npos; rest.erase(0, at + 9)) {
    outputs.push_back(rest.substr(0, at));
  }
  ASSERT_EQ(outputs.size(), count) << r.run.out;
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string &d = outputs[i];
    // A case that names no "ok" expects the fetch to succeed.
    if (!cases[i].expected.count("ok")) {
      EXPECT_EQ(value_in(d, "ok"), "1") << d;
    }
    for (const auto &e : cases[i].expected) EXPECT_EQ(value_in(d, e.first), e.second) << d;
  }
  // The broken document must log the extraction failure with code 22.
  EXPECT_TRUE(has(r.run.log, "NVC02205E [nvc_container_fetch_ecs_task_metadata] Could not "
                             "extract ECS task metadata: (22)"))
      << r.run.log;
}

// A hostile task service whose container carries 100k labels (1.8 MB): every
// label is reported, within a bound of CPU time that a walk indexing the
// labels from the first for each one misses by far (20 s for these). CPU
// time is the cost of the work itself, which a loaded machine stretches far
// less than the wall time.
TEST(EcsFetch, ContainerWithManyLabelsIsWalkedOnce) {
  // 100000 labels of about 18 bytes each make a document of roughly 1.8 MB.
  const int count = 100000;
  std::string document =
      R"({"TaskARN": "arn:aws:ecs:r:1:task/c/t", "Containers": [{"DockerId": "c1",)"
      R"( "ImageID": "sha256:a", "Labels": {)";
  for (int i = 0; i < count; ++i) {
    char label[32];
    // %05d keeps text order equal to number order, so after sorting the first label is v00000 and
    // the last is v99999.
    snprintf(label, sizeof(label), "%s\"k%05d\":\"v%05d\"", i ? "," : "", i, i);
    document += label;
  }
  document += "}}]}";
  ecs_run r = run_ecs(
      {{{v4_variable, "http://127.0.0.2/v4"}}, {{"/v4/task", answers(fargate_task, document)}}, ""},
      [] {
        nvc_dict::dict data;
        timespec start, end;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        bool ok = nvc_container_fetch_ecs_task_metadata(&data);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
        // The nanosecond difference may be negative, but the seconds term makes up for it; e.g.
        // 1.9 s to 3.1 s gives 2000 - 800 = 1200 ms.
        long long ms = (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000 +
                       (end.tv_nsec - start.tv_nsec) / 1000000;
        const nvc_dict::dict *metadata =
            nvc_dict_elem_get_dict(nvc_dict_find(&data, "container_metadata", false));
        const nvc_dict::list *containers =
            nvc_dict_elem_get_list(nvc_dict_find(metadata, "containers", false));
        // When the container list is not as expected, the dict lines come back instead, which
        // fails the label count and shows what was built.
        if (!ok || !containers || containers->elem_size() != 1) return lines_of(data);
        const nvc_dict::dict *labels = nvc_dict_elem_get_dict(
            nvc_dict_find(&containers->elem(0).dict(), "labels", false));
        if (!labels) return std::string("no labels");
        // Sorted without repeats: as many keys as labels means every one is there.
        return std::to_string(labels->elem_size()) + " " + render(labels->elem(0).value()) + " " +
               render(labels->elem(labels->elem_size() - 1).value()) + " " +
               std::to_string(ms);
      });
  ASSERT_EQ(r.run.failure, "") << r.run.log.substr(0, 4000);
  std::istringstream out(r.run.out);
  std::string labels, first, last;
  long long ms = -1;
  // The four space-separated fields are read in order; if the time is missing ms stays -1 and
  // EXPECT_GE fails.
  out >> labels >> first >> last >> ms;
  EXPECT_EQ(labels, std::to_string(count)) << r.run.out.substr(0, 4000);
  EXPECT_EQ(first, "v00000");
  EXPECT_EQ(last, "v99999");
  EXPECT_GE(ms, 0);
  // The walk of each label once takes 1 to 2 s here, up to 7 s in the
  // sanitizer build on a loaded machine.
  EXPECT_LT(ms, 10000);
}

// Detection through the host metadata collection: an ECS host reports its
// task, not the local containers.
TEST(EcsFetch, DetectedTaskFillsTheHostMetadata) {
  // Only the v3 candidate is set, so detection must find the task through it.
  ecs_run r = run_ecs({{{v3_variable, "http://127.0.0.2/v3"}},
                       {{"/v3/task", answer(task_document)}},
                       ""},
                      [] { return nv_cloud_world::detected_host_metadata(lines_of); });
  ASSERT_EQ(r.run.failure, "") << r.run.log;
  // The detected type is reported by name in the host metadata, and the task's fields fill the
  // rest.
  EXPECT_EQ(value_in(r.run.out, "host_type"), "amazon_ecs") << r.run.out << r.run.log;
  EXPECT_EQ(value_in(r.run.out, "ec2_instance_id"), "prod-cluster/0f1e2d3c") << r.run.out;
  EXPECT_NE(value_in(r.run.out, "container_metadata").find("runtime_name=fargate"),
            std::string::npos)
      << r.run.out;
}

}  // namespace
