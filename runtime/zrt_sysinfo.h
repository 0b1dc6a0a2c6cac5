// Host facts and host settings from the Linux layer: interface addresses,
// host name, processors, memory, DHCP servers from the lease files, kernel
// version text, package versions, machine UUID and the kernel's core-dump
// settings; and the portable routines that forward to them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// One interface address.
struct nvc_system_local_addr {
  sockaddr_storage address;  // 16 bytes used for IPv4, 28 for IPv6, the rest zero
  char name[16];
  char display_name[16];
  uint8_t prefix_len;
};

// The file that the kernel writes a core to while capture is on.
#define ZRT_SYSTEM_NV_COREDUMP_PATH "/tmp/nv-coredump"

int zrt_system_get_local_addrs(uint64_t *count, nvc_system_local_addr **addrs);
int zrt_system_get_hostname(char *buffer, size_t size);
bool zrt_system_get_cpu_count(int32_t *count);
bool zrt_system_get_total_memory_mb(uint64_t *megabytes);
bool zrt_system_get_dhcp_srvs(uint64_t *count, sockaddr_storage **servers);
const char *zrt_system_get_os_version_info();
bool zrt_system_get_prod_version(const char *path, char *version, size_t size);
const char *zrt_system_get_machine_uuid();
void zrt_system_enable_nv_coredump();
void zrt_system_disable_nv_coredump();
bool zrt_system_get_nv_coredump(char *path);  // path: 4096 bytes
// The process name (pr_fname, up to 16 characters) that the ELF core file
// open at fd records in its process-information note, into name (emptied
// first). False when the file is no core of this machine's kind or has no
// such note; every read is checked against the file's size, so a cut or
// crafted file gives false. The file offset of fd is not moved.
bool zrt_system_core_process_name(int fd, char *name, size_t size);

// Forgets the core-dump values saved by the last switch-on (process start).
void zrt_system_clear_coredump_state();

// Time-out in seconds for dpkg-query, rpm and dmidecode (tests shorten it).
extern uint32_t zrt_system_query_timeout;

// ---- portable forms: arguments and results as above.
int nvc_system_get_local_addrs(uint64_t *count, nvc_system_local_addr **addrs);
// As zrt_system_get_hostname; on 0 the name is lower-cased.
int nvc_system_get_hostname(char *buffer, size_t size);
bool nvc_system_get_cpu_count(int32_t *count);
bool nvc_system_get_total_memory_mb(uint64_t *megabytes);
bool nvc_system_get_dhcp_srvs(uint64_t *count, sockaddr_storage **servers);
const char *nvc_system_get_os_version_info();
bool nvc_system_get_prod_version(const char *path, char *version, size_t size);
const char *nvc_system_get_machine_uuid();
void nvc_system_enable_nv_coredump();
void nvc_system_disable_nv_coredump();
bool nvc_system_get_nv_coredump(char *path);
bool nvc_system_core_process_name(int fd, char *name, size_t size);
