#include "lifecycle/nvc_container_ecs.h"

#include <errno.h>
#include <string.h>

#include "runtime/nvc_log.h"

bool nvc_container_is_fargate() { return false; }

bool nvc_container_get_ecs_task_meta_conn(nvc_http_conn *conn) {
  memset(conn, 0, sizeof(*conn));
  nvc_log_write("nvc_container_get_ecs_task_meta_conn", nvc_log_level::error, "NVC02201", 0, 0,
                "No ECS task metadata service found");
  return false;
}

bool nvc_container_fetch_ecs_task_metadata(nvc_dict::dict *) {
  nvc_http_conn conn;
  nvc_container_get_ecs_task_meta_conn(&conn);
  nvc_log_write("nvc_container_fetch_ecs_task_metadata", nvc_log_level::error, "NVC02205", 1,
                EINVAL, "Could not extract ECS task metadata");
  return false;
}

bool nvc_container_next_line(const char **text, size_t *length) {
  while (*length && (**text == '\r' || **text == '\n')) {
    ++*text;
    --*length;
  }
  size_t n = 0;
  while (n < *length && (*text)[n] != '\r' && (*text)[n] != '\n') ++n;
  *length = n;
  return n != 0;
}

void nvc_container_forget_ecs_task_meta() {}
