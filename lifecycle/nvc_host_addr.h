// The address vocabulary of the host and container metadata: classification,
// numeric conversions, the eight address lists, MAC normal form, the dict keys
// written from the lists and the plausibility-checked reverse resolution.
//
// The eight lists are always passed in this order: public IPv4, local IPv4,
// public IPv6, local IPv6, then the four matching network lists. "Local"
// means the classes private and reserved. The network lists may be null.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_addr_view.h"
#include "runtime/nvc_buffer.h"

enum nvc_host_ip_class : int32_t {
  NVC_HOST_IP_PUBLIC = 0,
  NVC_HOST_IP_PRIVATE = 1,
  NVC_HOST_IP_RESERVED = 2,
  NVC_HOST_IP_LOOPBACK = 3,
  NVC_HOST_IP_INVALID = 4,
  NVC_HOST_IP_OTHER_FAMILY = 5,
};

#define NVC_HOST_TLD_COUNT 318
// Top-level domains in lower case, in strcmp order.
extern const char *const nvc_host_tld_table[NVC_HOST_TLD_COUNT];
// bsearch comparison: key is the searched text, entry points at a table slot.
int nvc_host_compare_tld(const void *key, const void *entry);

nvc_host_ip_class nvc_host_classify_ip(const sockaddr_storage *address);
bool nvc_host_is_ipv6(const char *text);

// Appends the address (and, with a non-zero prefix, its network) to the list
// that its class selects; loopback, invalid and other families add nothing.
void nvc_host_add_sockaddr(const sockaddr_storage *address, uint32_t prefix, nvc_buffer *public_v4,
                           nvc_buffer *local_v4, nvc_buffer *public_v6, nvc_buffer *local_v6,
                           nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                           nvc_buffer *public_v6_net, nvc_buffer *local_v6_net);

// As nvc_host_add_sockaddr for an address text and an optional prefix text.
void nvc_host_add_metadata_text_addr(const char *text, const char *prefix_text,
                                     nvc_buffer *public_v4, nvc_buffer *local_v4,
                                     nvc_buffer *public_v6, nvc_buffer *local_v6,
                                     nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                                     nvc_buffer *public_v6_net, nvc_buffer *local_v6_net);

// Appends the MAC address of text as "xx:xx:xx:xx:xx:xx\n"; false (nothing
// appended) when the text holds no MAC address.
bool nvc_host_append_mac(const char *text, nvc_buffer *list);

// Adds every local interface address with its prefix length; 0 or an errno value.
int nvc_host_add_local_addresses(nvc_buffer *public_v4, nvc_buffer *local_v4,
                                 nvc_buffer *public_v6, nvc_buffer *local_v6,
                                 nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                                 nvc_buffer *public_v6_net, nvc_buffer *local_v6_net);

// Writes the lists (consuming their text) into dict as sorted sets of distinct
// lines, then "public_hostname" and "local_hostname" when asked for.
void nvc_host_add_addresses(nvc_dict::dict *dict, nvc_buffer *public_v4, nvc_buffer *local_v4,
                            nvc_buffer *public_v6, nvc_buffer *local_v6,
                            nvc_buffer *public_v4_net, nvc_buffer *local_v4_net,
                            nvc_buffer *public_v6_net, nvc_buffer *local_v6_net,
                            bool resolve_public_name, bool add_local_hostname);

#define NVC_HOST_NAME_SIZE 256
// Reverse resolution of a numeric address text into name (NVC_HOST_NAME_SIZE
// bytes), accepted only when the name is plausible; the name is empty on false.
bool nvc_host_resolve_ip(const char *text, char *name);
