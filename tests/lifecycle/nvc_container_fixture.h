// What the container tests and the container benchmark share: reading back
// container records, a CRI runtime that answers what it was told (a gRPC
// server from python3-grpcio on a Unix socket), a stand-in docker program
// first on PATH, and the fixed CRI socket paths faked in a private /run.
// Free of the test framework, so that benchmarks can use it too.
#pragma once

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "proto/cri_runtime.pb.h"
#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_dict.h"
#include "tests/support/nv_proc_util.h"

namespace nvc_container_test {

inline const nvc_dict::value *find(const nvc_dict::dict &dict, const char *key) {
  const nvc_dict::elem *elem = nvc_dict_find(&dict, key, false);
  return elem ? &elem->value() : nullptr;
}

// The text under key, or "<none>" when there is no text there.
inline std::string str(const nvc_dict::dict &dict, const char *key) {
  const nvc_dict::value *value = find(dict, key);
  return value && value->has_str() ? value->str() : std::string("<none>");
}

inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), mode);
}

inline bool have_grpcio() {
  return system("/usr/bin/python3 -c 'import grpc' >/dev/null 2>&1") == 0;
}

// Each answer is the file named after the method and the request's bytes;
// a call without one fails with NOT_FOUND. A file "delay" followed by the
// method's name holds the seconds that every call of that method waits
// before it answers. Every call appends its method to the file "calls".
inline const char kCriServerPy[] = R"PY(
import os, sys, time, grpc
from concurrent import futures
answers = sys.argv[2]
class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        method = details.method
        def answer(req, ctx):
            with open(os.path.join(answers, 'calls'), 'a') as calls:
                calls.write(method + '\n')
            delay = os.path.join(answers, 'delay' + method.replace('/', '_'))
            if os.path.exists(delay):
                time.sleep(float(open(delay).read()))
            name = os.path.join(answers, method.replace('/', '_') + '_' + req.hex())
            if not os.path.exists(name):
                ctx.abort(grpc.StatusCode.NOT_FOUND, 'no answer')
            return open(name, 'rb').read()
        return grpc.unary_unary_rpc_method_handler(answer)
# A call its client gave up on holds a worker until its delay is over:
# enough workers that such calls never keep a later one waiting.
server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
server.add_generic_rpc_handlers((Handler(),))
server.add_insecure_port('unix:' + sys.argv[1])
server.start()
open(sys.argv[3], 'w').close()
server.wait_for_termination()
)PY";

inline std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A runtime that answers only what it was told, in the directory dir.
class FakeRuntime {
 public:
  explicit FakeRuntime(const std::string &dir)
      : sock_(dir + "/cri.sock"), answers_(dir + "/answers") {
    mkdir(answers_.c_str(), 0700);
    std::string script = dir + "/cri_server.py", ready = dir + "/cri_ready";
    write_file(script, kCriServerPy);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", script.c_str(), sock_.c_str(), answers_.c_str(),
            ready.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    started_ = pid_ > 0 && nv_test::Eventually([&] { return access(ready.c_str(), F_OK) == 0; });
  }
  ~FakeRuntime() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  FakeRuntime(const FakeRuntime &) = delete;
  FakeRuntime &operator=(const FakeRuntime &) = delete;

  bool started() const { return started_; }
  const std::string &socket() const { return sock_; }
  pid_t pid() const { return pid_; }

  void answer(const std::string &path, const google::protobuf::MessageLite &request,
              const google::protobuf::MessageLite &response) {
    write_file(answers_ + "/" + file_name(path) + "_" + hex(request.SerializeAsString()),
               response.SerializeAsString());
  }
  // How many calls of path the runtime has received.
  int calls(const std::string &path) const {
    std::istringstream in(nv_test::ReadFile(answers_ + "/calls"));
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == path;
    return count;
  }
  // Every call of path answers only after ms.
  void delay(const std::string &path, int ms) {
    write_file(answers_ + "/delay" + file_name(path), std::to_string(ms / 1000.0));
  }
  void version(const char *api, const char *version, const char *name,
               const char *runtime_version) {
    runtime::v1::VersionRequest request;
    request.set_version(api);
    runtime::v1::VersionResponse response;
    response.set_version(version);
    response.set_runtime_name(name);
    response.set_runtime_version(runtime_version);
    answer(std::string("/runtime.") + api + ".RuntimeService/Version", request, response);
  }
  void list(const std::vector<runtime::v1::Container> &containers) {
    runtime::v1::ListContainersRequest request;
    request.mutable_filter()->mutable_state()->set_state(runtime::v1::CONTAINER_RUNNING);
    runtime::v1::ListContainersResponse response;
    for (const runtime::v1::Container &c : containers) *response.add_containers() = c;
    answer("/runtime.v1.RuntimeService/ListContainers", request, response);
  }
  void status(const std::string &id, runtime::v1::ContainerState state, const std::string &info,
              const std::map<std::string, std::string> &labels = {},
              const std::map<std::string, std::string> &annotations = {}) {
    runtime::v1::ContainerStatusRequest request;
    request.set_container_id(id);
    request.set_verbose(true);
    runtime::v1::ContainerStatusResponse response;
    response.mutable_status()->set_id(id);
    response.mutable_status()->set_state(state);
    response.mutable_status()->mutable_metadata()->set_name("name-" + id);
    response.mutable_status()->set_created_at(1500000000LL * 1000000000LL);
    for (const auto &l : labels) (*response.mutable_status()->mutable_labels())[l.first] = l.second;
    for (const auto &a : annotations)
      (*response.mutable_status()->mutable_annotations())[a.first] = a.second;
    if (!info.empty()) (*response.mutable_info())["info"] = info;
    answer("/runtime.v1.RuntimeService/ContainerStatus", request, response);
  }
  void pod(const runtime::v1::PodSandboxStatusResponse &response) {
    runtime::v1::PodSandboxStatusRequest request;
    request.set_pod_sandbox_id(response.status().id());
    request.set_verbose(true);
    answer("/runtime.v1.RuntimeService/PodSandboxStatus", request, response);
  }
  void image(const std::string &ref, const runtime::v1::ImageStatusResponse &response) {
    runtime::v1::ImageStatusRequest request;
    request.mutable_image()->set_image(ref);
    request.set_verbose(true);
    answer("/runtime.v1.ImageService/ImageStatus", request, response);
  }
  static runtime::v1::Container listed(const std::string &id, const std::string &pod,
                                       const std::string &ref) {
    runtime::v1::Container c;
    c.set_id(id);
    c.set_pod_sandbox_id(pod);
    c.set_image_ref(ref);
    return c;
  }

 private:
  // A method path as the runtime names its files.
  static std::string file_name(std::string path) {
    for (char &c : path)
      if (c == '/') c = '_';
    return path;
  }

  std::string sock_, answers_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// A runtime that answers its probe and lists `count` running containers
// "c0", "c1", ... of image "img", each of whose status carries info.
inline void serve_running_containers(FakeRuntime *runtime, int count, const std::string &info) {
  runtime->version("v1", "0.1.0", "fakerun", "1.2.3");
  std::vector<runtime::v1::Container> listed;
  for (int n = 0; n < count; ++n) {
    std::string id = "c" + std::to_string(n);
    listed.push_back(FakeRuntime::listed(id, "", "img"));
    runtime->status(id, runtime::v1::CONTAINER_RUNNING, info);
  }
  runtime->list(listed);
}

// Sets an environment variable for the owner's lifetime.
class EnvOverride {
 public:
  EnvOverride(const char *name, const std::string &value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride &) = delete;
  EnvOverride &operator=(const EnvOverride &) = delete;

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

// A stand-in docker program in dir, first on PATH for the owner's lifetime:
// it records its arguments and prints <f>.out, exits with <f>.status, hangs
// when <f>.hang exists or prints the line in <f>.flood without end, where f
// is ps, containers or images. The inspections' <f>.out hold what docker
// prints for the agent's templates: one JSON array per line, every text as
// the template's json function writes it (control characters as \u001c and
// the like, <, > and & as they are).
class DockerStubProgram {
 public:
  explicit DockerStubProgram(const std::string &dir) : dir_(dir) {
    write_file(dir_ + "/docker",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$STUB_DIR/calls\"; done\n"
               "echo --- >> \"$STUB_DIR/calls\"\n"
               "case \"$2\" in\n"
               "  ps) f=ps ;;\n"
               "  *) case \"$3\" in *State.Pid*) f=containers ;; *) f=images ;; esac ;;\n"
               "esac\n"
               "[ -f \"$STUB_DIR/$f.hang\" ] && exec sleep 120\n"
               "[ -f \"$STUB_DIR/$f.flood\" ] && exec yes \"$(cat \"$STUB_DIR/$f.flood\")\"\n"
               "[ -f \"$STUB_DIR/$f.out\" ] && cat \"$STUB_DIR/$f.out\"\n"
               "[ -f \"$STUB_DIR/$f.status\" ] && exit \"$(cat \"$STUB_DIR/$f.status\")\"\n"
               "exit 0\n",
               0755);
    path_ = std::make_unique<EnvOverride>("PATH", dir_ + ":/usr/bin:/bin");
    stub_dir_ = std::make_unique<EnvOverride>("STUB_DIR", dir_);
  }

  const std::string &dir() const { return dir_; }
  void put(const char *name, const std::string &text) { write_file(dir_ + "/" + name, text); }
  void remove(const char *name) { unlink((dir_ + "/" + name).c_str()); }
  // Takes docker off PATH.
  void hide() { path_ = std::make_unique<EnvOverride>("PATH", dir_ + "/nowhere"); }

  // The argument vectors of the calls made, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(nv_test::ReadFile(dir_ + "/calls"));
    for (std::string line; std::getline(in, line);) {
      if (line == "---") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<EnvOverride> path_;
  std::unique_ptr<EnvOverride> stub_dir_;
};

// Moves the calling process, which must have a single thread, into a mount
// namespace of its own with a tmpfs over /run that holds only the given
// links (path under /run -> target), so that the fixed CRI socket paths
// lead where the caller says. "" on success, else what failed.
inline std::string fake_run_dir(const std::map<std::string, std::string> &links) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + strerror(errno);
  if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    return std::string("mount /run: ") + strerror(errno);
  for (const auto &link : links) {
    std::string parent = link.first.substr(0, link.first.rfind('/'));
    mkdir(parent.c_str(), 0755);
    if (symlink(link.second.c_str(), link.first.c_str()) != 0)
      return "symlink " + link.first + ": " + strerror(errno);
  }
  return "";
}

}  // namespace nvc_container_test
