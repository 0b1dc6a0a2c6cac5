#include "runtime/zrt_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "runtime/nvc_buffer.h"
#include "runtime/nvc_config_view.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/nvc_system.h"

namespace {

const char share_dir_default[] = "/var/norvane";
const size_t sha1_size = 20;
const int64_t data_size_limit = 2147483648LL;
// How long a load or store waits for another process's store; a stopped or
// hung peer must not block the caller for ever.
const int64_t lock_wait_ms = 10000;

// Every load reads into this buffer; loads run in the main thread only.
nvc_buffer g_load_buffer = {};

struct free_deleter {
  void operator()(char *text) const { free(text); }
};
typedef std::unique_ptr<char, free_deleter> owned_text;

struct fd_owner {
  int fd = -1;
  fd_owner() = default;
  fd_owner(const fd_owner &) = delete;
  fd_owner &operator=(const fd_owner &) = delete;
  ~fd_owner() {
    if (fd >= 0) close(fd);
  }
};

char *format_path(const char *format, const char *directory, const char *name) {
  int n = nvc_system_snprintf(nullptr, 0, format, directory, name);
  char *path = static_cast<char *>(nvc_mem_alloc(static_cast<size_t>(n) + 1));
  nvc_system_snprintf(path, static_cast<size_t>(n) + 1, format, directory, name);
  return path;
}

// The two files of an entry, their temporary twins in the same directory
// (so that a rename replaces atomically), and that directory.
struct entry_files {
  owned_text data;
  owned_text sha1;
  std::string dir;
  std::string data_tmp;
  std::string sha1_tmp;

  entry_files(const char *directory, const char *name)
      : data(zrt_config_make_entry_path(directory, name)),
        sha1(zrt_config_make_entry_sha1_path(directory, name)) {
    const char *slash = strrchr(data.get(), '/');
    dir.assign(data.get(), static_cast<size_t>(slash - data.get()));
    std::string base = slash + 1;
    data_tmp = dir + "/." + base + ".tmp";
    sha1_tmp = dir + "/." + base + ".sha1.tmp";
  }
};

int64_t monotonic_ms() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Serialises stores and the repair of broken pairs among processes: an
// exclusive flock on the entry's directory, released when the descriptor
// closes (also when its holder is killed). 0, or the errno of the failure;
// EWOULDBLOCK when the wait ran out.
int lock_directory(const std::string &dir, fd_owner *lock) {
  lock->fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock->fd < 0) return errno;
  const int64_t deadline = monotonic_ms() + lock_wait_ms;
  for (;;) {
    if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (monotonic_ms() >= deadline) return EWOULDBLOCK;
    const timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
  }
}

// Creates the file afresh with the mode (so a secret is never readable by
// others, not even for a moment), writes all bytes and flushes them to disk.
int write_new_file(const std::string &path, const uint8_t *bytes, size_t length, uint32_t mode) {
  unlink(path.c_str());
  fd_owner file;
  file.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 static_cast<mode_t>(mode));
  if (file.fd < 0) return errno;
  int error = 0;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(file.fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == 0 && fsync(file.fd) != 0) error = errno;
  int fd = file.fd;
  file.fd = -1;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) unlink(path.c_str());
  return error;
}

bool remove_file(const char *path) { return unlink(path) == 0 || errno == ENOENT; }

bool store_entry(const char *directory, const char *name, const void *data, int32_t length,
                 uint8_t binary, uint32_t mode) {
  entry_files files(directory, name);
  if (length < 0) return false;

  std::string bytes;
  if (length > 0) bytes.assign(static_cast<const char *>(data), static_cast<size_t>(length));
  if (!binary && length >= 1 && bytes.back() != '\n') bytes += '\n';
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(bytes.data());
  uint8_t digest[sha1_size];
  nvc_system_sha1(raw, bytes.size(), digest);

  int error = nvc_path_make_parent_dirs_a(files.data.get());
  fd_owner lock;
  if (error == 0) {
    error = lock_directory(files.dir, &lock);
    // Without flock support the store still goes ahead: the writes below
    // never expose a broken entry to a crash, only to a racing repair.
    if (error != 0 && error != EWOULDBLOCK && lock.fd >= 0) error = 0;
  }
  bool data_in_place = false;
  if (error == 0) error = write_new_file(files.data_tmp, raw, bytes.size(), mode);
  if (error == 0) error = write_new_file(files.sha1_tmp, digest, sha1_size, mode);
  // The data goes first: a crash between the renames leaves the new
  // checksum in its temporary file, from which a load completes the store.
  if (error == 0 && rename(files.data_tmp.c_str(), files.data.get()) != 0) error = errno;
  if (error == 0) data_in_place = true;
  if (error == 0 && rename(files.sha1_tmp.c_str(), files.sha1.get()) != 0) error = errno;
  if (error == 0 && lock.fd >= 0) fsync(lock.fd);

  if (error == 0) return true;
  nvc_log_write("store_entry", nvc_log_level::error, "ZRT00129", 1, error,
                "Failed to write configuration data for entry %s", files.data.get());
  remove_file(files.data_tmp.c_str());
  if (!data_in_place) remove_file(files.sha1_tmp.c_str());
  return false;
}

bool store_string(const char *directory, const char *name, const char *text) {
  if (!text) text = "";
  return store_entry(directory, name, text, static_cast<int32_t>(strlen(text)), 0,
                     ZRT_CONFIG_MODE_DEFAULT);
}

// What reading one pair found.
enum class pair_state {
  ok,
  sha1_unreadable,  // errno set
  sha1_bad_size,
  data_unreadable,  // errno set
  mismatch,
};

struct pair_result {
  pair_state state = pair_state::ok;
  int error = 0;
  uint8_t digest[sha1_size] = {};
};

// Reads checksum and data into the load buffer and checks them.
pair_result read_pair(const entry_files &files) {
  pair_result result;
  nvc_buffer_reset(&g_load_buffer, sha1_size);
  result.error = nvc_buffer_read_file(&g_load_buffer, files.sha1.get(), false);
  if (result.error != 0) {
    result.state = pair_state::sha1_unreadable;
    return result;
  }
  if (g_load_buffer.len != sha1_size) {
    result.state = pair_state::sha1_bad_size;
    return result;
  }
  memcpy(result.digest, g_load_buffer.data, sha1_size);
  nvc_buffer_clear(&g_load_buffer);
  struct stat status = {};
  if (stat(files.data.get(), &status) == 0 && status.st_size >= data_size_limit) {
    result.state = pair_state::data_unreadable;
    result.error = EFBIG;
    return result;
  }
  result.error = nvc_buffer_read_file(&g_load_buffer, files.data.get(), false);
  if (result.error == 0 && g_load_buffer.len >= static_cast<uint64_t>(data_size_limit)) {
    result.error = EFBIG;
  }
  if (result.error != 0) {
    result.state = pair_state::data_unreadable;
    return result;
  }
  uint8_t actual[sha1_size];
  nvc_system_sha1(g_load_buffer.data, g_load_buffer.len, actual);
  if (memcmp(actual, result.digest, sha1_size) != 0) result.state = pair_state::mismatch;
  return result;
}

// A missing file is the only read error that says something about the
// entry; any other (EIO, EMFILE, EACCES, a lock that cannot be had) may pass.
bool is_transient(const pair_result &result) {
  return (result.state == pair_state::sha1_unreadable ||
          result.state == pair_state::data_unreadable) &&
         result.error != ENOENT;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0 || errno != ENOENT; }

// A store killed between its renames left the new data in place and its
// checksum in the temporary file: put the checksum in place when it matches
// the data just read (in the load buffer). Under the directory lock.
bool complete_cut_store(const entry_files &files, const pair_result &result, int dir_fd) {
  if (result.state != pair_state::mismatch && result.state != pair_state::sha1_unreadable &&
      result.state != pair_state::sha1_bad_size) {
    return false;
  }
  if (result.state != pair_state::mismatch) {
    // The data file has not been read yet.
    nvc_buffer_clear(&g_load_buffer);
    if (nvc_buffer_read_file(&g_load_buffer, files.data.get(), false) != 0) return false;
    if (g_load_buffer.len >= static_cast<uint64_t>(data_size_limit)) return false;
  }
  uint8_t actual[sha1_size];
  nvc_system_sha1(g_load_buffer.data, g_load_buffer.len, actual);
  // The load buffer holds the data; read the temporary checksum on the side.
  nvc_buffer pending = {};
  int error = nvc_buffer_read_file(&pending, files.sha1_tmp.c_str(), false);
  bool matches = error == 0 && pending.len == sha1_size &&
                 memcmp(pending.data, actual, sha1_size) == 0;
  nvc_buffer_free(&pending);
  if (!matches) return false;
  // Even when the rename fails the data are proven by the checksum.
  if (rename(files.sha1_tmp.c_str(), files.sha1.get()) == 0 && dir_fd >= 0) fsync(dir_fd);
  return true;
}

struct load_codes {
  const char *routine;
  const char *sha1_corrupt;
  const char *sha1_read;
  const char *data_read;
  const char *mismatch;
};

const load_codes binary_codes = {"zrt_config_load_binary_entry_from", "ZRT00121", "ZRT00122",
                                 "ZRT00123", "ZRT00124"};
const load_codes string_codes = {"zrt_config_load_string_entry_from", "ZRT00125", "ZRT00126",
                                 "ZRT00127", "ZRT00128"};

void log_load_failure(const load_codes &codes, const entry_files &files,
                      const pair_result &result) {
  switch (result.state) {
    case pair_state::ok:
      break;
    case pair_state::sha1_unreadable:
      nvc_log_write(codes.routine,
                    result.error == ENOENT ? nvc_log_level::trace : nvc_log_level::error,
                    codes.sha1_read, 1, result.error, "Failed to read data from config file %s",
                    files.sha1.get());
      break;
    case pair_state::sha1_bad_size:
      nvc_log_write(codes.routine, nvc_log_level::error, codes.sha1_corrupt, 0, 0,
                    "Failed to read data from config file, checksum file %s is corrupt",
                    files.sha1.get());
      break;
    case pair_state::data_unreadable:
      nvc_log_write(codes.routine, nvc_log_level::error, codes.data_read, 1, result.error,
                    "Failed to read data from config file %s", files.data.get());
      break;
    case pair_state::mismatch:
      nvc_log_write(codes.routine, nvc_log_level::error, codes.mismatch, 0, 0,
                    "Failed to read data from config file %s - checksum mismatch",
                    files.data.get());
      break;
  }
}

// Loads the pair into the load buffer; true when it checked out.
bool load_entry(const char *directory, const char *name, const load_codes &codes) {
  entry_files files(directory, name);
  pair_result result = read_pair(files);
  if (result.state == pair_state::ok) return true;
  if (is_transient(result)) {
    log_load_failure(codes, files, result);
    return false;
  }
  // An absent entry: nothing to look into and nothing to remove.
  if (result.state == pair_state::sha1_unreadable && !file_exists(files.data.get())) {
    log_load_failure(codes, files, result);
    return false;
  }

  // The pair looks broken, but a store in another process may be between
  // its renames: decide under the lock that stores hold.
  fd_owner lock;
  int lock_error = lock_directory(files.dir, &lock);
  if (lock_error == EWOULDBLOCK || lock.fd < 0) {
    log_load_failure(codes, files, result);
    return false;
  }
  result = read_pair(files);
  if (result.state == pair_state::ok) return true;
  if (!is_transient(result) && complete_cut_store(files, result, lock.fd)) return true;
  log_load_failure(codes, files, result);
  if (is_transient(result)) return false;
  // Broken with no store in sight: corruption, removed as such together
  // with what a dead store left behind.
  remove_file(files.sha1.get());
  remove_file(files.data.get());
  remove_file(files.sha1_tmp.c_str());
  remove_file(files.data_tmp.c_str());
  return false;
}

// Makes a NUL-terminated text of the loaded bytes, dropping one line end.
const char *loaded_text() {
  nvc_buffer_reserve(&g_load_buffer, g_load_buffer.len + 1);
  char *text = reinterpret_cast<char *>(g_load_buffer.data);
  uint64_t length = g_load_buffer.len;
  if (length == 0) {
    text[0] = '\0';
  } else if (text[length - 1] == '\0') {
    size_t used = strlen(text);
    if (used > 0 && text[used - 1] == '\n') text[used - 1] = '\0';
  } else if (text[length - 1] == '\n') {
    text[length - 1] = '\0';
  } else {
    text[length] = '\0';
  }
  return text;
}

void append_if_exists(char **root_dirs, size_t *count, const std::string &candidate) {
  if (*count >= 7 || access(candidate.c_str(), F_OK) != 0) return;
  root_dirs[*count] = nvc_mem_strdup(candidate.c_str());
  ++*count;
  root_dirs[*count] = nullptr;
}

}  // namespace

// ---- paths

char *zrt_config_make_entry_path(const char *directory, const char *name) {
  return format_path("%s/etc/%s", directory ? directory : "", name ? name : "");
}

char *zrt_config_make_entry_sha1_path(const char *directory, const char *name) {
  return format_path("%s/etc/%s.sha1", directory ? directory : "", name ? name : "");
}

char *zrt_config_get_entry_path(const char *name) {
  return zrt_config_make_entry_path(nvc_config_get_root_dir(), name);
}

char *zrt_config_get_shared_entry_path(const char *name) {
  return zrt_config_make_entry_path(nvc_config_get_share_dir(), name);
}

// ---- one directory

bool zrt_config_store_entry_to(const char *directory, const char *name, const void *data,
                               int32_t length, uint8_t binary, uint32_t mode) {
  return store_entry(directory, name, data, length, binary, mode);
}

int32_t zrt_config_load_binary_entry_from(const char *directory, const char *name,
                                          const uint8_t **out_data) {
  if (!load_entry(directory, name, binary_codes)) return -1;
  *out_data = g_load_buffer.data;
  return static_cast<int32_t>(g_load_buffer.len);
}

const char *zrt_config_load_string_entry_from(const char *directory, const char *name) {
  if (!load_entry(directory, name, string_codes)) return nullptr;
  return loaded_text();
}

bool zrt_config_remove_entry_from(const char *directory, const char *name) {
  entry_files files(directory, name);
  // Waits for a store in progress so that it cannot put the entry back
  // after the removal; goes ahead without the lock when it cannot be had.
  fd_owner lock;
  lock_directory(files.dir, &lock);
  bool sha1_removed = remove_file(files.sha1.get());
  bool data_removed = remove_file(files.data.get());
  remove_file(files.sha1_tmp.c_str());
  remove_file(files.data_tmp.c_str());
  return sha1_removed && data_removed;
}

// ---- root place

int32_t zrt_config_load_binary_entry(const char *name, const uint8_t **out_data) {
  for (const char *const *dir = nvc_config_get_root_dirs(); *dir; ++dir) {
    int32_t length = zrt_config_load_binary_entry_from(*dir, name, out_data);
    if (length >= 0) return length;
  }
  return -1;
}

const char *zrt_config_load_string_entry(const char *name) {
  for (const char *const *dir = nvc_config_get_root_dirs(); *dir; ++dir) {
    const char *text = zrt_config_load_string_entry_from(*dir, name);
    if (text) return text;
  }
  return nullptr;
}

bool zrt_config_store_binary_entry(const char *name, const void *data, int32_t length) {
  return store_entry(nvc_config_get_root_dir(), name, data, length, 1, ZRT_CONFIG_MODE_DEFAULT);
}

bool zrt_config_store_string_entry(const char *name, const char *text) {
  return store_string(nvc_config_get_root_dir(), name, text);
}

bool zrt_config_remove_entry(const char *name) {
  bool all_removed = true;
  for (const char *const *dir = nvc_config_get_root_dirs(); *dir; ++dir) {
    if (!zrt_config_remove_entry_from(*dir, name)) all_removed = false;
  }
  return all_removed;
}

// ---- shared place

int32_t zrt_config_load_shared_binary_entry(const char *name, const uint8_t **out_data) {
  return zrt_config_load_binary_entry_from(nvc_config_get_share_dir(), name, out_data);
}

const char *zrt_config_load_shared_string_entry(const char *name) {
  return zrt_config_load_string_entry_from(nvc_config_get_share_dir(), name);
}

bool zrt_config_store_shared_binary_entry(const char *name, const void *data, int32_t length) {
  return store_entry(nvc_config_get_share_dir(), name, data, length, 1, ZRT_CONFIG_MODE_DEFAULT);
}

bool zrt_config_store_shared_string_entry(const char *name, const char *text) {
  return store_string(nvc_config_get_share_dir(), name, text);
}

bool zrt_config_remove_shared_entry(const char *name) {
  return zrt_config_remove_entry_from(nvc_config_get_share_dir(), name);
}

// ---- root directories

void zrt_config_init_root_dirs(char **root_dirs, char **share_dir, char ** /*base_reg_paths*/,
                               char ** /*share_dir2*/, const char *product) {
  if (!*share_dir || !**share_dir) *share_dir = nvc_mem_strdup(share_dir_default);
  if (root_dirs[0]) return;
  const std::string lib = std::string(share_dir_default) + "/lib/";
  const std::string kind = nvc_config_get_kind_name();
  const std::string own = product ? product : "";
  size_t count = 0;
  root_dirs[0] = nullptr;
  append_if_exists(root_dirs, &count, lib + kind);
  append_if_exists(root_dirs, &count, lib + own + "-" + kind);
  for (const char *const *code = nvc_product_table; *code; ++code) {
    if (own == *code) continue;
    append_if_exists(root_dirs, &count, lib + *code + "-" + kind);
  }
}
