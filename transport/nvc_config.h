// The process-wide settings record, its getters, and the small vocabularies
// the settings use everywhere: program kinds, product codes, host types and
// registration instance types.
#pragma once

#include <stdint.h>

#include <string>

#include "runtime/nvc_config_view.h"
#include "runtime/nvc_log.h"

#define NVC_CONFIG_MAX_ROOT_DIRS 7
#define NVC_CONFIG_MAX_BASE_REG_PATHS 6

// Host types; 3 and 4 are unused.
typedef uint32_t nvc_config_host_type;
enum : nvc_config_host_type {
  NVC_HOST_TYPE_UNKNOWN = 0,
  NVC_HOST_TYPE_STANDALONE = 1,
  NVC_HOST_TYPE_AMAZON_EC2 = 2,
  NVC_HOST_TYPE_CLOUDSTACK = 5,
  NVC_HOST_TYPE_MS_AZURE = 6,
  NVC_HOST_TYPE_AMAZON_ECS = 7,
};

// Registration instance types, sent as "X-Norvane-Inst-Type".
typedef int32_t nvc_config_inst_type;
enum : nvc_config_inst_type {
  NVC_INST_TYPE_NONE = 0,
  NVC_INST_TYPE_HOST = 1,
  NVC_INST_TYPE_ROLE = 2,
  NVC_INST_TYPE_APPLIANCE = 3,
};

namespace nvc_control_proto {
class config_input;
}

typedef const char *(*nvc_config_app_config_version_fn)();
typedef void (*nvc_config_print_config_fn)();

// Texts taken from the command line or the program descriptor are referenced,
// not copied; null means no text, and the empty text is a valid value.
// Flags are 0 or 1.
struct nvc_config_settings {
  const char *product;
  nvc_kind kind;
  const char *product_word;
  const char *product_subword;
  // Up to seven root directories followed by a null end mark.
  char *root_dirs[NVC_CONFIG_MAX_ROOT_DIRS + 1];
  char *share_dir;
  // Only the first slot is ever set.
  char *base_reg_paths[NVC_CONFIG_MAX_BASE_REG_PATHS + 1];
  char *share_dir2;
  const char *instance_id;
  struct log_config log_config;
  // Wiped before its storage is released.
  char *api_key;
  uint8_t api_key_set;
  char *host_uuid;
  char *role_instance_uuid;
  uint8_t reg_id_hash[20];
  nvc_config_inst_type inst_type;
  const char *cust_uuid;
  nvc_config_host_type host_type;
  uint8_t host_type_set;
  // Cache of the probed host type, guarded by nvc_system_global_mutex.
  nvc_config_host_type detected_host_type;
  int32_t compression_level;
  uint8_t compression_level_set;
  uint8_t use_http;
  // Empty: no proxy; null: the proxy environment variables; else a proxy URL.
  const char *proxy;
  uint8_t proxy_set;
  uint8_t use_https;
  uint8_t https_verify_server;
  // The current pair always equals the primary or the backup pair.
  const char *controller_host;
  uint16_t controller_port;
  const char *primary_controller_host;
  uint16_t primary_controller_port;
  const char *backup_controller_host;
  uint16_t backup_controller_port;
  const char *controller_url_path;
  const char *host_cert_path;
  const char *host_key_path;
  const char *ca_cert_path;
  uint8_t self_update;
  uint8_t slave_mode;
  uint8_t daemon_mode;
  uint8_t debug_http;
  uint8_t configure;
  uint8_t default_controller;
  uint8_t is_master;
  int32_t prov_timeout;
  uint8_t use_direct_transport;
  uint8_t use_direct_transport_set;
  uint8_t control_via_transport;
  const char *display_name;
  char *deployment_json;
  const char *version;
  nvc_config_app_config_version_fn get_app_config_version;
  uint8_t config_applied;
  // The library configuration last applied and saved: one message for the
  // life of the process (transport/nvc_stored_config.h); never null.
  nvc_control_proto::config_input *config_input;
  uint8_t crash_dump_decided;
  uint8_t crash_dump_enabled;
  nvc_config_print_config_fn on_print_config;
  // The one-shot command chosen on the command line.
  uint8_t validate;
  uint8_t print_config;
  uint8_t print_metadata;
  uint8_t provision;
  uint8_t print_prov_meta;
};

// The one settings record of the process.
nvc_config_settings *nvc_config_get_settings();
// Sets every field to its built-in default (zero, null or empty but where
// the record names another). Releases nothing the fields referenced.
void nvc_config_settings_defaults(nvc_config_settings *settings);
// The built-in default controller host name of this build.
const char *nvc_config_get_default_controller_host();

// ---- getters (results are borrowed from the record unless noted)
const char *nvc_config_get_base_reg_path();
const char *const *nvc_config_get_base_reg_paths();
const char *nvc_config_get_share_dir2();
const char *nvc_config_get_host_cert_path();
const char *nvc_config_get_host_key_path();
const char *nvc_config_get_instance_id();
// Allocates "<instance id><suffix>.conf"; the caller frees it.
char *nvc_config_make_conf_entry_name(const char *suffix);
const char *nvc_config_get_product_word();
const char *nvc_config_get_product_subword();
const char *nvc_config_get_product();
const char *nvc_config_get_deployment_json();
const char *nvc_config_get_host_uuid();
const char *nvc_config_get_role_instance_uuid();
nvc_config_inst_type nvc_config_get_inst_type_code();
const char *nvc_config_get_reg_inst_type_name();
const char *nvc_config_get_cust_uuid();
nvc_config_host_type nvc_config_get_host_type();
const char *nvc_config_get_host_type_name();
nvc_config_host_type nvc_config_get_detected_host_type();
void nvc_config_clear_detected_host_type();
int32_t nvc_config_get_compression_level();
uint8_t nvc_config_get_debug_http();
const char *nvc_config_get_version();
const char *nvc_config_get_app_config_version();
uint8_t nvc_config_get_self_update();
bool nvc_config_crash_dump_enabled();
uint8_t nvc_config_is_master();
uint8_t nvc_config_get_use_direct_transport();
bool nvc_config_control_via_transport();
const char *nvc_config_get_controller_host();
uint16_t nvc_config_get_controller_port();

// ---- other operations
// True for the six host-type names (exact case); out is 0 otherwise.
bool nvc_config_parse_host_type(const char *name, nvc_config_host_type *out);
// Allocates "/<service>/<product>/<kind>/<instance>[/<suffix>]", or the
// empty text for an empty service; the caller frees it.
char *nvc_config_make_service_path(const char *service, const char *suffix);
// Directory part of the program path with its trailing '/'. A bare name was
// found through PATH, so the running executable's own directory stands in:
// the program's local files (its log, its product file) belong next to it,
// never in the file-system root or wherever the process happens to start.
// Empty when neither is known.
std::string nvc_config_program_directory(const char *program_path);
// The first product code whose "nv-<code>-<kind>" sits in the program's
// directory, or null. The result points into nvc_product_table.
const char *nvc_config_detect_product(const char *program_path, const char *kind_name);
// "0" or "" gives the empty text (no proxy), "1" null (system default), any
// other text a copy (a proxy URL). The caller frees a non-null result.
char *nvc_config_parse_proxy(const char *text);
// The environment variable in which the master hands its children a
// "--proxy" value that holds a password: their command lines are readable
// by every local user, their environment only by its owner. It counts as
// "--proxy" when the command line has none, and is dropped at start-up so
// that nothing the program runs inherits it.
#define NVC_CONFIG_PROXY_VARIABLE "NV_MASTER_PROXY"
// Makes the backup (true) or primary (false) pair current; false without a
// backup host.
bool nvc_config_switch_controller(bool to_backup);
// Whether the command line chose a one-shot command (configure, provision,
// validate, print-config, print-metadata, print-prov-meta), which runs at
// the end of start-up and ends the process.
bool nvc_config_command_chosen(const nvc_config_settings *settings);
