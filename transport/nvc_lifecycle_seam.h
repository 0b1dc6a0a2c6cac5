// The two upward calls of the registration and remote-configuration code:
// into the client loop (drop the controller connection) and into the host
// metadata (mark it stale). Declared here so that the transport never
// includes the lifecycle; defined by the client loop and the host metadata.
// Until a program links those in, the weak stand-ins below answer: with no
// connection and no metadata cache there is nothing to drop.
#pragma once

#include <stdint.h>

// Closes and forgets the persistent controller connection.
void nvc_main_reset_controller_socket(bool clear_cookies);
// Marks the cached host metadata stale so it is gathered afresh.
void nvc_host_mark_metadata_dirty();

// How often each stand-in was called; tests read them.
struct nvc_lifecycle_seam_calls {
  uint32_t reset_controller_socket;
  uint32_t mark_metadata_dirty;
};
extern nvc_lifecycle_seam_calls nvc_lifecycle_seam_counts;
