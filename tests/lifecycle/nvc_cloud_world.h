// A fake cloud for tests: instance-metadata services on the link-local
// address and CloudStack lease files, inside network and mount namespaces
// that a forked child makes for itself.
#ifndef NV_TESTS_LIFECYCLE_NVC_CLOUD_WORLD_H
#define NV_TESTS_LIFECYCLE_NVC_CLOUD_WORLD_H

#include <ctype.h>
#include <fcntl.h>
#include <jansson.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/nvc_host.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/zrt_system.h"
#include "tests/peers/nvpeers_harness.h"
#include "tests/support/nv_test_util.h"
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"

namespace nv_cloud_world {

const char metadata_address[] = "169.254.169.254";
// The EC2 session token of services scripted with one.
const char token[] = "AQAEAtokenSECRET-7f3a9c==";

// What the code under test needs before any child runs; a test registers it
// once with ::testing::AddGlobalTestEnvironment.
class cloud_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(zrt_system_init());
    nvc_json_init();
    ASSERT_TRUE(nvc_socket_init());
  }
};

struct service {
  std::string bind;
  std::string script;  // cloud.json
};

struct request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string &name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

inline std::vector<request> read_requests(const std::string &work) {
  std::vector<request> out;
  std::istringstream lines(nvpeers::read_text(work + "/requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    json_error_t error;
    json_t *root = json_loads(line.c_str(), 0, &error);
    if (!root) continue;
    request r;
    r.method = nvpeers::json_text(root, "method");
    r.path = nvpeers::json_text(root, "path");
    json_t *headers = json_object_get(root, "headers");
    for (size_t i = 0; i < json_array_size(headers); ++i) {
      std::string name = json_string_value(json_array_get(json_array_get(headers, i), 0));
      for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      r.headers[name] = json_string_value(json_array_get(json_array_get(headers, i), 1));
    }
    json_decref(root);
    out.push_back(r);
  }
  return out;
}

struct cloud_run {
  std::string failure;  // empty when the child ran its body
  std::string out;      // what the body returned
  std::string log;      // everything logged, down to debug, HTTP trace included
  std::vector<std::vector<request>> requests;  // per service
};

struct cloud_world {
  std::vector<service> services;
  // Lease files under /var/lib/dhcp: name and the server they name.
  std::vector<std::pair<std::string, std::string>> leases;
  // A stub dmidecode printing this output, when not empty.
  std::string dmidecode;
};

// One service on the metadata address, nothing else.
inline cloud_world metadata_service(const std::string &cloud_json) {
  cloud_world world;
  world.services = {{metadata_address, cloud_json}};
  return world;
}

inline std::string lease_text(const std::string &server) {
  return "lease {\n  interface \"eth0\";\n  option dhcp-server-identifier " + server +
         ";\n}\n";
}

// Writes the script of service index while the child runs.
inline std::string script_path(const std::string &dir, size_t index) {
  return dir + "/svc" + std::to_string(index) + "/cloud.json";
}

inline bool wait_ready(const std::string &work) {
  for (int i = 0; i < 200; ++i) {
    if (nv_test::Exists(work + "/ready.json")) return true;
    nvpeers::sleep_ms(50);
  }
  return false;
}

// Runs body in a forked child inside network and mount namespaces of its
// own: lo up with the metadata address (and any other link-local address a
// service binds) on it, the fake services listening,
// the lease files on a tmpfs over /var, a proxy in the environment that
// nothing may use, debug logging with the HTTP trace. body gets the test's
// directory.
inline cloud_run run_in_cloud(const cloud_world &world,
                       const std::function<std::string(const std::string &)> &body) {
  cloud_run run;
  nv_test::TempDir dir;
  const std::string log_path = dir.At("log");
  for (size_t i = 0; i < world.services.size(); ++i) {
    mkdir(dir.At("svc" + std::to_string(i)).c_str(), 0755);
    nv_test::WriteFile(script_path(dir.path(), i), world.services[i].script);
  }
  if (!world.dmidecode.empty()) {
    mkdir(dir.At("stubs").c_str(), 0755);
    nv_test::WriteFile(dir.At("dmidecode.out"), world.dmidecode);
    nv_test::WriteFile(dir.At("stubs/dmidecode"), "#!/bin/sh\ncat '" + dir.At("dmidecode.out") + "'\n");
    chmod(dir.At("stubs/dmidecode").c_str(), 0755);
  }
  std::string report = nv_test::RunInChild(
      [&]() -> std::string {
        int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log_fd < 0 || dup2(log_fd, 2) < 0) return "no log";
        if (unshare(CLONE_NEWNET) != 0) return "unshare -n refused";
        std::string mounts = nv_test::EnterPrivateMounts();
        if (!mounts.empty()) return mounts;
        if (system((std::string("ip link set lo up && ip addr add ") + metadata_address +
                    "/32 dev lo")
                       .c_str()) != 0) {
          return "ip failed";
        }
        // Other link-local services (the fixed ECS task metadata address)
        // get their address on lo too.
        for (const service &svc : world.services) {
          if (svc.bind.compare(0, 8, "169.254.") != 0 || svc.bind == metadata_address) continue;
          if (system(("ip addr add " + svc.bind + "/32 dev lo").c_str()) != 0) return "ip failed";
        }
        if (mount("none", "/var", "tmpfs", 0, "mode=0755") != 0) return "no tmpfs over /var";
        if (!world.leases.empty()) {
          if (system("mkdir -p /var/lib/dhcp") != 0) return "no lease directory";
          for (const auto &lease : world.leases) {
            nv_test::WriteFile("/var/lib/dhcp/" + lease.first, lease_text(lease.second));
          }
        }
        if (!world.dmidecode.empty()) {
          setenv("PATH", (dir.At("stubs") + ":" + getenv("PATH")).c_str(), 1);
        }
        setenv("http_proxy", "http://127.0.0.1:9", 1);
        setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);

        nvpeers::Dirs dirs = nvpeers::Dirs::find();
        std::vector<pid_t> peers;
        for (size_t i = 0; i < world.services.size(); ++i) {
          std::string work = dir.At("svc" + std::to_string(i));
          peers.push_back(nvpeers::spawn({"/usr/bin/python3", "-m", "nvpeers.cloudmeta", "--work",
                                          work, "--bind", world.services[i].bind},
                                         dirs.peers, true));
          if (!wait_ready(work)) return "service " + world.services[i].bind + " not ready";
        }

        nvc_config_settings *s = nvc_config_get_settings();
        nvc_config_settings_defaults(s);
        s->product = "unified";
        s->kind = NVC_KIND_AGENT;
        s->instance_id = "master";
        s->debug_http = 1;
        nvc_log_set_level(nvc_log_level::debug);
        std::string out = body(dir.path());
        for (pid_t pid : peers) nvpeers::stop(pid);
        return "ok:" + out;
      },
      90000);
  if (report.compare(0, 3, "ok:") == 0) {
    run.out = report.substr(3);
  } else {
    run.failure = report.empty() ? "child reported nothing" : report;
  }
  run.log = nv_test::ReadFile(log_path);
  for (size_t i = 0; i < world.services.size(); ++i) {
    run.requests.push_back(read_requests(dir.At("svc" + std::to_string(i))));
  }
  return run;
}

inline bool has(const std::string &log, const std::string &needle) {
  return log.find(needle) != std::string::npos;
}

// The host metadata of a host whose type is detected, rendered as text by
// render; a failure as its own text.
inline std::string detected_host_metadata(
    const std::function<std::string(const nvc_dict::dict &)> &render) {
  nvc_config_get_settings()->host_type = NVC_HOST_TYPE_UNKNOWN;
  nvc_config_clear_detected_host_type();
  nvc_host_static_init();
  if (!nvc_host_fetch_metadata()) return "collection failed";
  host_metadata::metadata *m = nvc_host_acquire_metadata();
  if (!m) return "nothing acquired";
  std::string text = render(m->data());
  nvc_host_release_metadata();
  return text;
}

// The value of key in "key=value" lines, "<none>" when the key is absent.
inline std::string value_in(const std::string &lines, const std::string &key) {
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return "<none>";
}

inline std::string json_object_text(const std::map<std::string, std::string> &items) {
  json_t *object = json_object();
  for (const auto &item : items) {
    // Values that start with '{' or '[' are answers given as JSON.
    json_error_t error;
    json_t *value = item.second.size() && (item.second[0] == '{' || item.second[0] == '[')
                        ? json_loads(item.second.c_str(), 0, &error)
                        : json_string(item.second.c_str());
    json_object_set_new(object, item.first.c_str(), value);
  }
  char *dumped = json_dumps(object, JSON_COMPACT);
  std::string text = dumped;
  free(dumped);
  json_decref(object);
  return text;
}

// A cloud.json with the given items, optional session token and required header.
inline std::string script(const std::map<std::string, std::string> &items, bool with_token = false,
                   const char *required = nullptr) {
  std::string text = "{\"items\": " + json_object_text(items);
  if (with_token) text += std::string(", \"token\": \"") + token + "\"";
  if (required) text += std::string(", \"require\": [") + required + "]";
  return text + "}";
}

// An answer whose body is text that would otherwise read as an answer object.
inline std::string body_answer(const std::string &body) {
  json_t *text = json_string(body.c_str());
  char *dumped = json_dumps(text, JSON_ENCODE_ANY);
  std::string answer = std::string("{\"body\": ") + dumped + "}";
  free(dumped);
  json_decref(text);
  return answer;
}

}  // namespace nv_cloud_world

#endif  // NV_TESTS_LIFECYCLE_NVC_CLOUD_WORLD_H
