#include "transport/nvc_lifecycle_seam.h"

nvc_lifecycle_seam_calls nvc_lifecycle_seam_counts = {};

// Weak, so that the real routine wins wherever its module is linked in; a
// program without it has neither a connection nor a metadata cache.
__attribute__((weak)) void nvc_main_reset_controller_socket(bool) {
  ++nvc_lifecycle_seam_counts.reset_controller_socket;
}

__attribute__((weak)) void nvc_host_mark_metadata_dirty() {
  ++nvc_lifecycle_seam_counts.mark_metadata_dirty;
}
