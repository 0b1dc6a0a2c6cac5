// Host metadata of a host running 500 containers, taken from a CRI runtime
// (the tests' runtime on the fixed containerd socket path, faked in a /run of
// the benchmark's own mount namespace) and from the stand-in docker program.
// Per collection: wall time and the agent's own CPU time; peer_cpu_s, what
// the runtime (or the docker stand-in's processes) spent; idle_s, the wall
// time that neither accounts for (time spent waiting on nothing; negative
// when the two ran in parallel); slowest_s, the slowest collection, where a
// wait that outlasts the answer shows; peak_rss_mb and growth_mb, the
// highest peak resident size of a collection and its largest rise over the
// resident size before it.
//
// Runs as root: the /run of the fixed socket path is that of the
// benchmark's own mount namespace, and the containers' process sits in a
// network namespace of its own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lifecycle/nvc_container.h"
#include "lifecycle/nvc_host.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_namespace.h"
#include "runtime/zrt_system.h"
#include "tests/lifecycle/nvc_container_fixture.h"
#include "tests/peers/nvpeers_harness.h"
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"

namespace {

namespace cri = runtime::v1;
using nvc_container_test::DockerStubProgram;
using nvc_container_test::FakeRuntime;

constexpr int kContainers = 500;
constexpr int kPerPod = 2;
constexpr int kImages = 50;
const char kCriLink[] = "/run/containerd/containerd.sock";

// 64 hexadecimal digits: the kind's bytes, then the number.
std::string hex_id(const char *kind, int n) {
  char number[64];
  snprintf(number, sizeof(number), "%058d", n);
  return nvc_container_test::hex(kind).substr(0, 6) + number;
}

std::string image_ref(int n) { return "sha256:" + hex_id("img", n); }

// A process in a network namespace of its own, standing in for every
// container's process: the collection enters it once per container.
class NetNamespaceChild {
 public:
  explicit NetNamespaceChild(const std::string &dir) {
    std::string ready = dir + "/net_ready";
    std::string script = "ip link set lo up && ip addr add 10.244.1.7/24 dev lo && touch " +
                         ready + " && exec sleep 3600";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/unshare", "unshare", "-n", "sh", "-c", script.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    ready_ = pid_ > 0 && nv_test::Eventually([&] { return access(ready.c_str(), F_OK) == 0; });
  }
  ~NetNamespaceChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The verbose container information in the shape containerd gives it, with
// an environment and mounts so that each answer has a realistic size.
std::string container_info(pid_t pid, int n) {
  std::string env;
  for (int i = 0; i < 20; ++i)
    env += (i ? "," : "") + std::string("\"VAR_") + std::to_string(i) + "=value-" +
           std::to_string(n) + "\"";
  std::string mounts;
  for (int i = 0; i < 10; ++i)
    mounts += (i ? "," : "") + std::string("{\"destination\":\"/mnt/m") + std::to_string(i) +
              "\",\"type\":\"bind\",\"source\":\"/var/lib/kubelet/pods/x/volumes/v" +
              std::to_string(i) + "\",\"options\":[\"rbind\",\"rprivate\",\"rw\"]}";
  return "{\"sandboxID\":\"" + hex_id("pod", n / kPerPod) + "\",\"pid\":" + std::to_string(pid) +
         ",\"removing\":false,\"snapshotKey\":\"" + hex_id("ctr", n) +
         "\",\"snapshotter\":\"overlayfs\",\"config\":{\"linux\":{\"security_context\":"
         "{\"run_as_user\":{\"value\":1000},\"readonly_rootfs\":true,\"namespace_options\":"
         "{\"pid\":1}}}},\"runtimeSpec\":{\"ociVersion\":\"1.0.2-dev\",\"process\":{\"user\":"
         "{\"uid\":1000,\"gid\":1000},\"args\":[\"/usr/local/bin/server\",\"--port\",\"8080\","
         "\"--replica\",\"" +
         std::to_string(n) + "\"],\"env\":[" + env +
         "],\"cwd\":\"/\"},\"root\":{\"path\":\"rootfs\"},\"hostname\":\"pod-" +
         std::to_string(n / kPerPod) + "\",\"mounts\":[" + mounts + "]}}";
}

// A pod network of its own for each pod of two containers, with a host name
// and a published port.
cri::PodSandboxStatusResponse pod_answer(int pod) {
  cri::PodSandboxStatusResponse answer;
  cri::PodSandboxStatus *status = answer.mutable_status();
  status->set_id(hex_id("pod", pod));
  status->mutable_linux()->mutable_namespaces()->mutable_options()->set_network(cri::POD);
  status->mutable_network()->set_ip("10.88." + std::to_string(pod / 250) + "." +
                                    std::to_string(pod % 250 + 1));
  (*status->mutable_labels())["io.kubernetes.pod.name"] = "web-" + std::to_string(pod);
  (*status->mutable_labels())["io.kubernetes.pod.namespace"] = "default";
  (*status->mutable_labels())["io.kubernetes.pod.uid"] = hex_id("uid", pod).substr(0, 36);
  (*status->mutable_annotations())["kubernetes.io/config.source"] = "api";
  (*answer.mutable_info())["info"] =
      "{\"pid\":1,\"config\":{\"hostname\":\"web-" + std::to_string(pod) +
      "\",\"linux\":{\"security_context\":{\"namespace_options\":{}}},\"port_mappings\":"
      "[{\"protocol\":0,\"container_port\":8080,\"host_port\":" +
      std::to_string(30000 + pod) + ",\"host_ip\":\"0.0.0.0\"}]}}";
  return answer;
}

cri::ImageStatusResponse image_answer(int n) {
  cri::ImageStatusResponse answer;
  cri::Image *image = answer.mutable_image();
  image->set_id(image_ref(n));
  image->add_repo_tags("docker.io/library/app" + std::to_string(n) + ":1.0");
  image->add_repo_digests("docker.io/library/app" + std::to_string(n) + "@sha256:" +
                          hex_id("dig", n));
  image->set_size(5000000 + n);
  (*answer.mutable_info())["info"] =
      "{\"imageSpec\":{\"created\":\"2024-01-01T00:00:00Z\",\"author\":\"builder\","
      "\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"sha256:" +
      hex_id("lay", n) + "\"]},\"config\":{\"Cmd\":[\"/usr/local/bin/server\"],"
      "\"Labels\":{\"maintainer\":\"team\"}}}}";
  return answer;
}

// docker's output for the same containers, in the templates' record form:
// one JSON array per line.
std::string docker_containers(pid_t pid) {
  std::string out;
  for (int n = 0; n < kContainers; ++n) {
    std::string name = "web-" + std::to_string(n);
    out += "[" + std::to_string(pid) + ",\"" + hex_id("ctr", n) + "\",\"/" + name + "\",\"" + name +
           "\",\"2024-01-01T00:00:00.123456789Z\",\"" + image_ref(n % kImages) +
           "\",\"default\",[\"/usr/local/bin/server\",\"--port\",\"8080\"],"
           "[\"seccomp=unconfined\"],[[\"80/tcp\",\"0.0.0.0\",\"" +
           std::to_string(30000 + n) + "\"],null],[[\"10.88." + std::to_string(n / 250) + "." +
           std::to_string(n % 250 + 1) +
           "\",16],null],{\"app\":\"web\",\"io.kubernetes.container.name\":\"web\","
           "\"tier\":\"front\"}]\n";
  }
  return out;
}

std::string docker_images() {
  std::string out;
  for (int n = 0; n < kImages; ++n)
    out += "[\"" + image_ref(n) + "\",\"\",\"2024-01-01T00:00:00Z\",\"20.10.24\",\"builder\"," +
           std::to_string(5000000 + n) + ",[\"/usr/local/bin/server\"],null,[\"app" +
           std::to_string(n) + ":1.0\"],[\"app" + std::to_string(n) +
           "@sha256:" + hex_id("dig", n) + "\"],[\"sha256:" + hex_id("lay", n) +
           "\"],{\"maintainer\":\"team\"}]\n";
  return out;
}

// CPU seconds that process pid has used so far.
double process_cpu_seconds(pid_t pid) {
  std::string stat = nv_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double children_cpu_seconds() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double self_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A size line of /proc/self/status ("VmRSS", "VmHWM") in MB.
double status_mb(const std::string &field) {
  std::istringstream status(nvpeers::read_text("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

// Starts the peak resident size afresh from the current one.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Env {
  std::string dir = nvpeers::temp_dir("nvc_container_bench");
  std::string error;
  std::unique_ptr<NetNamespaceChild> net;
  std::unique_ptr<FakeRuntime> runtime;

  Env() {
    // First, while the process has one thread: the fixed socket path lives
    // in a /run of this process's own.
    error = nvc_container_test::fake_run_dir({});
    if (!error.empty()) return;
    nvc_log_set_level(nvc_log_level::error);
    if (!zrt_system_init() || !nvc_socket_init()) {
      error = "initialisation failed";
      return;
    }
    nvc_json_init();
    nvc_namespace_init();
    nvc_config_settings *settings = nvc_config_get_settings();
    nvc_config_settings_defaults(settings);
    settings->product = "unified";
    settings->kind = NVC_KIND_AGENT;
    settings->host_type = NVC_HOST_TYPE_STANDALONE;
    settings->host_type_set = 1;

    net = std::make_unique<NetNamespaceChild>(dir);
    if (!net->ready()) {
      error = "no network namespace for the containers";
      return;
    }
    if (!nvc_container_test::have_grpcio()) {
      error = "python3-grpcio is not installed";
      return;
    }
    runtime = std::make_unique<FakeRuntime>(dir);
    if (!runtime->started()) {
      error = "the CRI runtime did not start";
      return;
    }
    runtime->version("v1", "0.1.0", "fakerun", "1.2.3");
    std::vector<cri::Container> listed;
    for (int n = 0; n < kContainers; ++n) {
      std::string id = hex_id("ctr", n), pod = hex_id("pod", n / kPerPod);
      listed.push_back(FakeRuntime::listed(id, pod, image_ref(n % kImages)));
      runtime->status(id, cri::CONTAINER_RUNNING, container_info(net->pid(), n),
                      {{"io.kubernetes.container.name", "web"}, {"tier", "front"}},
                      {{"io.kubernetes.container.restartCount", "0"}});
    }
    runtime->list(listed);
    for (int pod = 0; pod < kContainers / kPerPod; ++pod) runtime->pod(pod_answer(pod));
    for (int n = 0; n < kImages; ++n) runtime->image(image_ref(n), image_answer(n));
  }
  ~Env() {
    runtime.reset();
    net.reset();
    nvpeers::remove_tree(dir);
  }
};

Env &env() {
  static Env instance;
  return instance;
}

int reported_containers() {
  host_metadata::metadata *metadata = nvc_host_acquire_metadata();
  if (!metadata) return -1;
  std::map<std::string, nvc_container_meta_info> infos;
  nvc_container_get_meta_info(*metadata, &infos);
  nvc_host_release_metadata();
  return static_cast<int>(infos.size());
}

enum Source { kCri, kDocker };

void BM_HostMetadata500(benchmark::State &state, Source source) {
  Env &e = env();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return;
  }
  // The CRI runtime answers on the fixed path, or nothing does and the
  // docker stand-in is first on PATH.
  unlink(kCriLink);
  nvc_container_clear_cri_cache();
  std::unique_ptr<DockerStubProgram> docker;
  if (source == kCri) {
    mkdir("/run/containerd", 0755);
    if (symlink(e.runtime->socket().c_str(), kCriLink) != 0) {
      state.SkipWithError("cannot link the CRI socket");
      return;
    }
  } else {
    std::string stub_dir = e.dir + "/docker";
    mkdir(stub_dir.c_str(), 0700);
    docker = std::make_unique<DockerStubProgram>(stub_dir);
    std::string ids;
    for (int n = 0; n < kContainers; ++n) ids += hex_id("ctr", n) + "\n";
    docker->put("ps.out", ids);
    docker->put("containers.out", docker_containers(e.net->pid()));
    docker->put("images.out", docker_images());
  }

  double idle = 0, peer = 0, slowest = 0, peak = 0, growth = 0;
  for (auto _ : state) {
    reset_peak();
    const double resident0 = status_mb("VmRSS");
    double wall0 = wall_seconds(), self0 = self_cpu_seconds();
    double peer0 = source == kCri ? process_cpu_seconds(e.runtime->pid()) : children_cpu_seconds();
    if (!nvc_host_fetch_metadata()) {
      state.SkipWithError("collection failed");
      break;
    }
    double peer_used =
        (source == kCri ? process_cpu_seconds(e.runtime->pid()) : children_cpu_seconds()) - peer0;
    peer += peer_used;
    double wall = wall_seconds() - wall0;
    if (wall > slowest) slowest = wall;
    idle += wall - (self_cpu_seconds() - self0) - peer_used;
    const double peak_now = status_mb("VmHWM");
    peak = std::max(peak, peak_now);
    growth = std::max(growth, peak_now - resident0);
  }
  int reported = reported_containers();
  if (reported != kContainers)
    state.SkipWithError(("reported " + std::to_string(reported) + " containers").c_str());
  state.counters["containers"] = reported;
  state.counters["peer_cpu_s"] = benchmark::Counter(peer, benchmark::Counter::kAvgIterations);
  state.counters["idle_s"] = benchmark::Counter(idle, benchmark::Counter::kAvgIterations);
  state.counters["slowest_s"] = slowest;
  // The highest peak resident size of one collection, and its largest rise
  // over the resident size before it.
  state.counters["peak_rss_mb"] = peak;
  state.counters["growth_mb"] = growth;
  unlink(kCriLink);
}
BENCHMARK_CAPTURE(BM_HostMetadata500, cri, kCri)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_HostMetadata500, docker, kDocker)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(10);

}  // namespace
