// nv-master supervising stub clients, as a real program against the
// loopback test controller: how soon a crashed client runs again while the
// master idles (the first crash of a slice of its wait), and how long SIGTERM
// takes to end the master with 1 and 10 clients (each asked to stop with
// SIGINT first).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proto/master_proto.pb.h"
#include "proto/nvc_control_proto.pb.h"
#include "tests/programs/nv_master_fixture.h"

namespace {

using nv_master_test::MasterHost;
using nv_master_test::MasterProcess;
using Clock = std::chrono::steady_clock;

std::vector<pid_t> children_of(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::istringstream text(nvpeers::read_text(path));
  std::vector<pid_t> out;
  for (pid_t child; text >> child;) out.push_back(child);
  return out;
}

// A master at info level running `count` stub clients and idling for 300 s.
class IdleMaster {
 public:
  explicit IdleMaster(int count) {
    if (!host_.ok() || !controller_.ok() || !host_.install_master()) return;
    host_.install_stub("kwo");
    master_proto::config_input list;
    master_proto::client_config *client = list.add_client();
    client->set_name("kwo");
    client->set_instance_count(static_cast<uint32_t>(count));
    nvc_control_proto::idle_message idle;
    idle.set_timeout(300);
    controller_.script(nv_master_test::registering_script(
        {nv_master_test::request_answer("master_config", &list),
         nv_master_test::message_answer("nvc_idle", &idle)}));
    master_ = std::make_unique<MasterProcess>(host_, host_.args(controller_, "i"));
    ok_ = settled(static_cast<size_t>(count));
  }

  bool ok() const { return ok_; }
  MasterProcess &master() { return *master_; }
  const MasterHost &host() const { return host_; }

  // Every client runs and has noted its start, so that a signal meets the
  // stub itself and not a child that has not executed it yet.
  bool settled(size_t count) {
    return master_->wait_for([&] {
      std::vector<pid_t> running = host_.running(host_.bin("nv-kwo"));
      return running.size() == count && children_of(master_->pid()).size() == count;
    });
  }

 private:
  MasterHost host_;
  nvpeers::Controller controller_;
  std::unique_ptr<MasterProcess> master_;
  bool ok_ = false;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// From the SIGKILL of a client to the fork of its replacement. The master
// reaps once per slice of its idle wait (3 s), so that a client that keeps
// crashing is not restarted in a loop: each kill comes more than a slice
// after the last restart, as the first crash of its slice.
void BM_CrashToRestart(benchmark::State &state) {
  IdleMaster idle(1);
  if (!idle.ok()) {
    state.SkipWithError("the master did not start its client");
    return;
  }
  const pid_t master = idle.master().pid();
  std::vector<double> latencies;
  for (auto _ : state) {
    usleep(3200 * 1000);
    std::vector<pid_t> before = children_of(master);
    Clock::time_point killed = Clock::now();
    kill(before.at(0), SIGKILL);
    bool restarted = false;
    while (!restarted && seconds_since(killed) < 10) {
      for (pid_t child : children_of(master))
        restarted = restarted || std::find(before.begin(), before.end(), child) == before.end();
      // Looks every 0.2 ms without taking a core from the master.
      if (!restarted) usleep(200);
    }
    double latency = seconds_since(killed);
    if (!restarted || !idle.settled(1)) {
      state.SkipWithError("the client was not restarted");
      return;
    }
    latencies.push_back(latency);
    state.SetIterationTime(latency);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2] * 1000;
  state.counters["p90_ms"] = latencies[latencies.size() * 9 / 10] * 1000;
  state.counters["max_ms"] = latencies.back() * 1000;
}
BENCHMARK(BM_CrashToRestart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// From SIGTERM to the master's exit, its clients stopped.
void BM_SigtermToExit(benchmark::State &state) {
  for (auto _ : state) {
    IdleMaster idle(static_cast<int>(state.range(0)));
    if (!idle.ok()) {
      state.SkipWithError("the master did not start its clients");
      return;
    }
    Clock::time_point sent = Clock::now();
    idle.master().signal(SIGTERM);
    int status = idle.master().wait_exit(120000);
    state.SetIterationTime(seconds_since(sent));
    if (status != 0) {
      state.SkipWithError("the master did not exit with 0");
      return;
    }
  }
}
BENCHMARK(BM_SigtermToExit)
    ->Arg(1)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
