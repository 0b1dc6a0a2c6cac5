// The CRI source against runtimes on Unix sockets: a gRPC server from
// python3-grpcio that answers each (method, request bytes) pair with bytes the
// test prepared, standing in for CRI-O and for the runtime's quirks, and the
// real containerd. The fixed socket paths are reached in a private mount
// namespace with a tmpfs over /run.
#include "lifecycle/nvc_cri.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lifecycle/nvc_container.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_namespace.h"
#include "runtime/zrt_sysinfo.h"
#include "tests/lifecycle/nvc_container_fixture.h"
#include "tests/lifecycle/nvc_net_child.h"
#include "tests/support/nv_test_util.h"
#include "transport/nvc_socket.h"

namespace {

namespace cri = runtime::v1;

using nvc_container_test::FakeRuntime;
using nvc_container_test::have_grpcio;

// Runs the probe in a child whose /run holds only the given links.
std::string probe_in_child(const std::map<std::string, std::string> &links, int calls) {
  // All calls run in one child process, so later calls see whatever the first call cached. Each
  // report line holds the found flag, version, name, version text, socket path and connect
  // timeout, followed by that call's log.
  return nv_test::RunInChild([&]() -> std::string {
    std::string err = nvc_container_test::fake_run_dir(links);
    if (!err.empty()) return err;
    std::string report;
    for (int i = 0; i < calls; ++i) {
      // The "unset" values show which outputs the probe writes. version_text has room for 7
      // characters, so "v1alpha2" comes back as "v1alpha".
      char name[16] = "unset", version_text[8] = "unset";
      const char *version = nullptr;
      nvc_http_conn conn;
      bool found = false;
      std::string log = nv_test::CaptureLog(nvc_log_level::trace, [&] {
        found = nvc_container_has_cri_api(&conn, &version, name, sizeof(name), version_text,
                                          sizeof(version_text));
      });
      report += "call " + std::to_string(i) + ": " + (found ? "found " : "none ") +
                (version ? version : "-") + " " + name + " " + version_text + " " +
                (conn.unix_socket_path ? conn.unix_socket_path : "-") + " " +
                std::to_string(conn.connect_timeout_ms) + "\n" + log;
    }
    return report;
  });
}

// Socket, JSON and namespace setup run once for the suite; each test skips when grpcio is missing.
class CriTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(nvc_socket_init());
    nvc_json_init();
    nvc_namespace_init();
  }
  void SetUp() override {
    if (!have_grpcio()) GTEST_SKIP() << "python3-grpcio is not installed";
  }
};

// The containerd path is missing, so that failure is logged at trace level. On crio's socket, v1
// answers with empty texts, which counts as no answer, and the probe moves on to v1alpha2. The
// second call is served from the cache.
TEST_F(CriTest, ProbeFindsTheSecondSocketAndCaches) {
  nv_test::TempDir dir;
  FakeRuntime runtime(dir.path());
  ASSERT_TRUE(runtime.started());
  // v1 answers with four empty texts: no answer; v1alpha2 has no name.
  runtime.version("v1", "", "", "");
  runtime.version("v1alpha2", "0.1.0", "", "");
  std::string report = probe_in_child({{"/run/crio/crio.sock", runtime.socket()}}, 2);
  EXPECT_NE(report.find("NVC02230T [nvc_container_has_cri_api] CRI socket "
                        "'/run/containerd/containerd.sock' not available: (2)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Trying CRI version 'v1'"), std::string::npos) << report;
  EXPECT_NE(report.find("Found CRI socket '/run/crio/crio.sock', API version 'v1alpha2', engine "
                        "'cri-v1alpha2'"),
            std::string::npos)
      << report;
  // Cut to the caller's sizes; the cache hands out the normal (not probing)
  // connection settings and logs nothing.
  EXPECT_NE(report.find("call 1: found v1alpha2 cri v1alpha /run/crio/crio.sock 30000\n"),
            std::string::npos)
      << report;
  // The cached call's line must end the report; any log line after it would mean the cache path
  // logged something.
  EXPECT_EQ(report.find("call 1: found v1alpha2 cri v1alpha /run/crio/crio.sock 30000\n") +
                strlen("call 1: found v1alpha2 cri v1alpha /run/crio/crio.sock 30000\n"),
            report.size())
      << report;

  // Nothing answers: not found, and nothing cached.
  report = probe_in_child({}, 1);
  EXPECT_NE(report.find("CRI API socket not found"), std::string::npos) << report;
  // On failure version stays null, the name and version text are written empty, no socket path is
  // set, and the timeout still reads 30000.
  EXPECT_NE(report.find("call 0: none -   - 30000"), std::string::npos) << report;
}

// Both paths lead to the runtime. The containerd path is tried first and v1 answers at once, so
// v1alpha2 is never tried or logged.
TEST_F(CriTest, ProbePrefersContainerdAndV1) {
  nv_test::TempDir dir;
  FakeRuntime runtime(dir.path());
  ASSERT_TRUE(runtime.started());
  runtime.version("v1", "0.1.0", "fakerun", "1.2.3");
  std::string report = probe_in_child({{"/run/containerd/containerd.sock", runtime.socket()},
                                       {"/run/crio/crio.sock", runtime.socket()}},
                                      1);
  EXPECT_NE(report.find("call 0: found v1 fakerun 1.2.3 /run/containerd/containerd.sock 30000"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("v1alpha2"), std::string::npos) << report;
}

// ---- the collection ----------------------------------------------------------

const nvc_dict::elem *find(const nvc_dict::dict *dict, const char *key) {
  // These helpers accept a null dict, so a chain of lookups can start from a missing model and
  // still return null.
  return dict ? nvc_dict_find(dict, key, false) : nullptr;
}
std::string str(const nvc_dict::dict *dict, const char *key) {
  const char *text = nvc_dict_elem_get_str(find(dict, key));
  return text ? text : "<none>";
}
std::string joined(const nvc_dict::dict *dict, const char *key) {
  const nvc_dict::list *list = nvc_dict_elem_get_list(find(dict, key));
  if (!list) return "<none>";
  std::string out;
  for (const nvc_dict::value &v : list->elem()) out += (v.has_str() ? v.str() : "?") + ",";
  return out;
}

// The eight host lists handed to one collection; the destructor frees them together.
struct Lists {
  nvc_buffer b[8] = {};
  ~Lists() {
    for (nvc_buffer &x : b) nvc_buffer_free(&x);
  }
  std::string text(int i) const {
    return b[i].len ? std::string(reinterpret_cast<const char *>(b[i].data), b[i].len) : "";
  }
};

// Each test gets its own FakeRuntime in dir_ and a connection aimed at its socket.
// conn_.unix_socket_path points into runtime_'s string, so it is valid only while runtime_ lives.
// dir_ is declared before runtime_, so the runtime is destroyed before its directory.
class CriCollectionTest : public CriTest {
 protected:
  void SetUp() override {
    CriTest::SetUp();
    // After a skip runtime_ stays null, and the test body does not run.
    if (IsSkipped()) return;
    runtime_ = std::make_unique<FakeRuntime>(dir_.path());
    ASSERT_TRUE(runtime_->started());
    // Zeroes every connection field that is not set below.
    memset(&conn_, 0, sizeof(conn_));
    conn_.host = "localhost";
    conn_.unix_socket_path = runtime_->socket().c_str();
    conn_.proxy = "";
    conn_.connect_timeout_ms = 5000;
    conn_.transfer_timeout_ms = 30000;
    conn_.retry = 1;
  }
  // Collects with API version v1 and the runtime name and version that FakeRuntime gives, logging
  // at trace level. It returns the success flag and hands back the log.
  bool collect(nvc_dict::dict *data, Lists *host, std::string *log) {
    bool ok = false;
    *log = nv_test::CaptureLog(nvc_log_level::trace, [&] {
      ok = nvc_container_get_cri_metadata(&conn_, "v1", "fakerun", "1.2.3", data, &host->b[0],
                                          &host->b[1], &host->b[2], &host->b[3], &host->b[4],
                                          &host->b[5], &host->b[6], &host->b[7]);
    });
    return ok;
  }
  // "container_metadata" of one collection; null when it failed or found none.
  const nvc_dict::dict *model(nvc_dict::dict *data, Lists *host, std::string *log) {
    // Null when the collection fails or adds no "container_metadata" dict.
    if (!collect(data, host, log)) return nullptr;
    return nvc_dict_elem_get_dict(find(data, "container_metadata"));
  }
  // The fake runtime's answers, for brevity.
  FakeRuntime &rt() { return *runtime_; }
  static cri::Container listed(const char *id, const char *pod, const char *ref) {
    return FakeRuntime::listed(id, pod, ref);
  }

  nv_test::TempDir dir_;
  std::unique_ptr<FakeRuntime> runtime_;
  nvc_http_conn conn_;
};

// Of seven listed containers, c3 has no image, c4 has exited, c5 has an unreadable pid and the
// last has no id. That leaves c1, c2 and c6, reported in id order. Only p1 is answered, so c2 and
// c6 get no pod fields. c6's image is not answered and keeps its reference as its id.
TEST_F(CriCollectionTest, BuildsContainersPodsAndImages) {
  nv_test::NetChild net(dir_, {"172.17.0.2/16"});
  ASSERT_TRUE(net.ready());
  const std::string pid = std::to_string(net.pid());
  const std::string hex_id(64, 'a');

  rt().list({listed("c2", "p2", "busybox@sha256:dd"),
             listed("c1", "p1", "docker.io/library/busybox:1"), listed("c3", "p1", ""),
             listed("c4", "p1", "x"), listed("c5", "p1", "x"), listed("c6", "", "sha256:gone"),
             listed("", "p1", "x")});
  // The label map becomes the container's labels, and the second map becomes
  // "annotation."-prefixed labels; its empty key is dropped.
  rt().status("c1", cri::CONTAINER_RUNNING,
              "{\"pid\": " + pid +
                  ", \"config\": {\"linux\": {\"security_context\": {\"privileged\": true}}},"
                  " \"runtimeSpec\": {\"process\": {\"args\": [\"sh\", \"-c\", \"\"]}}}",
              {{"app", "web"}}, {{"k", "v"}, {"", "dropped"}});
  // A pid given as a JSON string is accepted, unlike "12x" for c5.
  rt().status("c2", cri::CONTAINER_RUNNING, "{\"pid\": \"" + pid + "\"}");
  rt().status("c4", cri::CONTAINER_EXITED, "{\"pid\": " + pid + "}");
  rt().status("c5", cri::CONTAINER_RUNNING, "{\"pid\": \"12x\"}");
  rt().status("c6", cri::CONTAINER_RUNNING, "{\"pid\": " + pid + "}");

  cri::PodSandboxStatusResponse p1;
  p1.mutable_status()->set_id("p1");
  // A pod in the node's network is reported with network_mode "host" and the host's own hostname.
  p1.mutable_status()->mutable_linux()->mutable_namespaces()->mutable_options()->set_network(
      cri::NODE);
  p1.mutable_status()->mutable_network()->add_additional_ips()->set_ip("10.1.2.3");
  p1.mutable_status()->mutable_network()->add_additional_ips()->set_ip("10.1.2.4");
  (*p1.mutable_status()->mutable_labels())["app"] = "pod-value";
  (*p1.mutable_status()->mutable_labels())["tier"] = "db";
  (*p1.mutable_info())["info"] =
      "{\"config\": {\"linux\": {\"security_context\": {\"run_as_user\": {}}}}}";
  rt().pod(p1);

  cri::ImageStatusResponse busybox;
  busybox.mutable_image()->set_id(hex_id);
  busybox.mutable_image()->add_repo_tags("quay.io/a/b:3");
  busybox.mutable_image()->add_repo_tags("docker.io/library/busybox:1");
  // The "docker.io/" host and "library/" part are stripped, and the repo tags come back sorted.
  busybox.mutable_image()->add_repo_tags("docker.io/org/x:2");
  busybox.mutable_image()->add_repo_digests("docker.io/library/busybox@sha256:dd");
  busybox.mutable_image()->set_size(1234);
  (*busybox.mutable_image()->mutable_spec()->mutable_annotations())["a"] = "1";
  (*busybox.mutable_info())["info"] =
      "{\"imageSpec\": {\"created\": \"2024-01-01T00:00:00Z\", \"author\": \"me\","
      " \"rootfs\": {\"diff_ids\": [\"sha256:l1\", \"\"]},"
      " \"config\": {\"Cmd\": [\"sh\", \"\"], \"Labels\": {\"app\": \"image-value\","
      " \"from\": \"image\"}}}}";
  rt().image("docker.io/library/busybox:1", busybox);
  // Both references give the same image id, so both containers point at one image dict.
  rt().image("busybox@sha256:dd", busybox);

  nvc_dict::dict data;
  Lists host;
  std::string log;
  ASSERT_TRUE(collect(&data, &host, &log)) << log;
  // Every listed line must appear except "No extended pod info", which must not, because p1 has
  // info.
  for (const char *line :
       {"Skipping container 'c3' (no image)", "Skipping container 'c4' (not running)",
        "Skipping container 'c5' (no pid)", "Failed to get pod info for container 'c2'",
        "Failed to get pod info for container 'c6'", "No extended info for image 'sha256:gone'",
        "No extended pod info"})
    if (std::string(line) == "No extended pod info")
      EXPECT_EQ(log.find(line), std::string::npos) << log;
    else
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Containers skipped before the image step are never inspected; "x" belongs only to c4, c5 and
  // the container without an id.
  EXPECT_EQ(log.find("Inspecting image 'x'"), std::string::npos) << log;

  const nvc_dict::dict *cm = nvc_dict_elem_get_dict(find(&data, "container_metadata"));
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(str(cm, "runtime_name"), "fakerun");
  EXPECT_EQ(str(cm, "runtime_version"), "1.2.3");
  const nvc_dict::list *containers = nvc_dict_elem_get_list(find(cm, "containers"));
  ASSERT_NE(containers, nullptr);
  ASSERT_EQ(containers->elem_size(), 3);
  const nvc_dict::dict *c1 = &containers->elem(0).dict();
  const nvc_dict::dict *c2 = &containers->elem(1).dict();
  const nvc_dict::dict *c6 = &containers->elem(2).dict();
  EXPECT_EQ(str(c1, "id"), "c1");
  EXPECT_EQ(str(c2, "id"), "c2");
  EXPECT_EQ(str(c6, "id"), "c6");

  // Both references of one image point at its id; one image dict remains.
  EXPECT_EQ(str(c1, "image"), "sha256:" + hex_id);
  EXPECT_EQ(str(c2, "image"), "sha256:" + hex_id);
  EXPECT_EQ(str(c6, "image"), "sha256:gone");
  EXPECT_EQ(find(c1, "pid")->value().i(), static_cast<int32_t>(net.pid()));
  EXPECT_EQ(find(c2, "pid")->value().i(), static_cast<int32_t>(net.pid()));
  EXPECT_EQ(str(c1, "name"), "name-c1");
  EXPECT_EQ(str(c1, "created"), "2017-07-14T02:40:00.000000000Z");
  EXPECT_EQ(str(c1, "pod"), "p1");
  EXPECT_EQ(str(c1, "network_mode"), "host");
  EXPECT_EQ(find(c2, "pod"), nullptr);
  EXPECT_EQ(find(c2, "network_mode"), nullptr);
  // Empty arguments stay in the container's command: "sh,-c,,".
  EXPECT_EQ(joined(c1, "command"), "sh,-c,,");
  EXPECT_EQ(joined(c1, "security_opt"), "privileged=true,run_as_user={},");

  // Labels: the container's own, then the pod's, then the image's.
  const nvc_dict::dict *labels = nvc_dict_elem_get_dict(find(c1, "labels"));
  ASSERT_NE(labels, nullptr);
  // The container's own "app" wins over the values from the pod and the image.
  EXPECT_EQ(str(labels, "app"), "web");
  EXPECT_EQ(str(labels, "tier"), "db");
  EXPECT_EQ(str(labels, "from"), "image");
  EXPECT_EQ(str(labels, "annotation.k"), "v");
  EXPECT_EQ(find(labels, "annotation.a")->value().i(), 1);  // typed by the value
  // The annotation with the empty key never becomes a bare "annotation." label.
  EXPECT_EQ(find(labels, "annotation."), nullptr);
  const nvc_dict::dict *labels2 = nvc_dict_elem_get_dict(find(c2, "labels"));
  ASSERT_NE(labels2, nullptr);
  // c2 has no "app" of its own and no pod, so the image's value is used.
  EXPECT_EQ(str(labels2, "app"), "image-value");

  // Pod addresses and the namespace's own address, without loopback.
  EXPECT_EQ(joined(c1, "local_ipv4"), "10.1.2.3,10.1.2.4,172.17.0.2,");
  // Without a pod answer, only the namespace's own address is reported.
  EXPECT_EQ(joined(c2, "local_ipv4"), "172.17.0.2,");
  char hostname[256];
  ASSERT_EQ(nvc_system_get_hostname(hostname, sizeof(hostname)), 0);
  // The pod shares the node's network, so the container reports the host's own name; c2 has no pod
  // and reports none.
  EXPECT_EQ(str(c1, "local_hostname"), hostname);
  EXPECT_EQ(find(c2, "local_hostname"), nullptr);
  // Pod addresses join host list 1 but not list 5, which gets only the namespace's network.
  EXPECT_NE(host.text(1).find("10.1.2.3\n"), std::string::npos) << host.text(1);
  EXPECT_NE(host.text(1).find("172.17.0.2\n"), std::string::npos) << host.text(1);
  EXPECT_NE(host.text(5).find("172.17.0.0/16\n"), std::string::npos) << host.text(5);
  EXPECT_EQ(host.text(5).find("10.1.2.3"), std::string::npos) << host.text(5);

  const nvc_dict::list *images = nvc_dict_elem_get_list(find(cm, "images"));
  ASSERT_NE(images, nullptr);
  // The shared image and the unanswered "sha256:gone" remain as two dicts.
  ASSERT_EQ(images->elem_size(), 2);
  const nvc_dict::dict *img = &images->elem(0).dict();
  const nvc_dict::dict *gone = &images->elem(1).dict();
  EXPECT_EQ(str(img, "id"), "sha256:" + hex_id);
  EXPECT_EQ(joined(img, "repo_tags"), "busybox:1,org/x:2,quay.io/a/b:3,");
  EXPECT_EQ(joined(img, "repo_digests"), "busybox@sha256:dd,");
  EXPECT_EQ(find(img, "size")->value().i(), 1234);
  EXPECT_EQ(str(img, "created"), "2024-01-01T00:00:00Z");
  EXPECT_EQ(str(img, "author"), "me");
  EXPECT_EQ(joined(img, "layers"), "sha256:l1,");
  EXPECT_EQ(joined(img, "command"), "sh,,");
  const nvc_dict::dict *image_labels = nvc_dict_elem_get_dict(find(img, "labels"));
  EXPECT_EQ(find(image_labels, "annotation.a")->value().i(), 1);
  EXPECT_EQ(str(image_labels, "app"), "image-value");
  EXPECT_EQ(str(gone, "id"), "sha256:gone");
  // An image without an answer keeps its reference both as id and as ref, and gets no tags.
  EXPECT_EQ(str(gone, "ref"), "sha256:gone");
  EXPECT_EQ(find(gone, "repo_tags"), nullptr);
}

// The port mappings of a container as "port/protocol/ip/external" texts.
std::string mappings(const nvc_dict::dict *container) {
  const nvc_dict::list *list = nvc_dict_elem_get_list(find(container, "port_mapping"));
  if (!list) return "<none>";
  std::string out;
  for (const nvc_dict::value &v : list->elem()) {
    const nvc_dict::dict *m = &v.dict();
    const nvc_dict::elem *port = find(m, "container_port"), *external = find(m, "external_port");
    out += (port ? std::to_string(port->value().i()) : "-") + "/" + str(m, "protocol") + "/" +
           str(m, "external_ip") + "/" + (external ? std::to_string(external->value().i()) : "-") +
           ",";
  }
  return out;
}

// Pods with a network of their own, as a runtime runs them by default, and
// pods that share a container's network.
TEST_F(CriCollectionTest, PodNetworkModesHostNamesAndPortMappings) {
  nv_test::NetChild net(dir_, {"172.17.0.2/16"});
  ASSERT_TRUE(net.ready());
  const std::string pid = std::to_string(net.pid());
  const std::string pod_ports =
      "[{\"container_port\": 8080, \"protocol\": 0, \"host_ip\": \"0.0.0.0\","
      " \"host_port\": 30080}, {\"container_port\": 53, \"protocol\": 1, \"host_port\": 30053}]";
  const struct {
    const char *id, *pod;
    cri::NamespaceMode mode;
    const char *target;
    const char *pod_ip;
    const char *pod_info;  // "" for none
    const char *port_label;
    const char *network_mode, *hostname, *ports, *addresses;
  } cases[] = {
      {"c-pod", "p-pod", cri::POD, "", "10.88.0.5",
       "{\"config\": {\"hostname\": \"web-0\", \"port_mappings\": PORTS},"
       " \"runtimeSpec\": {\"hostname\": \"not-this\"}}",
       nullptr, "pod:p-pod", "web-0", "53/udp/<none>/30053,8080/tcp/0.0.0.0/30080,",
       "10.88.0.5,172.17.0.2,"},
      {"c-label", "p-label", cri::POD, "", "10.88.0.6",
       "{\"config\": {\"hostname\": \"web-1\", \"port_mappings\": PORTS}}",
       "[{\"containerPort\": 9090}]", "pod:p-label", "web-1", "9090/tcp/<none>/-,",
       "10.88.0.6,172.17.0.2,"},
      {"c-shared", "p-shared", cri::CONTAINER, "", "",
       "{\"config\": {\"port_mappings\": []}, \"runtimeSpec\": {\"hostname\": \"runtime-host\"}}",
       nullptr, "container:c-shared", "runtime-host", "<none>", "172.17.0.2,"},
      {"c-target", "p-target", cri::TARGET, "c-pod", "", "", nullptr, "container:c-pod", "<none>",
       "<none>", "172.17.0.2,"},
  };
  std::vector<cri::Container> containers;
  for (const auto &c : cases) {
    containers.push_back(listed(c.id, c.pod, "img"));
    std::map<std::string, std::string> labels;
    if (c.port_label) labels["io.kubernetes.container.ports"] = c.port_label;
    rt().status(c.id, cri::CONTAINER_RUNNING, "{\"pid\": " + pid + "}", labels);
    cri::PodSandboxStatusResponse pod;
    pod.mutable_status()->set_id(c.pod);
    cri::NamespaceOption *options =
        pod.mutable_status()->mutable_linux()->mutable_namespaces()->mutable_options();
    options->set_network(c.mode);
    // Only the TARGET case has a non-empty target id.
    options->set_target_id(c.target);
    pod.mutable_status()->mutable_network()->set_ip(c.pod_ip);
    std::string info = c.pod_info;
    size_t at = info.find("PORTS");
    // Swaps the placeholder for the shared pod mappings, which are 5 characters long.
    if (at != std::string::npos) info.replace(at, 5, pod_ports);
    // An empty text leaves the info map empty, so c-target has no extended pod info.
    if (!info.empty()) (*pod.mutable_info())["info"] = info;
    rt().pod(pod);
  }
  rt().list(containers);

  nvc_dict::dict data;
  Lists host;
  std::string log;
  const nvc_dict::dict *cm = model(&data, &host, &log);
  const nvc_dict::list *reported = nvc_dict_elem_get_list(find(cm, "containers"));
  ASSERT_NE(reported, nullptr) << log;
  ASSERT_EQ(reported->elem_size(), 4) << log;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    const nvc_dict::dict *container = nullptr;
    for (const nvc_dict::value &v : reported->elem())
      if (str(&v.dict(), "id") == c.id) container = &v.dict();
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(str(container, "pod"), c.pod);
    EXPECT_EQ(str(container, "network_mode"), c.network_mode);
    EXPECT_EQ(str(container, "local_hostname"), c.hostname);
    EXPECT_EQ(mappings(container), c.ports);
    EXPECT_EQ(joined(container, "local_ipv4"), c.addresses);
  }
  // The pod IPs of both POD-mode pods reach host list 1.
  EXPECT_NE(host.text(1).find("10.88.0.5\n"), std::string::npos) << host.text(1);
  EXPECT_NE(host.text(1).find("10.88.0.6\n"), std::string::npos) << host.text(1);
  EXPECT_EQ(log.find("No extended pod info for container 'c-pod'"), std::string::npos) << log;
  EXPECT_NE(log.find("No extended pod info for container 'c-target'"), std::string::npos) << log;
}

// Only a 64-character lowercase hex id gets the "sha256:" prefix. An id that already has the
// prefix, one in upper case, or one with 63 characters stays as given. With no id, or no answer at
// all, the reference itself becomes the id.
TEST_F(CriCollectionTest, ImageIdTakesTheDigestPrefixOnlyForTheRuntimesOwnId) {
  nv_test::NetChild net(dir_, {"172.17.0.2/16"});
  ASSERT_TRUE(net.ready());
  const std::string pid = std::to_string(net.pid());
  const std::string hex(64, 'b'), upper(64, 'B'), short_hex(63, 'c');
  // References that are bare digests, of an image without id and of one
  // whose call fails.
  const std::string no_id(64, 'd'), failed(64, 'e');
  const struct {
    std::string ref;
    bool answered;   // ImageStatus succeeds
    std::string id;  // the answer's image id
    std::string expected;
  } cases[] = {
      {"app:1", true, hex, "sha256:" + hex},
      {"app:2", true, "sha256:" + hex + "0", "sha256:" + hex + "0"},
      {"app:3", true, upper, upper},
      {"app:4", true, short_hex, short_hex},
      {no_id, true, "", no_id},
      {failed, false, "", failed},
  };
  std::vector<cri::Container> containers;
  // Container c<n> uses case n's reference, and an unanswered case gets no image entry in the
  // runtime.
  for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); ++n) {
    const std::string id = "c" + std::to_string(n);
    containers.push_back(listed(id.c_str(), "", cases[n].ref.c_str()));
    rt().status(id, cri::CONTAINER_RUNNING, "{\"pid\": " + pid + "}");
    if (!cases[n].answered) continue;
    cri::ImageStatusResponse answer;
    answer.mutable_image()->set_id(cases[n].id);
    rt().image(cases[n].ref, answer);
  }
  rt().list(containers);

  nvc_dict::dict data;
  Lists host;
  std::string log;
  const nvc_dict::dict *cm = model(&data, &host, &log);
  const nvc_dict::list *reported = nvc_dict_elem_get_list(find(cm, "containers"));
  const nvc_dict::list *images = nvc_dict_elem_get_list(find(cm, "images"));
  ASSERT_NE(reported, nullptr) << log;
  ASSERT_NE(images, nullptr) << log;
  for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); ++n) {
    SCOPED_TRACE(cases[n].ref);
    // Ids c0 to c5 sort in case order, so reported element n belongs to case n.
    const nvc_dict::dict *container = &reported->elem(static_cast<int>(n)).dict();
    ASSERT_EQ(str(container, "id"), "c" + std::to_string(n));
    EXPECT_EQ(str(container, "image"), cases[n].expected);
    const nvc_dict::dict *image = nullptr;
    for (const nvc_dict::value &v : images->elem())
      if (str(&v.dict(), "ref") == cases[n].ref) image = &v.dict();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(str(image, "id"), cases[n].expected);
  }
}

// With no ListContainers answer the call fails and logs NVC02101. After an empty answer it
// succeeds and adds nothing to data, not even container_metadata.
TEST_F(CriCollectionTest, EmptyListAndFailedList) {
  nvc_dict::dict data;
  Lists host;
  std::string log;
  // No answer for ListContainers: the attempt fails.
  EXPECT_FALSE(collect(&data, &host, &log));
  EXPECT_NE(log.find("NVC02101"), std::string::npos) << log;
  rt().list({});
  EXPECT_TRUE(collect(&data, &host, &log)) << log;
  EXPECT_EQ(data.elem_size(), 0);
}

// Milliseconds that body took, on the steady clock.
int64_t elapsed_ms(const std::function<void()> &body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// CPU milliseconds that this process spent on body: the cost of the work
// itself, which a loaded machine stretches far less than the wall time.
int64_t cpu_ms(const std::function<void()> &body) {
  // The seconds and nanoseconds differences are combined, and a negative nanosecond part is
  // balanced by the seconds term. For example, 2.1 s to 3.0 s gives 1000 + (0 - 100000000) /
  // 1000000 = 900 ms.
  timespec start, end;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  body();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  return (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000 +
         (end.tv_nsec - start.tv_nsec) / 1000000;
}

// An image holding 100k labels (1.8 MB of JSON) as a hostile runtime may
// give it: every label reaches the image and its container, within a bound
// of CPU time that a walk indexing the labels from the first for each one
// misses by far (20 s for these).
TEST_F(CriCollectionTest, ImageWithManyLabelsIsWalkedOnce) {
  nv_test::NetChild net(dir_, {"172.17.0.2/16"});
  ASSERT_TRUE(net.ready());
  const int count = 100000;
  std::string labels;
  for (int i = 0; i < count; ++i) {
    char label[32];
    // Each label is "kNNNNN":"vNNNNN" with a comma before all but the first, making one JSON
    // object; the longest label takes 18 bytes of the 32.
    snprintf(label, sizeof(label), "%s\"k%05d\":\"v%05d\"", i ? "," : "", i, i);
    labels += label;
  }
  rt().list({listed("c1", "", "app:1")});
  rt().status("c1", cri::CONTAINER_RUNNING, "{\"pid\": " + std::to_string(net.pid()) + "}");
  cri::ImageStatusResponse image;
  image.mutable_image()->set_id("sha256:app");
  (*image.mutable_info())["info"] = "{\"imageSpec\": {\"config\": {\"Labels\": {" + labels + "}}}}";
  rt().image("app:1", image);

  nvc_dict::dict data;
  Lists host;
  std::string log;
  const nvc_dict::dict *cm = nullptr;
  // Measured in CPU time, so a loaded machine does not push the result past the bound.
  int64_t ms = cpu_ms([&] { cm = model(&data, &host, &log); });
  const nvc_dict::list *images = nvc_dict_elem_get_list(find(cm, "images"));
  const nvc_dict::list *containers = nvc_dict_elem_get_list(find(cm, "containers"));
  // Only the first 4000 characters of the log are printed, so a failure does not flood the output.
  ASSERT_TRUE(images && images->elem_size() == 1 && containers && containers->elem_size() == 1)
      << log.substr(0, 4000);
  // The labels must reach both the image and the container that uses it.
  for (const nvc_dict::dict *owner : {&images->elem(0).dict(), &containers->elem(0).dict()}) {
    const nvc_dict::dict *reported = nvc_dict_elem_get_dict(find(owner, "labels"));
    ASSERT_NE(reported, nullptr);
    // Sorted without repeats: as many keys as labels means every one is there.
    EXPECT_EQ(reported->elem_size(), count);
    EXPECT_EQ(str(reported, "k00000"), "v00000");
    EXPECT_EQ(str(reported, "k99999"), "v99999");
  }
  // The walk of each label once takes under 1 s here, up to 3 s in the
  // sanitizer build on a loaded machine.
  EXPECT_LT(ms, 10000);
}

// A runtime that keeps every call waiting: the collection ends once its
// budget is spent, wherever it is, reports nothing of what it began, gives
// the host's lists back as they were and says why. Scaled down: a budget of
// 3 s (counted in whole seconds, so 2 to 3 s), calls that may each wait
// the time the case gives.
TEST_F(CriCollectionTest, SlowRuntimeEndsWithTheBudgetAndReportsNothing) {
  nv_test::NetChild net(dir_, {"172.17.0.2/16"});
  ASSERT_TRUE(net.ready());
  // The destructor resets the budget on any exit from the test, so later tests do not run with
  // 3000 ms.
  struct budget_seam {
    budget_seam() { nvc_container_set_cri_budget(3000); }
    ~budget_seam() { nvc_container_set_cri_budget(0); }
  } seam;
  const struct {
    const char *name;
    int32_t call_wait_ms;
    int status_delay_ms;
    int containers;  // the old collection took containers * delay at least
  } cases[] = {
      {"many answers, each within its call's wait", 2000, 1000, 10},
      {"one answer later than what is left of the budget", 30000, 10000, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cri::Container> containers;
    for (int n = 0; n < c.containers; ++n) {
      std::string id = "c" + std::to_string(n);
      containers.push_back(listed(id.c_str(), "", "img"));
      rt().status(id, cri::CONTAINER_RUNNING, "{\"pid\": " + std::to_string(net.pid()) + "}");
    }
    rt().list(containers);
    // The delay applies to every status call in this case. Each case replaces the list on the same
    // runtime.
    rt().delay("/runtime.v1.RuntimeService/ContainerStatus", c.status_delay_ms);
    conn_.transfer_timeout_ms = c.call_wait_ms;

    nvc_dict::dict data;
    // "hostname" must still be the only key after the collection fails.
    nvc_dict_add_str(&data, "hostname", "h");
    Lists host;
    // Prefilled host lists must come back exactly as they were, which shows that partial results
    // were undone.
    nvc_buffer_append(&host.b[1], "192.0.2.1\n", 10);
    nvc_buffer_append(&host.b[5], "192.0.2.0/24\n", 13);
    std::string log;
    bool ok = true;
    int64_t ms = elapsed_ms([&] { ok = collect(&data, &host, &log); });
    EXPECT_FALSE(ok) << log;
    // The budget is counted in whole seconds, so it ends between 2 and 3 s. Under 8 s shows that
    // no call ran to its full wait.
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 8000);
    EXPECT_EQ(data.elem_size(), 1) << data.DebugString();
    EXPECT_EQ(host.text(1), "192.0.2.1\n");
    EXPECT_EQ(host.text(5), "192.0.2.0/24\n");
    // The lists that started empty must also stay empty.
    for (int i : {0, 2, 3, 4, 6, 7}) EXPECT_EQ(host.text(i), "") << i;
    EXPECT_NE(log.find("NVC02249E [nvc_container_get_cri_metadata] Could not collect CRI "
                       "container metadata: 3000 ms timeout expired"),
              std::string::npos)
        << log;
  }
}

// The real containerd, with its own root, state and socket.
class Containerd {
 public:
  // Root, state, socket and runc root all lie under dir, so this instance keeps its files apart
  // from the host's default paths.
  explicit Containerd(const nv_test::TempDir &dir) : sock_(dir.At("containerd.sock")) {
    std::string config = dir.At("config.toml");
    nv_test::WriteFile(
        config,
        "version = 2\n"
        "root = \"" +
            dir.At("root") +
            "\"\n"
            "state = \"" +
            dir.At("state") +
            "\"\n"
            "[grpc]\n  address = \"" +
            sock_ +
            "\"\n"
            "[plugins.\"io.containerd.grpc.v1.cri\"]\n"
            "  sandbox_image = \"registry.k8s.io/pause:3.6\"\n"
            "  restrict_oom_score_adj = true\n"
            "  netns_mounts_under_state_dir = true\n"
            "  [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc]\n"
            "    runtime_type = \"io.containerd.runc.v2\"\n"
            "    [plugins.\"io.containerd.grpc.v1.cri\".containerd.runtimes.runc.options]\n"
            "      Root = \"" +
            dir.At("runc") + "\"\n");
    server_ = std::make_unique<nv_test::ServerChild>(
        std::vector<std::string>{"/usr/bin/containerd", "--config", config}, sock_,
        dir.At("containerd.log"), SIGTERM, 10000);
  }
  bool started() const { return server_->started(); }
  const std::string &socket() const { return sock_; }

 private:
  std::string sock_;
  std::unique_ptr<nv_test::ServerChild> server_;
};

// The real containerd is reached through the fixed path inside a private /run. The probe is
// retried up to 50 times, 100 ms apart, about 5 s in all. After that, a collection with no
// containers must succeed and add no data.
TEST(CriContainerd, ProbeAndEmptyCollection) {
  if (access("/usr/bin/containerd", X_OK) != 0) GTEST_SKIP() << "containerd is not installed";
  ASSERT_TRUE(nvc_socket_init());
  nvc_json_init();
  nv_test::TempDir dir;
  Containerd containerd(dir);
  ASSERT_TRUE(containerd.started());
  std::string report = nv_test::RunInChild(
      [&]() -> std::string {
        std::string err = nv_test::EnterPrivateMounts();
        if (!err.empty()) return err;
        // The tmpfs is mounted in the child's private mounts, so the link under /run is seen only
        // by this child.
        if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "mount /run failed";
        mkdir("/run/containerd", 0755);
        if (symlink(containerd.socket().c_str(), "/run/containerd/containerd.sock") != 0)
          return "symlink failed";
        nvc_http_conn conn;
        const char *version = nullptr;
        char name[64] = "", runtime_version[64] = "";
        bool found = false;
        // The runtime answers shortly after its socket appears.
        for (int i = 0; i < 50 && !found; ++i) {
          found = nvc_container_has_cri_api(&conn, &version, name, sizeof(name), runtime_version,
                                            sizeof(runtime_version));
          if (!found) usleep(100000);
        }
        if (!found) return "no runtime found";
        nvc_dict::dict data;
        Lists host;
        bool ok = nvc_container_get_cri_metadata(&conn, version, name, runtime_version, &data,
                                                 &host.b[0], &host.b[1], &host.b[2], &host.b[3],
                                                 &host.b[4], &host.b[5], &host.b[6], &host.b[7]);
        return std::string(version) + " " + name + " " + runtime_version + " " +
               (ok ? "collected " : "failed ") + std::to_string(data.elem_size());
      },
      60000);
  // The first 14 characters hold the API version and the runtime name.
  EXPECT_EQ(report.substr(0, 14), "v1 containerd ") << report;
  EXPECT_NE(report.find(" collected 0"), std::string::npos) << report;
}

// Only the exact "docker.io/" host is stripped, together with "library/" right after it. Other
// hosts and "docker.iox/" stay as given, and a bare name is left unchanged. Ids are compared byte
// by byte, so a prefix sorts first.
TEST(CriHelpers, StripRegistryAndImageIds) {
  const struct {
    const char *name, *expected;
  } cases[] = {
      {"docker.io/library/busybox:1", "busybox:1"},
      {"docker.io/org/team/app:2", "org/team/app:2"},
      {"quay.io/library/busybox:1", "quay.io/library/busybox:1"},
      {"docker.iox/a:1", "docker.iox/a:1"},
      {"busybox", "busybox"},
  };
  for (const auto &c : cases) EXPECT_STREQ(nvc_container_strip_registry(c.name), c.expected);

  cri::Container a, b;
  a.set_id("ab");
  b.set_id("abc");
  EXPECT_TRUE(nvc_container_cri_less_by_id(a, b));
  EXPECT_FALSE(nvc_container_cri_less_by_id(b, a));
  b.set_id("\xff");
  // 0xff compares above 'a' only when bytes are compared unsigned.
  EXPECT_TRUE(nvc_container_cri_less_by_id(a, b));  // bytes compare unsigned
}

}  // namespace
