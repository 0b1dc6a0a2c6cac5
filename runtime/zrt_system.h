// Linux process layer: start-up set-up, signal handlers, daemonising, child
// processes, renames and access restriction.
#pragma once

#include <stdint.h>

// Operating-system set-up at library start; true when the process semaphore
// could be initialised.
bool zrt_system_init();
