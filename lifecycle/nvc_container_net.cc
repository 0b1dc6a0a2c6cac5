/*
 * Lists the network addresses visible inside a container's network namespace and sorts each one
 * into host lists and container lists. get_container_ips opens the namespace of a process and
 * enters it, calls add_local_container_ips, then exits the namespace and closes the handle. The
 * listing runs between enter and exit, so the addresses it sees are the container's own and not
 * the host's.
 */
#include "lifecycle/nvc_container_net.h"

#include <stdlib.h>

#include "lifecycle/nvc_host_addr.h"
#include "runtime/nvc_addr_view.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_namespace.h"
#include "runtime/zrt_sysinfo.h"

int add_local_container_ips(nvc_buffer *public_v4, nvc_buffer *local_v4, nvc_buffer *public_v6,
                            nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                            nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                            nvc_buffer *local_v6_net, nvc_buffer *c_public_v4,
                            nvc_buffer *c_local_v4, nvc_buffer *c_public_v6,
                            nvc_buffer *c_local_v6) {
  uint64_t count = 0;
  nvc_system_local_addr *addrs = nullptr;
  // When the listing fails, count stays 0, so both loops do nothing and rc carries the failure
  // back; addrs is freed either way.
  int rc = nvc_system_get_local_addrs(&count, &addrs);
  // The host lists get each address with its prefix length, and that call also fills the four
  // network lists.
  for (uint64_t i = 0; i < count; ++i)
    nvc_host_add_sockaddr(&addrs[i].address, addrs[i].prefix_len, public_v4, local_v4, public_v6,
                          local_v6, public_v4_net, local_v4_net, public_v6_net, local_v6_net);
  for (uint64_t i = 0; i < count; ++i) {
    char text[64];
    if (nvc_log_get_level() > nvc_log_level::trace &&
        nvc_host_ip_ntoa(&addrs[i].address, text, sizeof(text)))
      nvc_log_write("add_local_container_ips", nvc_log_level::debug, "NVC02208", 0, 0,
                    "Found container IP address: %s, prefix %u\n", text,
                    static_cast<unsigned>(addrs[i].prefix_len));
    // The container lists get the same address with prefix 0 and no network lists, so they hold
    // plain addresses only.
    nvc_host_add_sockaddr(&addrs[i].address, 0, c_public_v4, c_local_v4, c_public_v6, c_local_v6,
                          nullptr, nullptr, nullptr, nullptr);
  }
  free(addrs);
  return rc;
}

bool get_container_ips(uint32_t pid, nvc_buffer *c_public_v4, nvc_buffer *c_local_v4,
                       nvc_buffer *c_public_v6, nvc_buffer *c_local_v6, nvc_buffer *public_v4,
                       nvc_buffer *local_v4, nvc_buffer *public_v6, nvc_buffer *local_v6,
                       nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                       nvc_buffer *public_v6_net, nvc_buffer *local_v6_net) {
  static const char r[] = "get_container_ips";
  // Pid 0 has no namespace to enter, so this returns false without opening anything.
  if (pid == 0) return false;
  nvc_namespace_handle handle{0, NVC_NAMESPACE_NONE, 0, -1};
  if (!nvc_namespace_open(NVC_NAMESPACE_NET, pid, &handle)) return false;
  // A handle that was opened but never entered is closed here, because the exit below belongs only
  // to an entered namespace.
  if (!nvc_namespace_enter(&handle)) {
    nvc_namespace_close(&handle);
    return false;
  }
  nvc_log_write(r, nvc_log_level::trace, "NVC02209", 0, 0, "Enter namespace %llu",
                static_cast<unsigned long long>(handle.inode));
  int rc = add_local_container_ips(public_v4, local_v4, public_v6, local_v6, public_v4_net,
                                   local_v4_net, public_v6_net, local_v6_net, c_public_v4,
                                   c_local_v4, c_public_v6, c_local_v6);
  nvc_log_write(r, nvc_log_level::trace, "NVC02210", 0, 0, "Exit namespace");
  // The thread goes back to its own namespace before the handle is closed. The result is true only
  // when the listing itself returned 0.
  nvc_namespace_exit(NVC_NAMESPACE_NET);
  nvc_namespace_close(&handle);
  return rc == 0;
}
