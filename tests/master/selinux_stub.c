/* A stand-in for libselinux.so.1 with the four functions the master looks
 * up. Its state lives in the environment, so that it survives the exec by
 * which the master changes its domain:
 *   NV_SELINUX_STUB_ENABLED  "0": SELinux is disabled (default enabled);
 *   NV_SELINUX_STUB_CONTEXT  the process's context (default init_t); an
 *                            accepted exec context replaces it, as the exec
 *                            that follows would;
 *   NV_SELINUX_STUB_REFUSE   exec contexts containing this text are refused;
 *   NV_SELINUX_STUB_LOG      file that gets one line per call:
 *                            "<pid> <call> <argument>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *env_or(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value ? value : fallback;
}

static void record(const char *call, const char *argument) {
  const char *path = getenv("NV_SELINUX_STUB_LOG");
  if (!path) return;
  FILE *file = fopen(path, "a");
  if (!file) return;
  fprintf(file, "%d %s %s\n", (int)getpid(), call, argument);
  fclose(file);
}

int is_selinux_enabled(void) {
  int enabled = strcmp(env_or("NV_SELINUX_STUB_ENABLED", "1"), "0") != 0;
  record("is_selinux_enabled", enabled ? "1" : "0");
  return enabled;
}

int getcon_raw(char **context) {
  const char *current = env_or("NV_SELINUX_STUB_CONTEXT", "system_u:system_r:init_t:s0");
  record("getcon_raw", current);
  *context = strdup(current);
  return *context ? 0 : -1;
}

int setexeccon_raw(const char *context) {
  if (!context) {
    record("setexeccon_raw", "(default)");
    return 0;
  }
  const char *refuse = getenv("NV_SELINUX_STUB_REFUSE");
  if (refuse && *refuse && strstr(context, refuse)) {
    record("refused", context);
    return -1;
  }
  record("setexeccon_raw", context);
  setenv("NV_SELINUX_STUB_CONTEXT", context, 1);
  return 0;
}

void freecon(char *context) { free(context); }
