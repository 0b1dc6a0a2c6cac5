#include "lifecycle/nvc_host_seams.h"

#include <errno.h>

#include "runtime/nvc_log.h"

bool nvc_container_is_fargate() { return false; }

// The failure below is the one the real fetch reports when no service
// answers, so a host type configured for ECS fails its collection the same
// way before and after that fetch exists.
bool nvc_container_fetch_ecs_task_metadata(nvc_dict::dict *) {
  nvc_log_write("nvc_container_fetch_ecs_task_metadata", nvc_log_level::error, "NVC02205", 1,
                EINVAL, "Could not extract ECS task metadata");
  return false;
}
