/*
 * Runs the one-shot command-line commands and ends the process. nvc_commands_run checks the
 * settings flags in a fixed order, runs one command, flushes both streams and exits with that
 * command's code. configure copies the settings into stored configuration entries. provision
 * retries provisioning within a time budget while holding the machine-wide lock, switching between
 * the primary and backup controller after request errors. The print commands write to stdout. The
 * clock and sleep pointers form a test seam that nvc_commands_set_time fills in; only provision
 * reads them.
 */
#include "transport/nvc_commands.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "proto/nvc_provision.pb.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_url_mask.h"
#include "runtime/zrt_config.h"
#include "transport/nvc_host_view.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_socket.h"
#include "transport/nvc_transport.h"

namespace {

// Printed in place of a setting that is null.
const char kUndefined[] = "<undefined>";

// Null means the real time() and nvc_system_sleep; nvc_commands_set_time replaces both.
nvc_provision_clock_fn g_clock = nullptr;
nvc_commands_sleep_fn g_sleep = nullptr;

int64_t now_seconds() { return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr)); }

// provision ignores the result of the wait and checks for shutdown itself afterwards.
bool wait_seconds(int32_t seconds) {
  return g_sleep ? g_sleep(seconds) : nvc_system_sleep(seconds);
}

// Null and "" both count as not set.
bool is_empty(const char *text) { return !text || !*text; }

const char *or_undefined(const char *text) { return text ? text : kUndefined; }

const char *yes_no(bool value) { return value ? "true" : "false"; }

// Only the last four characters of a secret are ever shown; a secret of four
// characters or fewer shows none of them.
std::string masked(const char *secret) {
  size_t length = strlen(secret);
  std::string text(length, '*');
  if (length > 4) text.replace(length - 4, 4, secret + length - 4);
  return text;
}

const char *log_level_name(int32_t level) {
  // The index is the level minus critical, so the names must stay in the order of the level values
  // from critical to debug. Any level outside that range prints as "unknown".
  static const char *const names[] = {"critical", "error", "warning", "info", "trace", "debug"};
  if (level < nvc_log_level::critical || level > nvc_log_level::debug) return "unknown";
  return names[level - nvc_log_level::critical];
}

// ---- configure

// The home entries of a redirect would win over the configured controller
// at the next start.
bool remove_home_controller() {
  // Both removals run even when the first fails. The result is true only if both succeed, because
  // the second call is evaluated before removed is read.
  bool removed = zrt_config_remove_entry("home_controller_port");
  return zrt_config_remove_entry("home_controller_host") && removed;
}

bool store_port(const char *name, uint16_t port) {
  // Eight bytes hold the longest port, "65535", plus its terminator.
  char text[8];
  snprintf(text, sizeof(text), "%hu", port);
  return zrt_config_store_string_entry(name, text);
}

int configure(const nvc_config_settings *s) {
  // Every store is written as "call && ok", so each entry is still attempted after an earlier
  // failure, and a single failure makes the whole command fail. An empty host or a zero port means
  // not set and leaves the stored entry as it is.
  bool ok = true;
  if (!is_empty(s->primary_controller_host)) {
    ok = zrt_config_store_string_entry("controller_host", s->primary_controller_host) && ok;
    // Only the primary controller's host and port clear the home entries; the backup entries do
    // not touch them.
    ok = remove_home_controller() && ok;
  }
  if (s->primary_controller_port != 0) {
    ok = store_port("controller_port", s->primary_controller_port) && ok;
    ok = remove_home_controller() && ok;
  }
  if (!is_empty(s->backup_controller_host))
    ok = zrt_config_store_string_entry("backup_controller_host", s->backup_controller_host) && ok;
  if (s->backup_controller_port != 0)
    ok = store_port("backup_controller_port", s->backup_controller_port) && ok;
  // The only entry that other programs read under the shared lock; the
  // store takes it.
  if (s->api_key) ok = nvc_config_store_api_key(s->api_key) && ok;

  // A proxy URL may carry a password: owner-only from the first byte, as
  // the API key is.
  const char *proxy = !s->proxy ? "1" : !*s->proxy ? "0" : s->proxy;
  // The proxy's three states are written as "1" for the system default (null), "0" for no proxy
  // ("") and otherwise the URL itself. nvc_config_parse_proxy reads "0" and "1" back into "" and
  // null.
  ok = zrt_config_store_entry_to(nvc_config_get_root_dir(), "use_proxy", proxy,
                                 static_cast<int32_t>(strlen(proxy)), 0,
                                 ZRT_CONFIG_MODE_OWNER_ONLY) &&
       ok;
  char mbytes[16];
  // Sixteen bytes hold the decimal form of any 32-bit unsigned value.
  snprintf(mbytes, sizeof(mbytes), "%u", s->log_config.log_file_mbytes);
  ok = zrt_config_store_string_entry("debug_log", mbytes) && ok;
  ok = zrt_config_store_string_entry("use_direct_transport", s->use_direct_transport ? "1" : "0") &&
       ok;
  // The configured type, never a probed one: "unknown" keeps the probing.
  const char *host_type =
      s->host_type == NVC_HOST_TYPE_UNKNOWN ? "unknown" : nvc_config_get_host_type_name();
  ok = zrt_config_store_string_entry("host_type", host_type) && ok;

  // Failure is reported on stderr and success on stdout.
  if (!ok) {
    fputs("Error while saving configuration settings\n", stderr);
    return NVC_COMMAND_EXIT_FAILED;
  }
  fputs("*** configuration settings saved ***\n", stdout);
  return NVC_COMMAND_EXIT_OK;
}

// ---- provision

int provision_failed(const char *routine, int code) {
  // The ", try again" hint is added only for a host that is not yet claimed. The code is returned
  // unchanged so that callers can return this call directly.
  nvc_log_write(routine, nvc_log_level::error, "NVC00079", 0, 0, "Could not provision the host%s",
                code == NVC_COMMAND_EXIT_NOT_CLAIMED ? ", try again" : "");
  return code;
}

// Holds the machine-wide lock from the credentials check to its end, waits
// included, so that no other program of the host provisions or touches the
// credentials meanwhile.
int provision(const nvc_config_settings *s) {
  static const char routine[] = "nvc_commands_provision";
  const int64_t start = now_seconds();
  nvc_system_lock_shared();
  // With HTTPS, existing credentials stop the command before any attempt. The lock is released on
  // this path and on every other return.
  if (s->use_https && nvc_config_has_credentials()) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00118", 0, 0,
                  "Cannot automatically provision an already provisioned host");
    nvc_system_unlock_shared();
    return provision_failed(routine, NVC_COMMAND_EXIT_FAILED);
  }

  nvc_provision::error_description error;
  // This is set before the first attempt, since the time left is computed from start and this
  // error.
  error.set_retry_timeout(120);
  bool to_backup = false;
  bool not_deployed = false;
  for (;;) {
    // before is the budget at the start of the attempt and left is the budget after it. Together
    // they decide whether to stop.
    uint32_t before = nvc_config_provision_time_left(start, error);
    if (nvc_config_provision_host(before, &error)) {
      nvc_system_unlock_shared();
      return NVC_COMMAND_EXIT_OK;
    }
    // The last attempt's value chooses the exit code: not claimed or failed.
    not_deployed = nvc_autoclaim_is_not_deployed(error);
    uint32_t left = nvc_config_provision_time_left(start, error);
    // Only a not-deployed answer or a request error is worth another attempt; any other error ends
    // the loop at once.
    bool request_error = error.error_code() == "request_error";
    // Checked before and after each attempt: the attempt during which the
    // budget ran out is followed by one more.
    if ((left == 0 && before == 0) || (!not_deployed && !request_error)) break;

    // The wait never exceeds what is left. For example, a hint of 30 with 10 seconds left gives a
    // 10-second wait.
    uint32_t wait = std::min(left, error.retry_wait_hint());
    nvc_log_write(routine, nvc_log_level::info, "NVC00127", 0, 0,
                  "Will make another attempt in %u seconds of %u left", wait, left);
    if (request_error) {
      // Each request error flips between backup and primary. Without a backup host the switch
      // changes nothing, but the flag still flips.
      to_backup = !to_backup;
      nvc_config_switch_controller(to_backup);
    }
    // The wait is a uint32 and the sleep takes an int32, so it is clamped to INT32_MAX first.
    wait_seconds(static_cast<int32_t>(std::min<uint32_t>(wait, INT32_MAX)));
    // A shutdown during the wait ends the retries and reports failure.
    if (nvc_system_is_shutdown()) break;
  }
  nvc_system_unlock_shared();
  return provision_failed(routine,
                          not_deployed ? NVC_COMMAND_EXIT_NOT_CLAIMED : NVC_COMMAND_EXIT_FAILED);
}

// ---- print-config

void print_port(const char *name, uint16_t port) {
  // A zero port means not set.
  if (port != 0) {
    printf("%s = %hu\n", name, port);
  } else {
    printf("%s = (protocol default)\n", name);
  }
}

int print_config(const nvc_config_settings *s) {
  // The optional hook runs first, then the transport's own configuration, then this section.
  if (s->on_print_config) s->on_print_config();
  nvc_transport_print_config();
  printf("\n*** nvc config ***\n\n");
  printf("product = %s\n", s->product);
  printf("mode = %s\n", nvc_config_get_kind_name());
  // Credentials and host identity are shown only for the agent and remote kinds. The API key is
  // masked like any secret.
  if (s->kind == NVC_KIND_AGENT || s->kind == NVC_KIND_REMOTE) {
    printf("    api_key = %s\n", s->api_key ? masked(s->api_key).c_str() : kUndefined);
    printf("    host_uuid = %s\n", or_undefined(s->host_uuid));
    printf("    role_inst_uuid = %s\n", or_undefined(s->role_instance_uuid));
    printf("    host_type = %s\n", nvc_config_get_host_type_name());
  }
  printf("instance_id = %s\n", s->instance_id);
  printf("log_level = %s\n", log_level_name(s->log_config.level));
  printf("log_file_mbytes = %u\n", s->log_config.log_file_mbytes);
  printf("controller_host = %s\n", or_undefined(s->controller_host));
  print_port("controller_port", s->controller_port);
  if (!is_empty(s->backup_controller_host)) {
    printf("backup_controller_host = %s\n", s->backup_controller_host);
    print_port("backup_controller_port", s->backup_controller_port);
  }
  printf("use_direct_transport = %s\n", yes_no(s->use_direct_transport));
  // The list stops at the first null entry or after NVC_CONFIG_MAX_ROOT_DIRS entries.
  for (int i = 0; i < NVC_CONFIG_MAX_ROOT_DIRS && s->root_dirs[i]; ++i)
    printf("%d. base directory = %s\n", i, s->root_dirs[i]);
  printf("shared directory = %s\n", s->share_dir);
  printf("compression_level = %d\n", s->compression_level);
  printf("use_http = %s\n", yes_no(s->use_http));
  if (s->use_http) {
    printf("controller_url_path = %s\n", or_undefined(s->controller_url_path));
    // The same three proxy states that configure stores. Any password in the URL is masked before
    // printing.
    std::string proxy = !s->proxy ? "(system default)" : !*s->proxy ? "(none)" : s->proxy;
    nvc_url_mask_password(&proxy);
    printf("proxy = %s\n", proxy.c_str());
    printf("reg_inst_type = %s\n", nvc_config_get_reg_inst_type_name());
    printf("use_https = %s\n", yes_no(s->use_https));
    // With HTTPS the key, certificate and CA paths are shown; without it, the customer UUID is
    // shown.
    if (s->use_https) {
      printf("    host_key_path = %s\n", or_undefined(s->host_key_path));
      printf("    host_cert_path = %s\n", or_undefined(s->host_cert_path));
      printf("    https_verify_server = %s\n", yes_no(s->https_verify_server));
      if (s->https_verify_server)
        printf("        ca_cert_path = %s\n", or_undefined(s->ca_cert_path));
    } else {
      printf("    cust_uuid = %s\n", or_undefined(s->cust_uuid));
    }
    printf("\n");
  }
  return NVC_COMMAND_EXIT_OK;
}

// ---- print-prov-meta

// The token is a claim of identity: wiped before its storage goes.
struct wiped_buffer : nvc_buffer_owner {
  // Starts empty. The fetch below fills both buffers, and both the body and the token are wiped.
  wiped_buffer() : nvc_buffer_owner(0, true) {}
};

int print_prov_meta() {
  printf("X-Norvane-Inst-Type: %s\n", nvc_config_get_reg_inst_type_name());
  wiped_buffer body;
  wiped_buffer token;
  if (nvc_autoclaim_fetch_registration_body_identity_token(-1, &body.buf, &token.buf)) {
    const char *token_text = reinterpret_cast<const char *>(token.buf.data);
    // The token is masked like the API key, so at most its last four characters show.
    printf("X-Norvane-Identity-Token: %s\n", token.buf.len ? masked(token_text).c_str() : "");
    if (body.buf.len) {
      // The body is written by its length rather than as a C string.
      fwrite(body.buf.data, 1, body.buf.len, stdout);
      fputc('\n', stdout);
    }
  }
  // What would be sent is shown as far as it could be built.
  return NVC_COMMAND_EXIT_OK;
}

// ---- validate and print-metadata

int validate(const nvc_config_settings *s) {
  // The command's result goes to stdout either way; only the exit code tells the two outcomes
  // apart.
  if (nvc_config_validate_key(s->api_key)) {
    fputs("Provided api_key matches with the one used during provisioning.\n", stdout);
    return NVC_COMMAND_EXIT_OK;
  }
  fputs("Provided api_key does not match provisioned one. \n", stdout);
  return NVC_COMMAND_EXIT_FAILED;
}

int print_metadata() {
  if (!nvc_host_fetch_metadata()) {
    fputs("Failed to read host metadata", stderr);
    return NVC_COMMAND_EXIT_FAILED;
  }
  printf("\n*** host metadata ***\n\n");
  // stdio is flushed so that the header is out before nvc_host_print_metadata writes its own
  // output.
  fflush(stdout);
  nvc_host_print_metadata();
  return NVC_COMMAND_EXIT_OK;
}

}  // namespace

void nvc_commands_run(const nvc_config_settings *s) {
  // With no command named, start-up continues as normal.
  if (!nvc_config_command_chosen(s)) return;
  int code;
  // configure only writes stored entries, so it skips the network set-up below.
  if (s->configure) {
    code = configure(s);
  } else {
    // The library's network set-up comes after start-up, which these
    // commands end; those that reach a peer need libcurl and the cookie
    // share now. A failure is logged there and shows as a failed request.
    nvc_socket_init();
    if (s->provision) {
      code = provision(s);
    } else if (s->print_config) {
      code = print_config(s);
    } else if (s->print_prov_meta) {
      code = print_prov_meta();
    } else if (s->validate) {
      code = validate(s);
    } else {
      // nvc_config_command_chosen has already confirmed that one flag is set, so print-metadata is
      // the remaining case.
      code = print_metadata();
    }
  }
  fflush(stdout);
  fflush(stderr);
  // exit does not return, so each command ends the process here.
  exit(code);
}

void nvc_commands_set_time(nvc_provision_clock_fn clock, nvc_commands_sleep_fn sleep) {
  g_clock = clock;
  g_sleep = sleep;
  // The clock also goes to provisioning, so that the command's budget and provisioning's timing
  // count the same seconds.
  nvc_provision_set_clock(clock);
}
