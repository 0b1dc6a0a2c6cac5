#include "runtime/zrt_sysinfo.h"

#include <ctype.h>
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ifaddrs.h>
#include <limits.h>
#include <link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <sys/procfs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/nvc_addr_view.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_command.h"
#include "runtime/nvc_config_view.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/nvc_system.h"

// A hung package tool or dmidecode must never hold up the agent's one thread.
uint32_t zrt_system_query_timeout = 60;

namespace {

const char k_core_pattern_path[] = "/proc/sys/kernel/core_pattern";
const char k_core_uses_pid_path[] = "/proc/sys/kernel/core_uses_pid";
// The host's own core-dump values, kept under the root directory while capture
// is on, so that a restart or self-update does not take the agent's values
// for the host's: byte 0 is core_uses_pid, the rest the core pattern.
const char k_coredump_saved_name[] = "nv-coredump.saved";
const uint64_t k_coredump_limit = 104857600;

struct coredump_state {
  char pattern[4096];
  char uses_pid;
  rlimit limits;
  uint8_t changed;
};
coredump_state g_coredump = {};

char g_os_version[512];
char g_machine_uuid[37];

struct fd_owner {
  int fd = -1;
  explicit fd_owner(int value) : fd(value) {}
  ~fd_owner() {
    if (fd >= 0) close(fd);
  }
};

struct file_owner {
  FILE *file;
  explicit file_owner(FILE *value) : file(value) {}
  ~file_owner() {
    if (file) fclose(file);
  }
};

struct buffer_owner {
  nvc_buffer buf;
  buffer_owner() { nvc_buffer_init(&buf, 4096); }
  ~buffer_owner() { nvc_buffer_free(&buf); }
  std::string text() const { return std::string(reinterpret_cast<const char *>(buf.data), buf.len); }
};

// Non-empty lines of text, split at line feeds (and carriage returns).
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

nvc_system_exit_status run_query(const char *program, std::vector<const char *> args,
                                 nvc_buffer *output) {
  return nvc_system_run_command_timed(program, static_cast<int32_t>(args.size()), args.data(),
                                      nullptr, nullptr, output, nullptr, zrt_system_query_timeout);
}

// ---- interface addresses

uint8_t netmask_prefix(const sockaddr *netmask) {
  if (!netmask || netmask->sa_family != AF_INET) return 0;
  uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in *>(netmask)->sin_addr.s_addr);
  if (mask == 0) return 0;
  return static_cast<uint8_t>(32 - __builtin_ctz(mask));
}

// ---- DHCP lease files

const char k_dhcp_routine[] = "zrt_system_get_dhcp_srvs";

// The server named by the lease file's last "dhcp-server-identifier" line, when
// that line holds an IPv4 address. Sets *opened to false when the file cannot
// be opened.
bool read_lease_file(const char *path, sockaddr_storage *server, bool *opened) {
  file_owner file(fopen(path, "r"));
  *opened = file.file != nullptr;
  if (!file.file) return false;
  static const char keyword[] = "dhcp-server-identifier";
  bool have_server = false;
  char line[1024];
  while (fgets(line, sizeof(line), file.file)) {
    char *found = strstr(line, keyword);
    if (!found) continue;
    char *save = nullptr;
    char *token = strtok_r(found + sizeof(keyword) - 1, "\t\n\v\r ;", &save);
    if (!token) continue;
    sockaddr_storage address;
    have_server = nvc_host_ip_aton(token, &address) && address.ss_family == AF_INET;
    uint32_t value =
        have_server ? ntohl(reinterpret_cast<sockaddr_in *>(&address)->sin_addr.s_addr) : 0;
    if (have_server && value != 0 && value != 0xFFFFFFFFu) {
      nvc_log_write(k_dhcp_routine, nvc_log_level::trace, "ZRT00214", 0, 0,
                    "DHCP lease file %s: server %s", path, token);
    } else {
      nvc_log_write(k_dhcp_routine, nvc_log_level::debug, "ZRT00215", 0, 0,
                    "DHCP lease file %s: disabled or no lease (%s)", path, token);
    }
    if (have_server) *server = address;
  }
  return have_server;
}

// ---- package versions

const char k_agent_core_pattern[] = ZRT_SYSTEM_NV_COREDUMP_PATH;

bool get_version_dpkg(const char *path, std::string *version) {
  static const char routine[] = "get_version_dpkg";
  buffer_owner search;
  nvc_system_exit_status status = run_query("dpkg-query", {"--search", path}, &search.buf);
  if (status != 0) {
    nvc_log_write(routine, nvc_log_level::trace, "ZRT00222", 0, 0,
                  "Unable to determine deb package for file '%s', exit status 0x%x", path, status);
    return false;
  }
  bool found = false;
  for (const std::string &line : split_lines(search.text())) {
    // "diversion by P from: FILE" and "diversion by P to: FILE" name no owner.
    if (line.compare(0, 13, "diversion by ") == 0) continue;
    // The owner may carry an architecture ("libc6:amd64: /lib/..."), so it
    // ends at the first ": ", not at the first ':'.
    size_t separator = line.find(": ");
    if (separator == std::string::npos) continue;
    std::string package = line.substr(0, separator);
    std::string file = line.substr(separator + 2);
    if (file != path) {
      nvc_log_write(routine, nvc_log_level::debug, "ZRT00223", 0, 0,
                    "File '%s' (deb package %s) != '%s'", file.c_str(), package.c_str(), path);
      continue;
    }
    nvc_log_write(routine, nvc_log_level::debug, "ZRT00224", 0, 0,
                  "File '%s' found in deb package %s", file.c_str(), package.c_str());
    buffer_owner show;
    status = run_query("dpkg-query", {"--showformat=${Version}", "--show", package.c_str()},
                       &show.buf);
    if (status != 0) {
      nvc_log_write(routine, nvc_log_level::info, "ZRT00225", 0, 0,
                    "Unable to find deb package %s version", package.c_str());
      continue;
    }
    std::string candidate = show.text();
    if (!found) {
      *version = candidate;
      found = true;
    } else if (candidate != *version) {
      nvc_log_write(routine, nvc_log_level::warning, "ZRT00226", 0, 0,
                    "Conflicting deb package versions for '%s' (%.*s != %.*s)", path,
                    static_cast<int>(candidate.size()), candidate.c_str(),
                    static_cast<int>(version->size()), version->c_str());
      version->clear();
      return false;
    }
  }
  if (!found) {
    nvc_log_write(routine, nvc_log_level::info, "ZRT00227", 0, 0,
                  "No matching deb packages for file '%s'", path);
  }
  return found;
}

bool get_version_rpm(const char *path, std::string *version) {
  static const char routine[] = "get_version_rpm";
  buffer_owner query;
  nvc_system_exit_status status = run_query(
      "rpm", {"--query", "--file", path, "--queryformat", "%{VERSION}\\n"}, &query.buf);
  if (status != 0) {
    nvc_log_write(routine, nvc_log_level::trace, "ZRT00228", 0, 0,
                  "Unable to determine rpm package for file '%s', exit status 0x%x", path, status);
    return false;
  }
  bool found = false;
  for (const std::string &line : split_lines(query.text())) {
    if (!found) {
      *version = line;
      found = true;
    } else if (line != *version) {
      nvc_log_write(routine, nvc_log_level::warning, "ZRT00229", 0, 0,
                    "Conflicting rpm package versions for '%s' (%s != %.*s)", path, line.c_str(),
                    static_cast<int>(version->size()), version->c_str());
      version->clear();
      return false;
    }
  }
  if (!found) {
    nvc_log_write(routine, nvc_log_level::info, "ZRT00230", 0, 0,
                  "No matching rpm packages for file '%s'", path);
  }
  return found;
}

// ---- core-dump settings

std::string coredump_saved_path() {
  const char *root = nvc_config_get_root_dir();
  if (!root || !*root) return std::string();
  return std::string(root) + "/etc/" + k_coredump_saved_name;
}

bool load_saved_coredump(std::string *pattern, char *uses_pid) {
  std::string path = coredump_saved_path();
  if (path.empty()) return false;
  file_owner file(fopen(path.c_str(), "rb"));
  if (!file.file) return false;
  char data[4097];
  size_t got = fread(data, 1, sizeof(data), file.file);
  if (got == 0 || got > 4096) return false;
  *uses_pid = data[0];
  pattern->assign(data + 1, got - 1);
  return true;
}

void store_saved_coredump(const char *pattern, char uses_pid) {
  std::string path = coredump_saved_path();
  if (path.empty()) return;
  std::string data(1, uses_pid);
  data += pattern;
  std::string temporary = path + ".tmp";
  int rc = nvc_path_write_file_a(data.data(), data.size(), temporary.c_str(), 0);
  if (rc == 0 && rename(temporary.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) {
    unlink(temporary.c_str());
    nvc_log_write("zrt_system_enable_nv_coredump", nvc_log_level::warning, "ZRT00219", 1, rc,
                  "Failed to save coredump file parameters.");
  }
}

bool read_current_pattern(std::string *pattern) {
  fd_owner file(open(k_core_pattern_path, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return false;
  char data[4096];
  ssize_t got = read(file.fd, data, sizeof(data));
  if (got <= 0) return false;
  pattern->assign(data, static_cast<size_t>(got));
  while (!pattern->empty() && pattern->back() == '\n') pattern->pop_back();
  return true;
}

bool write_at_start(int fd, const void *data, size_t length) {
  return pwrite(fd, data, length, 0) == static_cast<ssize_t>(length);
}

// Writes the saved values back; the limits only when given.
void restore_coredump(const char *pattern, char uses_pid, const rlimit *limits) {
  static const char routine[] = "zrt_system_disable_nv_coredump";
  fd_owner pattern_file(open(k_core_pattern_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  fd_owner uses_pid_file(
      open(k_core_uses_pid_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (pattern_file.fd < 0 || uses_pid_file.fd < 0) return;
  int error = 0;
  size_t length = strlen(pattern);
  // An empty pattern is written as one NUL byte, which the kernel reads as empty.
  if (!write_at_start(pattern_file.fd, length ? pattern : "", length ? length : 1)) error = errno;
  if (!write_at_start(uses_pid_file.fd, &uses_pid, 1) && error == 0) error = errno;
  if (limits && setrlimit(RLIMIT_CORE, limits) != 0 && error == 0) error = errno;
  if (error != 0) {
    nvc_log_write(routine, nvc_log_level::warning, "ZRT00218", 1, error,
                  "Failed to restore coredump file parameters.");
    return;
  }
  std::string saved = coredump_saved_path();
  if (!saved.empty()) unlink(saved.c_str());
}

// ---- core files

// Reads of program headers and notes spent on one core file at most: the
// kernel writes the note segment first and the process information second
// among its notes, so a real core needs a handful, and a crafted one cannot
// keep the agent busy.
constexpr int k_core_read_budget = 4096;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char k_native_data = ELFDATA2LSB;
#else
constexpr unsigned char k_native_data = ELFDATA2MSB;
#endif
constexpr unsigned char k_native_class = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;

// Exactly length bytes at offset, all inside the file's size.
bool read_core_bytes(int fd, void *out, uint64_t length, uint64_t offset, uint64_t file_size) {
  if (offset > file_size || length > file_size - offset) return false;
  uint64_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, static_cast<char *>(out) + done, length - done,
                        static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

uint64_t note_align(uint64_t size) { return (size + 3) & ~uint64_t{3}; }

// The pr_fname of the process-information note in the note segment
// [start, end) of the file, start <= end <= file_size.
bool find_process_name(int fd, uint64_t start, uint64_t end, uint64_t file_size, char *name,
                       size_t size, int *budget) {
  static const char k_owner[] = "CORE";
  uint64_t at = start;
  while (end - at >= sizeof(ElfW(Nhdr)) && (*budget)-- > 0) {
    ElfW(Nhdr) note;
    if (!read_core_bytes(fd, &note, sizeof(note), at, file_size)) return false;
    // No sum overflows: every term is below 2^33 and at below 2^63.
    uint64_t owner_at = at + sizeof(note);
    uint64_t desc_at = owner_at + note_align(note.n_namesz);
    uint64_t next = desc_at + note_align(note.n_descsz);
    if (next > end) return false;
    char owner[sizeof(k_owner)];
    prpsinfo_t info;
    if (note.n_type == NT_PRPSINFO && note.n_namesz == sizeof(k_owner) &&
        note.n_descsz >= offsetof(prpsinfo_t, pr_fname) + sizeof(info.pr_fname) &&
        read_core_bytes(fd, owner, sizeof(owner), owner_at, file_size) &&
        memcmp(owner, k_owner, sizeof(owner)) == 0) {
      char fname[sizeof(info.pr_fname)];
      if (!read_core_bytes(fd, fname, sizeof(fname), desc_at + offsetof(prpsinfo_t, pr_fname),
                           file_size)) {
        return false;
      }
      // The kernel ends the name with a NUL unless it fills all 16 bytes.
      snprintf(name, size, "%.*s", static_cast<int>(strnlen(fname, sizeof(fname))), fname);
      return true;
    }
    at = next;
  }
  return false;
}

}  // namespace

bool zrt_system_core_process_name(int fd, char *name, size_t size) {
  if (size > 0) name[0] = '\0';
  struct stat file;
  if (fstat(fd, &file) != 0 || file.st_size <= 0) return false;
  const uint64_t file_size = static_cast<uint64_t>(file.st_size);
  ElfW(Ehdr) header;
  if (!read_core_bytes(fd, &header, sizeof(header), 0, file_size)) return false;
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != k_native_class ||
      header.e_ident[EI_DATA] != k_native_data || header.e_ident[EI_VERSION] != EV_CURRENT ||
      header.e_type != ET_CORE || header.e_phentsize != sizeof(ElfW(Phdr))) {
    return false;
  }
  uint64_t count = header.e_phnum;
  if (count == PN_XNUM) {
    // More program headers than the field holds: the first section header
    // carries their number.
    ElfW(Shdr) first;
    if (header.e_shoff == 0 ||
        !read_core_bytes(fd, &first, sizeof(first), header.e_shoff, file_size)) {
      return false;
    }
    count = first.sh_info;
  }
  if (header.e_phoff > file_size ||
      count > (file_size - header.e_phoff) / sizeof(ElfW(Phdr))) {
    return false;
  }
  int budget = k_core_read_budget;
  for (uint64_t i = 0; i < count && budget-- > 0; ++i) {
    ElfW(Phdr) segment;
    if (!read_core_bytes(fd, &segment, sizeof(segment), header.e_phoff + i * sizeof(segment),
                         file_size)) {
      return false;
    }
    if (segment.p_type != PT_NOTE) continue;
    if (segment.p_offset > file_size || segment.p_filesz > file_size - segment.p_offset) {
      return false;
    }
    if (find_process_name(fd, segment.p_offset, segment.p_offset + segment.p_filesz, file_size,
                          name, size, &budget)) {
      return true;
    }
  }
  return false;
}

void zrt_system_clear_coredump_state() { memset(&g_coredump, 0, sizeof(g_coredump)); }

int zrt_system_get_local_addrs(uint64_t *count, nvc_system_local_addr **addrs) {
  *count = 0;
  *addrs = nullptr;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;

    *addrs = static_cast<nvc_system_local_addr *>(
        nvc_mem_realloc(*addrs, (*count + 1) * sizeof(nvc_system_local_addr)));
    nvc_system_local_addr *record = &(*addrs)[*count];
    memset(record, 0, sizeof(*record));
    memcpy(&record->address, entry->ifa_addr,
           family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    snprintf(record->name, sizeof(record->name), "%s", entry->ifa_name);
    snprintf(record->display_name, sizeof(record->display_name), "%s", entry->ifa_name);
    if (family == AF_INET6) {
      record->prefix_len = 64;
    } else {
      record->prefix_len = netmask_prefix(entry->ifa_netmask);
      if (record->prefix_len == 0) {
        char text[64];
        nvc_host_ip_ntoa(&record->address, text, sizeof(text));
        nvc_log_write("zrt_system_get_local_addrs", nvc_log_level::warning, "ZRT00237", 0, 0,
                      "Network prefix length not found for IP address %s", text);
      }
    }
    ++*count;
  }
  freeifaddrs(list);
  return 0;
}

int zrt_system_get_hostname(char *buffer, size_t size) {
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return EINVAL;
  }
  if (gethostname(buffer, size - 1) != 0) {
    int error = errno;
    buffer[0] = '\0';
    return error;
  }
  buffer[size - 1] = '\0';
  return buffer[0] ? 0 : 2;
}

bool zrt_system_get_cpu_count(int32_t *count) {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online == -1) return false;
  *count = static_cast<int32_t>(online);
  return true;
}

bool zrt_system_get_total_memory_mb(uint64_t *megabytes) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return false;
  *megabytes = (static_cast<uint64_t>(info.totalram) * info.mem_unit) >> 20;
  return true;
}

bool zrt_system_get_dhcp_srvs(uint64_t *count, sockaddr_storage **servers) {
  static const char *const directories[] = {"/var/lib/dhclient", "/var/lib/dhcp3", "/var/lib/dhcp",
                                            "/var/db"};
  *count = 0;
  *servers = nullptr;
  auto fail = [&]() {
    free(*servers);
    *servers = nullptr;
    *count = 0;
    return false;
  };
  for (const char *directory : directories) {
    DIR *listing = opendir(directory);
    if (!listing) {
      int error = errno;
      if (error == ENOENT || error == ENOTDIR) {
        nvc_log_write(k_dhcp_routine, nvc_log_level::trace, "ZRT00211", 1, error,
                      "DHCP lease path %s", directory);
        continue;
      }
      nvc_log_write(k_dhcp_routine, nvc_log_level::error, "ZRT00212", 1, error,
                    "Could not query DHCP lease path %s", directory);
      return fail();
    }
    bool any_opened = false;
    while (const dirent *entry = readdir(listing)) {
      if (entry->d_type != DT_REG || fnmatch("dhclient*.leases*", entry->d_name, 0) != 0) continue;
      std::string path = std::string(directory) + "/" + entry->d_name;
      sockaddr_storage server;
      bool opened = false;
      bool found = read_lease_file(path.c_str(), &server, &opened);
      if (!opened) {
        int error = errno;
        closedir(listing);
        nvc_log_write(k_dhcp_routine, nvc_log_level::error, "ZRT00213", 1, error,
                      "Could not query DHCP client: unable to open file %s", path.c_str());
        return fail();
      }
      any_opened = true;
      if (!found) continue;
      *servers = static_cast<sockaddr_storage *>(
          nvc_mem_realloc(*servers, (*count + 1) * sizeof(sockaddr_storage)));
      memset(&(*servers)[*count], 0, sizeof(sockaddr_storage));
      memcpy(&(*servers)[*count], &server, sizeof(sockaddr_in));
      ++*count;
    }
    closedir(listing);
    if (any_opened) return true;
  }
  return true;
}

const char *zrt_system_get_os_version_info() {
  if (g_os_version[0]) return g_os_version;
  struct utsname names;
  if (uname(&names) != 0) {
    nvc_log_write("zrt_system_get_os_version_info", nvc_log_level::error, "ZRT00208", 1, errno,
                  "Unable to retrieve the OS version info");
    return nullptr;
  }
  snprintf(g_os_version, sizeof(g_os_version), "%s; %s; %s; %s", names.sysname, names.release,
           names.version, names.machine);
  return g_os_version;
}

bool zrt_system_get_prod_version(const char *path, char *version, size_t size) {
  static const char routine[] = "zrt_system_get_prod_version";
  if (size != 0) version[0] = '\0';
  char resolved[PATH_MAX];
  if (!realpath(path, resolved)) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      nvc_log_write(routine, nvc_log_level::trace, "ZRT00231", 1, error,
                    "File '%s' is not installed", path);
      return true;
    }
    nvc_log_write(routine, nvc_log_level::warning, "ZRT00232", 1, error,
                  "Unable to resolve relative path '%s'", path);
    return false;
  }
  // On merged-/usr systems the package database knows "/bin/bash" while the
  // resolved path is "/usr/bin/bash": ask for the path as given too.
  std::vector<const char *> candidates = {resolved};
  if (path[0] == '/' && strcmp(path, resolved) != 0) candidates.push_back(path);

  std::string found;
  bool ok = false;
  for (const char *candidate : candidates) {
    if ((ok = get_version_dpkg(candidate, &found))) break;
  }
  for (size_t i = 0; !ok && i < candidates.size(); ++i) ok = get_version_rpm(candidates[i], &found);
  if (!ok) {
    nvc_log_write(routine, nvc_log_level::warning, "ZRT00233", 0, 0,
                  "Unable to find '%s' in supported package types", resolved);
    return false;
  }
  if (size != 0) {
    snprintf(version, size, "%.*s", static_cast<int>(found.size()), found.c_str());
  }
  return true;
}

const char *zrt_system_get_machine_uuid() {
  static const char routine[] = "zrt_system_get_machine_uuid";
  if (g_machine_uuid[0]) return g_machine_uuid;
  buffer_owner output;
  nvc_system_exit_status status = run_query("dmidecode", {}, &output.buf);
  if (status != 0) {
    nvc_log_write(routine, nvc_log_level::error, "ZRT00234", 0, 0,
                  "Could not extract machine UUID: dmidecode returns %d", static_cast<int>(status));
    return nullptr;
  }
  unsigned short tool_major = 0, tool_minor = 0, smbios_major = 0, smbios_minor = 0;
  bool have_tool = false, have_smbios = false, have_uuid = false;
  unsigned int first = 0;
  unsigned short second = 0, third = 0;
  // One byte wider than a UUID's last field, so that a longer one is noticed.
  char last[19] = "";
  for (const std::string &line : split_lines(output.text())) {
    if (have_tool && have_smbios && have_uuid) break;
    const char *text = line.c_str();
    if (!have_tool) have_tool = sscanf(text, "# dmidecode %hu.%hu", &tool_major, &tool_minor) == 2;
    if (!have_smbios) {
      have_smbios = sscanf(text, "SMBIOS %hu.%hu present", &smbios_major, &smbios_minor) == 2;
    }
    if (!have_uuid) {
      have_uuid = sscanf(text, " UUID: %x-%hx-%hx-%18s", &first, &second, &third, last) == 4 &&
                  strlen(last) == 17;
    }
  }
  if (!have_tool || !have_smbios || !have_uuid) {
    nvc_log_write(routine, nvc_log_level::error, "ZRT00235", 0, 0,
                  "Could not extract machine UUID: a required output field is absent");
    return nullptr;
  }
  for (char *c = last; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  nvc_log_write(routine, nvc_log_level::trace, "ZRT00236", 0, 0,
                "Dmidecode version %hu.%hu, SMBIOS version %hu.%hu, extracted machine UUID "
                "%08X-%04hX-%04hX-%s",
                tool_major, tool_minor, smbios_major, smbios_minor, first, second, third, last);
  uint32_t tool = tool_major * 65536u + tool_minor;
  uint32_t smbios = smbios_major * 65536u + smbios_minor;
  // Older tools and tables print the first three fields in the table's byte
  // order; newer ones already print them as numbers.
  if (!(tool > 2 * 65536u + 9 && smbios > 2 * 65536u + 5)) {
    first = __builtin_bswap32(first);
    second = __builtin_bswap16(second);
    third = __builtin_bswap16(third);
  }
  int n = nvc_system_snprintf(g_machine_uuid, sizeof(g_machine_uuid), "%08X-%04X-%04X-%s", first,
                              static_cast<unsigned>(second), static_cast<unsigned>(third), last);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(g_machine_uuid)) {
    // The last field was checked above; a cut identity is worse than none.
    g_machine_uuid[0] = '\0';
    return nullptr;
  }
  return g_machine_uuid;
}

void zrt_system_enable_nv_coredump() {
  static const char routine[] = "zrt_system_enable_nv_coredump";
  fd_owner pattern_file(open(k_core_pattern_path, O_RDWR | O_CLOEXEC));
  fd_owner uses_pid_file(open(k_core_uses_pid_path, O_RDWR | O_CLOEXEC));
  if (pattern_file.fd < 0 || uses_pid_file.fd < 0) return;

  if (getrlimit(RLIMIT_CORE, &g_coredump.limits) != 0) {
    nvc_log_write(routine, nvc_log_level::warning, "ZRT00219", 1, errno,
                  "Failed to save coredump file parameters.");
  }
  ssize_t got = read(pattern_file.fd, g_coredump.pattern, sizeof(g_coredump.pattern));
  if (got <= 0) {
    nvc_log_write(routine, nvc_log_level::warning, "ZRT00216", 1, errno,
                  "Failed to read coredump file pattern.");
    g_coredump.pattern[0] = '\0';
  } else {
    g_coredump.pattern[got - 1] = '\0';
  }
  if (read(uses_pid_file.fd, &g_coredump.uses_pid, 1) != 1) {
    nvc_log_write(routine, nvc_log_level::warning, "ZRT00216", 1, errno,
                  "Failed to read core_uses_pid file.");
    g_coredump.uses_pid = '0';
  }

  if (strcmp(g_coredump.pattern, k_agent_core_pattern) == 0) {
    // Capture is already on (an earlier process of the agent switched it):
    // the host's own values are the saved copy, else the kernel's defaults.
    std::string pattern;
    if (!load_saved_coredump(&pattern, &g_coredump.uses_pid)) {
      pattern = "core";
      g_coredump.uses_pid = '0';
    }
    snprintf(g_coredump.pattern, sizeof(g_coredump.pattern), "%s", pattern.c_str());
  } else {
    store_saved_coredump(g_coredump.pattern, g_coredump.uses_pid);
  }

  int error = 0;
  rlimit limit = {k_coredump_limit, k_coredump_limit};
  if (setrlimit(RLIMIT_CORE, &limit) != 0) error = errno;
  if (!write_at_start(pattern_file.fd, k_agent_core_pattern, sizeof(k_agent_core_pattern) - 1) &&
      error == 0) {
    error = errno;
  }
  if (!write_at_start(uses_pid_file.fd, "0", 1) && error == 0) error = errno;
  if (error != 0) {
    nvc_log_write(routine, nvc_log_level::warning, "ZRT00217", 1, error,
                  "Failed to set coredump file parameters.");
  }
  // Set even after a failure: part of the agent's values may be in place,
  // and writing the host's values back is always right.
  g_coredump.changed = 1;
}

void zrt_system_disable_nv_coredump() {
  if (g_coredump.changed) {
    restore_coredump(g_coredump.pattern, g_coredump.uses_pid, &g_coredump.limits);
    return;
  }
  // Not switched on by this process, but perhaps by an earlier one of the
  // agent that has not switched it off again.
  std::string current;
  std::string pattern;
  char uses_pid = '0';
  if (read_current_pattern(&current) && current == k_agent_core_pattern &&
      load_saved_coredump(&pattern, &uses_pid)) {
    restore_coredump(pattern.c_str(), uses_pid, nullptr);
  }
}

bool zrt_system_get_nv_coredump(char *path) {
  if (access(ZRT_SYSTEM_NV_COREDUMP_PATH, R_OK) != 0) return false;
  snprintf(path, 4096, "%s", ZRT_SYSTEM_NV_COREDUMP_PATH);
  return true;
}

// ---- portable forms

int nvc_system_get_local_addrs(uint64_t *count, nvc_system_local_addr **addrs) {
  return zrt_system_get_local_addrs(count, addrs);
}

int nvc_system_get_hostname(char *buffer, size_t size) {
  int rc = zrt_system_get_hostname(buffer, size);
  if (rc == 0) {
    for (char *c = buffer; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  return rc;
}

bool nvc_system_get_cpu_count(int32_t *count) { return zrt_system_get_cpu_count(count); }

bool nvc_system_get_total_memory_mb(uint64_t *megabytes) {
  return zrt_system_get_total_memory_mb(megabytes);
}

bool nvc_system_get_dhcp_srvs(uint64_t *count, sockaddr_storage **servers) {
  return zrt_system_get_dhcp_srvs(count, servers);
}

const char *nvc_system_get_os_version_info() { return zrt_system_get_os_version_info(); }

bool nvc_system_get_prod_version(const char *path, char *version, size_t size) {
  return zrt_system_get_prod_version(path, version, size);
}

const char *nvc_system_get_machine_uuid() { return zrt_system_get_machine_uuid(); }

void nvc_system_enable_nv_coredump() { zrt_system_enable_nv_coredump(); }

void nvc_system_disable_nv_coredump() { zrt_system_disable_nv_coredump(); }

bool nvc_system_get_nv_coredump(char *path) { return zrt_system_get_nv_coredump(path); }

bool nvc_system_core_process_name(int fd, char *name, size_t size) {
  return zrt_system_core_process_name(fd, name, size);
}
