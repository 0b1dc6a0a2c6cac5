// Stand-ins for the host discovery that the metadata collection and the
// cloud detection call but that is not built yet: the ECS task metadata and
// the container discovery. Each answers as a standalone host with no
// containers would; the code that builds the real routine takes its
// stand-in out of this file.
#pragma once

#include "lifecycle/nvc_cloud.h"  // the instance-metadata fetch of the clouds
#include "lifecycle/nvc_container.h"
#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_buffer.h"
#include "transport/nvc_config.h"

// Whether an ECS task metadata service answers for a Fargate task. A
// standalone host has none: false.
bool nvc_container_is_fargate();

// The ECS task metadata into data. No task metadata service answers a
// standalone host: false, logged.
bool nvc_container_fetch_ecs_task_metadata(nvc_dict::dict *data);
