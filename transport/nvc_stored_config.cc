/*
 * Fills the process-wide settings record from stored entries and applies configuration sent by the
 * controller. Each stored value (controller pair, proxy, direct transport, host type, log file
 * cap) is taken only when the matching *_set flag is still clear; otherwise a trace line records
 * the refusal. The library configuration lives in one static config_input message. It is loaded
 * from a stored structured entry and passed to nvc_config_update, which applies log, compression
 * and host-type fields, can save the message, and then reconsiders crash-dump capture. Host and
 * proxy texts placed in the record are registered through keep_text, and a redirect rewrites the
 * stored home controller.
 */
#include "transport/nvc_stored_config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "proto/nvc_control_proto.pb.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_config.h"
#include "runtime/zrt_sysinfo.h"
#include "transport/nvc_config.h"
#include "transport/nvc_config_entry.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_lifecycle_seam.h"
#include "transport/nvc_transport.h"

namespace {

const char deployment_entry[] = "deployment.json";
const char library_config_suffix[] = ".nvc";
const uint16_t syslog_port = 514;

// Texts handed to the settings record stay allocated for the life of the
// process: other records (the log settings' syslog host, an open
// connection) may still point at a controller host after it is replaced.
// The list keeps them reachable.
struct kept_texts {
  // Grows by one slot for each kept text; entries are never removed or freed.
  char **items;
  size_t count;
};
kept_texts g_kept = {nullptr, 0};

// Takes ownership of text, appends it to g_kept and returns the same pointer, so callers can
// assign the result straight into the record.
const char *keep_text(char *text) {
  g_kept.items =
      static_cast<char **>(nvc_mem_realloc(g_kept.items, (g_kept.count + 1) * sizeof(char *)));
  g_kept.items[g_kept.count++] = text;
  return text;
}

// Keeps a duplicate made by nvc_mem_strdup, so the record does not depend on how long the config
// layer's returned text lives.
const char *keep_copy(const char *text) { return keep_text(nvc_mem_strdup(text)); }

// The deployment document as last read.
char *g_deployment_json = nullptr;

// Releases texts returned by the nvc_config_* name and path makers, so owned_text frees them on
// every return path.
struct free_deleter {
  void operator()(char *text) const { free(text); }
};
typedef std::unique_ptr<char, free_deleter> owned_text;

// Null and "" both count as empty.
bool is_empty(const char *text) { return !text || !*text; }

// Missing and empty entries both come back as null, so callers test only one pointer.
const char *non_empty_entry(const char *name) {
  const char *text = zrt_config_load_string_entry(name);
  return is_empty(text) ? nullptr : text;
}

// strtoul yields 0 for non-numeric text, and larger values wrap: "70000" becomes 70000 - 65536 =
// 4464.
uint16_t port_value(const char *text) {
  // Cut to 16 bits, as a stored port always was.
  return static_cast<uint16_t>(strtoul(text, nullptr, 10));
}

// Logged under nvc_config_init; the remote variant below uses nvc_config_update as its source
// name.
void refuse_stored(const char *setting) {
  nvc_log_write("nvc_config_init", nvc_log_level::trace, "NVC00102", 0, 0,
                "Ignoring stored %s due to command line override", setting);
}

void refuse_remote(const char *setting) {
  nvc_log_write("nvc_config_update", nvc_log_level::trace, "NVC00100", 0, 0,
                "Ignoring stored/remotely requested %s due to local override", setting);
}

// Any value other than syslog or embed is reported as stderr, including unknown modes.
const char *log_mode_name(int32_t mode) {
  switch (mode) {
    case log_mode_syslog:
      return "syslog";
    case log_mode_embed:
      return "embed";
    default:
      return "stderr";
  }
}

// Two nulls are equal; a null never equals a text.
bool same_text(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// When the current host is the backup's own pointer and not the primary's, the backup counts as
// current even if the texts match. Otherwise text and port decide: current "a":443 and primary
// "a":443 held in different buffers gives true.
bool current_controller_is_primary(const nvc_config_settings *settings) {
  if (settings->controller_host != settings->primary_controller_host &&
      settings->controller_host == settings->backup_controller_host) {
    return false;
  }
  return same_text(settings->controller_host, settings->primary_controller_host) &&
         settings->controller_port == settings->primary_controller_port;
}

// Reads the stored controller pair unless the command line gave one.
void load_stored_controller(nvc_config_settings *settings) {
  const char *default_host = nvc_config_get_default_controller_host();
  // The record's default points at the built-in name itself; only -H
  // replaces that pointer, so an untouched default still counts as unset.
  if (is_empty(settings->controller_host) || settings->controller_host == default_host) {
    const char *stored = non_empty_entry("home_controller_host");
    if (!stored) stored = non_empty_entry("controller_host");
    const char *host = keep_copy(stored ? stored : default_host);
    settings->primary_controller_host = settings->controller_host = host;
    settings->default_controller = strcmp(host, default_host) == 0 ? 1 : 0;
  }
  // Port 0 means unset, so a stored "0" leaves both ports at 0.
  if (settings->controller_port == 0) {
    const char *stored = non_empty_entry("home_controller_port");
    if (!stored) stored = non_empty_entry("controller_port");
    if (stored) settings->primary_controller_port = settings->controller_port = port_value(stored);
  }
  if (is_empty(settings->backup_controller_host)) {
    const char *stored = non_empty_entry("backup_controller_host");
    if (stored) settings->backup_controller_host = keep_copy(stored);
  }
  if (settings->backup_controller_port == 0) {
    const char *stored = non_empty_entry("backup_controller_port");
    if (stored) settings->backup_controller_port = port_value(stored);
  }
}

}  // namespace

// Returns the one message shared by loading, updating and the version lookup; callers change it in
// place.
nvc_control_proto::config_input *nvc_config_static_config_input() {
  // Built on first use, which static initialisation of the settings record
  // makes happen before main; destroyed at exit.
  static nvc_control_proto::config_input input;
  return &input;
}

// Only a non-zero stored "debug_log" counts; a missing or non-numeric entry parses to 0 and leaves
// the cap alone. Logging is reconfigured in every case.
void nvc_config_load_stored_log_file_cap() {
  log_config *log = &nvc_config_get_settings()->log_config;
  const char *stored = zrt_config_load_string_entry("debug_log");
  unsigned long mbytes = stored ? strtoul(stored, nullptr, 10) : 0;
  if (mbytes != 0) {
    if (log->log_file_mbytes_set) {
      refuse_stored("log_config.log_file_mbytes");
    } else {
      log->log_file_mbytes = static_cast<uint32_t>(mbytes);
      log->log_file_mbytes_set = 1;
    }
  }
  nvc_log_configure(log);
}

// The *_set flags that are already set win over stored entries, so values set earlier (the command
// line, by the log text) must be in place before this runs.
void nvc_config_load_stored_settings() {
  nvc_config_settings *settings = nvc_config_get_settings();
  load_stored_controller(settings);

  // An empty "use_proxy" entry still counts: it chooses no proxy.
  const char *proxy = zrt_config_load_string_entry("use_proxy");
  if (proxy) {
    if (settings->proxy_set) {
      refuse_stored("proxy_url");
    } else {
      char *parsed = nvc_config_parse_proxy(proxy);
      // A proxy text that fails to parse still marks the proxy as chosen, leaving it null.
      settings->proxy = parsed ? keep_text(parsed) : nullptr;
      settings->proxy_set = 1;
    }
  }

  const char *direct = non_empty_entry("use_direct_transport");
  if (direct) {
    if (settings->use_direct_transport_set) {
      refuse_stored("use_direct_transport");
    } else {
      // Any non-zero number enables direct transport; non-numeric text such as "yes" parses to 0
      // and disables it.
      settings->use_direct_transport = strtoul(direct, nullptr, 10) != 0 ? 1 : 0;
      settings->use_direct_transport_set = 1;
    }
  }

  nvc_config_host_type host_type = NVC_HOST_TYPE_UNKNOWN;
  // A host type that is unparseable or unknown leaves the record unchanged and is not counted as
  // refused.
  if (nvc_config_parse_host_type(zrt_config_load_string_entry("host_type"), &host_type) &&
      host_type != NVC_HOST_TYPE_UNKNOWN) {
    if (settings->host_type_set) {
      refuse_stored("host_type");
    } else {
      settings->host_type = host_type;
      settings->host_type_set = 1;
    }
  }
}

// Needs settings->kind and host_uuid to be set before it runs. On success the stored message is
// applied with save false, so the entry just read is not written back.
void nvc_config_load_stored_library_config() {
  nvc_config_settings *settings = nvc_config_get_settings();
  nvc_control_proto::config_input *input = nvc_config_static_config_input();
  owned_text name(nvc_config_make_conf_entry_name(library_config_suffix));
  if (!nvc_config_load_structured_entry(name.get(), input)) {
    // A parse failure may leave part of the message behind.
    input->Clear();
    nvc_log_write("nvc_config_init", nvc_log_level::trace, "NVC00101", 0, 0,
                  "Stored NVC library config is not available");
    return;
  }
  if ((settings->kind == NVC_KIND_AGENT || settings->kind == NVC_KIND_REMOTE) &&
      !settings->host_uuid) {
    // A host registered anew starts from the controller's next configuration.
    nvc_log_write("nvc_config_init", nvc_log_level::info, "NVC00109", 0, 0,
                  "Agent is not registered, ignoring stored NVC config");
    input->Clear();
    // Removing both stored copies keeps the stale configuration from being loaded again on the
    // next start.
    nvc_config_remove_entry(name.get());
    nvc_transport_remove_config();
    return;
  }
  nvc_config_update(*input, false);
  settings->config_applied = 1;
}

// A missing file is logged at trace level and any other read error at error level. On failure the
// record keeps pointing at the previous text.
void load_deployment_json() {
  nvc_config_settings *settings = nvc_config_get_settings();
  owned_text path(nvc_config_get_entry_path(deployment_entry));
  nvc_buffer data;
  nvc_buffer_init(&data, 4096);
  int error = nvc_buffer_read_file(&data, path.get(), false);
  if (error != 0) {
    nvc_log_write("load_deployment_json",
                  error == ENOENT ? nvc_log_level::trace : nvc_log_level::error, "NVC00088", 1,
                  error, "Failed to read data from config file %s", path.get());
  } else {
    free(g_deployment_json);
    // The extra byte holds the terminator, so an empty file gives "".
    g_deployment_json = static_cast<char *>(nvc_mem_alloc(data.len + 1));
    memcpy(g_deployment_json, data.data, data.len);
    g_deployment_json[data.len] = '\0';
    settings->deployment_json = g_deployment_json;
  }
  nvc_buffer_free(&data);
}

// A field is applied only when it differs from the record and its *_set flag is clear. The logger
// is reconfigured once, after all three log fields are checked.
void nvc_config_update(const nvc_control_proto::config_input &input, bool save) {
  nvc_config_settings *settings = nvc_config_get_settings();
  log_config *log = &settings->log_config;
  const nvc_config::config &config = input.config();
  bool log_changed = false;

  // Level and mode are compared even when the message lacks them, so the message's default values
  // can replace current ones.
  if (config.log_level() != log->level) {
    if (log->level_set) {
      refuse_remote("log_config.level");
    } else {
      log->level = config.log_level();
      nvc_log_write("nvc_config_update", nvc_log_level::trace, "NVC00102", 0, 0,
                    "Setting log level %d", log->level);
      log_changed = true;
    }
  }
  if (config.log_mode() != log->mode) {
    if (log->mode_set) {
      refuse_remote("log_config.mode");
    } else {
      log->mode = config.log_mode();
      nvc_log_write("nvc_config_update", nvc_log_level::trace, "NVC00103", 0, 0,
                    "Setting internal log mode to %s", log_mode_name(log->mode));
      if (log->mode == log_mode_syslog) {
        // The syslog host points at the current controller text, which is why replaced host texts
        // are kept alive.
        log->syslog_host = settings->controller_host;
        log->syslog_port = syslog_port;
      }
      log_changed = true;
    }
  }
  if (config.has_log_buf_size() && config.log_buf_size() != log->max_buffer_size) {
    if (log->max_buffer_size_set) {
      refuse_remote("log_config.max_buffer_size");
    } else {
      log->max_buffer_size = config.log_buf_size();
      nvc_log_write("nvc_config_update", nvc_log_level::trace, "NVC00104", 0, 0,
                    "Setting embedded log buffer size to %llu",
                    static_cast<unsigned long long>(log->max_buffer_size));
      log_changed = true;
    }
  }
  if (log_changed) nvc_log_configure(log);

  if (config.compress_level() != settings->compression_level) {
    if (settings->compression_level_set) {
      refuse_remote("compression_level");
    } else {
      settings->compression_level = config.compress_level();
      nvc_log_write("nvc_config_update", nvc_log_level::trace, "NVC00105", 0, 0,
                    "Setting compression level %d", settings->compression_level);
    }
  }

  // A host type of 0 is never applied, even when present.
  if (config.has_host_type() && config.host_type() != 0 &&
      static_cast<nvc_config_host_type>(config.host_type()) != settings->host_type) {
    if (settings->host_type_set) {
      refuse_remote("host_type");
    } else {
      settings->host_type = static_cast<nvc_config_host_type>(config.host_type());
      nvc_log_write("nvc_config_update", nvc_log_level::trace, "NVC00108", 0, 0,
                    "Setting host type to %s", nvc_config_get_host_type_name());
      nvc_host_mark_metadata_dirty();
    }
  }

  if (save) {
    owned_text name(nvc_config_make_conf_entry_name(library_config_suffix));
    if (nvc_config_store_structured_entry(name.get(), input)) {
      nvc_control_proto::config_input *kept = nvc_config_static_config_input();
      // Copying is skipped when the caller passed the static message itself.
      if (kept != &input) kept->CopyFrom(input);
      settings->config_applied = 1;
    } else {
      nvc_log_write("nvc_config_update", nvc_log_level::warning, "NVC00106", 0, 0,
                    "Failed to save NVC library config");
    }
  }
  // Runs whether or not the message was saved, so a level change sent by the controller can switch
  // capture at once.
  update_crash_dump_mode();
}

// Debug log level means capture on, any other level means off. Example: decided 1, enabled 1 and
// level debug returns early without taking the lock. Until a configuration is applied or the level
// is set locally, nothing is decided.
void update_crash_dump_mode() {
  nvc_config_settings *settings = nvc_config_get_settings();
  if (!settings->is_master) return;
  // A one-shot command ends the process without switching capture back:
  // the host's core-dump settings belong to the running master alone.
  if (nvc_config_command_chosen(settings)) return;
  bool debug = settings->log_config.level == nvc_log_level::debug;
  if (settings->crash_dump_decided && (settings->crash_dump_enabled != 0) == debug) return;
  if (!settings->config_applied && !settings->log_config.level_set) return;

  nvc_system_lock_shared();
  // On the first decision enable or disable is always called, even when crash_dump_enabled already
  // matches.
  if (debug && (!settings->crash_dump_enabled || !settings->crash_dump_decided)) {
    nvc_log_write("update_crash_dump_mode", nvc_log_level::info, "NVC00124", 0, 0,
                  "Enabling crash dump capture");
    nvc_system_enable_nv_coredump();
    settings->crash_dump_enabled = 1;
  } else if (!debug && (settings->crash_dump_enabled || !settings->crash_dump_decided)) {
    nvc_log_write("update_crash_dump_mode", nvc_log_level::info, "NVC00125", 0, 0,
                  "Disabling crash dump capture");
    nvc_system_disable_nv_coredump();
    settings->crash_dump_enabled = 0;
  }
  // Written under the shared lock together with crash_dump_enabled.
  settings->crash_dump_decided = 1;
  nvc_system_unlock_shared();
}

const char *nvc_config_get_config_version() {
  const nvc_config_settings *settings = nvc_config_get_settings();
  const nvc_control_proto::config_input *input = nvc_config_static_config_input();
  // Null until a configuration is applied or when it carries no version; the text belongs to the
  // static message and changes with it.
  if (!settings->config_applied || !input->has_config_version()) return nullptr;
  return input->config_version().c_str();
}

void nvc_config_process_redirect_url(const char *host, uint16_t port) {
  if (is_empty(host)) return;
  char port_text[8];
  // At most five digits plus the terminator, which fits in eight bytes.
  nvc_system_snprintf(port_text, sizeof(port_text), "%hu", port);
  bool stored = zrt_config_store_string_entry("home_controller_port", port_text);
  // Both entries are attempted even if the port fails, and either failure logs one error.
  stored = zrt_config_store_string_entry("home_controller_host", host) && stored;
  if (!stored) {
    nvc_log_write("nvc_config_process_redirect_url", nvc_log_level::error, "NVC00334", 0, 0,
                  "Failed to store home controller info from redirect url %s:%hu", host, port);
  }
  nvc_config_settings *settings = nvc_config_get_settings();
  // Tested before the primary is replaced, because afterwards the comparison would use the new
  // values.
  bool primary_is_current = current_controller_is_primary(settings);
  // The old primary text stays in the kept list, so pointers still holding it, such as the syslog
  // host, remain valid.
  settings->primary_controller_host = keep_copy(host);
  settings->primary_controller_port = port;
  if (primary_is_current) {
    settings->controller_host = settings->primary_controller_host;
    settings->controller_port = port;
  }
}
