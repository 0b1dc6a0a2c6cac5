// The part of the test scaffolding that needs no test framework, so that
// benchmarks share it too: whole-file reads, bounded polls, /proc reads and
// programs run in the background.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace nv_test {

// The whole content, or "" when the file cannot be opened.
inline std::string ReadFile(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char block[4096];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) out.append(block, static_cast<size_t>(n));
  close(fd);
  return out;
}

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls `done` every 20 ms for at most `limit_ms`, then asks a last time.
// The default is long: a loaded machine may take seconds to start a
// program, and a wait that is met returns at once.
inline bool Eventually(const std::function<bool()> &done, int limit_ms = 30000) {
  for (auto start = Clock::now(); SecondsSince(start) * 1000 < limit_ms;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat; "" once the process is gone.
inline std::string ProcStatField(pid_t pid, int index) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return "";
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  for (int i = 3; i <= index && rest >> field; ++i) {
  }
  return field;
}

// Ended: gone, or a zombie waiting for its parent.
inline bool GoneOrZombie(pid_t pid) {
  std::string state = ProcStatField(pid, 3);
  return state.empty() || state == "Z";
}

// A program run in the background (argv[0] is its path) with standard input
// from /dev/null and standard output and error going to files, appended to
// or truncated; with this process's environment or the one given. Killed and
// reaped when the owner goes.
class Spawned {
 public:
  Spawned(const std::vector<std::string> &argv, const std::string &out_path,
          const std::string &err_path, bool append) {
    start(argv, out_path, err_path, append, nullptr);
  }
  Spawned(const std::vector<std::string> &argv, const std::string &out_path,
          const std::string &err_path, bool append, const std::vector<std::string> &env) {
    start(argv, out_path, err_path, append, &env);
  }
  Spawned(const Spawned &) = delete;
  Spawned &operator=(const Spawned &) = delete;
  ~Spawned() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }

  // Polls until done() holds or the program ends, then asks a last time.
  bool wait_for(const std::function<bool()> &done, int timeout_ms = 30000) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (done()) return true;
      if (!running()) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // The exit status, or -1 when the program did not end in time (it is
  // then killed) or ended by a signal.
  int wait_exit(int timeout_ms = 30000) {
    wait_for([] { return false; }, timeout_ms);
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      status_ = -1;
    }
    return status_;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }

 private:
  void start(const std::vector<std::string> &argv, const std::string &out_path,
             const std::string &err_path, bool append, const std::vector<std::string> *env) {
    std::vector<char *> arg_ptrs;
    for (const auto &a : argv) arg_ptrs.push_back(const_cast<char *>(a.c_str()));
    arg_ptrs.push_back(nullptr);
    std::vector<char *> env_ptrs;
    if (env) {
      for (const auto &e : *env) env_ptrs.push_back(const_cast<char *>(e.c_str()));
      env_ptrs.push_back(nullptr);
    }
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out_path.c_str(), flags, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), flags, 0644);
    if (posix_spawn(&pid_, arg_ptrs[0], &files, nullptr, arg_ptrs.data(),
                    env ? env_ptrs.data() : environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }

  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace nv_test
