// Portable system layer: allocation wrappers, fatal errors, error texts,
// bounded formatting, the shutdown flag, sleeps, threads, mutexes, the
// process-wide recursive mutex, the machine-wide shared lock and SHA-1.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <wchar.h>

// ---- start-up
bool nvc_system_init(const char *argv0);

// ---- memory: results are released with free(); exhaustion ends the process.
void *nvc_mem_alloc(size_t size);
void *nvc_mem_calloc(size_t count, size_t size);
void *nvc_mem_realloc(void *block, size_t size);
char *nvc_mem_strdup(const char *text);
wchar_t *nvc_mem_wcsdup(const wchar_t *text);

// The allocation callbacks handed to OpenSSL.
void *nvc_system_crypto_malloc(size_t size, const char *file, int line);
void *nvc_system_crypto_realloc(void *block, size_t size, const char *file, int line);
void nvc_system_crypto_free(void *block, const char *file, int line);

// ---- fatal errors: callers call abort() right after.
void nvc_system_fatal(int32_t error_number, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void nvc_system_fatal_v(int32_t error_number, const char *format, va_list args);
void zrt_system_fatal_v(const char *program_name, int32_t error_number, const char *format,
                        va_list args);
[[noreturn]] void nvc_system_abort_sync_error(int32_t error_number);

// ---- error texts and formatting
const char *nvc_system_strerror(int32_t error_number);
const char *nvc_system_strerror_os(int32_t error_number);
int32_t nvc_system_last_error();
int nvc_system_snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int nvc_system_vsnprintf(char *buffer, size_t size, const char *format, va_list args);

// ---- shutdown flag, sleeps, process id
uint8_t nvc_system_is_shutdown();
void nvc_system_set_shutdown(uint8_t value);
// Whether a shutdown was requested since the flag read shutdown_before (its
// value when the caller's work began): work begun while one was pending runs.
bool nvc_system_shutdown_since(uint8_t shutdown_before);
bool nvc_system_sleep(int32_t seconds);
bool nvc_system_sleep_ms(uint32_t milliseconds);
bool zrt_system_sleep(int32_t seconds);
bool zrt_system_sleep_ms(uint32_t milliseconds);
pid_t nvc_system_getpid();

// ---- threads
struct nvc_system_thread {
  pthread_t thread;
  void *result;
  uint8_t joinable;
};
typedef void *(*nvc_system_thread_fn)(void *);
nvc_system_thread *nvc_system_thread_create(nvc_system_thread_fn start, void *argument);
void *nvc_system_thread_join(nvc_system_thread *record);
void nvc_system_thread_free(nvc_system_thread *record);
int zrt_system_thread_create(nvc_system_thread **out, nvc_system_thread_fn start, void *argument);
int zrt_system_thread_join(void **out_result, nvc_system_thread *record);
void zrt_system_thread_free(nvc_system_thread *record);

// ---- mutexes
typedef pthread_mutex_t nvc_system_mutex;
nvc_system_mutex *nvc_system_mutex_create();
void nvc_system_mutex_destroy(nvc_system_mutex **mutex);
int nvc_system_mutex_lock(nvc_system_mutex *mutex);
int nvc_system_mutex_unlock(nvc_system_mutex *mutex);
int zrt_system_mutex_init(nvc_system_mutex *mutex);

// The process-wide recursive mutex; usable before any code of the library runs.
extern pthread_mutex_t nvc_system_global_mutex;
int nvc_system_lock();
int nvc_system_unlock();

// ---- machine-wide lock: the global mutex, then lockf on "nvc.lock" in the
// share directory's etc directory. Locks nest; each lock needs one unlock.
struct nvc_system_shared_lock_state {
  int32_t fd;
  int32_t depth;
};
extern nvc_system_shared_lock_state nvc_system_shared_lock;
int nvc_system_lock_shared();
int nvc_system_unlock_shared();
int zrt_system_lock_shared();
int zrt_system_unlock_shared();

// ---- process semaphore
void nvc_system_wait_event();
void nvc_system_post_event();
// Initialises the process semaphore (called by zrt_system_init).
bool zrt_system_semaphore_init();

// ---- other
void nvc_system_sha1(const void *data, size_t length, uint8_t out[20]);
const void *nvc_system_memrchr(const void *data, int byte, size_t length);

// Scoped holders for the two locks, so that every early return unlocks.
struct nvc_system_global_guard {
  nvc_system_global_guard() { nvc_system_lock(); }
  ~nvc_system_global_guard() { nvc_system_unlock(); }
  nvc_system_global_guard(const nvc_system_global_guard &) = delete;
  nvc_system_global_guard &operator=(const nvc_system_global_guard &) = delete;
};

struct nvc_system_shared_guard {
  nvc_system_shared_guard() { nvc_system_lock_shared(); }
  ~nvc_system_shared_guard() { nvc_system_unlock_shared(); }
  nvc_system_shared_guard(const nvc_system_shared_guard &) = delete;
  nvc_system_shared_guard &operator=(const nvc_system_shared_guard &) = delete;
};
