// Stand-ins for the two client-loop and host-metadata routines that the
// registration and remote-configuration code calls, until the client loop
// and the host metadata are built; that change replaces this file.
#pragma once

#include <stdint.h>

// Closes and forgets the persistent controller connection.
void nvc_main_reset_controller_socket(bool clear_cookies);
// Marks the cached host metadata stale so it is gathered afresh.
void nvc_host_mark_metadata_dirty();

// How often each was called; tests read them.
struct nvc_lifecycle_seam_calls {
  uint32_t reset_controller_socket;
  uint32_t mark_metadata_dirty;
};
extern nvc_lifecycle_seam_calls nvc_lifecycle_seam_counts;
