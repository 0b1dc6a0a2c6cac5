// Linux namespaces of other processes: enter one from the calling thread, do
// some work there, and return to the namespace the process started in.
// Usage: open (type, pid), enter, work, exit (type), close.
#pragma once

#include <stdint.h>

// Named after the files under /proc/<pid>/ns.
typedef uint32_t nvc_namespace_type;
enum : nvc_namespace_type {
  NVC_NAMESPACE_CGROUP = 0,
  NVC_NAMESPACE_IPC = 1,
  NVC_NAMESPACE_NET = 2,
  NVC_NAMESPACE_MNT = 3,
  NVC_NAMESPACE_PID = 4,
  NVC_NAMESPACE_USER = 5,
  NVC_NAMESPACE_UTS = 6,
  NVC_NAMESPACE_NONE = 7,
};

// Valid when inode != 0, type <= 6, pid != 0 and fd != -1; the holder of a
// valid handle owns its descriptor. An empty handle is {0, 7, 0, -1}.
struct nvc_namespace_handle {
  uint64_t inode;
  nvc_namespace_type type;
  uint32_t pid;
  int32_t fd;
};

// Finds setns in the C library and remembers the process's own namespaces;
// does nothing once setns was found.
void zrt_namespace_init();
// Opens the namespace of another process (through /host/proc first, for an
// agent that runs in a container); out, or null when it cannot be opened.
nvc_namespace_handle *zrt_namespace_open(nvc_namespace_type type, uint32_t pid,
                                         nvc_namespace_handle *out);
void zrt_namespace_close(nvc_namespace_handle *handle);
// Switches the calling thread into the handle's namespace; a null handle is a no-op.
bool zrt_namespace_enter(const nvc_namespace_handle *handle);
// Returns the calling thread to the process's own namespace of that type.
// A thread that cannot return ends the process rather than carry on inside
// the other namespace.
void zrt_namespace_exit(nvc_namespace_type type);
bool zrt_namespace_is_default(const nvc_namespace_handle *handle);

void nvc_namespace_init();
nvc_namespace_handle *nvc_namespace_open(nvc_namespace_type type, uint32_t pid,
                                         nvc_namespace_handle *out);
void nvc_namespace_close(nvc_namespace_handle *handle);
bool nvc_namespace_enter(const nvc_namespace_handle *handle);
void nvc_namespace_exit(nvc_namespace_type type);
bool nvc_namespace_is_default(const nvc_namespace_handle *handle);

// Orders handles by inode: -1, 0 or 1.
int nvc_namespace_compare(const nvc_namespace_handle *a, const nvc_namespace_handle *b);
// Sorts by inode; with close_duplicates, keeps one handle per inode (closing
// the others) at the front and empties the rest. Returns the number kept.
uint32_t nvc_namespace_sort(nvc_namespace_handle *handles, uint32_t count,
                            uint8_t close_duplicates);
// Binary search in an array sorted by nvc_namespace_sort; null when absent.
nvc_namespace_handle *nvc_namespace_find(uint64_t inode, nvc_namespace_handle *handles,
                                         uint32_t count);
