// The ECS task metadata service of a Fargate task: finding it (the probe that
// recognises the amazon_ecs host type), the connection settings for it, and
// the task document turned into the host metadata and the container model.
// The found service is remembered once per process and never forgotten; the
// probe, the settings and the fetch run on one thread (the host discovery,
// under nvc_system_global_mutex), so the record takes no lock.
#pragma once

#include <stddef.h>

// The callers' own interfaces come along: cloud detection and the host
// metadata collection use this module beside the cloud fetch and the
// container model.
#include "lifecycle/nvc_cloud.h"
#include "lifecycle/nvc_container.h"
#include "proto/nvc_dict.pb.h"
#include "transport/nvc_socket.h"

// The task metadata endpoint of version 2, tried when neither environment
// variable names a service. The ECS agent serves it on a link-local address
// inside the task's network namespace.
#ifndef NVC_ECS_TASK_METADATA_V2_URL
#define NVC_ECS_TASK_METADATA_V2_URL "http://169.254.170.2/v2/metadata"
#endif

// True when a task metadata service answers with a Fargate task (a document
// with a TaskARN and no LaunchType, or a LaunchType of fargate in any case).
// Once true, later calls answer from the remembered service without asking.
bool nvc_container_is_fargate();

// Zeroes conn; without a Fargate service false (logged), else fills conn for
// the remembered service and returns true. The texts conn points at are owned
// by this module and live as long as the process.
bool nvc_container_get_ecs_task_meta_conn(nvc_http_conn *conn);

// The task document into data: the host keys, "container_metadata" and the
// host's addresses. False (logged) on failure; the keys added before it stay.
bool nvc_container_fetch_ecs_task_metadata(nvc_dict::dict *data);

// Text cursor over (*text, *length): skips leading CR and LF characters, then
// sets *length to the count of characters before the next CR or LF (or the
// end). True when that first line is not empty.
bool nvc_container_next_line(const char **text, size_t *length);

// ---- test seam: forgets the remembered service, so the next call probes.
void nvc_container_forget_ecs_task_meta();
