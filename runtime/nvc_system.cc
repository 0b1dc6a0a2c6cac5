/*
 * Provides the process-level services the runtime builds on: start-up, allocation that ends the
 * process when memory runs out, fatal messages sent to syslog and stderr, errno texts, formatting,
 * the shutdown flag, sleeps, threads and mutexes. Many nvc_ functions call a zrt_ function that
 * returns an error number and turn any nonzero result into an abort, so their callers see no
 * failure. One recursive global mutex guards shared state; the machine-wide lock nests on it by
 * adding a lockf lock on a file, and the event wait releases it while blocked.
 */
#include "runtime/nvc_system.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/zrt_config.h"
#include "runtime/zrt_system.h"

// Statically initialised so that the mutex works before any constructor or
// start-up code of the library has run (the log writer may be called first).
pthread_mutex_t nvc_system_global_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// fd -1 means no lock file is open; depth counts nested machine-wide locks. Both are changed only
// while the global mutex is held.
nvc_system_shared_lock_state nvc_system_shared_lock = {-1, 0};

namespace {

// Guarantees that storing the shutdown byte from a signal handler needs no lock.
static_assert(std::atomic<uint8_t>::is_always_lock_free, "shutdown flag must be signal-safe");

struct nvc_system_state_record {
  // Lock-free so that the signal handler may store into it.
  std::atomic<uint8_t> shutdown{0};
  // Shared by every error-text call; valid until the next one.
  char error_text[1024];
  // Counts posted events; set up by zrt_system_semaphore_init with an initial count of 0, so the
  // first wait blocks until a post.
  sem_t event_semaphore;
};
nvc_system_state_record nvc_system_state;

// Never returns, so allocation wrappers can hand back their block without a null check by the
// caller.
[[noreturn]] void fatal_out_of_memory(const char *what) {
  nvc_system_fatal(ENOMEM, "%s", what);
  abort();
}

struct free_deleter {
  void operator()(void *block) const { free(block); }
};

}  // namespace

// ---- start-up

bool nvc_system_init(const char *argv0) {
  // Keeps the text after the last '/', '\\' or ':': "/usr/bin/tool" gives "tool". An argv0 ending
  // in a separator leaves an empty base, and the program name is not set.
  if (argv0 && *argv0) {
    const char *base = argv0;
    for (const char *p = argv0; *p; ++p) {
      if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    }
    // The log writer keeps its own copy.
    if (*base) nvc_log_set_program_name(base);
  }

  struct timeval now = {};
  gettimeofday(&now, nullptr);
  // Seeds rand() from the seconds and microseconds of the current time.
  srand(static_cast<unsigned>(static_cast<uint32_t>(now.tv_sec ^ now.tv_usec)));

  if (!zrt_system_init()) return false;

  // OpenSSL accepts new allocators only before it has allocated anything, so this precedes
  // OPENSSL_init_ssl; afterwards OpenSSL's allocation failures are fatal too.
  if (!CRYPTO_set_mem_functions(nvc_system_crypto_malloc, nvc_system_crypto_realloc,
                                nvc_system_crypto_free)) {
    return false;
  }
  // OPENSSL_INIT_NO_LOAD_CONFIG keeps OpenSSL from reading its configuration file during start-up.
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                              OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG |
                              OPENSSL_INIT_LOAD_SSL_STRINGS,
                          nullptr) == 1;
}

// ---- memory

void *nvc_mem_alloc(size_t size) {
  // A zero size returns null without calling malloc, so callers that need a block ask for at least
  // one byte.
  if (size == 0) return nullptr;
  void *block = malloc(size);
  if (!block) fatal_out_of_memory("malloc()");
  return block;
}

void *nvc_mem_calloc(size_t count, size_t size) {
  // A zero count or size returns null; a product that overflows makes calloc fail, which ends the
  // process.
  if (count == 0 || size == 0) return nullptr;
  void *block = calloc(count, size);
  if (!block) fatal_out_of_memory("calloc()");
  return block;
}

void *nvc_mem_realloc(void *block, size_t size) {
  // A zero size frees the block and returns null, so the OpenSSL realloc hook behaves the same
  // way.
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void *resized = realloc(block, size);
  if (!resized) fatal_out_of_memory("realloc()");
  return resized;
}

char *nvc_mem_strdup(const char *text) {
  // A null text is duplicated as "", so the result is never null.
  char *copy = strdup(text ? text : "");
  if (!copy) fatal_out_of_memory("strdup()");
  return copy;
}

wchar_t *nvc_mem_wcsdup(const wchar_t *text) {
  wchar_t *copy = wcsdup(text ? text : L"");
  if (!copy) fatal_out_of_memory("wcsdup()");
  return copy;
}

// OpenSSL's file and line arguments are ignored.
void *nvc_system_crypto_malloc(size_t size, const char *, int) { return nvc_mem_alloc(size); }

void *nvc_system_crypto_realloc(void *block, size_t size, const char *, int) {
  return nvc_mem_realloc(block, size);
}

void nvc_system_crypto_free(void *block, const char *, int) { free(block); }

// ---- fatal errors

void nvc_system_fatal(int32_t error_number, const char *format, ...) {
  va_list args;
  va_start(args, format);
  nvc_system_fatal_v(error_number, format, args);
  va_end(args);
}

void nvc_system_fatal_v(int32_t error_number, const char *format, va_list args) {
  zrt_system_fatal_v(nvc_log_get_program_name(), error_number, format, args);
}

// LOG_PERROR also copies the message to stderr, and LOG_NDELAY opens the log connection at once.
// The error number is unused; callers put its text into the message themselves.
void zrt_system_fatal_v(const char *program_name, int32_t, const char *format, va_list args) {
  openlog(program_name, LOG_PID | LOG_NDELAY | LOG_PERROR, LOG_USER);
  vsyslog(LOG_ERR, format, args);
  closelog();
}

void nvc_system_abort_sync_error(int32_t error_number) {
  // The text has the form "(2) No such file or directory" from nvc_system_strerror.
  nvc_system_fatal(error_number, "Bad thread synchronization state: %s",
                   nvc_system_strerror(error_number));
  abort();
}

// ---- error texts and formatting

const char *nvc_system_strerror(int32_t error_number) {
  char text[512];
  // The GNU form returns either its own static text or the buffer.
  const char *message = strerror_r(error_number, text, sizeof text);
  // The result has the form "(2) No such file or directory"; trailing whitespace such as a newline
  // is then trimmed.
  nvc_system_snprintf(nvc_system_state.error_text, sizeof nvc_system_state.error_text, "(%d) %s", error_number, message);
  size_t length = strlen(nvc_system_state.error_text);
  while (length > 0 && isspace(static_cast<unsigned char>(nvc_system_state.error_text[length - 1]))) {
    nvc_system_state.error_text[--length] = '\0';
  }
  return nvc_system_state.error_text;
}

const char *nvc_system_strerror_os(int32_t error_number) {
  return nvc_system_strerror(error_number);
}

int32_t nvc_system_last_error() { return errno; }

int nvc_system_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = nvc_system_vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

int nvc_system_vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The copy leaves args unconsumed for the caller. The return value is the length the full text
  // needs, so a result at or above size means truncation.
  int length = vsnprintf(buffer, size, format, copy);
  va_end(copy);
  return length;
}

// ---- shutdown flag, sleeps, process id

uint8_t nvc_system_is_shutdown() { return nvc_system_state.shutdown.load(std::memory_order_relaxed); }

// With a snapshot of 1 taken while a shutdown was already pending, an unchanged 1 gives false and
// the work goes on; a change from 0 to 1 gives true.
bool nvc_system_shutdown_since(uint8_t shutdown_before) {
  return nvc_system_is_shutdown() != shutdown_before;
}

void nvc_system_set_shutdown(uint8_t value) { nvc_system_state.shutdown.store(value, std::memory_order_relaxed); }

bool nvc_system_sleep(int32_t seconds) { return zrt_system_sleep(seconds); }

bool nvc_system_sleep_ms(uint32_t milliseconds) { return zrt_system_sleep_ms(milliseconds); }

bool zrt_system_sleep(int32_t seconds) {
  // A negative count sleeps 2147483647 seconds. sleep returns the seconds left when a signal
  // interrupts it, so an interrupted sleep gives false.
  unsigned duration = seconds < 0 ? 2147483647u : static_cast<unsigned>(seconds);
  return sleep(duration) == 0;
}

bool zrt_system_sleep_ms(uint32_t milliseconds) {
  struct timespec duration = {};
  duration.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // 2500 ms becomes 2 s and 500000000 ns; nanosleep interrupted by a signal gives false.
  duration.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  return nanosleep(&duration, nullptr) == 0;
}

pid_t nvc_system_getpid() { return getpid(); }

// ---- threads

int zrt_system_thread_create(nvc_system_thread **out, nvc_system_thread_fn start,
                             void *argument) {
  // calloc zeroes the record, so joinable stays 0 unless the thread starts.
  auto *record = static_cast<nvc_system_thread *>(nvc_mem_calloc(1, sizeof(nvc_system_thread)));
  // pthread_create returns its error number instead of setting errno.
  int error = pthread_create(&record->thread, nullptr, start, argument);
  if (error != 0) {
    free(record);
    *out = nullptr;
    return error;
  }
  record->joinable = 1;
  *out = record;
  return 0;
}

int zrt_system_thread_join(void **out_result, nvc_system_thread *record) {
  // Only the first join waits; later calls return the stored result.
  if (record->joinable) {
    void *result = nullptr;
    int error = pthread_join(record->thread, &result);
    if (error != 0) return error;
    record->result = result;
    record->joinable = 0;
  }
  *out_result = record->result;
  return 0;
}

void zrt_system_thread_free(nvc_system_thread *record) {
  if (!record) return;
  // A thread that was never joined is detached, so its resources are released when it ends.
  if (record->joinable) pthread_detach(record->thread);
  free(record);
}

nvc_system_thread *nvc_system_thread_create(nvc_system_thread_fn start, void *argument) {
  nvc_system_thread *record = nullptr;
  int error = zrt_system_thread_create(&record, start, argument);
  // Failure to start a thread is fatal, so the result is never null.
  if (error != 0) nvc_system_abort_sync_error(error);
  return record;
}

void *nvc_system_thread_join(nvc_system_thread *record) {
  void *result = nullptr;
  int error = zrt_system_thread_join(&result, record);
  if (error != 0) nvc_system_abort_sync_error(error);
  return result;
}

void nvc_system_thread_free(nvc_system_thread *record) { zrt_system_thread_free(record); }

// ---- mutexes

int zrt_system_mutex_init(nvc_system_mutex *mutex) {
  pthread_mutexattr_t attributes;
  int error = pthread_mutexattr_init(&attributes);
  if (error != 0) return error;
  // Recursive, so one thread may lock again without deadlock. The attribute object is destroyed on
  // every path; an init error wins over a destroy error.
  error = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (error == 0) error = pthread_mutex_init(mutex, &attributes);
  int destroy_error = pthread_mutexattr_destroy(&attributes);
  return error != 0 ? error : destroy_error;
}

nvc_system_mutex *nvc_system_mutex_create() {
  auto *mutex = static_cast<nvc_system_mutex *>(nvc_mem_calloc(1, sizeof(nvc_system_mutex)));
  int error = zrt_system_mutex_init(mutex);
  if (error != 0) nvc_system_abort_sync_error(error);
  return mutex;
}

void nvc_system_mutex_destroy(nvc_system_mutex **mutex) {
  // The caller's pointer is cleared, so a second destroy does nothing.
  if (!mutex || !*mutex) return;
  int error = pthread_mutex_destroy(*mutex);
  if (error != 0) nvc_system_abort_sync_error(error);
  free(*mutex);
  *mutex = nullptr;
}

int nvc_system_mutex_lock(nvc_system_mutex *mutex) {
  int error = pthread_mutex_lock(mutex);
  if (error != 0) nvc_system_abort_sync_error(error);
  // Always 0, because a failed lock has already aborted.
  return 0;
}

int nvc_system_mutex_unlock(nvc_system_mutex *mutex) {
  int error = pthread_mutex_unlock(mutex);
  if (error != 0) nvc_system_abort_sync_error(error);
  return 0;
}

// The global mutex is recursive, so one thread may nest these calls, and each lock needs one
// unlock.
int nvc_system_lock() { return nvc_system_mutex_lock(&nvc_system_global_mutex); }

int nvc_system_unlock() { return nvc_system_mutex_unlock(&nvc_system_global_mutex); }

// ---- machine-wide lock

int zrt_system_lock_shared() {
  // The global mutex stays held for as long as the machine-wide lock, so depth and fd are touched
  // only under it.
  int error = pthread_mutex_lock(&nvc_system_global_mutex);
  if (error != 0) return error;

  // A nested lock returns with one more level of the recursive mutex held; the matching unlock
  // releases exactly that level.
  if (nvc_system_shared_lock.depth++ > 0) return 0;

  std::unique_ptr<char, free_deleter> etc_dir(zrt_config_get_shared_entry_path(""));
  // The result is not checked; when the directory cannot be made, open below reports the failure.
  if (!zrt_path_dir_exists_a(etc_dir.get())) zrt_path_make_dirs_a(etc_dir.get());

  std::unique_ptr<char, free_deleter> lock_path(zrt_config_get_shared_entry_path("nvc.lock"));
  int fd;
  do {
    fd = open(lock_path.get(), O_CREAT | O_RDWR, 0666);
  } while (fd < 0 && errno == EINTR);
  // On failure depth is reset and the mutex released, so the caller is left holding nothing.
  if (fd < 0) {
    error = errno;
    nvc_system_shared_lock.depth = 0;
    pthread_mutex_unlock(&nvc_system_global_mutex);
    return error;
  }

  int locked;
  do {
    // F_LOCK waits until no other process holds the file; threads of this process are already kept
    // out by the mutex. Length 0 covers the file from offset 0, where open left it, to its end and
    // beyond.
    locked = lockf(fd, F_LOCK, 0);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    error = errno;
    close(fd);
    nvc_system_shared_lock.depth = 0;
    pthread_mutex_unlock(&nvc_system_global_mutex);
    return error;
  }

  nvc_system_shared_lock.fd = fd;
  return 0;
}

int zrt_system_unlock_shared() {
  // A nested unlock only drops one mutex level: depth 2 becomes 1, and the file lock stays.
  if (nvc_system_shared_lock.depth-- >= 2) return pthread_mutex_unlock(&nvc_system_global_mutex);

  int close_error = 0;
  // Closing the descriptor releases this process's lockf lock on the file.
  if (nvc_system_shared_lock.fd >= 0) {
    // Linux releases the descriptor even when close reports EINTR, so a
    // retry could close a descriptor that another thread has just opened.
    if (close(nvc_system_shared_lock.fd) != 0 && errno != EINTR) close_error = errno;
    nvc_system_shared_lock.fd = -1;
  }

  // A negative depth means an unlock without a lock. Depth is reset, and the result 1 makes
  // nvc_system_unlock_shared abort.
  if (nvc_system_shared_lock.depth < 0) {
    nvc_system_shared_lock.depth = 0;
    pthread_mutex_unlock(&nvc_system_global_mutex);
    return 1;
  }
  int unlock_error = pthread_mutex_unlock(&nvc_system_global_mutex);
  // A close error wins over a mutex unlock error.
  return close_error != 0 ? close_error : unlock_error;
}

int nvc_system_lock_shared() {
  int error = zrt_system_lock_shared();
  if (error != 0) {
    nvc_system_fatal(error,
                     "Failed to aquire shared system lock: %s (not running as root or forgot "
                     "--share-dir?)",
                     nvc_system_strerror(error));
    abort();
  }
  return 0;
}

int nvc_system_unlock_shared() {
  int error = zrt_system_unlock_shared();
  if (error != 0) nvc_system_abort_sync_error(error);
  return 0;
}

// ---- process semaphore

bool zrt_system_semaphore_init() { return sem_init(&nvc_system_state.event_semaphore, 0, 0) == 0; }

void nvc_system_wait_event() {
  // The caller holds the global mutex; it is released while waiting so a posting thread can take
  // it. A caller that holds it more than once still keeps one level during the wait.
  nvc_system_unlock();
  int waited;
  // A handled signal (SIGUSR2 of the process layer) interrupts sem_wait
  // whatever SA_RESTART says; that is no synchronisation fault.
  do {
    waited = sem_wait(&nvc_system_state.event_semaphore);
  } while (waited != 0 && errno == EINTR);
  if (waited != 0) nvc_system_abort_sync_error(errno);
  nvc_system_lock();
}

// Each post lets exactly one wait, present or future, return.
void nvc_system_post_event() {
  if (sem_post(&nvc_system_state.event_semaphore) != 0) nvc_system_abort_sync_error(errno);
}

// ---- other

void nvc_system_sha1(const void *data, size_t length, uint8_t out[20]) {
  unsigned int size = 0;
  // A digest of any size other than 20 bytes, like a failed call, ends the process.
  if (EVP_Digest(data, length, out, &size, EVP_sha1(), nullptr) != 1 || size != 20) {
    // A wrong digest would silently pass or fail integrity checks.
    nvc_system_fatal(0, "EVP_Digest()");
    abort();
  }
}

const void *nvc_system_memrchr(const void *data, int byte, size_t length) {
  // A zero length returns null without calling memrchr, so data may then be null.
  if (length == 0) return nullptr;
  return memrchr(data, byte, length);
}
