/*
 * Serves the updater's two requests, "install_component" and "update_agent".
 * updater_request_handler parses the payload into the shared request state and calls the matching
 * handler, which ends by building one answer through reply_ok or reply_error. Each handler first
 * asks is_component_present whether the wanted version is already there: packages are checked
 * through their version commands, executables through the nv- executable's own answer. A missing
 * executable is downloaded by update_executable to bin/nv-<name>.updated under the root, and
 * package files by download_file into the updates directory. A package's install, stop and start
 * command lists then run in that order, and report records each failure's reason for the error
 * answer.
 */
#include "updater/updater_requests.h"

#include <errno.h>
#include <google/protobuf/unknown_field_set.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "lifecycle/nvc_main.h"
#include "proto/updater_proto.pb.h"
#include "runtime/nvc_buffer.h"
#include "runtime/nvc_health.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_path.h"
#include "runtime/nvc_url_mask.h"
#include "transport/nvc_config.h"
#include "transport/nvc_encoding.h"
#include "transport/nvc_http.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_version.h"
#include "updater/updater_start.h"

namespace {

// Maps a client program name to the group directory of its downloads; a group name can hold at
// most 7 characters plus the terminating NUL.
struct updater_client {
  char name[16];
  char group[8];
};

// Sorted by program name in byte order: searched by bisection.
const updater_client updater_client_table[] = {
    {"dax", "kiv"},         {"dax-remote", "kiv"},
    {"gannbox", "pex"},     {"gannetcastle", "pex"},
    {"kesbox", "sorrel"},   {"kestrelunit", "sorrel"},
    {"kwo", "kiv"},         {"kwo-remote", "kiv"},
    {"master", "unified"},  {"master-remote", "unified"},
    {"plobox", "yo"},       {"plovertower", "yo"},
    {"pym", "kiv"},         {"pym-remote", "kiv"},
    {"updater", "unified"}, {"updater-remote", "unified"},
};

// One instance for the whole process. Each request's payload is parsed into the matching input
// here and stays until the next request of that name clears it.
struct updater_request_state {
  updater_proto::install_component_input install_input;
  updater_proto::update_agent_input update_input;
  updater_proto::error_details error;
  // The details of the newest report of the request being handled: the
  // reason of its error answer, even once the health list is full.
  std::string failure;
};

updater_request_state &state() {
  static updater_request_state s;
  return s;
}

// bsearch compares with strcmp, so the table must stay in byte order, where a prefix sorts first
// ("dax" before "dax-remote"). Returns null for a name that is not listed.
const updater_client *find_client(const char *name) {
  const void *found = bsearch(
      name, updater_client_table, sizeof(updater_client_table) / sizeof(updater_client_table[0]),
      sizeof(updater_client_table[0]), [](const void *key, const void *e) {
        return strcmp(static_cast<const char *>(key), static_cast<const updater_client *>(e)->name);
      });
  return static_cast<const updater_client *>(found);
}

// A health report that also becomes the reason of the request's error answer.
__attribute__((format(printf, 4, 5))) void report(const char *routine, int32_t type,
                                                  const char *code, const char *format, ...) {
  // vsnprintf cuts messages longer than 1023 bytes.
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  nvc_health_report(routine, type, code, 0, 0, "%s", message);
  // Overwrites any earlier reason, so the error answer carries the newest report of this request.
  state().failure = nvc_health_format_details(code, 0, 0, "%s", message);
}

// The answer is built as a side effect; the return value 0 means a response exists.
int32_t reply_ok() {
  nvc_proto_make_ok_response(nullptr, nullptr);
  return 0;
}

// The reason is taken from this request's newest report, or else the health list's last details,
// or else a fixed text. The function returns 0 like reply_ok, because the error travels inside the
// response.
int32_t reply_error() {
  updater_request_state &s = state();
  std::string reason = s.failure;
  if (reason.empty()) reason = nvc_health_get_last_details();
  if (reason.empty()) reason = "request failed";
  s.error.Clear();
  s.error.set_reason(reason);
  nvc_proto_make_error_response(s.error);
  return 0;
}

// Names from the controller become path components below the bin or the
// updates directory: they must name an entry right there.
bool is_plain_name(const std::string &name) {
  // Refuses the empty name, ".", any '/', any ".." anywhere (so "a..b" as well), and an embedded
  // NUL, which a std::string can hold but a C path would be cut at.
  return !name.empty() && name != "." && name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// Without a digest an executable is trusted only as the verified controller's.
bool controller_is_verified() {
  // Both HTTPS and server verification must be on in the settings.
  const nvc_config_settings *settings = nvc_config_get_settings();
  return settings->use_https && settings->https_verify_server;
}

// Used for logging only: a null host means the controller, so the controller's host and port are
// shown instead.
const char *shown_host(const char *host) {
  return host ? host : nvc_config_get_controller_host() ? nvc_config_get_controller_host() : "";
}

uint16_t shown_port(const char *host, uint16_t port) {
  return host ? port : nvc_config_get_controller_port();
}

// The scheme of a download source: 1 http (also when absent), 2 https. A
// value outside the schema is kept by the parser among the unknown fields,
// and is returned as it came so that the source can be refused by number.
int32_t source_scheme(const transport::uri &source) {
  // A value known to the schema is returned directly; an absent field and an unknown value both
  // leave has_schema false.
  if (source.has_schema()) return source.schema();
  const google::protobuf::UnknownFieldSet &unknown =
      source.GetReflection()->GetUnknownFields(source);
  // Unknown fields are scanned from the last one, since for a repeated scalar the last occurrence
  // wins. For example, a schema value of 9 is returned as 9, and download_file then skips that
  // source.
  for (int i = unknown.field_count() - 1; i >= 0; --i) {
    const google::protobuf::UnknownField &field = unknown.field(i);
    if (field.number() == transport::uri::kSchemaFieldNumber &&
        field.type() == google::protobuf::UnknownField::TYPE_VARINT)
      return static_cast<int32_t>(field.varint());
  }
  return transport::http;
}

// The first line of a version command's output without its line end and
// trailing blanks.
std::string output_version(const nvc_buffer &out) {
  // A null data pointer gives an empty text, whatever len says.
  std::string text(reinterpret_cast<const char *>(out.data), out.data ? out.len : 0);
  // find gives npos when there is no '\n', and substr then keeps the whole text. For example,
  // "1.4.2 \r\nmore" becomes "1.4.2".
  text = text.substr(0, text.find('\n'));
  size_t end = text.find_last_not_of(" \t\r");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

bool installed_package_version(const char *name, const component_proto::component_info *info,
                               std::string *installed) {
  static const char r[] = "is_component_present";
  // A package without version commands cannot be checked; this is logged as a warning, not as "not
  // installed".
  if (!info || info->version_command_size() == 0) {
    nvc_log_write(r, nvc_log_level::warning, "NVU00006", 0, 0,
                  "Unable to determine version for component %s", name);
    return false;
  }
  int32_t result = NVC_COMMAND_FAILURE;
  // Commands are tried in order, and the first that succeeds with a nonempty first line gives the
  // version. They run with no working directory, no error buffer and time-out 0.
  for (const component_proto::component_command &command : info->version_command()) {
    nvc_buffer out{};
    uint32_t status = 0xFFFFFFFFu;
    result = nvc_proto_run_command(command, *info, nullptr, &status, &out, nullptr, 0);
    nvc_log_write(r, nvc_log_level::trace, "NVU00005", 0, 0, "Command '%s' exit status: %d",
                  nvc_url_masked(command.command_line().c_str()).c_str(),
                  static_cast<int32_t>(status));
    std::string version = output_version(out);
    nvc_buffer_free(&out);
    if (result == NVC_COMMAND_SUCCESS && !version.empty()) {
      *installed = version;
      return true;
    }
  }
  // result holds only the last command's outcome. A failure is a warning, while a success that
  // printed nothing means the package is not installed.
  if (result != NVC_COMMAND_SUCCESS) {
    nvc_log_write(r, nvc_log_level::warning, "NVU00006", 0, 0,
                  "Unable to determine version for component %s", name);
  } else {
    nvc_log_write(r, nvc_log_level::trace, "NVU00007", 0, 0, "Component %s is not installed", name);
  }
  return false;
}

bool installed_executable_version(const char *name, std::string *installed) {
  static const char r[] = "is_component_present";
  char version[64];
  // false means an nv- executable exists but did not tell its version; true with an empty text
  // means none is installed.
  if (!nvc_proto_get_exe_version(name, version, sizeof(version))) {
    nvc_log_write(r, nvc_log_level::warning, "NVU00006", 0, 0,
                  "Unable to determine version for component %s", name);
    return false;
  }
  if (!version[0]) {
    nvc_log_write(r, nvc_log_level::trace, "NVU00007", 0, 0, "Component %s is not installed", name);
    return false;
  }
  *installed = version;
  return true;
}

// Whether a regular file (never a link to one elsewhere) with this digest
// is already at path.
bool file_in_place(const char *path, const uint8_t digest[20]) {
  // lstat does not follow links, so a symbolic link never counts as in place even when its target
  // matches. A zero result from nvc_path_check_file_a is taken as a digest match.
  struct stat info;
  return lstat(path, &info) == 0 && S_ISREG(info.st_mode) &&
         nvc_path_check_file_a(path, digest) == 0;
}

int32_t handle_update_agent() {
  static const char r[] = "handle_update_agent";
  const updater_proto::update_agent_input &input = state().update_input;
  const char *name = input.name().c_str();
  const char *version = input.version().c_str();
  const updater_client *client = find_client(name);
  // The check is strict, so any installed text other than the requested one leads to a download.
  // It also comes before the client lookup, so an installed program missing from the table is
  // still answered ok.
  if (is_component_present(name, version, component_proto::executable, nullptr, true))
    return reply_ok();
  if (!client) {
    report(r, nvc_health_type_error, "NVU00003", "Unable to find client %s version %s URL", name,
           version);
    return reply_error();
  }
  // The executable will run as root and comes without a digest: the
  // verified TLS peer is all that vouches for it.
  if (!controller_is_verified()) {
    report(r, nvc_health_type_error, "NVU00030",
           "Refusing to download client %s version %s: HTTPS with server verification is off", name,
           version);
    return reply_error();
  }
  // Example: name "dax" and version "1.2" give "/updates/kiv/<NV_PLATFORM>/nv-dax-1.2". A path cut
  // short at 256 bytes is refused rather than requested.
  char path[256];
  int n = snprintf(path, sizeof(path), "/updates/%s/%s/nv-%s-%s", client->group, NV_PLATFORM, name,
                   version);
  // update_executable gets no host and port, so the file comes from the controller, with no digest
  // and with HTTPS set.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path) ||
      !update_executable(nullptr, 0, true, path, nullptr, name, version)) {
    report(r, nvc_health_type_error, "NVU00000", "Unable to download %s", path);
    return reply_error();
  }
  return reply_ok();
}

// The component's name and, for packages, every file name must stay a
// single entry of its directory.
bool names_are_plain(const component_proto::component_info &info) {
  // The component name becomes a path part in every case. Packages also place each file name below
  // the updates directory, so those names are checked too; executables only become bin/nv-<name>.
  static const char r[] = "handle_install_component";
  if (!is_plain_name(info.name())) {
    report(r, nvc_health_type_error, "NVU00031",
           "Unable to install component '%s': not a plain file name", info.name().c_str());
    return false;
  }
  if (info.type() != component_proto::package) return true;
  if (!is_plain_name(info.file().name())) {
    report(r, nvc_health_type_error, "NVU00032",
           "Unable to install component %s: file name '%s' is not a plain file name",
           info.name().c_str(), info.file().name().c_str());
    return false;
  }
  for (const component_proto::component_file &file : info.other_files()) {
    if (!is_plain_name(file.name())) {
      report(r, nvc_health_type_error, "NVU00032",
             "Unable to install component %s: file name '%s' is not a plain file name",
             info.name().c_str(), file.name().c_str());
      return false;
    }
  }
  return true;
}

// Runs one listed command and logs its outcome under code with format
// (component name, command line, result, exit status).
int32_t run_logged(const component_proto::component_command &command,
                   const component_proto::component_info &info, const char *dir, const char *code,
                   const char *format) {
  // Results are 0 for success, 1 for reboot and 2 for failure. The command runs in dir, or with no
  // working directory when dir is null.
  uint32_t status = 0xFFFFFFFFu;
  int32_t result = nvc_proto_run_command(command, info, dir, &status, nullptr, nullptr, 0);
  nvc_log_write("handle_install_component", nvc_log_level::trace, code, 0, 0, format,
                info.name().c_str(), nvc_url_masked(command.command_line().c_str()).c_str(),
                result, static_cast<int32_t>(status));
  return result;
}

// The install and the start list: a failing command hands over to the
// next, the first success ends the list, a restart request ends the
// request. Returns 0, or 1 and 2 after reporting the restart or the failure.
int32_t run_until_success(
    const google::protobuf::RepeatedPtrField<component_proto::component_command> &commands,
    const component_proto::component_info &info, const char *dir, const char *code,
    const char *format, const char *restart_code, const char *failed_code,
    const char *failed_format) {
  static const char r[] = "handle_install_component";
  const char *name = info.name().c_str();
  // An empty list reports failure, so callers run it only when it has commands.
  for (const component_proto::component_command &command : commands) {
    int32_t result = run_logged(command, info, dir, code, format);
    if (result == NVC_COMMAND_SUCCESS) return NVC_COMMAND_SUCCESS;
    if (result == NVC_COMMAND_REBOOT) {
      report(r, nvc_health_type_error, restart_code,
             "System restart is required to complete %s installation", name);
      return NVC_COMMAND_REBOOT;
    }
    if (result != NVC_COMMAND_FAILURE) break;
  }
  report(r, nvc_health_type_error, failed_code, failed_format, name);
  return NVC_COMMAND_FAILURE;
}

void run_stop_commands(const component_proto::component_info &info) {
  // An empty list is no failure and logs nothing.
  if (info.stop_command_size() == 0) return;
  for (const component_proto::component_command &command : info.stop_command()) {
    if (run_logged(command, info, nullptr, "NVU00016",
                   "%s stop command '%s' completed with result %d, exit status %d") ==
        NVC_COMMAND_SUCCESS)
      return;
  }
  // A failed stop is only a warning, and the caller goes on to the start commands.
  report("handle_install_component", nvc_health_type_warning, "NVU00017",
         "Component %s stop command failed", info.name().c_str());
}

}  // namespace

void set_access(const char *path) {
  // Gives owner read, write and execute, and others read and execute. A failure is only traced,
  // and the caller's result stands.
  if (chmod(path, 0755) != 0) {
    nvc_log_write("set_access", nvc_log_level::trace, "NVU00023", 1, errno, "Unable to chmod '%s'",
                  path);
  }
}

bool update_executable(const char *host, uint16_t port, bool https, const char *uri_ref,
                       const uint8_t *sha1, const char *name, const char *version) {
  static const char r[] = "update_executable";
  // A null host means the controller, and the log shows the controller's host and port.
  nvc_log_write(r, nvc_log_level::trace, "NVU00002", 0, 0,
                "Trying to download client %s version %s from %s:%hu%s", name, version,
                shown_host(host), shown_port(host, port), uri_ref);
  if (!is_plain_name(name)) {
    nvc_log_write(r, nvc_log_level::error, "NVU00031", 0, 0,
                  "Unable to install component '%s': not a plain file name", name);
    return false;
  }
  // Without a digest, the file must come from the controller over verified HTTPS. download_file
  // always passes a digest, while handle_update_agent never does.
  if (!sha1 && !host && !controller_is_verified()) {
    nvc_log_write(
        r, nvc_log_level::error, "NVU00030", 0, 0,
        "Refusing to download client %s version %s: HTTPS with server verification is off", name,
        version);
    return false;
  }
  const char *root = nvc_config_get_root_dir();
  char target[4096];
  // ".updated" is the first suffix nvc_proto_get_exe_version tries, so the next version query asks
  // the new file. An empty root, or a path of 4096 bytes or more, is refused.
  int n = snprintf(target, sizeof(target), "%s/bin/nv-%s.updated", root, name);
  if (!*root || n < 0 || static_cast<size_t>(n) >= sizeof(target)) {
    nvc_log_write(r, nvc_log_level::error, "NVU00033", 0, 0,
                  "No bin directory for the executable of client %s", name);
    return false;
  }
  // The digest check happens inside the download, before the file is
  // renamed into place; only then does it become executable.
  bool ok =
      nvc_http_download(uri_ref, target, host, port, nullptr, nullptr, https || !sha1, !sha1, sha1);
  if (ok) {
    nvc_log_write(r, nvc_log_level::trace, "NVU00001", 0, 0,
                  "Successfully updated client %s to version %s", name, version);
    // The file is made executable only after a successful download.
    set_access(target);
  }
  return ok;
}

bool download_file(const component_proto::component_file &file,
                   const component_proto::component_info &info) {
  static const char r[] = "download_file";
  const bool package = info.type() == component_proto::package;
  const char *file_name = file.name().c_str();
  std::string target;
  if (package) {
    const char *updates = updater_get_updates_dir();
    if (!*updates || !is_plain_name(info.name()) || !is_plain_name(file.name())) {
      report(r, nvc_health_type_error, "NVU00012", "Unable to download file %s", file_name);
      return false;
    }
    target = std::string(updates) + info.name() + "/" + file.name();
  }
  uint8_t digest[20];
  // The hex text must decode to exactly 20 bytes; any other length is refused before a source is
  // tried.
  if (nvc_http_hex_decode(file.sha1().c_str(), -1, digest, sizeof(digest)) != 20) {
    report(r, nvc_health_type_error, "NVU00010", "Invalid hash '%s' for file '%s'",
           file.sha1().c_str(), file_name);
    return false;
  }
  // A package file already in place with the right digest is not downloaded again, only given its
  // access mode.
  if (package && file_in_place(target.c_str(), digest)) {
    set_access(target.c_str());
    return true;
  }
  // Sources are tried in order, and the first success ends the loop.
  for (int i = 0; i < file.sources_size(); ++i) {
    const transport::uri &source = file.sources(i);
    const char *host = source.has_host() ? source.host().c_str() : nullptr;
    const uint16_t port = static_cast<uint16_t>(source.port());
    const int32_t scheme = source_scheme(source);
    if (scheme != transport::http && scheme != transport::https) {
      nvc_log_write(r, nvc_log_level::warning, "NVU00009", 0, 0,
                    "Unknown download protocol %d for file '%s' source %d", scheme, file_name, i);
      continue;
    }
    const bool https = scheme == transport::https;
    // An executable goes through update_executable with the digest, so it lands at
    // bin/nv-<name>.updated and not in the updates directory.
    if (!package) {
      if (update_executable(host, port, https, source.uri_ref().c_str(), digest,
                            info.name().c_str(), info.version().c_str()))
        return true;
      continue;
    }
    // Package files use each source's own scheme, and the digest is checked as part of the
    // download.
    if (nvc_http_download(source.uri_ref().c_str(), target.c_str(), host, port, nullptr, nullptr,
                          https, false, digest)) {
      set_access(target.c_str());
      nvc_log_write(r, nvc_log_level::trace, "NVU00011", 0, 0,
                    "Successfully downloaded '%s' from source %d '%s://%s:%hu%s'", file_name, i,
                    https ? "https" : "http", shown_host(host), shown_port(host, port),
                    source.uri_ref().c_str());
      return true;
    }
  }
  // Reached when no source succeeded, including a file that lists no sources.
  report(r, nvc_health_type_error, "NVU00012", "Unable to download file %s", file_name);
  return false;
}

bool is_component_present(const char *name, const char *version,
                          component_proto::component_type type,
                          const component_proto::component_info *info, bool strict) {
  static const char r[] = "is_component_present";
  std::string installed;
  if (type == component_proto::package) {
    if (!installed_package_version(name, info, &installed)) return false;
  } else if (type == component_proto::executable) {
    if (!installed_executable_version(name, &installed)) return false;
  } else {
    nvc_log_write(r, nvc_log_level::warning, "NVU00006", 0, 0,
                  "Unable to determine version for component %s", name);
    return false;
  }
  int32_t compared = nvc_proto_compare_versions(installed.c_str(), version);
  if (strict && compared != NVC_VERSION_IDENTICAL) {
    nvc_log_write(r, nvc_log_level::trace, "NVU00008", 0, 0,
                  "Component %s version '%s' installed != '%s' required", name, installed.c_str(),
                  version);
    return false;
  }
  if (!strict && compared == NVC_VERSION_OLDER) {
    nvc_log_write(r, nvc_log_level::trace, "NVU00028", 0, 0,
                  "Component %s version '%s' installed < '%s' required", name, installed.c_str(),
                  version);
    return false;
  }
  nvc_log_write(r, nvc_log_level::trace, "NVU00009", 0, 0,
                "Component %s version '%s' is already installed ('%s')", name, version,
                installed.c_str());
  return true;
}

int32_t handle_install_component() {
  static const char r[] = "handle_install_component";
  const updater_proto::install_component_input &input = state().install_input;
  const component_proto::component_info &info = input.info();
  const char *name = info.name().c_str();
  const char *version = info.version().c_str();
  const component_proto::component_type type = info.type();
  // Unless the request says otherwise, executables need the exact version and packages any version
  // that is not older.
  const bool strict = input.has_strict() ? input.strict() : type == component_proto::executable;
  if (type != component_proto::executable && type != component_proto::package) {
    report(r, nvc_health_type_error, "NVU00004",
           "Unable to install component %s: unknown component type %d", name,
           static_cast<int32_t>(type));
    return reply_error();
  }
  // Names are checked before anything is downloaded or run, since they become paths.
  if (!names_are_plain(info)) return reply_error();
  if (is_component_present(name, version, type, &info, strict)) return reply_ok();

  bool downloaded = download_file(info.file(), info);
  // An executable is done after its single file, with no second presence check and no commands.
  if (type == component_proto::executable) return downloaded ? reply_ok() : reply_error();

  if (!downloaded) return reply_error();
  for (const component_proto::component_file &file : info.other_files()) {
    if (!download_file(file, info)) return reply_error();
  }
  // A second check after downloading: if the version is now present, no command runs.
  if (is_component_present(name, version, type, &info, strict)) return reply_ok();

  // Install commands run in <updates><name>, where download_file placed the package's files.
  const std::string dir = std::string(updater_get_updates_dir()) + info.name();
  if (info.install_command_size() > 0 &&
      run_until_success(info.install_command(), info, dir.c_str(), "NVU00013",
                        "%s install command '%s' completed with result %d, exit status %d",
                        "NVU00014", "NVU00015", "Component %s install failed") != 0)
    return reply_error();
  // Stop commands run even when there are no start commands, and their failure does not end the
  // request.
  run_stop_commands(info);
  if (info.start_command_size() == 0) return reply_ok();
  if (run_until_success(info.start_command(), info, nullptr, "NVU00018",
                        "%s start command '%s' completed with result %d, exit status %d",
                        "NVU00019", "NVU00020", "Component %s start failed") != 0)
    return reply_error();
  return reply_ok();
}

int32_t updater_request_handler(const char *name, const uint8_t *payload, uint32_t size) {
  updater_request_state &s = state();
  // Cleared first so that no reason from an earlier request reaches this request's error answer.
  s.failure.clear();
  if (name && strcmp(name, "install_component") == 0) {
    // Cleared before parsing so that no field of the previous request survives. A failed parse
    // answers bad request without calling the handler.
    s.install_input.Clear();
    if (!s.install_input.ParseFromArray(payload, static_cast<int>(size)))
      return nvc_bad_request(name);
    return handle_install_component();
  }
  if (name && strcmp(name, "update_agent") == 0) {
    s.update_input.Clear();
    if (!s.update_input.ParseFromArray(payload, static_cast<int>(size)))
      return nvc_bad_request(name);
    return handle_update_agent();
  }
  // An unknown or null name gets a 404 protocol error; the function returns 0 because an answer
  // was built.
  nvc_proto_make_protocol_error_response(404, "unknown updater request name");
  return 0;
}
