// A child process in a network namespace of its own with known addresses on
// its loopback, for the tests that read addresses through namespaces.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "tests/support/nv_test_util.h"

namespace nv_test {

class NetChild {
 public:
  // addresses: "ip addr add" arguments, one per address ("172.17.0.2/16").
  NetChild(const TempDir &dir, std::initializer_list<const char *> addresses) {
    std::string ready = dir.At("net_ready");
    std::string script = "ip link set lo up";
    for (const char *address : addresses)
      script += std::string(" && ip addr add ") + address + " dev lo";
    script += " && touch " + ready + " && exec sleep 60";
    pid_ = fork();
    if (pid_ == 0) {
      // unshare executes the shell in place, so the pid is the one inside.
      execl("/usr/bin/unshare", "unshare", "-n", "sh", "-c", script.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    ready_ = Eventually([&] { return Exists(ready); });
  }
  ~NetChild() {
    kill(pid_, SIGKILL);
    int status = 0;
    WaitChild(pid_, &status, 5000);
  }
  NetChild(const NetChild &) = delete;
  NetChild &operator=(const NetChild &) = delete;

  bool ready() const { return ready_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace nv_test
