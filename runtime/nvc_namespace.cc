/*
 * Lets a thread move into another process's Linux namespace and back. zrt_namespace_init must run
 * first: it resolves setns and keeps one open descriptor and inode per namespace type of this
 * process in g_namespaces, and every later call reads that state to decide whether a type is
 * supported. A caller opens a handle for a (type, pid), enters it, works, exits by type back to
 * the kept descriptor, then closes the handle. The nvc_ functions forward unchanged to the zrt_
 * ones, and the sort and find helpers keep arrays of handles ordered by inode.
 */
#include "runtime/nvc_namespace.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"

namespace {

// Each name's index is its nvc_namespace_type value, so a type indexes kTypeNames, own_fd and
// own_inode directly.
constexpr uint32_t kTypeCount = 7;
const char *const kTypeNames[kTypeCount] = {"cgroup", "ipc", "net", "mnt", "pid", "user", "uts"};

typedef int (*setns_fn)(int fd, int nstype);

// Filled once by zrt_namespace_init; the own descriptors stay open for the
// life of the process, as the way back.
struct namespace_state {
  setns_fn setns = nullptr;
  // -1 or an inode of 0 marks a type as unsupported; open, enter and exit check for it.
  int own_fd[kTypeCount] = {-1, -1, -1, -1, -1, -1, -1};
  uint64_t own_inode[kTypeCount] = {};
};
namespace_state g_namespaces;

// The field order is inode, type, pid, fd, so an empty handle has type NONE and fd -1 and fails
// is_valid.
constexpr nvc_namespace_handle kEmpty = {0, NVC_NAMESPACE_NONE, 0, -1};

bool is_valid(const nvc_namespace_handle *handle) {
  // type < kTypeCount rejects NONE (7), so an emptied handle never counts as valid.
  return handle->inode != 0 && handle->type < kTypeCount && handle->pid != 0 && handle->fd != -1;
}

// st_ino is cast to one fixed width so that %llu matches on every platform.
unsigned long long inode_text(uint64_t inode) { return static_cast<unsigned long long>(inode); }

// Adapter giving qsort and bsearch their void-pointer signature.
int compare_entries(const void *a, const void *b) {
  return nvc_namespace_compare(static_cast<const nvc_namespace_handle *>(a),
                               static_cast<const nvc_namespace_handle *>(b));
}

// Opens "<prefix>/proc/<pid>/ns/<name>"; -1 with errno set when it cannot.
int open_namespace_file(const char *prefix, uint32_t pid, const char *name) {
  std::string path = std::string(prefix) + "/proc/" + std::to_string(pid) + "/ns/" + name;
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

void zrt_namespace_init() {
  static const char *const kRoutine = "zrt_namespace_init";
  // The guard only trips once setns was found, so after a failed lookup each later call tries
  // again.
  if (g_namespaces.setns) return;

  // Clears any pending error so the dlerror below reports this dlsym only.
  dlerror();
  // Looked up at run time so that the programs still start on C libraries without it.
  void *entry = dlsym(RTLD_DEFAULT, "setns");
  if (!entry) {
    const char *reason = dlerror();
    nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT01500", 0, 0,
                  "System C library does not support namespaces: %s", reason ? reason : "");
    return;
  }
  g_namespaces.setns = reinterpret_cast<setns_fn>(entry);

  for (uint32_t type = 0; type < kTypeCount; ++type) {
    std::string path = std::string("/proc/self/ns/") + kTypeNames[type];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    int error = 0;
    if (fd < 0) {
      error = errno;
    } else if (fstat(fd, &status) != 0 || status.st_ino == 0) {
      error = errno;
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT01501", 1, error,
                    "System does not support %s namespaces", kTypeNames[type]);
      g_namespaces.own_fd[type] = -1;
      g_namespaces.own_inode[type] = 0;
      continue;
    }
    g_namespaces.own_fd[type] = fd;
    g_namespaces.own_inode[type] = static_cast<uint64_t>(status.st_ino);
  }
}

nvc_namespace_handle *zrt_namespace_open(nvc_namespace_type type, uint32_t pid,
                                         nvc_namespace_handle *out) {
  static const char *const kRoutine = "zrt_namespace_open";
  // Every path after this leaves *out either empty or fully filled.
  if (!out) return nullptr;
  *out = kEmpty;
  if (!g_namespaces.setns) {
    nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT01502", 0, 0,
                  "System C library does not support namespaces");
    return nullptr;
  }
  if (type >= kTypeCount || pid == 0) {
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT01503", 0, 0,
                  "Invalid namespace type %d or pid %d", static_cast<int>(type),
                  static_cast<int>(pid));
    return nullptr;
  }
  const char *name = kTypeNames[type];
  if (g_namespaces.own_fd[type] == -1) {
    nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT01504", 0, 0,
                  "System does not support %s namespaces", name);
    return nullptr;
  }

  // The host's /proc comes first: an agent in a container sees it under /host.
  int fd = open_namespace_file("/host", pid, name);
  // An empty prefix gives "/proc/<pid>/ns/<name>", the agent's own view; errno below comes from
  // this second attempt.
  if (fd < 0) fd = open_namespace_file("", pid, name);
  if (fd < 0) {
    nvc_log_write(kRoutine, nvc_log_level::warning, "ZRT01505", 1, errno,
                  "Failed to open %s namespace of pid %d", name, static_cast<int>(pid));
    return nullptr;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_ino == 0) {
    nvc_log_write(kRoutine, nvc_log_level::warning, "ZRT01506", 1, errno,
                  "Failed to get %s namespace id of pid %d", name, static_cast<int>(pid));
    close(fd);
    return nullptr;
  }
  uint64_t inode = static_cast<uint64_t>(status.st_ino);
  nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT01507", 0, 0,
                "Opened %s namespace %llu of pid %d", name, inode_text(inode),
                static_cast<int>(pid));
  *out = {inode, type, pid, fd};
  return out;
}

void zrt_namespace_close(nvc_namespace_handle *handle) {
  if (!handle) return;
  // A closed handle was reset to kEmpty, so a second close lands here instead of closing a reused
  // descriptor number.
  if (!is_valid(handle)) {
    nvc_log_write("zrt_namespace_close", nvc_log_level::error, "ZRT01508", 0, 0,
                  "The namespace handle is not valid (possible double close)");
    return;
  }
  close(handle->fd);
  *handle = kEmpty;
}

bool zrt_namespace_enter(const nvc_namespace_handle *handle) {
  static const char *const kRoutine = "zrt_namespace_enter";
  if (!handle) return true;
  if (!is_valid(handle)) {
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT01509", 0, 0,
                  "The namespace handle is not valid");
    return false;
  }
  // Without setns or this process's own descriptor of that type there is no way back, so entering
  // becomes a no-op that reports success.
  if (!g_namespaces.setns || g_namespaces.own_fd[handle->type] == -1) return true;

  const char *name = kTypeNames[handle->type];
  // nstype 0 lets the kernel accept a namespace descriptor of any type.
  if (g_namespaces.setns(handle->fd, 0) != 0) {
    nvc_log_write(kRoutine, nvc_log_level::error, "ZRT01510", 1, errno,
                  "Failed to enter %s namespace %llu of pid %d", name, inode_text(handle->inode),
                  static_cast<int>(handle->pid));
    return false;
  }
  nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT01511", 0, 0,
                "Entered %s namespace %llu of pid %d", name, inode_text(handle->inode),
                static_cast<int>(handle->pid));
  return true;
}

void zrt_namespace_exit(nvc_namespace_type type) {
  static const char *const kRoutine = "zrt_namespace_exit";
  if (type >= kTypeCount) {
    nvc_system_fatal(EINVAL, "Invalid namespace type %d", static_cast<int>(type));
    abort();
  }
  if (!g_namespaces.setns || g_namespaces.own_fd[type] == -1) return;

  const char *name = kTypeNames[type];
  // Returns through the descriptor kept open since init, not by reopening /proc/self, which would
  // now name the namespace just entered.
  if (g_namespaces.setns(g_namespaces.own_fd[type], 0) == 0) {
    nvc_log_write(kRoutine, nvc_log_level::trace, "ZRT01512", 0, 0,
                  "Reverted to original %s namespace", name);
    return;
  }
  // Carrying on in the other namespace would make everything that follows act
  // there (controller traffic leaving from a container's network), so no
  // failure is survivable, a refused one (EPERM) included.
  int error = errno;
  nvc_log_write(kRoutine, nvc_log_level::critical, "ZRT01514", 1, error,
                "Failed to revert %s namespace", name);
  nvc_system_fatal(error, "Failed to revert %s namespace", name);
  abort();
}

bool zrt_namespace_is_default(const nvc_namespace_handle *handle) {
  if (!handle) return true;
  if (!is_valid(handle)) {
    nvc_log_write("zrt_namespace_is_default", nvc_log_level::error, "ZRT01513", 0, 0,
                  "The namespace handle is not valid");
    return false;
  }
  // Without setns or a known own inode, every valid handle counts as the default namespace.
  if (g_namespaces.setns && g_namespaces.own_inode[handle->type] != 0) {
    return handle->inode == g_namespaces.own_inode[handle->type];
  }
  return true;
}

// Pass-through: the nvc_ functions add no checks of their own.
void nvc_namespace_init() { zrt_namespace_init(); }

nvc_namespace_handle *nvc_namespace_open(nvc_namespace_type type, uint32_t pid,
                                         nvc_namespace_handle *out) {
  return zrt_namespace_open(type, pid, out);
}

void nvc_namespace_close(nvc_namespace_handle *handle) { zrt_namespace_close(handle); }

bool nvc_namespace_enter(const nvc_namespace_handle *handle) {
  return zrt_namespace_enter(handle);
}

void nvc_namespace_exit(nvc_namespace_type type) { zrt_namespace_exit(type); }

bool nvc_namespace_is_default(const nvc_namespace_handle *handle) {
  return zrt_namespace_is_default(handle);
}

// Only inodes are compared, so handles of different types or pids with equal inodes are equal;
// comparing instead of subtracting avoids overflow in the int result.
int nvc_namespace_compare(const nvc_namespace_handle *a, const nvc_namespace_handle *b) {
  if (a->inode < b->inode) return -1;
  return a->inode > b->inode ? 1 : 0;
}

uint32_t nvc_namespace_sort(nvc_namespace_handle *handles, uint32_t count,
                            uint8_t close_duplicates) {
  if (count == 0) return 0;
  qsort(handles, count, sizeof *handles, compare_entries);
  // Without closing, duplicates stay adjacent and all count handles are kept.
  if (!close_duplicates) return count;

  // kept is the index of the last handle kept; each handle is compared only with it, which works
  // because sorting made equal inodes adjacent.
  uint32_t kept = 0;
  for (uint32_t i = 1; i < count; ++i) {
    if (handles[i].inode == handles[kept].inode) {
      nvc_log_write("nvc_namespace_sort", nvc_log_level::debug, "NVC01500", 0, 0,
                    "Closing duplicate namespace %llu handle of pid %d",
                    inode_text(handles[kept].inode), static_cast<int>(handles[kept].pid));
      // The earlier duplicate is closed and overwritten, so the last handle of each inode
      // survives. Inodes [5, 5, 7]: i=1 closes slot 0 and moves slot 1 there; i=2 moves 7 to slot
      // 1; slot 2 is emptied and 2 is returned.
      zrt_namespace_close(&handles[kept]);
    } else {
      ++kept;
    }
    handles[kept] = handles[i];
  }
  // The moved handles' old slots would otherwise hold second owners of their descriptors.
  for (uint32_t i = kept + 1; i < count; ++i) handles[i] = kEmpty;
  return kept + 1;
}

nvc_namespace_handle *nvc_namespace_find(uint64_t inode, nvc_namespace_handle *handles,
                                         uint32_t count) {
  // An empty array returns null without calling bsearch.
  if (count == 0) return nullptr;
  // Only the inode of the key matters to compare_entries; when duplicates remain, any of the
  // matching handles may be returned.
  nvc_namespace_handle key = kEmpty;
  key.inode = inode;
  return static_cast<nvc_namespace_handle *>(
      bsearch(&key, handles, count, sizeof *handles, compare_entries));
}
