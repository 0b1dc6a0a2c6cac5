/*
 * Builds the process settings record from the program descriptor and the command line, then lays
 * out the directories, checks the result, loads the stored settings and runs any one-shot command.
 * Only argv[1] can be a command word: help and version exit at once, and the other words set a
 * flag. Each later argument is looked up in the option table and applied by its handler, which
 * returns an empty text on success or a refusal that prints the usage and exits with status 1.
 * Several handlers keep pointers into argv or rewrite it in place. parse_context frees the value
 * that a repeated option replaces. In nvc_config_init the order matters: the proxy hand-off
 * variable is read after the options, the log is set up before stored entries, and check_config
 * runs before any entry is touched.
 */
#include "transport/nvc_config_init.h"

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lifecycle/nvc_program.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_namespace.h"
#include "runtime/nvc_system.h"
#include "runtime/zrt_config.h"
#include "transport/nvc_commands.h"
#include "transport/nvc_identity.h"
#include "transport/nvc_stored_config.h"

namespace {

// Exit code of the provision command when the asset is not yet claimed
// (EAGAIN), and the default provisioning budgets, as the usage text shows them.
const unsigned kClaimErrorExitCode = 11;
const unsigned kClaimRetrySeconds = 900;
const unsigned kOtherRetrySeconds = 120;

// Shared refusal of --port and --backup-port, printed before the usage text.
const char kPortRefusal[] = "Controller port must be between 1 and 65535 inclusive\n";

// A printf format. Its conversions, in order, take the program's base name, the display name, the
// default controller host and three unsigned numbers, which is the argument order in
// nvc_config_print_usage. Adding a conversion here means adding its argument there.
const char kUsageFirstBlock[] =
    "Usage: %s [command] [options]\n"
    "\n"
    "Available commands and their options:\n"
    "\n"
    "  configure\n"
    "    Updates and persists the following configuration options and quits. Any\n"
    "    omitted ones default to their currently configured values, or default\n"
    "    values if there are none. Running %s service must be\n"
    "    restarted for the new settings to take effect. Only the options listed\n"
    "    below for this command are saved.\n"
    "      --host, -H <name>            Controller host name (default is\n"
    "                                   %s).\n"
    "      --port, -P <number>          Controller port number (0-65535) (default is\n"
    "                                   0 = protocol default, normally 443).\n"
    "      --backup-host, -BH <name>    Backup controller host name. Used in case of\n"
    "                                   primary controller host is unavialable.\n"
    "      --backup-port, -BP <number>  Backup controller port number (0-65535)\n"
    "                                   (default is 0 = protocol default, normally\n"
    "                                   443).\n"
    "      --direct-transport <0|1>     0 = only use the controller host for data\n"
    "                                   transport; 1 = allow direct transport of\n"
    "                                   data to ingestion services where possible,\n"
    "                                   bypassing the controller host (default).\n"
    "      --host-type, -t <type>       Overrides host VM environment type. Valid\n"
    "                                   values are amazon_ec2, cloudstack, ms_azure,\n"
    "                                   amazon_ecs (AWS Fargate), standalone\n"
    "                                   (neither of the above), unknown (default,\n"
    "                                   detected by probing instance metadata\n"
    "                                   services). Configuring this option prevents\n"
    "                                   probing and uses only the metadata service\n"
    "                                   for the selected type (none for standalone),\n"
    "                                   which leads to errors if not available.\n"
    "      --proxy <0|1|URL>   0 = use direct connection (default); 1 = use\n"
    "                          http_proxy and related environment variables; URL =\n"
    "                          use the specified proxy URL for controller connection\n"
    "                          (supported types: http:// (default), socks4://,\n"
    "                          socks4a://, socks5://, socks5h://).\n"
    "      --key <key>         Specifies the new provisioning key, which is only\n"
    "                          used during the provisioning stage (default is the\n"
    "                          empty string).\n"
    "      --local-log-mb <N>  Enables at most N MB of local debug logging to the\n"
    "                          program directory (default is 0 = log only until the\n"
    "                          first successful check-in).\n"
    "\n"
    "  provision\n"
    "    Performs only the provisioning phase of the client setup and quits without\n"
    "    proceeding to register. Trying to provision an already provisioned client\n"
    "    results in an error. The value %u (EAGAIN) is returned as the exit code if\n"
    "    provisioning fails due to an asset claim error.\n"
    "      --prov-timeout <N>  Specifies the number of seconds to retry provisioning\n"
    "      --no-block          when it cannot be completed immediately (default is\n"
    "                          %u s for asset claim errors and %u s for other non-\n"
    "                          terminal errors unless overridden by the service).\n"
    "                          At least one attempt is made, so the total amount of\n"
    "                          time taken may be greater. The value 0 (--no-block)\n"
    "                          means making only one attempt.\n"
    "      Any options for the \"configure\" command can be used, but their values\n"
    "      are not locally persisted. Any unspecified options assume their\n"
    "      configured values.\n"
    "\n"
    "  validate\n"
    "    Compares provided api_key with the one used during provisioning.\n"
    "      --key <key>         Specifies the key to validate.\n"
    "\n"
    "  version\n"
    "    Prints the version and quits.\n"
    "\n"
    "  help\n"
    "    Outputs this help screen and quits.\n"
    "\n"
    "  ext-help\n"
    "    Outputs the help on extended commands and options and quits.\n"
    "\n";

// Its single %s takes kUsageInstType for the agent kind and the empty text for every other kind.
const char kUsageSecondBlock[] =
    "Other commands and options:\n"
    "  print-config\n"
    "    Prints configuration and quits.\n"
    "\n"
    "  print-metadata\n"
    "    Prints host metadata and quits.\n"
    "\n"
    "  print-prov-meta\n"
    "    Prints host auto-provisioning metadata and quits.\n"
    "\n"
    "  --log-level, -l <level>  Overrides internal log verbosity level (d[ebug],\n"
    "                           t[race], i[nfo], w[arning], e[rror], c[ritical]).\n"
    "                           Setting debug log level also enables crash dumps\n"
    "                           when not otherwise forbidden.\n"
    "  --instance-index, -i <N> Specifies the collector instance index (for remote\n"
    "                           collectors only).\n"
    "  --slave-mode, -s         Runs in slave mode, as if controlled by master.\n"
    "  --root-dir <path>        Specifies an alternative base data directory.\n"
    "  --share-dir <path>       Specifies an alternative shared data directory.\n"
    "  --daemon-mode, -d        Runs in daemonized mode, as if started by init.\n"
    "  --comp <N>               Overrides the compression level for outgoing\n"
    "                           payloads (0..9).\n"
    "  --no-https-verify-server Does not verify the controller server certificate\n"
    "                           (unsafe, for proxy/firewall troubleshooting only).\n"
    "  --debug-http             Outputs verbose info about HTTP(S) traffic.\n"
    "%s\n";

const char kUsageInstType[] =
    "  --inst-type <host|role>  Lets the host be provisioned as the specified\n"
    "                           instance type. Role identities are deprecated\n"
    "                           (use the autoclaim feature instead).\n";

// The customer UUID used when the command line gives no --cust-uuid.
const char kDefaultCustUuid[] = "00000000-0000-0000-0000-000000000000";

// The share directories start as empty texts; the store fills an empty one
// with its default. Writable storage, because the record's fields are.
char g_empty_share_dir[1];
// --share-dir also resets share_dir2 to this when its value has no comma, so a second directory
// from an earlier --share-dir does not survive.
char g_empty_share_dir2[1];

// What the parser allocated, so that a repeated option releases the value
// it replaces.
struct parse_context {
  // Supplies the name that --instance-index extends into an instance id.
  const nvc_program_descriptor *descriptor;
  // The text that settings->instance_id points to after --instance-index. It is freed when the
  // option repeats.
  char *owned_instance_id;
  // The last parsed proxy text. It can be null for "1", which free accepts. The NV_MASTER_PROXY
  // hand-off fills it as well.
  char *owned_proxy;
};

// The format attribute lets the compiler check every caller's arguments against its format text.
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sized to the result: a refusal repeats an argument of any length whole.
std::string format_text(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The copy is needed because the measuring call below consumes args, and the second vsnprintf
  // needs a fresh list.
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A length of zero, or a negative one from an encoding error, gives the empty text, which the
  // option handlers' callers read as "value taken".
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // size()+1 leaves room for the terminator, which std::string keeps at text[size()]. Example:
  // "Unknown host type: %s\n" with "xyz" measures 23, so 24 bytes are offered.
  if (length > 0) vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
}

const char *text_or_empty(const char *text) { return text ? text : ""; }

// Example: "/opt/x/bin/nv-a" gives "nv-a"; a path without '/' comes back whole, and null gives "".
const char *base_name(const char *path) {
  path = text_or_empty(path);
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Zeroes the key up to its terminator, frees it and clears the field; a null key makes it a no-op.
void wipe_api_key(nvc_config_settings *settings) {
  if (!settings->api_key) return;
  // volatile, so that the wipe of memory about to be freed is not elided.
  volatile char *byte = settings->api_key;
  while (*byte) *byte++ = 0;
  free(settings->api_key);
  settings->api_key = nullptr;
}

// ---- options: each returns the refusal text, empty when the value is taken

typedef std::string (*option_fn)(const char *value, nvc_config_settings *settings,
                                 parse_context *context);

// strtol without an end check: trailing text is ignored, so "443abc" gives 443. Non-numeric text
// gives 0, which is refused, as are "0" and "70000". *out is written only on success.
bool parse_port(const char *value, uint16_t *out) {
  long port = strtol(value, nullptr, 10);
  if (port < 1 || port > 65535) return false;
  *out = static_cast<uint16_t>(port);
  return true;
}

// Only the local and remote kinds take this option; the other kinds ignore it and still consume
// its value. Example: name "nv-col" with "3" gives "nv-col3". The value is cast to unsigned, so
// "-1" gives "nv-col4294967295".
std::string option_instance_index(const char *value, nvc_config_settings *settings,
                                  parse_context *context) {
  long index = strtol(value, nullptr, 10);
  if (settings->kind != NVC_KIND_LOCAL && settings->kind != NVC_KIND_REMOTE) return "";
  std::string id =
      format_text("%s%u", text_or_empty(context->descriptor->name), static_cast<unsigned>(index));
  free(context->owned_instance_id);
  context->owned_instance_id = nvc_mem_strdup(id.c_str());
  settings->instance_id = context->owned_instance_id;
  return "";
}

// Sets the primary and the current host together, which keeps the current pair equal to the
// primary one. The pointer refers into argv.
std::string option_host(const char *value, nvc_config_settings *settings, parse_context *) {
  settings->primary_controller_host = value;
  settings->controller_host = value;
  return "";
}

std::string option_port(const char *value, nvc_config_settings *settings, parse_context *) {
  uint16_t port = 0;
  if (!parse_port(value, &port)) return kPortRefusal;
  settings->primary_controller_port = port;
  settings->controller_port = port;
  return "";
}

// Leaves the current pair alone; it becomes current only through nvc_config_switch_controller.
std::string option_backup_host(const char *value, nvc_config_settings *settings, parse_context *) {
  settings->backup_controller_host = value;
  return "";
}

std::string option_backup_port(const char *value, nvc_config_settings *settings, parse_context *) {
  // Parses straight into the field; parse_port leaves it untouched when the value is refused.
  if (!parse_port(value, &settings->backup_controller_port)) return kPortRefusal;
  return "";
}

std::string option_direct_transport(const char *value, nvc_config_settings *settings,
                                    parse_context *) {
  // Accepts all-digit text with a value of 0 or 1 only. "01" gives 1, while "1x", "2" and the
  // empty text are refused. An overflowing value returns ULONG_MAX from strtoul and is refused as
  // well.
  size_t digits = strspn(value, "0123456789");
  if (digits == 0 || value[digits] != '\0' || strtoul(value, nullptr, 10) > 1) {
    return "Direct transport option must be 0 or 1\n";
  }
  settings->use_direct_transport = strtoul(value, nullptr, 10) ? 1 : 0;
  settings->use_direct_transport_set = 1;
  return "";
}

std::string option_key(const char *value, nvc_config_settings *settings, parse_context *) {
  // The empty text is refused, and so is a --key at the very end of the line, since the value then
  // defaults to "".
  if (!*value) return "Provisioning key must not be blank\n";
  // The old key is wiped before the new copy replaces it, so only one copy stays in memory.
  wipe_api_key(settings);
  settings->api_key = nvc_mem_strdup(value);
  settings->api_key_set = 1;
  return "";
}

std::string option_root_dir(const char *value, nvc_config_settings *settings, parse_context *) {
  // Replaces only the first root directory, by pointing into argv. zrt_config_init_root_dirs later
  // receives the whole array.
  settings->root_dirs[0] = const_cast<char *>(value);
  return "";
}

std::string option_share_dir(const char *value, nvc_config_settings *settings, parse_context *) {
  char *text = const_cast<char *>(value);
  // Splits at the first comma by writing '\0' into argv itself. Example: "a,b,c" gives share_dir
  // "a" and share_dir2 "b,c".
  char *comma = strchr(text, ',');
  settings->share_dir = text;
  if (comma) {
    *comma = '\0';
    settings->share_dir2 = comma + 1;
  } else {
    settings->share_dir2 = g_empty_share_dir2;
  }
  return "";
}

std::string option_comp(const char *value, nvc_config_settings *settings, parse_context *) {
  // Unchecked strtol: "5x" gives 5 and "x" gives 0. Both are accepted, because only the range 0..9
  // is enforced.
  long level = strtol(value, nullptr, 10);
  if (level < 0 || level > 9) return "Compression level must be between 0 and 9 inclusive\n";
  settings->compression_level = static_cast<int32_t>(level);
  settings->compression_level_set = 1;
  return "";
}

std::string option_no_https(const char *, nvc_config_settings *settings, parse_context *) {
  settings->use_https = 0;
  return "";
}

std::string option_no_https_verify_server(const char *, nvc_config_settings *settings,
                                          parse_context *) {
  settings->https_verify_server = 0;
  return "";
}

std::string option_proxy(const char *value, nvc_config_settings *settings, parse_context *context) {
  // nvc_config_parse_proxy maps "0" or "" to no proxy, "1" to null (the environment variables) and
  // anything else to a copy. proxy_set is raised even for null, so the command line's choice is
  // recorded.
  free(context->owned_proxy);
  context->owned_proxy = nvc_config_parse_proxy(value);
  settings->proxy = context->owned_proxy;
  settings->proxy_set = 1;
  return "";
}

std::string option_slave_mode(const char *, nvc_config_settings *settings, parse_context *) {
  settings->slave_mode = 1;
  return "";
}

std::string option_daemon_mode(const char *, nvc_config_settings *settings, parse_context *) {
  settings->daemon_mode = 1;
  return "";
}

std::string option_host_type(const char *value, nvc_config_settings *settings, parse_context *) {
  nvc_config_host_type code = NVC_HOST_TYPE_UNKNOWN;
  // nvc_config_parse_host_type matches exact case only, and the refusal echoes the value it got.
  if (!nvc_config_parse_host_type(value, &code))
    return format_text("Unknown host type: %s\n", value);
  settings->host_type = code;
  settings->host_type_set = 1;
  return "";
}

std::string option_log_level(const char *value, nvc_config_settings *settings, parse_context *) {
  int32_t level = 0;
  // Only the first character counts, so "debug", "d" and "dog" all select debug.
  switch (value[0]) {
    case 'c':
      level = nvc_log_level::critical;
      break;
    case 'e':
      level = nvc_log_level::error;
      break;
    case 'w':
      level = nvc_log_level::warning;
      break;
    case 'i':
      level = nvc_log_level::info;
      break;
    case 't':
      level = nvc_log_level::trace;
      break;
    case 'd':
      level = nvc_log_level::debug;
      break;
    default: {
      // An empty value reaches this branch as well and is refused as "Unknown log level: ".
      if (!isdigit(static_cast<unsigned char>(value[0]))) {
        return format_text("Unknown log level: %s\n", value);
      }
      // Leading digits are read and the rest is ignored. The result is clamped so that it lies
      // between the critical and the debug levels.
      long number = strtol(value, nullptr, 10);
      level = number < nvc_log_level::critical ? nvc_log_level::critical
              : number > nvc_log_level::debug  ? nvc_log_level::debug
                                               : static_cast<int32_t>(number);
    }
  }
  settings->log_config.level = level;
  settings->log_config.level_set = 1;
  return "";
}

std::string option_debug_http(const char *, nvc_config_settings *settings, parse_context *) {
  settings->debug_http = 1;
  return "";
}

std::string option_inst_type(const char *value, nvc_config_settings *settings, parse_context *) {
  static const struct {
    const char *name;
    nvc_config_inst_type code;
  } inst_types[] = {
      {"host", NVC_INST_TYPE_HOST},
      {"role", NVC_INST_TYPE_ROLE},
      {"appliance", NVC_INST_TYPE_APPLIANCE},
  };
  // Exact-case names only. "appliance" is accepted here too, and no _set flag is raised.
  for (const auto &entry : inst_types) {
    if (strcmp(entry.name, value) == 0) {
      settings->inst_type = entry.code;
      return "";
    }
  }
  return format_text("Unknown instance type: %s\n", value);
}

std::string option_cust_uuid(const char *value, nvc_config_settings *settings, parse_context *) {
  if (!*value) return "Customer UUID must not be empty\n";
  char *text = const_cast<char *>(value);
  // Upper-cases the value in place inside argv, so the record points at the altered argument.
  for (char *c = text; *c; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  settings->cust_uuid = text;
  return "";
}

std::string option_base_reg_path(const char *value, nvc_config_settings *settings,
                                 parse_context *) {
  // Only the first slot is written, by pointing into argv.
  settings->base_reg_paths[0] = const_cast<char *>(value);
  return "";
}

std::string option_local_log_mb(const char *value, nvc_config_settings *settings, parse_context *) {
  char *end = nullptr;
  unsigned long mbytes = strtoul(value, &end, 10);
  // Refused only when no number starts the value. Trailing text is ignored, and the result is
  // narrowed to 32 bits.
  if (end == value) return "--local-log-mb requires a numeric value\n";
  settings->log_config.log_file_mbytes = static_cast<uint32_t>(mbytes);
  settings->log_config.log_file_mbytes_set = 1;
  return "";
}

std::string option_prov_timeout(const char *value, nvc_config_settings *settings, parse_context *) {
  // Non-numeric text reads as 0, which has the same effect as --no-block.
  long seconds = strtol(value, nullptr, 10);
  if (seconds < 0) return "Provisioning retry timeout must be >= 0\n";
  // A budget beyond the field's range would wrap to a negative one, which
  // means "the service's value": keep it the longest budget instead.
  settings->prov_timeout = seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds);
  return "";
}

std::string option_no_block(const char *, nvc_config_settings *settings, parse_context *) {
  // A budget of zero means a single provisioning attempt.
  settings->prov_timeout = 0;
  return "";
}

struct option_entry {
  const char *short_name;  // null when the option has only its long form
  const char *long_name;
  bool takes_value;
  option_fn apply;
};

// Each entry whose takes_value is true consumes the next argument whatever it looks like, so
// "--host --port" sets the host to "--port".
const option_entry options[] = {
    {"-i", "--instance-index", true, option_instance_index},
    {"-H", "--host", true, option_host},
    {"-P", "--port", true, option_port},
    {"-BH", "--backup-host", true, option_backup_host},
    {"-BP", "--backup-port", true, option_backup_port},
    {nullptr, "--direct-transport", true, option_direct_transport},
    {nullptr, "--key", true, option_key},
    {nullptr, "--root-dir", true, option_root_dir},
    {nullptr, "--share-dir", true, option_share_dir},
    {nullptr, "--comp", true, option_comp},
    {nullptr, "--no-https", false, option_no_https},
    {nullptr, "--no-https-verify-server", false, option_no_https_verify_server},
    {nullptr, "--proxy", true, option_proxy},
    {"-s", "--slave-mode", false, option_slave_mode},
    {"-d", "--daemon-mode", false, option_daemon_mode},
    {"-t", "--host-type", true, option_host_type},
    {"-l", "--log-level", true, option_log_level},
    {nullptr, "--debug-http", false, option_debug_http},
    {nullptr, "--inst-type", true, option_inst_type},
    {nullptr, "--cust-uuid", true, option_cust_uuid},
    {nullptr, "--base-reg-path", true, option_base_reg_path},
    {nullptr, "--local-log-mb", true, option_local_log_mb},
    {nullptr, "--prov-timeout", true, option_prov_timeout},
    {nullptr, "--no-block", false, option_no_block},
};

// Exact, case-sensitive comparison against both forms; a "--name=value" spelling is not recognised
// and is refused as unknown.
const option_entry *find_option(const char *argument) {
  for (const option_entry &entry : options) {
    if ((entry.short_name && strcmp(entry.short_name, argument) == 0) ||
        strcmp(entry.long_name, argument) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// Prints the refusal, then the short usage, both on stderr, and exits with status 1.
[[noreturn]] void refuse(const char *program_path, const std::string &message) {
  fputs(message.c_str(), stderr);
  nvc_config_print_usage(stderr, program_path, false);
  exit(1);
}

// ---- command words: only argv[1] is one

enum class command_word { help, ext_help, flag };

struct command_entry {
  const char *word;
  command_word kind;
  // Pointer to the settings field that a flag word sets to 1; null for the help words.
  uint8_t nvc_config_settings::*flag;
};

// "--self-update" is listed here and not among the options, so it is honoured only as argv[1].
const command_entry commands[] = {
    {"help", command_word::help, nullptr},
    {"-h", command_word::help, nullptr},
    {"--help", command_word::help, nullptr},
    {"ext-help", command_word::ext_help, nullptr},
    {"--ext-help", command_word::ext_help, nullptr},
    {"configure", command_word::flag, &nvc_config_settings::configure},
    {"provision", command_word::flag, &nvc_config_settings::provision},
    {"validate", command_word::flag, &nvc_config_settings::validate},
    {"print-config", command_word::flag, &nvc_config_settings::print_config},
    {"-c", command_word::flag, &nvc_config_settings::print_config},
    {"print-metadata", command_word::flag, &nvc_config_settings::print_metadata},
    {"-m", command_word::flag, &nvc_config_settings::print_metadata},
    {"print-prov-meta", command_word::flag, &nvc_config_settings::print_prov_meta},
    {"--self-update", command_word::flag, &nvc_config_settings::self_update},
};

bool is_version_word(const char *argument) {
  return strcmp(argument, "version") == 0 || strcmp(argument, "-v") == 0;
}

// Returns the index of the first option argument.
int parse_command_word(int argc, char **argv, nvc_config_settings *settings) {
  // Returns argc (0 or 1) when there is no argv[1], 2 after a command word, and 1 when argv[1] is
  // not one, so that it is parsed as an option.
  if (argc < 2) return argc;
  for (const command_entry &entry : commands) {
    if (strcmp(entry.word, argv[1]) != 0) continue;
    switch (entry.kind) {
      case command_word::help:
      case command_word::ext_help:
        // Help goes to stdout and ends the process with status 0, before any later argument is
        // looked at.
        nvc_config_print_usage(stdout, argv[0], entry.kind == command_word::ext_help);
        exit(0);
      case command_word::flag:
        settings->*entry.flag = 1;
        return 2;
    }
  }
  return 1;
}

void parse_options(int first, int argc, char **argv, nvc_config_settings *settings,
                   parse_context *context) {
  for (int i = first; i < argc; ++i) {
    const option_entry *entry = find_option(argv[i]);
    if (!entry) refuse(argv[0], format_text("Unknown command-line parameter: %s\n", argv[i]));
    const char *value = "";
    // A value-taking option at the end of the line gets "". --key refuses it, while --host quietly
    // sets an empty host.
    if (entry->takes_value && i + 1 < argc) value = argv[++i];
    std::string refusal = entry->apply(value, settings, context);
    if (!refusal.empty()) refuse(argv[0], refusal);
  }
}

// ---- after the command line

void init_log_config(nvc_config_settings *settings, const char *program_path) {
  log_config &log = settings->log_config;
  // stderr output is kept only when the program runs interactively, meaning neither slave nor
  // daemon mode.
  log.stderr_too = settings->slave_mode || settings->daemon_mode ? 0 : 1;
  if (!log.level_set) {
    // Without -l, slave and daemon runs log at debug and interactive runs at info.
    log.level =
        settings->slave_mode || settings->daemon_mode ? nvc_log_level::debug : nvc_log_level::info;
  }
  log.mode = log_mode_embed;
  log.max_buffer_size = 65536;

  if (*text_or_empty(settings->instance_id)) {
    std::string directory = nvc_config_program_directory(program_path);
    if (!directory.empty()) {
      // Example: directory "/opt/x/bin/" and instance id "nv-col3" give "/opt/x/bin/nv-col3.log".
      // No file is set when the directory is unknown.
      std::string path = directory + settings->instance_id + ".log";
      log.log_file_path = nvc_mem_strdup(path.c_str());
    }
  }
  nvc_log_configure(&log);
  // Logged once the writer has the level, so that the line is kept when
  // the level asked for shows it.
  if (log.level_set) {
    nvc_log_write("init_log_config", nvc_log_level::trace, "NVC00100", 0, 0,
                  "Ignoring stored/remotely requested %s due to local override",
                  "log_config.level");
  }
}

void init_paths(nvc_config_settings *settings) {
  // The CA certificate is a root entry, while the host certificate and key are shared entries
  // whose names depend on the kind. Paths come from zrt_config, so the directories must already be
  // set up.
  settings->ca_cert_path = zrt_config_get_entry_path("ca_crt.pem");
  bool agent = settings->kind == NVC_KIND_AGENT;
  settings->host_cert_path =
      zrt_config_get_shared_entry_path(agent ? "host_crt.pem" : "remote_crt.pem");
  settings->host_key_path =
      zrt_config_get_shared_entry_path(agent ? "host_key.pem" : "remote_key.pem");
  memcpy(settings->reg_id_hash, nvc_config_default_id_hash, sizeof(settings->reg_id_hash));
}

bool check_config(const nvc_config_settings *settings) {
  static const char routine[] = "check_config";
  // Only the range from NVC_KIND_AGENT to NVC_KIND_REMOTE is accepted, which relies on the kinds
  // being numbered in that order.
  if (settings->kind < NVC_KIND_AGENT || settings->kind > NVC_KIND_REMOTE) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00111", 0, 0, "Unknown collector mode %u",
                  settings->kind);
    return false;
  }
  // The checks run in a fixed order, and only the first failure is logged.
  if (!*text_or_empty(settings->product)) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00113", 0, 0,
                  "Product code not specified in context");
    return false;
  }
  if (!*text_or_empty(settings->instance_id)) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00114", 0, 0,
                  "Instance id not specified in context");
    return false;
  }
  if (!*text_or_empty(settings->controller_url_path)) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00115", 0, 0,
                  "Controller service not specified in context");
    return false;
  }
  // An empty root directory would put the entries under /etc itself.
  if (!*text_or_empty(settings->root_dirs[0])) {
    nvc_log_write(routine, nvc_log_level::error, "NVC00110", 0, 0,
                  "Could not determine the base path; please install the package using the "
                  "supplied installer or provide the base path explicitly with --root-dir");
    return false;
  }
  return true;
}

}  // namespace

// Returns the record, or null when check_config refuses it. Help, version and refusals end the
// process instead.
nvc_config_settings *nvc_config_init(int argc, char **argv,
                                     const nvc_program_descriptor *descriptor) {
  // Before anything else: the version is printed without reading a setting
  // or writing a log line.
  if (argc > 1 && is_version_word(argv[1])) {
    printf("%s\n", text_or_empty(descriptor->display_name));
    printf("version %s\n\n", text_or_empty(descriptor->version));
    exit(0);
  }
  // With argc of 0 the program path is the empty text, so no directory or product can be derived
  // from it.
  const char *program_path = argc > 0 ? argv[0] : "";

  nvc_config_settings *settings = nvc_config_get_settings();
  // The defaults come first, because every assignment below overrides one of them.
  nvc_config_settings_defaults(settings);
  settings->display_name = descriptor->display_name;
  settings->version = descriptor->version;
  settings->get_app_config_version = descriptor->get_app_config_version;
  settings->on_print_config = descriptor->on_print_config;
  settings->share_dir = g_empty_share_dir;
  settings->share_dir2 = g_empty_share_dir2;
  settings->product_word = text_or_empty(descriptor->product_word);
  settings->product_subword = text_or_empty(descriptor->product_subword);
  settings->product = text_or_empty(descriptor->product);
  settings->kind = descriptor->kind;
  settings->is_master = descriptor->is_master;
  settings->control_via_transport = descriptor->control_via_transport;
  // The stored entries or the built-in default name the controller unless
  // the command line does.
  settings->controller_host = nullptr;
  settings->primary_controller_host = nullptr;
  settings->cust_uuid = nullptr;

  // A program path containing "-remote" forces the remote kind whatever the descriptor says. This
  // is set before the options, because --instance-index checks the kind.
  if (strstr(program_path, "-remote")) settings->kind = NVC_KIND_REMOTE;
  // An "nv-<code>-<kind>" file beside the program picks the product whose directories are used. It
  // only feeds zrt_config_init_root_dirs; settings->product keeps the descriptor's code.
  const char *root_product = nvc_config_detect_product(program_path, nvc_config_get_kind_name());
  if (!root_product) root_product = settings->product;

  parse_context context = {descriptor, nullptr, nullptr};
  // The command word is parsed first, and its result is the index where the options begin.
  parse_options(parse_command_word(argc, argv, settings), argc, argv, settings, &context);
  const char *handed_proxy = getenv(NVC_CONFIG_PROXY_VARIABLE);
  // A --proxy on the command line wins. The handed value goes through the same handler, so the
  // context owns its copy.
  if (handed_proxy && !settings->proxy_set) option_proxy(handed_proxy, settings, &context);
  // The variable is removed even when the command line's proxy took precedence.
  unsetenv(NVC_CONFIG_PROXY_VARIABLE);

  // Without --instance-index the instance id is a copy of the descriptor's name.
  if (!settings->instance_id)
    settings->instance_id = nvc_mem_strdup(text_or_empty(descriptor->name));
  if (!settings->cust_uuid) settings->cust_uuid = kDefaultCustUuid;
  init_log_config(settings, program_path);
  // Built from product_word. An empty product_word gives the empty text, which check_config then
  // refuses with NVC00115.
  settings->controller_url_path = nvc_config_make_service_path(settings->product_word, nullptr);
  // Fills the root directories, the share directories and the base registry paths in place. An
  // empty share directory receives the store's default.
  zrt_config_init_root_dirs(settings->root_dirs, &settings->share_dir, settings->base_reg_paths,
                            &settings->share_dir2, root_product);
  // Checked before any entry is read or removed: without a base directory
  // the entry paths would fall under the file-system root's /etc. Nothing
  // that the checks look at changes after this point.
  if (!check_config(settings)) return nullptr;
  // The entry loads come only after the check. The host ids are loaded for the agent and remote
  // kinds and skipped for the local one.
  nvc_config_load_stored_log_file_cap();
  init_paths(settings);
  if (settings->kind == NVC_KIND_AGENT || settings->kind == NVC_KIND_REMOTE) load_host_ids();
  nvc_config_load_stored_settings();
  nvc_config_load_stored_library_config();

  nvc_namespace_init();
  update_crash_dump_mode();
  load_deployment_json();
  // Runs last, so a chosen one-shot command sees the fully loaded settings.
  nvc_commands_run(settings);
  return settings;
}

void nvc_config_print_usage(FILE *stream, const char *program_path, bool extended) {
  // The display name and the kind are read from the record, which nvc_config_init fills from the
  // descriptor before help or a refusal can reach this point.
  const nvc_config_settings *settings = nvc_config_get_settings();
  fprintf(stream, kUsageFirstBlock, base_name(program_path), text_or_empty(settings->display_name),
          nvc_config_get_default_controller_host(), kClaimErrorExitCode, kClaimRetrySeconds,
          kOtherRetrySeconds);
  if (extended) {
    fprintf(stream, kUsageSecondBlock, settings->kind == NVC_KIND_AGENT ? kUsageInstType : "");
  }
  // Flushed because both callers exit right after printing.
  fflush(stream);
}
