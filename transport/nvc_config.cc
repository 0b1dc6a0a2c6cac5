/*
 * Keeps the process-wide settings record, built with defaults during static initialization, along
 * with getters that read it. Most getters return its pointers as they stand, while the directory
 * getters turn null into "". Host types map to and from names through one table. The detected type
 * is probed once and cached under nvc_system_lock until it is cleared. The helpers that build
 * names, service paths and proxy values return text allocated with nvc_mem_alloc. Product
 * detection looks for marker files in the executable's directory. nvc_config_switch_controller
 * points the current controller at the primary or backup entries.
 */
#include "transport/nvc_config.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/nvc_system.h"
#include "transport/nvc_host_seam.h"
#include "transport/nvc_stored_config.h"

// The list is null-terminated, and its order decides which product wins when several product files
// exist. For example, kiv is checked before sorrel.
const char *const nvc_product_table[] = {"kiv", "sorrel", "pex", "dusk", "yo", nullptr};

namespace {

// SHA-1 of empty input: the connection id of a host without a certificate.
const uint8_t empty_input_sha1[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b,
                                      0x0d, 0x32, 0x55, 0xbf, 0xef, 0x95, 0x60,
                                      0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

struct host_type_name {
  nvc_config_host_type code;
  const char *name;
};

// Lookups run both ways. A code missing from the table gets the name "unknown", and the name
// "unknown" parses successfully to NVC_HOST_TYPE_UNKNOWN.
const host_type_name host_type_names[] = {
    {NVC_HOST_TYPE_STANDALONE, "standalone"}, {NVC_HOST_TYPE_AMAZON_EC2, "amazon_ec2"},
    {NVC_HOST_TYPE_CLOUDSTACK, "cloudstack"}, {NVC_HOST_TYPE_MS_AZURE, "ms_azure"},
    {NVC_HOST_TYPE_AMAZON_ECS, "amazon_ecs"}, {NVC_HOST_TYPE_UNKNOWN, "unknown"},
};

const char *host_type_to_name(nvc_config_host_type code) {
  for (const host_type_name &entry : host_type_names) {
    if (entry.code == code) return entry.name;
  }
  return "unknown";
}

nvc_config_settings make_defaults() {
  nvc_config_settings settings;
  nvc_config_settings_defaults(&settings);
  return settings;
}

// Built during static initialization, so daemon_mode reflects the parent process at load time.
nvc_config_settings g_settings = make_defaults();

const char *text_or_empty(const char *text) { return text ? text : ""; }

char *copy_text(const std::string &text) {
  // The copy includes the terminator, and the caller owns the result.
  char *copy = static_cast<char *>(nvc_mem_alloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

nvc_config_settings *nvc_config_get_settings() { return &g_settings; }

void nvc_config_settings_defaults(nvc_config_settings *settings) {
  // Zeroing first means every field not set below starts as 0 or null. For example, zero
  // controller ports print as "(protocol default)".
  memset(settings, 0, sizeof(*settings));
  settings->product = "";
  settings->product_word = "";
  settings->product_subword = "";
  memcpy(settings->reg_id_hash, empty_input_sha1, sizeof(empty_input_sha1));
  settings->cust_uuid = "00000000-0000-0000-0000-000000000000";
  settings->use_http = 1;
  settings->proxy = "";
  settings->use_https = 1;
  settings->https_verify_server = 1;
  settings->controller_host = NV_DEFAULT_CONTROLLER;
  settings->primary_controller_host = NV_DEFAULT_CONTROLLER;
  // A parent with process id 1 counts as daemon mode.
  settings->daemon_mode = getppid() == 1 ? 1 : 0;
  settings->prov_timeout = -1;
  settings->use_direct_transport = 1;
  settings->config_input = nvc_config_static_config_input();
}

const char *nvc_config_get_default_controller_host() { return NV_DEFAULT_CONTROLLER; }

// ---- getters

const char *nvc_config_get_root_dir() { return text_or_empty(g_settings.root_dirs[0]); }

const char *const *nvc_config_get_root_dirs() { return g_settings.root_dirs; }

const char *nvc_config_get_share_dir() { return text_or_empty(g_settings.share_dir); }

const char *nvc_config_get_base_reg_path() { return text_or_empty(g_settings.base_reg_paths[0]); }

const char *const *nvc_config_get_base_reg_paths() { return g_settings.base_reg_paths; }

const char *nvc_config_get_share_dir2() { return text_or_empty(g_settings.share_dir2); }

const char *nvc_config_get_host_cert_path() { return g_settings.host_cert_path; }

const char *nvc_config_get_host_key_path() { return g_settings.host_key_path; }

const char *nvc_config_get_instance_id() { return g_settings.instance_id; }

// Null parts become empty. For example, instance id "7" and suffix "_x" give "7_x.conf".
char *nvc_config_make_conf_entry_name(const char *suffix) {
  std::string name = text_or_empty(g_settings.instance_id);
  name += text_or_empty(suffix);
  name += ".conf";
  return copy_text(name);
}

nvc_kind nvc_config_get_kind() { return g_settings.kind; }

const char *nvc_config_get_kind_name() {
  switch (g_settings.kind) {
    case NVC_KIND_AGENT:
      return "agent";
    case NVC_KIND_LOCAL:
      return "local";
    case NVC_KIND_REMOTE:
      return "remote";
    default:
      return "unknown";
  }
}

const char *nvc_config_get_product_word() { return g_settings.product_word; }

const char *nvc_config_get_product_subword() { return g_settings.product_subword; }

const char *nvc_config_get_product() { return g_settings.product; }

const char *nvc_config_get_deployment_json() { return g_settings.deployment_json; }

const char *nvc_config_get_host_uuid() { return g_settings.host_uuid; }

const char *nvc_config_get_role_instance_uuid() { return g_settings.role_instance_uuid; }

nvc_config_inst_type nvc_config_get_inst_type_code() {
  // A non-agent is an appliance. An agent without a host UUID has no type; with a role-instance
  // UUID it is a role, and otherwise a host.
  if (g_settings.kind != NVC_KIND_AGENT) return NVC_INST_TYPE_APPLIANCE;
  if (!g_settings.host_uuid) return NVC_INST_TYPE_NONE;
  return g_settings.role_instance_uuid ? NVC_INST_TYPE_ROLE : NVC_INST_TYPE_HOST;
}

const char *nvc_config_get_reg_inst_type_name() {
  // The name follows the stored type. NONE is worked out again from the settings, but there an
  // agent without a host UUID is named "host" rather than having no type.
  switch (g_settings.inst_type) {
    case NVC_INST_TYPE_NONE:
      if (g_settings.kind != NVC_KIND_AGENT) return "appliance";
      return g_settings.host_uuid && g_settings.role_instance_uuid ? "role" : "host";
    case NVC_INST_TYPE_APPLIANCE:
      return "appliance";
    case NVC_INST_TYPE_ROLE:
      return "role";
    default:
      return "host";
  }
}

const char *nvc_config_get_cust_uuid() { return g_settings.cust_uuid; }

nvc_config_host_type nvc_config_get_host_type() {
  // A configured type takes precedence over the probe.
  if (g_settings.host_type != NVC_HOST_TYPE_UNKNOWN) return g_settings.host_type;
  return nvc_config_get_detected_host_type();
}

const char *nvc_config_get_host_type_name() {
  return host_type_to_name(nvc_config_get_host_type());
}

nvc_config_host_type nvc_config_get_detected_host_type() {
  // The probe can take long and is reached from several units; the mutex
  // makes one of them probe and the others wait for its answer.
  nvc_system_lock();
  if (g_settings.detected_host_type == NVC_HOST_TYPE_UNKNOWN) {
    g_settings.detected_host_type = nvc_host_detect_type();
  }
  nvc_config_host_type detected = g_settings.detected_host_type;
  nvc_system_unlock();
  return detected;
}

void nvc_config_clear_detected_host_type() {
  nvc_system_lock();
  // The next call to nvc_config_get_detected_host_type probes again.
  g_settings.detected_host_type = NVC_HOST_TYPE_UNKNOWN;
  nvc_system_unlock();
}

int32_t nvc_config_get_compression_level() { return g_settings.compression_level; }

uint8_t nvc_config_get_debug_http() { return g_settings.debug_http; }

const char *nvc_config_get_version() { return g_settings.version; }

const char *nvc_config_get_app_config_version() {
  return g_settings.get_app_config_version ? g_settings.get_app_config_version() : nullptr;
}

uint8_t nvc_config_get_self_update() { return g_settings.self_update; }

// Crash dumps are enabled only at the debug log level.
bool nvc_config_crash_dump_enabled() { return g_settings.log_config.level == nvc_log_level::debug; }

uint8_t nvc_config_is_master() { return g_settings.is_master; }

uint8_t nvc_config_get_use_direct_transport() { return g_settings.use_direct_transport; }

bool nvc_config_control_via_transport() {
  // All three conditions must hold: control via transport, slave mode and not master.
  return g_settings.control_via_transport && g_settings.slave_mode && !g_settings.is_master;
}

const char *nvc_config_get_controller_host() { return g_settings.controller_host; }

uint16_t nvc_config_get_controller_port() { return g_settings.controller_port; }

// ---- other operations

bool nvc_config_parse_host_type(const char *name, nvc_config_host_type *out) {
  *out = NVC_HOST_TYPE_UNKNOWN;
  if (!name) return false;
  for (const host_type_name &entry : host_type_names) {
    if (strcmp(entry.name, name) == 0) {
      *out = entry.code;
      return true;
    }
  }
  return false;
}

char *nvc_config_make_service_path(const char *service, const char *suffix) {
  // For example, service "svc", product "kiv", kind agent, instance "3" and suffix "x" give
  // "/svc/kiv/agent/3/x". An empty service gives "".
  if (!service || !*service) return copy_text("");
  std::string path = "/";
  path += service;
  path += "/";
  path += text_or_empty(g_settings.product);
  path += "/";
  path += nvc_config_get_kind_name();
  path += "/";
  path += text_or_empty(g_settings.instance_id);
  if (suffix && *suffix) {
    path += "/";
    path += suffix;
  }
  return copy_text(path);
}

std::string nvc_config_program_directory(const char *program_path) {
  program_path = text_or_empty(program_path);
  const char *slash = strrchr(program_path, '/');
  // The directory keeps its trailing slash: "/opt/nv/nv-updater" gives "/opt/nv/".
  if (slash) return std::string(program_path, static_cast<size_t>(slash - program_path + 1));
  char link[4096];
  // A bare program name falls back to the link for the running executable. readlink does not
  // terminate its output, so one byte is kept for the terminator, and a failed or empty read gives
  // "".
  ssize_t length = readlink("/proc/self/exe", link, sizeof(link) - 1);
  if (length <= 0) return "";
  link[length] = '\0';
  slash = strrchr(link, '/');
  return slash ? std::string(link, static_cast<size_t>(slash - link + 1)) : "";
}

const char *nvc_config_detect_product(const char *program_path, const char *kind_name) {
  // Without a directory the probe would look in the file-system root, where
  // no installer of this program puts its product file.
  std::string directory = nvc_config_program_directory(program_path);
  if (directory.empty()) return nullptr;
  // Candidate names follow the pattern nv-<product>-<kind>. The first existing file in table order
  // decides the product.
  for (const char *const *code = nvc_product_table; *code; ++code) {
    std::string candidate = directory + "/nv-" + *code + "-" + text_or_empty(kind_name);
    if (access(candidate.c_str(), F_OK) == 0) return *code;
  }
  return nullptr;
}

char *nvc_config_parse_proxy(const char *text) {
  text = text_or_empty(text);
  if (!*text) return copy_text("");
  // Text made only of digits is read as a number: any form of 0, such as "00", means no proxy
  // (""), and 1 means the system default (null). Other numbers and values that overflow are kept
  // as text.
  if (strspn(text, "0123456789") == strlen(text)) {
    errno = 0;
    unsigned long value = strtoul(text, nullptr, 10);
    if (errno == 0 && value == 0) return copy_text("");
    if (errno == 0 && value == 1) return nullptr;
  }
  return copy_text(text);
}

bool nvc_config_command_chosen(const nvc_config_settings *settings) {
  // True if any one of the six command flags is set.
  return settings->configure || settings->provision || settings->validate ||
         settings->print_config || settings->print_metadata || settings->print_prov_meta;
}

bool nvc_config_switch_controller(bool to_backup) {
  // Without a backup host nothing switches and the result is false. Switching back restores the
  // primary host and port.
  if (!g_settings.backup_controller_host || !*g_settings.backup_controller_host) return false;
  if (to_backup) {
    g_settings.controller_host = g_settings.backup_controller_host;
    g_settings.controller_port = g_settings.backup_controller_port;
  } else {
    g_settings.controller_host = g_settings.primary_controller_host;
    g_settings.controller_port = g_settings.primary_controller_port;
  }
  nvc_log_write("nvc_config_switch_controller", nvc_log_level::info, "NVC00336", 0, 0,
                "Switching the controller to %s:%hu.\n", g_settings.controller_host,
                g_settings.controller_port);
  return true;
}
