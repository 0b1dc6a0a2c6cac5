#include "runtime/zrt_system.h"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>

#include "runtime/nvc_system.h"

namespace {

void zrt_system_on_timer_signal(int, siginfo_t *, void *) {
  // Only there so that a blocked waitid returns EINTR.
}

}  // namespace

bool zrt_system_init() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  struct sigaction timer = {};
  timer.sa_sigaction = zrt_system_on_timer_signal;
  timer.sa_flags = SA_SIGINFO;
  sigemptyset(&timer.sa_mask);
  sigaction(SIGUSR2, &timer, nullptr);

  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ignore.sa_flags = SA_RESTART;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  return zrt_system_semaphore_init();
}
