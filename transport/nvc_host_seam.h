// The settings' one upward call into host discovery: cloud detection, asked
// for the host type when none is configured. Declared here so that the
// transport never includes the lifecycle; defined in lifecycle/nvc_cloud.cc.
#pragma once

#include "transport/nvc_config.h"

// Probes the host's environment; called with nvc_system_global_mutex held.
nvc_config_host_type nvc_host_detect_type();
