// A client program for the lifecycle tests: the agent library under a
// program descriptor that the test sets through the environment, run as the
// updater does (the loop takes over) or, with NVT_MASTER=1, as the master
// does (one run of the loop per pass of its own loop, then the idle wait).
//
//   NVT_NAME             descriptor name ("testclient")
//   NVT_MASTER           1: is_master, driven through nvc_main_loop_step
//   NVT_ON_REQUEST       unset: no slot; "echo": parses the payload as
//                        error_details and answers 200 with it (a payload
//                        that does not parse gets nvc_bad_request);
//                        a number: returned as is
//   NVT_ON_MESSAGE       unset: no slot; "send": prepares "test_reply" and
//                        returns 1; a number: returned as is
//   NVT_ON_SHUTDOWN      unset: no slot; "yes" or "no"
//   NVT_ON_RESPONSE_SENT 1: "response_sent NAME 0|1" on standard error
//   NVT_ON_IDLE          unset: no slot; a number: returned at every call,
//                        each call noted as "on_idle" on standard error
//   NVT_HEALTH           a warning health report of this text after start-up
//   NVT_TICK_MS          a virtual clock for the idle waits: each second of
//                        waiting takes this many milliseconds and is noted
//                        as "tick" on standard error
//
// The command line goes to the library unchanged. The loop's result is the
// exit status (0 when a master's loop ends other than by shutdown).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lifecycle/nvc_client.h"
#include "lifecycle/nvc_main.h"
#include "lifecycle/nvc_outgoing.h"
#include "lifecycle/nvc_program.h"
#include "proto/nvc_control_proto.pb.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_system.h"
#include "transport/nvc_proto.h"

namespace {

const char *env(const char *name) {
  const char *value = getenv(name);
  return value && *value ? value : nullptr;
}

void note(const std::string &line) {
  std::string text = line + "\n";
  ssize_t ignored = write(2, text.data(), text.size());
  (void)ignored;
}

int64_t g_virtual_now = 1000000;
long g_tick_ms = 0;

int64_t virtual_clock() { return g_virtual_now; }

bool virtual_sleep(int32_t seconds) {
  for (int32_t i = 0; i < seconds; ++i) {
    note("tick");
    timespec pause{g_tick_ms / 1000, (g_tick_ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    ++g_virtual_now;
  }
  return true;
}

int32_t on_request(const char *name, const uint8_t *payload, uint32_t size) {
  const char *mode = env("NVT_ON_REQUEST");
  if (strcmp(mode, "echo") != 0) return atoi(mode);
  nvc_control_proto::error_details input;
  if (!input.ParseFromArray(payload, static_cast<int>(size))) return nvc_bad_request(name);
  nvc_proto_make_ok_response(&input, nullptr);
  return 0;
}

int32_t on_message(const char *, const uint8_t *, uint32_t) {
  const char *mode = env("NVT_ON_MESSAGE");
  if (strcmp(mode, "send") != 0) return atoi(mode);
  return nvc_proto_make_message("test_reply", nullptr) ? 1 : 100;
}

bool on_shutdown() { return strcmp(env("NVT_ON_SHUTDOWN"), "yes") == 0; }

void on_response_sent(const char *name, bool sent) {
  note(std::string("response_sent ") + name + (sent ? " 1" : " 0"));
}

int32_t on_idle(int32_t) {
  note("on_idle");
  return atoi(env("NVT_ON_IDLE"));
}

// The master's own loop: a run of the client loop, then its idle seconds.
int run_as_master() {
  for (;;) {
    int32_t idle_seconds = 0;
    int32_t result = nvc_main_loop_step(&idle_seconds);
    note("loop_step " + std::to_string(result) + " idle " + std::to_string(idle_seconds));
    if (result != 0) return result;
    for (int32_t i = 0; i < idle_seconds && !nvc_system_is_shutdown(); ++i) {
      if (g_tick_ms) {
        virtual_sleep(1);
      } else {
        nvc_system_sleep(1);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  static nvc_program_descriptor descriptor = {};
  descriptor.name = env("NVT_NAME") ? env("NVT_NAME") : "testclient";
  descriptor.display_name = "Test Client";
  descriptor.version = "9.8.7";
  descriptor.product = "unified";
  descriptor.kind = NVC_KIND_AGENT;
  descriptor.is_master = env("NVT_MASTER") && strcmp(env("NVT_MASTER"), "1") == 0;
  descriptor.product_word = "nvharvest";
  if (env("NVT_ON_REQUEST")) descriptor.on_request = on_request;
  if (env("NVT_ON_MESSAGE")) descriptor.on_message = on_message;
  if (env("NVT_ON_SHUTDOWN")) descriptor.on_shutdown = on_shutdown;
  if (env("NVT_ON_RESPONSE_SENT")) descriptor.on_response_sent = on_response_sent;
  if (env("NVT_ON_IDLE")) descriptor.on_idle = on_idle;
  if (env("NVT_TICK_MS")) {
    g_tick_ms = atol(env("NVT_TICK_MS"));
    nvc_outgoing_set_time_seam(virtual_clock, virtual_sleep);
  }

  if (!nvc_main_init(argc, argv, &descriptor)) return 1;
  if (env("NVT_HEALTH")) {
    nvc_health_report("main", nvc_health_type_warning, "NVC99999", 0, 0, "%s", env("NVT_HEALTH"));
  }
  int result = descriptor.is_master ? run_as_master() : nvc_main_start_loop();
  note("loop_result " + std::to_string(result));
  return result;
}
