// The two upward calls of the registration and remote-configuration code:
// into the client loop (drop the controller connection) and into the host
// metadata (mark it stale). They belong to the lifecycle, which defines them
// (lifecycle/nvc_main.cc and lifecycle/nvc_host.cc); the transport sees only
// this view so that its includes never reach up into the lifecycle.
#pragma once

// Closes and forgets the persistent controller connection.
void nvc_main_reset_controller_socket(bool clear_cookies);
// Marks the cached host metadata stale so it is gathered afresh.
void nvc_host_mark_metadata_dirty();
