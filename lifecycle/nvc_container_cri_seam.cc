// Weak stand-ins for the CRI source until its module defines the real
// routines: no CRI socket, no namespace to enter.
#include "lifecycle/nvc_container.h"

// Weak definitions of the CRI routines; any strong definition of the same symbol linked into the
// program replaces each one. Without one, no CRI socket is reported, no collection happens and no
// namespace addresses are listed.
__attribute__((weak)) bool nvc_container_has_cri_api(nvc_http_conn *, const char **, char *, size_t,
                                                     char *, size_t) {
  return false;
}

// Nothing is cached here, so clearing has nothing to do.
__attribute__((weak)) void nvc_container_clear_cri_cache() {}

// False, and nothing is written to data or to any of the eight lists.
__attribute__((weak)) bool nvc_container_get_cri_metadata(const nvc_http_conn *, const char *,
                                                          const char *, const char *,
                                                          nvc_dict::dict *, nvc_buffer *,
                                                          nvc_buffer *, nvc_buffer *, nvc_buffer *,
                                                          nvc_buffer *, nvc_buffer *, nvc_buffer *,
                                                          nvc_buffer *) {
  return false;
}

// False, so callers treat the addresses as not listed and all twelve lists stay untouched.
__attribute__((weak)) bool get_container_ips(uint32_t, nvc_buffer *, nvc_buffer *, nvc_buffer *,
                                             nvc_buffer *, nvc_buffer *, nvc_buffer *,
                                             nvc_buffer *, nvc_buffer *, nvc_buffer *,
                                             nvc_buffer *, nvc_buffer *, nvc_buffer *) {
  return false;
}
