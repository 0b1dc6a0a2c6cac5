// What the controller asks of the master: the requests that the library
// hands to the master's descriptor (the client list, restarts, the updater,
// self-update and rollback, reprovisioning and the execution of a command
// line), the two master messages, and the stop of every child at shutdown.
// Everything runs on the master's one thread inside the client loop.
#pragma once

#include <stdint.h>

// Seconds an "execute" command line may run before it is killed with its
// process group (tests shorten it).
extern uint32_t master_execute_timeout_seconds;

// Descriptor slot on_request: answers every request but reprovision, whose
// success leaves the answer to the reconnection. Always 0.
int32_t master_request_handler(const char *name, const uint8_t *payload, uint32_t size);
// Descriptor slot on_message: "reprovision" (0) and "deprovision" (3, the
// process shuts down); any other is logged (0).
int32_t message_handler(const char *name, const uint8_t *payload, uint32_t size);
// Descriptor slot on_shutdown: stops every child, then allows the shutdown.
bool master_on_shutdown();

// Reprovisions with the API key of the last parsed reprovision payload;
// false (logged) when that failed.
bool handle_reprovision();
