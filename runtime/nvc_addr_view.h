// The two numeric address conversions that the Linux layer needs. They belong
// to the address vocabulary (lifecycle/nvc_host_addr.cc), which defines them;
// the runtime sees only this view so that its includes never reach up into
// the lifecycle.
#pragma once

#include <stddef.h>
#include <sys/socket.h>

// Parses a numeric IPv4 or IPv6 text into the 128-byte storage; the family is
// 0 when the text is refused.
bool nvc_host_ip_aton(const char *text, sockaddr_storage *out);

// Formats an IPv4 or IPv6 socket address as lower-case numeric text without a
// zone suffix; the text is empty on failure.
bool nvc_host_ip_ntoa(const sockaddr_storage *address, char *text, size_t size);
