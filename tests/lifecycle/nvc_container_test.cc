/*
 * Checks how container records are built: labels mapped into a container dict with orchestrator
 * bits, port mappings read from JSON, JSON members written as text or as typed values, string
 * lists, and a map of container info taken from a host metadata message. ContainerModel sets up
 * the system layer and JSON once per suite, and the model tests build nvc_dict values directly and
 * read them back through the fixture's find and str helpers. ContainerSources runs
 * nvc_container_get_local_metadata in a child process whose /run holds only chosen links. There,
 * FakeRuntime answers the CRI calls and DockerStubProgram records whether docker was run. The
 * child sends back a text report of its result, its cache state and its log, and the parent checks
 * that report.
 */
#include "lifecycle/nvc_container.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/nvc_cri.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_system.h"
#include "tests/lifecycle/nvc_container_fixture.h"
#include "tests/support/nv_test_util.h"
#include "transport/nvc_socket.h"

namespace {

// Suite-wide setup that every model and source test depends on; JSON must be ready before
// json_owner loads any text.
class ContainerModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fatal failure in suite setup is reported against the whole suite, not against a single
    // test.
    ASSERT_TRUE(zrt_system_init());
    nvc_json_init();
  }
};

using nvc_container_test::find;
using nvc_container_test::str;

// Owns one loaded JSON tree and releases it at scope exit, so each loop case frees its tree even
// when an ASSERT leaves the test early.
struct json_owner {
  nvc_json_value *value;
  explicit json_owner(const char *text) : value(nvc_json_load(text, true)) {}
  ~json_owner() { nvc_json_release(&value); }
};

// Mapped labels are written under their own keys in the container, and the first value given for a
// key stays. A mapped key with an empty value, or a label with no name, is logged and dropped.
// Each label family ORs in its own orchestrator bit.
TEST_F(ContainerModel, MappedLabelsSetKeysFlagsAndFirstValueWins) {
  nvc_dict::dict container;
  nvc_container_label_ctx ctx;
  ctx.container = &container;
  testing::internal::CaptureStderr();
  // The level is raised to debug only while the labels are added, so that the DUP and NONAME lines
  // are written. The old level is restored before any assertion runs.
  int32_t level = nvc_log_get_level();
  nvc_log_set_level(nvc_log_level::debug);
  add_container_label("io.kubernetes.container.name", "web", &ctx);
  add_container_label("com.amazonaws.ecs.container-name", "task", &ctx);
  add_container_label("io.kubernetes.pod.name", "pod-a", &ctx);
  add_container_label("io.kubernetes.pod.name", "pod-b", &ctx);
  // An empty value for a mapped key is logged as a duplicate and sets no key, so
  // "ecs_cluster_name" stays absent.
  add_container_label("com.amazonaws.ecs.cluster", "", &ctx);
  add_container_label("", "x", &ctx);
  nvc_log_set_level(level);
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(str(container, "kubernetes_container_name"), "web");
  EXPECT_EQ(str(container, "ecs_container_name"), "task");
  EXPECT_EQ(str(container, "kubernetes_pod_name"), "pod-a");
  EXPECT_EQ(find(container, "ecs_cluster_name"), nullptr);
  // Mapped keys never reach "labels", so no labels dict was needed.
  EXPECT_EQ(find(container, "labels"), nullptr);
  // Bits 1 and 2 come from the two label families. The repeated pod-name label adds nothing new,
  // so 1|2 = 3.
  EXPECT_EQ(ctx.orchestrator_flags, 3u);
  EXPECT_NE(log.find("   DUP  'kubernetes_pod_name': IGNORED"), std::string::npos) << log;
  EXPECT_NE(log.find("   DUP  'ecs_cluster_name': IGNORED"), std::string::npos) << log;
  EXPECT_NE(log.find("   NONAME   : IGNORED"), std::string::npos) << log;

  nvc_container_set_orchestrator_type(ctx.orchestrator_flags, &container);
  EXPECT_EQ(str(container, "orchestrator_type"), "eks");
}

TEST_F(ContainerModel, OrchestratorTypeByFlags) {
  const struct {
    uint32_t flags;
    const char *type;
  } cases[] = {{0, "docker"}, {1, "kubernetes"}, {2, "ecs"}, {3, "eks"}, {4, "<none>"}};
  for (const auto &c : cases) {
    nvc_dict::dict container;
    nvc_container_set_orchestrator_type(c.flags, &container);
    EXPECT_EQ(str(container, "orchestrator_type"), c.type) << c.flags;
  }
}

// Labels without a mapped key go into a labels dict that the first such label creates, even when
// its value is empty. Values are typed by their text: "true" becomes a bool, "42" an int, and
// "null" is dropped. A repeated key keeps its first value, which leaves two entries.
TEST_F(ContainerModel, OtherLabelsKeepInferredTypes) {
  nvc_dict::dict container;
  nvc_container_label_ctx ctx;
  ctx.container = &container;
  add_container_label("empty", "", &ctx);
  // The labels dict exists even though the only label so far was empty.
  ASSERT_NE(ctx.labels, nullptr);
  // The empty value created the dict but added no entry to it.
  EXPECT_EQ(ctx.labels->elem_size(), 0);
  add_container_label("flag", "true", &ctx);
  add_container_label("count", "42", &ctx);
  add_container_label("gone", "null", &ctx);
  // The repeated key is ignored: "count" still reads 42 below, and the size stays 2.
  add_container_label("count", "43", &ctx);
  const nvc_dict::dict &labels = *ctx.labels;
  ASSERT_NE(find(labels, "flag"), nullptr);
  EXPECT_TRUE(find(labels, "flag")->has_b());
  EXPECT_TRUE(find(labels, "flag")->b());
  ASSERT_NE(find(labels, "count"), nullptr);
  EXPECT_EQ(find(labels, "count")->i(), 42);
  EXPECT_EQ(find(labels, "gone"), nullptr);
  EXPECT_EQ(labels.elem_size(), 2);
  EXPECT_EQ(ctx.orchestrator_flags, 0u);
}

// An unparsable ports label only sets want_port_mappings. The annotation form with valid JSON then
// adds the mapping and clears the flag. The label is still kept in labels as well.
TEST_F(ContainerModel, PortLabelAddsMappingsOnceAndStaysInLabels) {
  nvc_dict::dict container;
  nvc_container_label_ctx ctx;
  ctx.container = &container;
  add_container_label("io.kubernetes.container.ports", "not json", &ctx);
  EXPECT_TRUE(ctx.want_port_mappings);
  EXPECT_EQ(find(container, "port_mapping"), nullptr);
  add_container_label("annotation.io.kubernetes.container.ports",
                      "[{\"containerPort\":80,\"protocol\":\"UDP\",\"hostIP\":\"10.0.0.1\","
                      "\"hostPort\":8080}]",
                      &ctx);
  EXPECT_FALSE(ctx.want_port_mappings);
  ASSERT_NE(find(container, "port_mapping"), nullptr);
  const nvc_dict::dict &mapping = find(container, "port_mapping")->list().elem(0).dict();
  EXPECT_EQ(find(mapping, "container_port")->i(), 80);
  // The protocol text is lower-cased, so "UDP" is reported as "udp".
  EXPECT_EQ(str(mapping, "protocol"), "udp");
  EXPECT_EQ(str(mapping, "external_ip"), "10.0.0.1");
  EXPECT_EQ(find(mapping, "external_port")->i(), 8080);
  EXPECT_NE(find(*ctx.labels, "annotation.io.kubernetes.container.ports"), nullptr);
}

// A missing protocol gives "tcp", 1 gives "udp" and 2 gives "sctp". An unknown number or null
// gives no protocol key. Elements that are not objects, lack a numeric containerPort or hold it as
// a string are skipped. An identical mapping is added once. An empty list or a non-list returns
// false.
TEST_F(ContainerModel, PortMappingElements) {
  const struct {
    const char *json;
    bool added;
    size_t count;
    const char *protocol;  // of the first mapping
  } cases[] = {
      {"[{\"containerPort\":80}]", true, 1, "tcp"},
      {"[{\"containerPort\":80,\"protocol\":7}]", true, 1, "<none>"},
      {"[{\"containerPort\":80,\"protocol\":2}]", true, 1, "sctp"},
      {"[{\"containerPort\":80,\"protocol\":null}]", true, 1, "<none>"},
      {"[{\"containerPort\":\"80\"},{\"hostPort\":1},5,{\"containerPort\":53,\"protocol\":1}]",
       true, 1, "udp"},
      {"[{\"containerPort\":80},{\"containerPort\":80}]", true, 1, "tcp"},
      {"[]", false, 0, nullptr},
      {"{\"containerPort\":80}", false, 0, nullptr},
  };
  for (const auto &c : cases) {
    json_owner json(c.json);
    nvc_dict::dict container;
    // The three key names are parameters; these cases use the spelling of the ports label.
    EXPECT_EQ(nvc_container_add_port_mappings(json.value, "containerPort", "hostIP", "hostPort",
                                              &container),
              c.added)
        << c.json;
    const nvc_dict::value *list = find(container, "port_mapping");
    // A false result must leave the container without even an empty port_mapping list.
    if (!c.added) {
      EXPECT_EQ(list, nullptr) << c.json;
      continue;
    }
    ASSERT_NE(list, nullptr) << c.json;
    ASSERT_EQ(static_cast<size_t>(list->list().elem_size()), c.count) << c.json;
    EXPECT_EQ(str(list->list().elem(0).dict(), "protocol"), c.protocol) << c.json;
  }
}

// In list mode each member becomes name=JSON text, keeping null, empty strings and nested values
// as JSON. In dict mode null and empty strings are left out, scalars keep their type, strings lose
// their quotes and escapes, and objects stay as JSON text. The member with the empty name is
// dropped in both modes, which leaves eight texts and six keys.
TEST_F(ContainerModel, JsonMembersInListAndDictMode) {
  json_owner json(
      "{\"runAsUser\":0,\"opts\":{},\"name\":\"a\\\"b\",\"none\":null,\"empty\":\"\","
      "\"ratio\":0.5,\"on\":true,\"list\":[2,1],\"\":\"nokey\"}");
  // One scratch buffer serves both calls and is freed only after the second call has used it.
  nvc_buffer scratch;
  nvc_buffer_init(&scratch, 0);
  nvc_dict::list texts;
  nvc_container_add_json_members(json.value, true, &texts, &scratch);
  std::vector<std::string> got;
  for (const nvc_dict::value &v : texts.elem()) got.push_back(v.str());
  // Sorted because the test does not rely on the order of the members.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"empty=\"\"", "list=[2,1]", "name=\"a\\\"b\"",
                                           "none=null", "on=true", "opts={}", "ratio=0.5",
                                           "runAsUser=0"}));

  nvc_dict::dict dict;
  nvc_container_add_json_members(json.value, false, &dict, &scratch);
  nvc_buffer_free(&scratch);
  EXPECT_EQ(find(dict, "none"), nullptr);
  EXPECT_EQ(find(dict, "empty"), nullptr);
  EXPECT_EQ(find(dict, "runAsUser")->i(), 0);
  EXPECT_TRUE(find(dict, "on")->b());
  EXPECT_EQ(str(dict, "name"), "a\"b");
  EXPECT_EQ(str(dict, "opts"), "{}");
  EXPECT_EQ(dict.elem_size(), 6);
}

// With the flag true an empty string stays, giving a, "", b (three elements); with false it is
// dropped (two). The number 3 is skipped in both modes, and a list holding no strings adds no key
// at all.
TEST_F(ContainerModel, StringListKeepsEmptyOnlyWhenAsked) {
  json_owner json("[\"a\",\"\",3,\"b\"]");
  json_owner no_strings("[1,null]");
  nvc_dict::dict dict;
  nvc_container_add_json_string_list(json.value, "command", true, &dict);
  nvc_container_add_json_string_list(json.value, "layers", false, &dict);
  nvc_container_add_json_string_list(no_strings.value, "none", true, &dict);
  ASSERT_NE(find(dict, "command"), nullptr);
  EXPECT_EQ(find(dict, "command")->list().elem_size(), 3);
  EXPECT_EQ(find(dict, "command")->list().elem(1).str(), "");
  EXPECT_EQ(find(dict, "layers")->list().elem_size(), 2);
  EXPECT_EQ(find(dict, "none"), nullptr);
}

// A host metadata message whose containers are added in the model's shape.
class MetaInfoMessage {
 public:
  // Builds metadata.data holding "os" and container_metadata.containers; containers_ points into
  // that list, which metadata owns.
  MetaInfoMessage() {
    nvc_dict_add_str(metadata.mutable_data(), "os", "linux");
    nvc_dict::dict *cm = nvc_dict_add_dict(metadata.mutable_data(), "container_metadata");
    containers_ = nvc_dict_add_list(cm, "containers");
  }
  // pid 0: no "pid" key; a null id: no "id" key.
  void add(const char *id, const char *name, int32_t pid, std::vector<const char *> command) {
    // Each call appends a new container dict. Keys are left out rather than set empty, so the
    // reader meets missing keys.
    nvc_dict::dict *c = nvc_dict_list_append_dict(containers_);
    if (id) nvc_dict_add_str(c, "id", id);
    if (name) nvc_dict_add_str(c, "name", name);
    if (pid) nvc_dict_add_int(c, "pid", pid);
    // An empty command adds no "command" list at all.
    if (command.empty()) return;
    nvc_dict::list *list = nvc_dict_add_list(c, "command");
    for (const char *arg : command) nvc_dict_list_append_str(list, arg);
  }
  host_metadata::metadata metadata;

 private:
  nvc_dict::list *containers_;
};

// Containers without a pid or id, or with an empty id, are left out, and each of the three logs
// NVC02200E; the rest are keyed by id. The command name is the last path part of the first
// argument, with characters outside a kept set turned into '_', so "./my app:v2.1$" gives
// "my_app_v2.1_". mesh_mtls needs the option as its own argument followed by "MUTUAL_TLS": the
// glued form does not count, and neither does the option as the last argument.
TEST_F(ContainerModel, MetaInfoOfContainersWithIdAndPid) {
  const struct {
    const char *id, *name;
    int32_t pid;
    std::vector<const char *> command;
    bool listed;
    const char *command_name;
    bool mesh;
  } cases[] = {
      {"sidecar", "/mesh-proxy", 101,
       {"/usr/local/bin/pilot-agent", "proxy", "--controlPlaneAuthPolicy", "MUTUAL_TLS"}, true,
       "pilot-agent", true},
      {"odd-name", nullptr, 102, {"./my app:v2.1$", "--controlPlaneAuthPolicy", "NONE"}, true,
       "my_app_v2.1_", false},
      {"last-option", "x", 103, {"envoy", "MUTUAL_TLS", "--controlPlaneAuthPolicy"}, true,
       "envoy", false},
      {"glued", "y", 104, {"envoy", "--controlPlaneAuthPolicy=MUTUAL_TLS"}, true, "envoy", false},
      {"no-command", "z", 105, {}, true, "", false},
      {"no-pid", "gone", 0, {"sh"}, false, nullptr, false},
      {nullptr, "no-id", 106, {"sh"}, false, nullptr, false},
      {"", "empty-id", 107, {"sh"}, false, nullptr, false},
  };
  MetaInfoMessage message;
  for (const auto &c : cases) message.add(c.id, c.name, c.pid, c.command);

  std::map<std::string, nvc_container_meta_info> infos;
  testing::internal::CaptureStderr();
  bool found = nvc_container_get_meta_info(message.metadata, &infos);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(found);

  // Counts the expected entries, so the size check after the loop also catches extra ones.
  size_t listed = 0;
  for (const auto &c : cases) {
    if (!c.listed) continue;
    ++listed;
    SCOPED_TRACE(c.id);
    auto it = infos.find(c.id);
    ASSERT_NE(it, infos.end());
    EXPECT_EQ(it->second.id, c.id);
    // A container added without a name reads back with an empty name.
    EXPECT_EQ(it->second.name, c.name ? c.name : "");
    EXPECT_EQ(it->second.pid, static_cast<uint32_t>(c.pid));
    EXPECT_EQ(it->second.command, c.command_name);
    EXPECT_EQ(it->second.mesh_mtls, c.mesh);
  }
  EXPECT_EQ(infos.size(), listed);
  size_t lines = 0;
  // The first match must be the full line; later matches only need the code, and all three skipped
  // containers must be counted.
  for (size_t at = log.find("NVC02200E [nvc_container_get_meta_info] Container with no id or pid");
       at != std::string::npos; at = log.find("NVC02200E", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u) << log;
}

// The result is false when no container is kept, and the map is emptied even of entries that were
// in it before the call.
TEST_F(ContainerModel, MetaInfoIsEmptyWithoutContainers) {
  std::map<std::string, nvc_container_meta_info> infos;
  // A stale entry shows that the map is cleared, not merely left unfilled.
  infos["stale"] = nvc_container_meta_info();
  host_metadata::metadata bare;
  EXPECT_FALSE(nvc_container_get_meta_info(bare, &infos));
  EXPECT_TRUE(infos.empty());

  // Its only container has no pid, so this message also yields false; the skip line it logs is
  // captured and thrown away.
  MetaInfoMessage only_stopped;
  only_stopped.add("c1", "n", 0, {"sh"});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(nvc_container_get_meta_info(only_stopped.metadata, &infos));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(infos.empty());
}

// The top routine with a CRI runtime behind the fixed containerd socket path
// (in a child with a /run of its own) and the stand-in docker program on PATH.
class ContainerSources : public ContainerModel {
 protected:
  // FakeRuntime serves its answers through python3-grpcio, so these tests skip without it.
  void SetUp() override {
    if (!nvc_container_test::have_grpcio()) GTEST_SKIP() << "python3-grpcio is not installed";
    ASSERT_TRUE(nvc_socket_init());
  }
};

// Matches may overlap, because each search restarts one byte after the last match.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With the socket linked but ListContainers unanswered, the runtime is probed and fails twice,
// then docker is run, nothing stays cached, and the result is false. An answered empty list ends
// the routine with the runtime cached and docker never run. With no socket, docker is run and the
// result is true.
TEST_F(ContainerSources, DockerOnlyWhenCriIsMissingOrItsListFailsTwice) {
  const struct {
    const char *name;
    bool socket;         // the containerd path leads to the runtime
    bool list_answered;  // ListContainers succeeds (with no container)
    size_t probes;       // runtime found by a probe
    size_t failures;     // NVC02240
    bool docker;         // docker was run and its model reported
    bool cached_after;   // the runtime is still cached after the routine
    bool complete;       // the routine's result
  } cases[] = {
      {"list fails twice", true, false, 2, 2, true, false, false},
      {"empty list", true, true, 1, 0, false, true, true},
      {"no runtime", false, false, 0, 0, true, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nv_test::TempDir dir;
    nvc_container_test::FakeRuntime runtime(dir.path());
    ASSERT_TRUE(runtime.started());
    runtime.version("v1", "0.1.0", "fakerun", "1.2.3");
    if (c.list_answered) runtime.list({});
    nvc_container_test::DockerStubProgram docker(dir.path());
    docker.put("ps.out", "d1\n");
    docker.put("containers.out", "[0,\"d1\"]\n");  // gone before the inspection

    std::map<std::string, std::string> links;
    // Only the socket case links the containerd path; without the link, the probe finds no
    // runtime.
    if (c.socket) links["/run/containerd/containerd.sock"] = runtime.socket();
    std::string report = nv_test::RunInChild([&]() -> std::string {
      std::string err = nvc_container_test::fake_run_dir(links);
      if (!err.empty()) return err;
      nvc_dict::dict data;
      nvc_buffer lists[8] = {};
      bool complete = false;
      std::string log = nv_test::CaptureLog(nvc_log_level::trace, [&] {
        complete = nvc_container_get_local_metadata(&data, &lists[0], &lists[1], &lists[2],
                                                    &lists[3], &lists[4], &lists[5], &lists[6],
                                                    &lists[7]);
      });
      for (nvc_buffer &list : lists) nvc_buffer_free(&list);
      // With the path gone, only the cache can still name the runtime.
      unlink("/run/containerd/containerd.sock");
      bool cached = nvc_container_has_cri_api(nullptr, nullptr, nullptr, 0, nullptr, 0);
      const nvc_dict::value *cm = find(data, "container_metadata");
      // The cache state goes first so that it can be checked as a prefix of the report.
      return std::string(cached ? "cached" : "not cached") + "\nruntime " +
             (cm ? str(cm->dict(), "runtime_name") : "<none>") + "\n" +
             (complete ? "complete" : "incomplete") + "\n" + log;
    });
    EXPECT_EQ(count(report, "Found CRI socket '/run/containerd/containerd.sock'"), c.probes)
        << report;
    EXPECT_EQ(count(report,
                    "NVC02240W [nvc_container_get_local_metadata] CRI API detected but "
                    "gRPC failed"),
              c.failures)
        << report;
    // rfind from position 0 tests only whether the report starts with the expected text.
    EXPECT_EQ(report.rfind(c.cached_after ? "cached\n" : "not cached\n", 0), 0u) << report;
    EXPECT_NE(report.find(c.docker ? "\nruntime docker\n" : "\nruntime <none>\n"),
              std::string::npos)
        << report;
    // DockerStubProgram records each run, so an empty record means docker was never asked.
    EXPECT_EQ(docker.calls().empty(), !c.docker);
    EXPECT_NE(report.find(c.complete ? "\ncomplete\n" : "\nincomplete\n"), std::string::npos)
        << report;
  }
}

// One collection gives the runtime one budget: its probe and both tries
// take from it, so a runtime too slow for it costs one budget, and the
// second try is not made once it is spent. A shutdown request spends it at
// once: no call starts after it, and docker is not asked either. Scaled
// down: a budget of 3 s (counted in whole seconds, so 2 to 3 s).
TEST_F(ContainerSources, ASlowRuntimeCostsACollectionOneBudget) {
  // These are full gRPC method paths; FakeRuntime delays and counts calls by these paths.
  const std::string kVersion = "/runtime.v1.RuntimeService/Version";
  const std::string kList = "/runtime.v1.RuntimeService/ListContainers";
  const std::string kStatus = "/runtime.v1.RuntimeService/ContainerStatus";
  // Ten containers whose status calls take 1 s each cannot fit into a 3 s budget. A 2 s Version
  // delay leaves the status call only what remains. A shutdown after 1 s ends the wait and also
  // stops docker from running. In each case Version and the list run once, one NVC02240W is logged
  // and the result is incomplete.
  const struct {
    const char *name;
    int version_delay_ms;
    int status_delay_ms;
    int shutdown_after_ms;  // 0: none
    int statuses;           // calls of ContainerStatus, -1: any
    bool docker;
  } cases[] = {
      {"answers within their waits, too many of them", 0, 1000, 0, -1, true},
      {"a slow probe, then a status that never comes", 2000, 60000, 0, 1, true},
      {"a shutdown request during a status", 0, 60000, 1000, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nv_test::TempDir dir;
    nvc_container_test::FakeRuntime runtime(dir.path());
    ASSERT_TRUE(runtime.started());
    nvc_container_test::serve_running_containers(
        &runtime, 10, "{\"pid\": " + std::to_string(runtime.pid()) + "}");
    if (c.version_delay_ms) runtime.delay(kVersion, c.version_delay_ms);
    runtime.delay(kStatus, c.status_delay_ms);
    nvc_container_test::DockerStubProgram docker(dir.path());

    std::string report = nv_test::RunInChild([&]() -> std::string {
      std::string err = nvc_container_test::fake_run_dir(
          {{"/run/containerd/containerd.sock", runtime.socket()}});
      if (!err.empty()) return err;
      // The budget is set inside the child, so the parent process keeps its own value. The
      // shutdown case leaves the budget as it is and relies on the shutdown request alone.
      if (c.shutdown_after_ms == 0) nvc_container_set_cri_budget(3000);
      std::thread shutdown([&] {
        if (c.shutdown_after_ms == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.shutdown_after_ms));
        // Raises the shutdown flag from another thread while the collection is waiting in a status
        // call.
        nvc_system_set_shutdown(1);
      });
      nvc_dict::dict data;
      nvc_buffer lists[8] = {};
      // Starts true so that an "incomplete" report can only come from the call.
      bool complete = true;
      const auto start = std::chrono::steady_clock::now();
      std::string log = nv_test::CaptureLog(nvc_log_level::trace, [&] {
        complete = nvc_container_get_local_metadata(&data, &lists[0], &lists[1], &lists[2],
                                                    &lists[3], &lists[4], &lists[5], &lists[6],
                                                    &lists[7]);
      });
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Joined before returning, so the thread never outlives the locals it captured.
      shutdown.join();
      for (nvc_buffer &list : lists) nvc_buffer_free(&list);
      return std::string(complete ? "complete" : "incomplete") + "\ntook " +
             std::to_string(took) + "\n" + log;
    });
    EXPECT_EQ(report.rfind("incomplete\ntook ", 0), 0u) << report;
    // Reads the seconds right after the prefix checked above.
    const double took = atof(report.c_str() + strlen("incomplete\ntook "));
    // One budget and a little: a probe outside it and a second try, or a
    // call started after the shutdown request, would take 10 s or more.
    EXPECT_LT(took, 8.0) << report;
    // One Version call and one list call show that no second probe and no second try were made.
    EXPECT_EQ(runtime.calls(kVersion), 1) << report;
    EXPECT_EQ(runtime.calls(kList), 1) << report;
    // -1 skips the status count in the case where several calls fit in the budget.
    if (c.statuses >= 0) {
      EXPECT_EQ(runtime.calls(kStatus), c.statuses) << report;
    }
    EXPECT_EQ(count(report, "NVC02240W"), 1u) << report;
    EXPECT_EQ(docker.calls().empty(), !c.docker) << report;
  }
}

}  // namespace
