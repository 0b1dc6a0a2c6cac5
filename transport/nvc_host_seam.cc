#include "transport/nvc_host_seam.h"

// Until cloud detection lands every host answers as standalone, the type
// that needs no metadata service; that change replaces this file.
nvc_config_host_type nvc_host_detect_type() { return NVC_HOST_TYPE_STANDALONE; }
