// The container runtime interface (CRI) source of the container model: the
// probe of the runtime's socket with its process-wide cache, the collection
// of running containers with their pods and images, and its helpers. The
// entry points used by the top routine are declared in
// lifecycle/nvc_container.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lifecycle/nvc_container.h"
#include "proto/cri_runtime.pb.h"
#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_buffer.h"
#include "transport/nvc_socket.h"

// The default public registry, whose prefix image names lose.
extern const char nvc_container_public_registry[];

bool nvc_container_cri_less_by_id(const runtime::v1::Container &a, const runtime::v1::Container &b);
bool nvc_container_less_by_id(const nvc_dict::value &a, const nvc_dict::value &b);
bool nvc_container_less_by_ref(const nvc_dict::value &a, const nvc_dict::value &b);
bool nvc_container_same_id(const nvc_dict::value &a, const nvc_dict::value &b);
// The name after the public-registry prefix, or name itself.
const char *nvc_container_strip_registry(const char *name);

// One listed container into the model; true when it was added. The two slots
// start empty and are filled on first need.
bool get_cri_container_details(nvc_socket_session *session, const char *version,
                               const char *container_id, const char *pod_id, const char *image_ref,
                               nvc_dict::dict *data, nvc_dict::dict **container_metadata,
                               nvc_dict::list **containers, nvc_buffer *scratch,
                               nvc_buffer *public_v4, nvc_buffer *local_v4, nvc_buffer *public_v6,
                               nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                               nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                               nvc_buffer *local_v6_net, nvc_buffer *c_public_v4,
                               nvc_buffer *c_local_v4, nvc_buffer *c_public_v6,
                               nvc_buffer *c_local_v6);

// ---- test seam: the time budget of one collection in ms; 0 restores the
// default of 120 s.
void nvc_container_set_cri_budget(uint32_t budget_ms);

// Not used by the agent itself; unused_arg is ignored.
bool nvc_container_get_cri_attach_url(const char *container_id, const void *unused_arg,
                                      bool want_stdout, bool want_stderr, char *out, size_t size);
