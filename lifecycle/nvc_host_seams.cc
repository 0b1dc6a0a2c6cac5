#include "lifecycle/nvc_host_seams.h"

#include <errno.h>

#include "runtime/nvc_log.h"

// The failures below are the ones the real fetches report when no service
// answers, so a host type configured for a cloud fails its collection the
// same way before and after those fetches exist.

bool nvc_host_fetch_cloud_metadata(nvc_config_host_type, nvc_dict::dict *) {
  nvc_log_write("fetch_api_metadata", nvc_log_level::error, "NVC00702", 1, EINVAL,
                "Could not extract API metadata");
  return false;
}

bool nvc_container_fetch_ecs_task_metadata(nvc_dict::dict *) {
  nvc_log_write("nvc_container_fetch_ecs_task_metadata", nvc_log_level::error, "NVC02205", 1,
                EINVAL, "Could not extract ECS task metadata");
  return false;
}

void nvc_container_get_local_metadata(nvc_dict::dict *, nvc_buffer *, nvc_buffer *, nvc_buffer *,
                                      nvc_buffer *, nvc_buffer *, nvc_buffer *, nvc_buffer *,
                                      nvc_buffer *) {}
