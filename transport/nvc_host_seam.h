// Stand-in for cloud detection until the host-discovery code is wired in:
// the settings ask it for the host type when none is configured.
#pragma once

#include "transport/nvc_config.h"

// Probes the host's environment; called with nvc_system_global_mutex held.
nvc_config_host_type nvc_host_detect_type();
