// A container's addresses, seen from inside its network namespace and added
// both to the container's own lists and to the host's.
#pragma once

#include <stdint.h>

#include "runtime/nvc_buffer.h"

// Enters the net namespace of pid for the listing only; true when it was
// entered and the addresses were listed.
bool get_container_ips(uint32_t pid, nvc_buffer *c_public_v4, nvc_buffer *c_local_v4,
                       nvc_buffer *c_public_v6, nvc_buffer *c_local_v6, nvc_buffer *public_v4,
                       nvc_buffer *local_v4, nvc_buffer *public_v6, nvc_buffer *local_v6,
                       nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                       nvc_buffer *public_v6_net, nvc_buffer *local_v6_net);

// The addresses the calling thread sees now; the listing's error number.
int add_local_container_ips(nvc_buffer *public_v4, nvc_buffer *local_v4, nvc_buffer *public_v6,
                            nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                            nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                            nvc_buffer *local_v6_net, nvc_buffer *c_public_v4,
                            nvc_buffer *c_local_v4, nvc_buffer *c_public_v6,
                            nvc_buffer *c_local_v6);
