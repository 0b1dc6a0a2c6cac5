#include "runtime/nvc_system.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "runtime/nvc_log.h"
#include "support/nv_test_util.h"
#include "transport/nvc_config.h"

// Allocation failure must reach our own fatal path, not the sanitizer's report.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

void use_fresh_processes_for_death_tests() {
  // Each death test re-runs the binary, so state such as OpenSSL's allocators
  // or a held mutex of the parent never leaks into the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
}

void use_forked_death_tests() {
  // The child inherits the fixture's temporary share directory, which the
  // parent then removes; a re-run child would make and leave its own.
  GTEST_FLAG_SET(death_test_style, "fast");
}

// Waits up to timeout_ms for one byte on the descriptor; true when it came.
bool wait_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Reaps the child, killing it when it has not ended within ten seconds.
int reap_child(pid_t pid) {
  int status = 0;
  if (!nv_test::WaitChild(pid, &status, 10000)) ADD_FAILURE() << "child did not end in time";
  return status;
}

// Whether another process could take the lockf lock on the file right now.
bool other_process_can_lock(const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    _exit(fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1);
  }
  int status = reap_child(pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What another thread gets from trying the global mutex; it lets go again at once.
int try_global_mutex_from_other_thread() {
  int result = -1;
  std::thread([&] {
    result = pthread_mutex_trylock(&nvc_system_global_mutex);
    if (result == 0) pthread_mutex_unlock(&nvc_system_global_mutex);
  }).join();
  return result;
}

int count_open_descriptors_of(const std::string &path) {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) ++count;
  }
  return count;
}

class SharedLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_forked_death_tests();
    nvc_config_get_settings()->share_dir = const_cast<char *>(share_dir_.c_str());
    lock_path_ = share_dir_ + "/etc/nvc.lock";
  }
  void TearDown() override { nvc_config_get_settings()->share_dir = nullptr; }

  nv_test::TempDir temp_;
  const std::string share_dir_ = temp_.path();
  std::string lock_path_;
};

}  // namespace

TEST(SystemMemory, ZeroSizesAndNullTextsFollowTheConventions) {
  EXPECT_EQ(nvc_mem_alloc(0), nullptr);
  EXPECT_EQ(nvc_mem_calloc(0, 8), nullptr);
  EXPECT_EQ(nvc_mem_calloc(8, 0), nullptr);

  void *block = nvc_mem_alloc(16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(nvc_mem_realloc(block, 0), nullptr);  // frees; the sanitizer run sees no leak

  auto *zeroed = static_cast<unsigned char *>(nvc_mem_calloc(4, 4));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(zeroed[i], 0);
  free(zeroed);

  char *text = nvc_mem_strdup(nullptr);
  EXPECT_STREQ(text, "");
  free(text);
  wchar_t *wide = nvc_mem_wcsdup(nullptr);
  EXPECT_STREQ(wide, L"");
  free(wide);
}

TEST(SystemMemory, ExhaustionEndsTheProcessWithTheRoutineName) {
  use_fresh_processes_for_death_tests();
  struct {
    const char *text;
    std::function<void()> call;
  } cases[] = {
      {"malloc\\(\\)", [] { nvc_mem_alloc(SIZE_MAX); }},
      {"calloc\\(\\)", [] { nvc_mem_calloc(SIZE_MAX / 2, 4); }},
      {"realloc\\(\\)", [] { nvc_mem_realloc(nullptr, SIZE_MAX); }},
      {"malloc\\(\\)", [] { nvc_system_crypto_malloc(SIZE_MAX, __FILE__, __LINE__); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DEATH(c.call(), std::string("libnvc\\[[0-9]+\\]: ") + c.text);
  }
}

TEST(SystemFatal, WritesOneRecordWithoutTheErrorNumber) {
  use_fresh_processes_for_death_tests();
  EXPECT_EXIT(
      {
        nvc_system_fatal(1234, "boom %d", 7);
        fprintf(stderr, "returned\n");
        exit(0);
      },
      ::testing::ExitedWithCode(0), "^libnvc\\[[0-9]+\\]: boom 7\nreturned\n$");
  EXPECT_DEATH(nvc_system_abort_sync_error(EINVAL),
               "Bad thread synchronization state: \\(22\\) Invalid argument");
}

TEST(SystemInit, ProgramNameIsTheBaseNameOfArgv0) {
  use_fresh_processes_for_death_tests();
  struct {
    const char *argv0;
    const char *name;
  } cases[] = {
      {"/opt/norvane/bin/nv-master", "nv-master"},
      {"nv-updater", "nv-updater"},
      {"C:\\agent\\bin\\nv.exe", "nv.exe"},
      {"host:prog", "prog"},
      {"/opt/norvane/bin/", "libnvc"},
      {"", "libnvc"},
      {nullptr, "libnvc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
    // Fresh process per case: OpenSSL takes its allocators only before it
    // has allocated anything.
    EXPECT_EXIT(
        {
          bool ok = nvc_system_init(c.argv0);
          CRYPTO_malloc_fn m = nullptr;
          CRYPTO_realloc_fn r = nullptr;
          CRYPTO_free_fn f = nullptr;
          CRYPTO_get_mem_functions(&m, &r, &f);
          bool ours = m == nvc_system_crypto_malloc && r == nvc_system_crypto_realloc &&
                      f == nvc_system_crypto_free;
          fprintf(stderr, "ok=%d ours=%d name=%s\n", ok, ours, nvc_log_get_program_name());
          exit(0);
        },
        ::testing::ExitedWithCode(0), std::string("ok=1 ours=1 name=") + c.name + "\n");
  }
}

TEST(SystemText, StrerrorFormAndSharedBuffer) {
  const char *first = nvc_system_strerror(ENOENT);
  EXPECT_EQ(std::string(first), std::string("(2) ") + strerror(ENOENT));
  EXPECT_EQ(std::string(nvc_system_strerror_os(-5)), std::string("(-5) ") + strerror(-5));

  const char *second = nvc_system_strerror(EACCES);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "(13) Permission denied");

  errno = EPIPE;
  EXPECT_EQ(nvc_system_last_error(), EPIPE);
}

namespace {

// Sizes and then fills with one va_list, as the library's callers do.
std::string format_twice(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = nvc_system_vsnprintf(nullptr, 0, format, args);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  nvc_system_vsnprintf(&out[0], out.size(), format, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(SystemText, SnprintfReportsTheWholeLengthWhenCut) {
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(nvc_system_snprintf(buffer, sizeof buffer, "%s", "abcdefghijklmnopqrst"), 20);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(nvc_system_snprintf(buffer, sizeof buffer, "%d", 1234567), 7);
  EXPECT_STREQ(buffer, "1234567");

  EXPECT_EQ(format_twice("%s-%d-%s", "left", 42, "right"), "left-42-right");
}

TEST(SystemText, Sha1OfKnownInputs) {
  struct {
    std::string input;
    const char *hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
  };
  for (const auto &c : cases) {
    uint8_t digest[20];
    nvc_system_sha1(c.input.data(), c.input.size(), digest);
    char hex[41];
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(hex, c.hex) << c.input.size() << " bytes";
  }
}

TEST(SystemText, MemrchrLooksOnlyAtTheFirstBytes) {
  const char data[] = "a/b/c/";
  EXPECT_EQ(nvc_system_memrchr(data, '/', 5), data + 3);
  EXPECT_EQ(nvc_system_memrchr(data, '/', 6), data + 5);
  EXPECT_EQ(nvc_system_memrchr(data, 'x', 6), nullptr);
  EXPECT_EQ(nvc_system_memrchr(data, 'a', 0), nullptr);
}

namespace {

void on_test_signal(int) {}

// Keeps signalling the target thread until told to stop, so that the signal
// cannot slip in before the sleep has started.
struct signaller {
  explicit signaller(pthread_t target) {
    struct sigaction action = {};
    action.sa_handler = on_test_signal;  // no SA_RESTART
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
    worker = std::thread([this, target] {
      while (!stop.load()) {
        pthread_kill(target, SIGUSR1);
        usleep(20000);
      }
    });
  }
  ~signaller() {
    stop.store(true);
    worker.join();
    sigaction(SIGUSR1, &previous, nullptr);
  }
  struct sigaction previous = {};
  std::atomic<bool> stop{false};
  std::thread worker;
};

}  // namespace

TEST(SystemSleep, ReturnsTrueWhenElapsedAndFalseWhenASignalCutsIt) {
  EXPECT_TRUE(nvc_system_sleep_ms(5));
  EXPECT_TRUE(nvc_system_sleep(0));

  signaller interrupt(pthread_self());
  EXPECT_FALSE(nvc_system_sleep(-1));  // would otherwise sleep for 68 years
  EXPECT_FALSE(nvc_system_sleep_ms(600000));
}

TEST(SystemShutdown, FlagStartsClearAndKeepsTheStoredValue) {
  EXPECT_EQ(nvc_system_is_shutdown(), 0);
  nvc_system_set_shutdown(1);
  EXPECT_EQ(nvc_system_is_shutdown(), 1);
  nvc_system_set_shutdown(0);
  EXPECT_EQ(nvc_system_getpid(), getpid());
}

TEST(SystemThread, JoinRecordsTheResultAndCanBeRepeated) {
  static int value = 0;
  nvc_system_thread *record =
      nvc_system_thread_create([](void *arg) -> void * { return arg; }, &value);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->joinable, 1);
  EXPECT_EQ(nvc_system_thread_join(record), &value);
  EXPECT_EQ(record->joinable, 0);
  EXPECT_EQ(nvc_system_thread_join(record), &value);
  nvc_system_thread_free(record);
}

TEST(SystemThread, FreeingAnUnjoinedRecordDetachesTheThread) {
  static std::atomic<bool> release{false};
  nvc_system_thread *record = nvc_system_thread_create(
      [](void *) -> void * {
        while (!release.load()) usleep(1000);
        return nullptr;
      },
      nullptr);
  pthread_t id = record->thread;
  nvc_system_thread_free(record);

  pthread_attr_t attributes;
  ASSERT_EQ(pthread_getattr_np(id, &attributes), 0);  // still running: the id is valid
  int state = -1;
  pthread_attr_getdetachstate(&attributes, &state);
  pthread_attr_destroy(&attributes);
  release.store(true);
  EXPECT_EQ(state, PTHREAD_CREATE_DETACHED);
}

TEST(SystemMutex, MutexesAreRecursiveAndExcludeOtherThreads) {
  nvc_system_mutex *mutex = nvc_system_mutex_create();
  EXPECT_EQ(nvc_system_mutex_lock(mutex), 0);
  EXPECT_EQ(nvc_system_mutex_lock(mutex), 0);
  EXPECT_EQ(nvc_system_lock(), 0);
  EXPECT_EQ(nvc_system_lock(), 0);

  int busy_own = -1;
  std::thread([&] { busy_own = pthread_mutex_trylock(mutex); }).join();
  EXPECT_EQ(busy_own, EBUSY);
  EXPECT_EQ(try_global_mutex_from_other_thread(), EBUSY);

  EXPECT_EQ(nvc_system_unlock(), 0);
  EXPECT_EQ(nvc_system_unlock(), 0);
  EXPECT_EQ(nvc_system_mutex_unlock(mutex), 0);
  EXPECT_EQ(nvc_system_mutex_unlock(mutex), 0);

  EXPECT_EQ(try_global_mutex_from_other_thread(), 0);

  nvc_system_mutex_destroy(&mutex);
  EXPECT_EQ(mutex, nullptr);
}

TEST(SystemMutex, UnlockingAMutexNotHeldIsFatal) {
  use_fresh_processes_for_death_tests();
  EXPECT_DEATH(nvc_system_unlock(), "Bad thread synchronization state: \\(1\\) ");
}

TEST(SystemEvent, WaitReleasesTheGlobalMutexUntilPosted) {
  ASSERT_TRUE(zrt_system_semaphore_init());
  alarm(60);  // a lost wake-up must fail the test, not hang it
  nvc_system_lock();
  std::thread poster([] {
    nvc_system_lock();  // only possible while the waiter has let go
    nvc_system_post_event();
    nvc_system_unlock();
  });
  nvc_system_wait_event();
  EXPECT_EQ(try_global_mutex_from_other_thread(), EBUSY);  // the waiter holds it again
  nvc_system_unlock();
  poster.join();
  alarm(0);
}

TEST_F(SharedLockTest, NestedLocksOpenTheFileOnceAndReleaseAtTheLastUnlock) {
  EXPECT_EQ(nvc_system_shared_lock.fd, -1);
  EXPECT_EQ(nvc_system_lock_shared(), 0);
  struct stat info;
  ASSERT_EQ(stat(lock_path_.c_str(), &info), 0);  // etc directory and file were created
  int fd = nvc_system_shared_lock.fd;
  EXPECT_GE(fd, 0);

  EXPECT_EQ(nvc_system_lock_shared(), 0);
  EXPECT_EQ(nvc_system_shared_lock.fd, fd);
  EXPECT_EQ(nvc_system_shared_lock.depth, 2);
  EXPECT_EQ(count_open_descriptors_of(lock_path_), 1);
  EXPECT_FALSE(other_process_can_lock(lock_path_));

  EXPECT_EQ(nvc_system_unlock_shared(), 0);
  EXPECT_EQ(nvc_system_shared_lock.depth, 1);
  EXPECT_FALSE(other_process_can_lock(lock_path_));

  EXPECT_EQ(nvc_system_unlock_shared(), 0);
  EXPECT_EQ(nvc_system_shared_lock.fd, -1);
  EXPECT_EQ(nvc_system_shared_lock.depth, 0);
  EXPECT_EQ(count_open_descriptors_of(lock_path_), 0);
  EXPECT_TRUE(other_process_can_lock(lock_path_));

  EXPECT_EQ(try_global_mutex_from_other_thread(), 0);
}

TEST_F(SharedLockTest, MoreUnlocksThanLocksEndTheProcess) {
  EXPECT_DEATH(
      {
        nvc_system_lock_shared();
        nvc_system_lock_shared();
        nvc_system_unlock_shared();
        nvc_system_unlock_shared();
        nvc_system_unlock_shared();
      },
      "Bad thread synchronization state: \\(1\\) Operation not permitted");
}

TEST_F(SharedLockTest, UnusableShareDirectoryIsFatal) {
  std::string file = share_dir_ + "/plain";
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string below_file = file + "/share";
  nvc_config_get_settings()->share_dir = const_cast<char *>(below_file.c_str());
  EXPECT_DEATH(nvc_system_lock_shared(),
               "Failed to aquire shared system lock: \\(20\\) Not a directory \\(not running as "
               "root or forgot --share-dir\\?\\)");
}

TEST_F(SharedLockTest, SecondProcessBlocksUntilTheHolderReleases) {
  int go[2];
  int report[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  // Forked before this process takes anything, so the child starts with a
  // free global mutex and a free shared lock of its own.
  pid_t pid = fork();
  if (pid == 0) {
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(2);
    nvc_system_lock_shared();
    if (write(report[1], "L", 1) != 1) _exit(3);
    nvc_system_unlock_shared();
    _exit(0);
  }
  close(go[0]);
  close(report[1]);

  nvc_system_lock_shared();
  // While this thread holds the file lock it also holds the global mutex.
  EXPECT_EQ(try_global_mutex_from_other_thread(), EBUSY);

  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_FALSE(wait_readable(report[0], 300)) << "child took the lock while it was held";
  nvc_system_unlock_shared();
  EXPECT_TRUE(wait_readable(report[0], 10000)) << "child never got the lock";

  int status = reap_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(go[1]);
  close(report[0]);
}

TEST_F(SharedLockTest, WaiterForTheFileLockHoldsTheGlobalMutex) {
  ASSERT_EQ(mkdir((share_dir_ + "/etc").c_str(), 0755), 0);
  int held[2];
  int release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(lock_path_.c_str(), O_CREAT | O_RDWR, 0666);
    if (fd < 0 || lockf(fd, F_LOCK, 0) != 0) _exit(2);
    if (write(held[1], "h", 1) != 1) _exit(3);
    char byte;
    if (read(release[0], &byte, 1) != 1) _exit(4);
    _exit(0);
  }
  ASSERT_TRUE(wait_readable(held[0], 10000));

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    nvc_system_lock_shared();
    acquired.store(true);
    nvc_system_unlock_shared();
  });
  // The waiter takes the global mutex first and keeps it while it blocks in lockf.
  bool mutex_taken = false;
  for (int i = 0; i < 500 && !mutex_taken; ++i) {
    if (pthread_mutex_trylock(&nvc_system_global_mutex) == 0) {
      pthread_mutex_unlock(&nvc_system_global_mutex);
      usleep(10000);
    } else {
      mutex_taken = true;
    }
  }
  EXPECT_TRUE(mutex_taken);
  EXPECT_FALSE(acquired.load());

  ASSERT_EQ(write(release[1], "r", 1), 1);
  int status = reap_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  for (int fd : {held[0], held[1], release[0], release[1]}) close(fd);
}
