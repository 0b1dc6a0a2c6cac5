// Scaffolding of the tests that run the master against the loopback test
// controller: a temporary host (root directory with its bin directory and
// stub client programs, share directory with the host credentials, the
// stand-ins for the kernel's core-dump settings), the master's command line,
// the controller's answers that carry the master's requests, and the
// master's replies read back from what the controller received.
#pragma once

#include <fcntl.h>
#include <jansson.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "tests/peers/nvpeers_controller.h"
#include "tests/support/nv_proc_util.h"

namespace nv_master_test {

namespace fs = std::filesystem;

inline const char kHostUuid[] = "0A1B2C3D-0000-4000-8000-00000000A11E";

// Stub client bodies. Every stub answers "version", notes a SIGINT and exits
// on it, and first records how it was started (see MasterHost::install_stub).
// Waits for its sleep, which stays in its group.
inline const char kSleeps[] = "sleep 300 &\nwait";

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Unix seconds, as the stubs and the controller's journal note them.
inline double unix_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

inline bool alive(pid_t pid) { return !nv_test::GoneOrZombie(pid); }

// A master update that is no program: the start of an executable, then
// bytes that no kernel loads and at which a shell would stop.
inline std::string not_a_program() {
  return std::string("\x7f" "ELF\x02\x01\x01", 7) + "garbage(";
}

// The build directory: told at build time to tests; benchmarks find it
// above their own executable.
inline std::string build_dir() {
#ifdef NV_BINARY_DIR
  return NV_BINARY_DIR;
#else
  std::error_code ignored;
  return fs::read_symlink("/proc/self/exe", ignored).parent_path().parent_path().string();
#endif
}

// ---- the controller's side ---------------------------------------------------

// An answer that carries a request; no payload when message is null.
inline std::string request_answer(const std::string &name,
                                  const google::protobuf::MessageLite *message = nullptr) {
  return nvpeers::request_answer(name, message ? message->SerializeAsString() : std::string());
}
inline std::string message_answer(const std::string &name,
                                  const google::protobuf::MessageLite *message = nullptr) {
  std::string payload = message ? message->SerializeAsString() : std::string();
  return "{\"message\": {\"name\": \"" + name + "\", \"instance_id\": true}, \"payload_b64\": \"" +
         nvpeers::base64_encode(payload) + "\"}";
}
inline const std::string kShutdown = message_answer("nvc_shutdown");

// The controller's script for a master that checks in unregistered: the
// register request (with a role instance when one is given), then `answers`
// in turn to whatever the master sends.
inline std::string registering_script(const std::vector<std::string> &answers,
                                      const std::string &fallback = kShutdown,
                                      const std::string &role_instance_uuid = "") {
  std::string list;
  for (const std::string &answer : answers) list += (list.empty() ? "" : ", ") + answer;
  const std::string role =
      role_instance_uuid.empty() ? "" : ", \"role_instance_uuid\": \"" + role_instance_uuid + "\"";
  return "{\"on\": {\"message:nvc_unregistered\": {\"request\": {\"name\": \"nvc_register\"}, "
         "\"payload_pb\": {\"type\": \"nvc_control_proto.register_input\", "
         "\"fields\": {\"host_uuid\": \"" + std::string(kHostUuid) + "\"" + role + "}}}}, "
         "\"answers\": [" + list + "], \"default\": " + fallback + "}";
}

// One packet the master sent, with its response fields when it is a response.
struct Sent {
  nvpeers::Exchange exchange;
  int status = 0;
  int code = 0;
  std::string details;
  const std::string &name() const { return exchange.name; }
  const std::string &kind() const { return exchange.kind; }
  const std::string &payload() const { return exchange.payload; }
};

inline std::vector<Sent> sent_packets(const nvpeers::Controller &controller) {
  std::vector<Sent> out;
  for (nvpeers::Exchange &exchange : controller.exchanges()) {
    Sent sent;
    sent.exchange = std::move(exchange);
    out.push_back(std::move(sent));
  }
  size_t i = 0;
  nvpeers::for_each_json_line(controller.work() + "/exchanges.jsonl", [&](json_t *root) {
    if (i >= out.size()) return;
    json_t *response = json_object_get(json_object_get(root, "header"), "response");
    out[i].status = static_cast<int>(json_integer_value(json_object_get(response, "status")));
    out[i].code =
        static_cast<int>(json_integer_value(json_object_get(response, "protocol_error_code")));
    const char *details = json_string_value(json_object_get(response, "protocol_error_details"));
    out[i].details = details ? details : "";
    ++i;
  });
  return out;
}

// ---- the host ----------------------------------------------------------------

// <dir>/root (bin, etc, rec), <dir>/share/etc with a client certificate of
// the test CA, the CA in the root's etc directory, and the two stand-ins for
// the kernel's core-dump settings.
class MasterHost {
 public:
  MasterHost() {
    dir_ = nvpeers::temp_dir("nvmaster");
    if (dir_.empty()) return;
    for (const char *sub : {"root", "root/bin", "root/etc", "rec", "share", "share/etc"})
      fs::create_directory(dir_ + "/" + sub);
    for (const char *name : {"core_pattern", "core_uses_pid"})
      nvpeers::write_text(dir_ + "/" + name, "");
    const std::string pki = nvpeers::Dirs::find().pki;
    fs::copy_file(pki + "/ca.crt", root("etc/ca_crt.pem"));
    nvpeers::Cert cert = nvpeers::make_client_cert(dir_, "host");
    if (cert.cert.empty()) return;
    fs::copy_file(cert.cert, share("etc/host_crt.pem"));
    fs::copy_file(cert.key, share("etc/host_key.pem"));
    chmod(share("etc/host_key.pem").c_str(), 0600);
    ok_ = true;
  }
  MasterHost(const MasterHost &) = delete;
  MasterHost &operator=(const MasterHost &) = delete;
  ~MasterHost() {
    if (!getenv("NVT_KEEP")) nvpeers::remove_tree(dir_);
  }

  bool ok() const { return ok_; }
  const std::string &dir() const { return dir_; }
  std::string root(const std::string &path = "") const { return under("root", path); }
  std::string share(const std::string &path = "") const { return under("share", path); }
  std::string bin(const std::string &file) const { return root("bin/" + file); }
  std::string rec(const std::string &file) const { return dir_ + "/rec/" + file; }

  // "<root>/bin/nv-<name>": answers "version" with `version`; otherwise
  // sets its SIGINT trap (rec/<pid>.int, then exit 0), records $0 and its
  // arguments in rec/<pid>.args and the time of its start (Unix seconds, as
  // the controller's journal has them) in rec/<pid>.started, then runs body
  // (with $rec set). The trap comes before the records: a stub that counts
  // as started already notes a SIGINT.
  void install_stub(const std::string &name, const std::string &body = kSleeps,
                    const std::string &version = "2.24.1") const {
    const std::string path = bin("nv-" + name);
    nvpeers::write_text(path, "#!/bin/sh\nrec='" + dir_ + "/rec'\n"
                              "if [ \"$1\" = version ]; then echo \"Version " + version +
                              "\"; exit 0; fi\n"
                              "trap 'echo INT > \"$rec/$$.int\"; exit 0' INT\n"
                              "up=$(date +%s.%N)\n"
                              "printf '%s\\n' \"$0\" \"$@\" > \"$rec/$$.tmp\" && "
                              "mv \"$rec/$$.tmp\" \"$rec/$$.args\"\n"
                              "echo \"$up\" > \"$rec/$$.started\"\n" +
                              body + "\n");
    chmod(path.c_str(), 0755);
  }

  // The pids of every stub started so far from the program file `path`, in
  // start order.
  std::vector<pid_t> started(const std::string &path) const {
    std::vector<std::pair<double, pid_t>> found;
    for (const auto &entry : fs::directory_iterator(dir_ + "/rec")) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 6 || name.compare(name.size() - 5, 5, ".args") != 0) continue;
      pid_t pid = atoi(name.c_str());
      std::vector<std::string> args = args_of(pid);
      if (args.empty() || args[0] != path) continue;
      found.emplace_back(started_at(pid), pid);
    }
    std::sort(found.begin(), found.end());
    std::vector<pid_t> out;
    for (const auto &f : found) out.push_back(f.second);
    return out;
  }
  // The running ones among them.
  std::vector<pid_t> running(const std::string &path) const {
    std::vector<pid_t> out;
    for (pid_t pid : started(path))
      if (alive(pid)) out.push_back(pid);
    return out;
  }

  std::vector<std::string> args_of(pid_t pid) const {
    return lines_of(nvpeers::read_text(rec(std::to_string(pid) + ".args")));
  }
  double started_at(pid_t pid) const {
    return atof(nvpeers::read_text(rec(std::to_string(pid) + ".started")).c_str());
  }
  bool got_int(pid_t pid) const { return fs::exists(rec(std::to_string(pid) + ".int")); }

  // The identity with which a host without credentials asks the
  // provisioning service for them.
  bool give_provisioning_identity() const {
    nvpeers::Cert prov = nvpeers::make_client_cert(dir_, "provisioning-identity");
    if (prov.cert.empty()) return false;
    fs::copy_file(prov.cert, root("etc/prov_crt.pem"), fs::copy_options::overwrite_existing);
    fs::copy_file(prov.key, root("etc/prov_key.pem"), fs::copy_options::overwrite_existing);
    return true;
  }

  // A copy of the built nv-master as <root>/bin/<file>, with `trailer`
  // appended so that copies can be told apart.
  bool install_master(const std::string &file = "nv-master",
                      const std::string &trailer = "") const {
    std::string image = nvpeers::read_text(build_dir() + "/master/nv-master");
    if (image.empty()) return false;
    nvpeers::write_text(bin(file), image + trailer);
    return chmod(bin(file).c_str(), 0755) == 0;
  }

  // A copy of the built nv-updater as <root>/bin/nv-updater, where the
  // master starts it from.
  bool install_updater() const {
    std::error_code failed;
    fs::copy_file(build_dir() + "/updater/nv-updater", bin("nv-updater"),
                  fs::copy_options::overwrite_existing, failed);
    return !failed && chmod(bin("nv-updater").c_str(), 0755) == 0;
  }

  // The master's options for this host and a controller on https_port.
  std::vector<std::string> args(uint16_t https_port, const std::string &level = "d") const {
    return {"-H",          "127.0.0.1", "-P", std::to_string(https_port),
            "--root-dir",  root(),      "--share-dir", share(),
            "-t",          "standalone", "-l", level};
  }
  std::vector<std::string> args(const nvpeers::Controller &controller,
                                const std::string &level = "d") const {
    return args(controller.https_port(), level);
  }

 private:
  std::string under(const char *top, const std::string &path) const {
    return dir_ + "/" + top + (path.empty() ? "" : "/" + path);
  }

  std::string dir_;
  bool ok_ = false;
};

// ---- the real program ----------------------------------------------------------

// $1: the host's directory. The core-dump settings become its stand-ins,
// /tmp a fresh tmpfs with the directory bound back at its path (the master's
// core file lives in /tmp), then $2 (shell text, which may be empty) sets up
// whatever else the test fakes, then the program.
inline const char kNamespaceWrapper[] =
    "mount --bind \"$1/core_pattern\" /proc/sys/kernel/core_pattern &&"
    " mount --bind \"$1/core_uses_pid\" /proc/sys/kernel/core_uses_pid || exit 99\n"
    "cd \"$1\" && mount -t tmpfs -o mode=1777 none /tmp && mkdir -p \"$1\" &&"
    " mount --no-canonicalize --bind . \"$1\" || exit 98\n"
    "eval \"$2\" || exit 97\n"
    "shift 2; exec \"$@\"\n";

// nv-master run from <root>/bin in a mount namespace of its own, set up
// further by the shell text `setup` ($1 in it is the host's directory); its
// standard output and error go to files in the host's directory. The
// process id is the master's own (the wrapper executes it).
class MasterProcess : public nv_test::Spawned {
 public:
  MasterProcess(const MasterHost &host, const std::vector<std::string> &args,
                const std::string &program = "nv-master", const std::string &setup = "")
      : Spawned(command(host, args, program, setup), host.dir() + "/master.out",
                host.dir() + "/master.err", true),
        host_(host) {}

  // Everything the master wrote on standard error so far (all runs on this host).
  std::string err() const { return nvpeers::read_text(host_.dir() + "/master.err"); }

 private:
  static std::vector<std::string> command(const MasterHost &host,
                                          const std::vector<std::string> &args,
                                          const std::string &program, const std::string &setup) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                     "/bin/sh",          "-c", kNamespaceWrapper, "sh",
                                     host.dir(),         setup, host.bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  const MasterHost &host_;
};

}  // namespace nv_master_test
