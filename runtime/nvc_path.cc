/*
 * Gives the runtime its file-system helpers: directory tests and recursive creation, path
 * splitting, whole-file writes and copies, SHA-1 checks of existing files, and flushes to disk.
 * The wide forms convert to the locale's multibyte text in a fixed buffer and then share the
 * narrow code. Creation copies the path into a writable buffer because zrt_path_mkdir_p cuts it in
 * place at each slash. Writers create missing parent directories first and remove the target when
 * a write or close fails; results are 0 or an errno value, and split returns allocations the
 * caller frees.
 */
#include "runtime/nvc_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/evp.h>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"

namespace {

// Path text that, with its terminator, does not fit this many bytes is refused with EINVAL or
// reported as missing.
constexpr size_t kPathBufferSize = 4096;

struct file_closer {
  void operator()(FILE *file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct free_deleter {
  void operator()(void *block) const { free(block); }
};

struct digest_ctx_deleter {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Formats a wide path into the multibyte form of the current locale; false
// when it does not convert or does not fit.
bool narrow_path(const wchar_t *path, char (&buffer)[kPathBufferSize]) {
  // nvc_system_snprintf returns the full length it wanted, or a negative value when a wide
  // character has no multibyte form, so a length at or past the buffer size means truncation.
  int length = nvc_system_snprintf(buffer, sizeof buffer, "%ls", path ? path : L"");
  return length >= 0 && static_cast<size_t>(length) < sizeof buffer;
}

bool open_as_directory(const char *path, int *error) {
  DIR *dir = opendir(path);
  if (!dir) {
    // When the path names a file, opendir fails with ENOTDIR, which zrt_path_mkdir_p passes back
    // to its caller.
    if (error) *error = errno;
    return false;
  }
  closedir(dir);
  return true;
}

// Closes the file and reports the first failure of a pending write or the close.
int close_after_write(FILE *file, int write_error) {
  errno = 0;
  int closed = fclose(file);
  // A failed fclose that left errno at 0 still reports EIO, so a failed close never yields 0.
  int close_error = closed != 0 ? (errno != 0 ? errno : EIO) : 0;
  // A write error wins over a close error because it happened first.
  return write_error != 0 ? write_error : close_error;
}

}  // namespace

bool zrt_path_dir_exists_a(const char *path) {
  // An empty or null path means the current directory and counts as existing;
  // nvc_path_make_parent_dirs_a relies on this for bare file names.
  if (!path || !*path) return true;
  return open_as_directory(path, nullptr);
}

bool zrt_path_dir_exists_w(const wchar_t *path) {
  char narrow[kPathBufferSize];
  // A path that does not convert or does not fit is reported as missing.
  if (!narrow_path(path, narrow)) return false;
  return zrt_path_dir_exists_a(narrow);
}

int zrt_path_make_dirs_a(const char *path) {
  char buffer[kPathBufferSize];
  int length = nvc_system_snprintf(buffer, sizeof buffer, "%s", path ? path : "");
  // The copy is needed because zrt_path_mkdir_p writes into its argument; a path too long for the
  // buffer gives EINVAL.
  if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) return EINVAL;
  return zrt_path_mkdir_p(buffer);
}

int zrt_path_make_dirs_w(const wchar_t *path) {
  char buffer[kPathBufferSize];
  if (!narrow_path(path, buffer)) return EINVAL;
  return zrt_path_mkdir_p(buffer);
}

int zrt_path_mkdir_p(char *path) {
  char *start = path;
  while (*start == '/') ++start;
  // A path made only of slashes, or an empty one, needs nothing made.
  if (!*start) return 0;

  // Each slash and the terminator end one prefix that is made in turn: for "a/b/" mkdir sees "a",
  // then "a/b", then "a/b/", which fails with EEXIST.
  for (char *p = start;; ++p) {
    if (*p != '/' && *p != '\0') continue;
    char saved = *p;
    *p = '\0';
    // The separator is cut out only for this call and restored before any return, so the caller's
    // text is left unchanged.
    int made = mkdir(path, 0777);
    int error = errno;
    *p = saved;
    // EEXIST is expected for prefixes already present, but it also appears when a prefix is a
    // file; the final opendir check catches that case.
    if (made != 0 && error != EEXIST) return error;
    if (saved == '\0') break;
  }

  int error = 0;
  // 0 only when the whole path ends up as a directory; otherwise opendir's errno, such as ENOTDIR.
  return open_as_directory(path, &error) ? 0 : error;
}

bool zrt_path_split_a(const char *path, char **out_dir, char **out_base) {
  if (!path) path = "";
  // Only '/' separates, and the directory part keeps its trailing slash: "a/b/c.txt" gives "a/b/"
  // and "c.txt", while "c.txt" gives "" and "c.txt".
  const char *slash = strrchr(path, '/');
  if (out_base) *out_base = nvc_mem_strdup(slash ? slash + 1 : path);
  if (out_dir) {
    size_t length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    // The extra byte for the terminator keeps the size above zero, where nvc_mem_alloc would
    // return null.
    char *dir = static_cast<char *>(nvc_mem_alloc(length + 1));
    memcpy(dir, path, length);
    dir[length] = '\0';
    *out_dir = dir;
  }
  return true;
}

bool zrt_path_split_w(const wchar_t *path, wchar_t **out_dir, wchar_t **out_base) {
  if (!path) path = L"";
  const wchar_t *slash = wcsrchr(path, L'/');
  if (out_base) *out_base = nvc_mem_wcsdup(slash ? slash + 1 : path);
  if (out_dir) {
    size_t length = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    // calloc zeroes the buffer, so the copied prefix is already terminated.
    auto *dir = static_cast<wchar_t *>(nvc_mem_calloc(length + 1, sizeof(wchar_t)));
    wmemcpy(dir, path, length);
    *out_dir = dir;
  }
  return true;
}

bool nvc_path_dir_exists_a(const char *path) { return zrt_path_dir_exists_a(path); }
bool nvc_path_dir_exists_w(const wchar_t *path) { return zrt_path_dir_exists_w(path); }
int nvc_path_make_dirs_a(const char *path) { return zrt_path_make_dirs_a(path); }
int nvc_path_make_dirs_w(const wchar_t *path) { return zrt_path_make_dirs_w(path); }

bool nvc_path_split_a(const char *path, char **out_dir, char **out_base) {
  return zrt_path_split_a(path, out_dir, out_base);
}

bool nvc_path_split_w(const wchar_t *path, wchar_t **out_dir, wchar_t **out_base) {
  return zrt_path_split_w(path, out_dir, out_base);
}

int nvc_path_make_parent_dirs_a(const char *path) {
  char *raw_dir = nullptr;
  zrt_path_split_a(path, &raw_dir, nullptr);
  std::unique_ptr<char, free_deleter> dir(raw_dir);
  // A bare name yields an empty directory part, which counts as existing, so nothing is made and 0
  // is returned.
  if (zrt_path_dir_exists_a(dir.get())) return 0;
  return zrt_path_make_dirs_a(dir.get());
}

int nvc_path_make_parent_dirs_w(const wchar_t *path) {
  wchar_t *raw_dir = nullptr;
  zrt_path_split_w(path, &raw_dir, nullptr);
  std::unique_ptr<wchar_t, free_deleter> dir(raw_dir);
  if (zrt_path_dir_exists_w(dir.get())) return 0;
  return zrt_path_make_dirs_w(dir.get());
}

int nvc_path_write_file_a(const void *data, size_t length, const char *path, uint8_t text) {
  if (!path || !*path) return EINVAL;
  // Its result is not checked here; a directory that could not be made shows up as fopen's errno.
  nvc_path_make_parent_dirs_a(path);

  FILE *file = fopen(path, text ? "w" : "wb");
  if (!file) return errno;

  int write_error = 0;
  if (length > 0) {
    // errno is cleared so that a short write reports its own cause, or EIO when fwrite set none.
    errno = 0;
    if (fwrite(data, 1, length, file) != length) write_error = errno != 0 ? errno : EIO;
  }
  int error = close_after_write(file, write_error);
  // On a failed write or close the target is removed instead of being left partly written.
  if (error != 0) remove(path);
  return error;
}

int nvc_path_copy_file_a(const char *source, const char *target) {
  if (!source || !target) return EINVAL;

  // The source is opened first, so a missing source creates neither directories nor a target;
  // file_ptr closes it on every return.
  file_ptr in(fopen(source, "rb"));
  if (!in) return errno;
  nvc_path_make_parent_dirs_a(target);
  FILE *out = fopen(target, "wb");
  if (!out) return errno;

  int error = 0;
  char block[4096];
  for (;;) {
    size_t got = fread(block, 1, sizeof block, in.get());
    // A short read means either end of file or an error, and only ferror tells them apart. For a
    // 5000-byte file the loop writes 4096 bytes, then 904, then stops.
    if (got < sizeof block && ferror(in.get())) {
      error = errno != 0 ? errno : EIO;
      break;
    }
    errno = 0;
    if (got > 0 && fwrite(block, 1, got, out) != got) {
      error = errno != 0 ? errno : EIO;
      break;
    }
    if (got < sizeof block) break;
  }
  // out is closed on every path, including after a read error, so the partial target can then be
  // removed.
  error = close_after_write(out, error);
  if (error != 0) remove(target);
  return error;
}

int nvc_path_check_file_a(const char *path, const uint8_t digest[20]) {
  static const char kRoutine[] = "nvc_path_check_file_a";
  file_ptr file(fopen(path, "rb"));
  // A missing file is logged only at trace level; the caller receives the errno.
  if (!file) {
    int error = errno;
    nvc_log_write(kRoutine, nvc_log_level::trace, "NVC02000", 1, error, "Could not open file '%s'",
                  path);
    return error;
  }

  std::unique_ptr<EVP_MD_CTX, digest_ctx_deleter> ctx(EVP_MD_CTX_new());
  // Failing to create or start the SHA-1 context is treated as memory exhaustion and ends the
  // process.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    nvc_system_fatal(ENOMEM, "EVP_DigestInit_ex()");
    abort();
  }
  char block[4096];
  bool read_failed = false;
  for (;;) {
    size_t got = fread(block, 1, sizeof block, file.get());
    // A final read of zero bytes adds nothing, so a file whose size is a multiple of 4096 hashes
    // the same as any other read pattern.
    EVP_DigestUpdate(ctx.get(), block, got);
    if (got < sizeof block) {
      read_failed = ferror(file.get()) != 0;
      break;
    }
  }
  file.reset();
  uint8_t actual[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), actual, &size);

  // A read error leaves a digest of part of the file, which must not pass.
  if (read_failed || size != 20 || memcmp(actual, digest, 20) != 0) {
    // EINVAL covers a mismatch, a read error and a digest that is not 20 bytes long.
    nvc_log_write(kRoutine, nvc_log_level::trace, "NVC02001", 0, 0,
                  "Existing file '%s' is corrupted or out of date", path);
    return EINVAL;
  }
  // 0 means the file's SHA-1 equals digest.
  nvc_log_write(kRoutine, nvc_log_level::trace, "NVC02002", 0, 0, "File '%s' already exists",
                path);
  return 0;
}

int nvc_path_sync_stream(FILE *file) {
  if (!file) return EINVAL;
  // fflush first moves the stdio buffer into the kernel; fsync alone would miss bytes still held
  // in it.
  if (fflush(file) != 0) return errno != 0 ? errno : EIO;
  return fsync(fileno(file)) == 0 ? 0 : errno;
}

int nvc_path_sync_parent_dir_a(const char *path) {
  if (!path || !*path) return EINVAL;
  char *raw_dir = nullptr;
  zrt_path_split_a(path, &raw_dir, nullptr);
  std::unique_ptr<char, free_deleter> dir(raw_dir);
  // A bare name has an empty directory part, so the current directory is synced; O_DIRECTORY makes
  // the open fail when the parent is not a directory.
  int fd = open(*dir ? dir.get() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return error;
}
