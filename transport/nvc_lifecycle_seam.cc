#include "transport/nvc_lifecycle_seam.h"

// No connection or metadata cache exists yet, so there is nothing to drop;
// the counts let tests see that the callers asked.
nvc_lifecycle_seam_calls nvc_lifecycle_seam_counts = {};

void nvc_main_reset_controller_socket(bool) { ++nvc_lifecycle_seam_counts.reset_controller_socket; }

void nvc_host_mark_metadata_dirty() { ++nvc_lifecycle_seam_counts.mark_metadata_dirty; }
