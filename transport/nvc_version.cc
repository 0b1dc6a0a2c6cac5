/*
 * Compares dotted version texts and finds the version of an installed nv- client executable by
 * running it with the argument "version". It also turns a component command template into an
 * argument list, which it then runs or answers as a version query. Version comparison walks both
 * texts one number at a time through nvc_proto_compare_version_parts. The executable search tries
 * each candidate name under the root's bin directory with the suffixes ".updated", ".current" and
 * none, in that order. nvc_proto_run_command gives the template to tokenize, which cuts it at
 * unquoted blanks and expands ampersand substitutions, then maps the exit status through the
 * command's success and reboot code lists.
 */
#include "transport/nvc_version.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proto/component_proto.pb.h"
#include "runtime/nvc_command.h"
#include "runtime/nvc_config_view.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_url_mask.h"
#include "runtime/zrt_sysinfo.h"

// The master asks on its only thread: a hung executable must not stop it.
uint32_t nvc_proto_version_timeout = 30;

namespace {

// Only ASCII punctuation and white space separate version numbers; a byte of 0x80 or above never
// counts as a separator.
bool is_version_separator(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x80 && (ispunct(u) || isspace(u));
}

// Frees the output buffer on every return path of nvc_proto_query_exe_version; it starts with a
// capacity of 1024 bytes.
struct buffer_owner {
  nvc_buffer buf;
  buffer_owner() { nvc_buffer_init(&buf, 1024); }
  ~buffer_owner() { nvc_buffer_free(&buf); }
};

// ---- executable version

const char k_version_routine[] = "nvc_proto_get_exe_version";
// Product agent names tried for a "master" request, each with "-remote" or "-agent" appended
// according to the configured kind.
const char *const k_product_agents[] = {"kiv", "sorrel", "pex", "dusk", "yo"};

// Names to look for as nv-<name>: the name itself and, for any name beginning with "master", also
// the configured kind name and every product agent. For example, on a remote kind "master" yields
// master, the kind name, kiv-remote, sorrel-remote, pex-remote, dusk-remote and yo-remote, tried
// in that order.
std::vector<std::string> exe_candidates(const char *name) {
  std::vector<std::string> names = {name};
  if (strncmp(name, "master", 6) != 0) return names;
  names.push_back(nvc_config_get_kind_name());
  const char *suffix = nvc_config_get_kind() == NVC_KIND_REMOTE ? "-remote" : "-agent";
  for (const char *product : k_product_agents) names.push_back(std::string(product) + suffix);
  return names;
}

// The second word of the first line whose first word is "version".
bool find_version_word(const nvc_buffer &output, char *out, size_t size) {
  // Lines are cut only at '\n' and words only at spaces and tabs. The found word is cut to size -
  // 1 bytes; with size 0 nothing is written, yet a match still returns true.
  std::string text(reinterpret_cast<const char *>(output.data), output.len);
  size_t start = 0;
  // start may equal size() so that a last line without '\n' is still examined; after that line
  // start becomes size() + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::vector<std::string> words;
    size_t pos = 0;
    // Only the first two words of a line are collected, so the line "Version 2.3 build 7" yields
    // "2.3" because strcasecmp ignores letter case.
    while (words.size() < 2) {
      pos = line.find_first_not_of(" \t", pos);
      if (pos == std::string::npos) break;
      size_t stop = line.find_first_of(" \t", pos);
      if (stop == std::string::npos) stop = line.size();
      words.push_back(line.substr(pos, stop - pos));
      pos = stop;
    }
    if (words.size() == 2 && strcasecmp(words[0].c_str(), "version") == 0) {
      if (size > 0) {
        size_t n = words[1].size() < size - 1 ? words[1].size() : size - 1;
        memcpy(out, words[1].data(), n);
        out[n] = '\0';
      }
      return true;
    }
    start = end + 1;
  }
  return false;
}

// ---- command templates

struct arg_state {
  // Arguments built so far; the last element is the one that pending text and substitutions
  // extend.
  std::vector<std::string> args;
  const char *pending;  // start of the text not yet appended
};

// Appends the pending text up to `at` and the substitution (null: none) to the
// current argument; the pending text then starts `skip` characters after `at`.
void nvc_proto_append_arg_text(arg_state *state, const char *at, const char *substitution,
                               size_t skip) {
  // Nothing is appended when no text is pending and there is no substitution, so adjacent quotes
  // or escapes open no empty argument. The first text that is appended opens the first argument.
  if (at > state->pending || substitution) {
    if (state->args.empty()) state->args.emplace_back();
    state->args.back().append(state->pending, static_cast<size_t>(at - state->pending));
    if (substitution) state->args.back() += substitution;
  }
  state->pending = at + skip;
}

// Tries the ';'-separated names in order and returns the first variable that is set. Empty names,
// as in "A;;B" or after a trailing ';', are skipped. For example, "HOME_X;HOME" gives HOME's value
// when HOME_X is unset, and null when neither is set.
const char *getenv_first(const std::string &names) {
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    const char *value = name.empty() ? nullptr : getenv(name.c_str());
    if (value) return value;
    start = end + 1;
  }
  return nullptr;
}

// Splits the template into arguments with its quotes, escapes and
// substitutions; sets *version_query for a leading "&i".
std::vector<std::string> tokenize(const char *line, const component_proto::component_info &info,
                                  const char *work_dir, bool *version_query) {
  static const char routine[] = "nvc_proto_run_command";
  const std::string file_name = info.has_file() ? info.file().name() : std::string();
  const std::string full_path = work_dir ? std::string(work_dir) + "/" + file_name : file_name;
  // The line as the log shows it: a URL in it may carry a password.
  const std::string shown = nvc_url_masked(line);

  // Example: for "run "a b" &n" and a component named foo, the first blank closes "run" and opens
  // a new argument. The quotes are dropped while "a b" joins that argument, and &n appends "foo",
  // giving run, a b, foo.
  arg_state state;
  bool in_single = false, in_double = false;
  const char *pos = line;
  while (*pos == ' ' || *pos == '\t') ++pos;
  // Leading blanks were skipped so that they open no empty argument.
  state.pending = pos;

  // `pos` is where the search for the next special character resumes; it never
  // passes the terminating NUL.
  while (*pos) {
    // Substitutions are recognised inside quotes as well; quotes only keep blanks from splitting
    // an argument.
    pos += strcspn(pos, "\\\"'& \t");
    char c = *pos;
    if (c == '\0') break;

    if (c == '\\') {
      // The backslash itself is dropped, and the pending text now starts at the escaped character.
      nvc_proto_append_arg_text(&state, pos, nullptr, 1);
      // The escaped character is ordinary text; a trailing backslash escapes nothing.
      pos += pos[1] ? 2 : 1;
    } else if (c == '"' || c == '\'') {
      // A quote of the other kind inside quotes is ordinary text and stays pending.
      if ((c == '"' && in_single) || (c == '\'' && in_double)) {
        ++pos;
        continue;
      }
      // The quote is dropped from the argument; the text before it joins the current argument.
      nvc_proto_append_arg_text(&state, pos, nullptr, 1);
      (c == '"' ? in_double : in_single) = !(c == '"' ? in_double : in_single);
      ++pos;
    } else if (c == ' ' || c == '\t') {
      if (in_single || in_double) {
        ++pos;
        continue;
      }
      // The blank closes the current argument and the next one is opened. Pending is then moved
      // past every following blank, so a run of blanks counts as one.
      nvc_proto_append_arg_text(&state, pos, nullptr, 0);
      state.args.emplace_back();
      while (*pos == ' ' || *pos == '\t') ++pos;
      state.pending = pos;
      // A trailing blank opens no argument.
      if (*pos == '\0') state.args.pop_back();
    } else {  // '&'
      char next = pos[1];
      // &n, &v, &f and &p expand to the component's name, version and file name, and to the file
      // path below work_dir (the bare file name when work_dir is null).
      if (next == 'n' || next == 'v' || next == 'f' || next == 'p') {
        std::string value = next == 'n'   ? info.name()
                            : next == 'v' ? info.version()
                            : next == 'f' ? file_name
                                          : full_path;
        nvc_proto_append_arg_text(&state, pos, value.c_str(), 2);
        pos += 2;
      } else if (next == '{') {
        const char *close = strchr(pos + 2, '}');
        if (!close) {
          nvc_log_write(routine, nvc_log_level::warning, "NVC01219", 0, 0,
                        "Invalid variable reference in command line '%s'", shown.c_str());
          pos += 2;  // "&{" stays as ordinary text
          continue;
        }
        // Example: "&{A;B}" passes "A;B" to getenv_first. The whole reference, both braces
        // included, is replaced, with the empty text when no listed variable is set.
        std::string names(pos + 2, static_cast<size_t>(close - (pos + 2)));
        const char *value = getenv_first(names);
        if (!value) {
          nvc_log_write(routine, nvc_log_level::trace, "NVC01218", 0, 0,
                        "Undefined variable(s) '%s' in command line '%s'", names.c_str(),
                        shown.c_str());
          value = "";
        }
        size_t length = static_cast<size_t>(close + 1 - pos);
        nvc_proto_append_arg_text(&state, pos, value, length);
        pos += length;
      } else if (next == 'i' && state.args.empty()) {
        *version_query = true;
        // &i counts only before any argument exists: it drops itself and makes what follows a
        // version target instead of a command. Anywhere else it falls to the unknown-parameter
        // branch.
        pos += 2;
        state.pending = pos;
      } else if (next == '\0') {
        // Nothing to substitute: the ampersand stays, as an unclosed brace does.
        nvc_log_write(routine, nvc_log_level::warning, "NVC01219", 0, 0,
                      "Invalid variable reference in command line '%s'", shown.c_str());
        ++pos;
      } else {
        nvc_log_write(routine, nvc_log_level::warning, "NVC01220", 0, 0,
                      "Unknown substitution parameter '&%c' in command line '%s'", next,
                      shown.c_str());
        // Skip 1 drops only the ampersand, so "&x" becomes "x" in the argument.
        nvc_proto_append_arg_text(&state, pos, nullptr, 1);
        pos += 2;  // the character after the ampersand is ordinary text
      }
    }
  }
  // Flushes the text after the last special character into the current argument.
  nvc_proto_append_arg_text(&state, pos, nullptr, 0);
  return state.args;
}

bool listed(const google::protobuf::RepeatedField<uint32_t> &codes, uint32_t status) {
  for (uint32_t code : codes) {
    if (code == status) return true;
  }
  return false;
}

}  // namespace

const char *nvc_proto_skip_version_separators(const char *text) {
  while (*text && is_version_separator(*text)) ++text;
  return text;
}

int32_t nvc_proto_compare_version_parts(const char *a, const char *b, uint32_t depth,
                                        bool epoch_allowed) {
  if (!*a) return *b ? NVC_VERSION_OLDER : NVC_VERSION_EQUAL;
  if (!*b) return NVC_VERSION_NEWER;
  if (depth > 2) return NVC_VERSION_EQUAL;
  char *ea = nullptr;
  char *eb = nullptr;
  unsigned long na = strtoul(a, &ea, 10);
  unsigned long nb = strtoul(b, &eb, 10);
  // A leading epoch "N:" is only skipped, never compared: "2:1.0" against "3.0" compares "1.0"
  // with "3.0" and gives OLDER. epoch_allowed is false in every recursive call, so only the first
  // component may carry one.
  if (epoch_allowed) {
    if (*ea == ':') {
      const char *rest_b = *eb == ':' ? nvc_proto_skip_version_separators(eb) : b;
      return nvc_proto_compare_version_parts(nvc_proto_skip_version_separators(ea), rest_b, depth,
                                             false);
    }
    if (*eb == ':') {
      return nvc_proto_compare_version_parts(a, nvc_proto_skip_version_separators(eb), depth,
                                             false);
    }
  }
  // A component that is not a plain number, such as "1a" or "beta", makes the texts not
  // comparable, and the result is EQUAL.
  if (*ea && !is_version_separator(*ea)) return NVC_VERSION_EQUAL;
  if (*eb && !is_version_separator(*eb)) return NVC_VERSION_EQUAL;
  uint32_t va = static_cast<uint32_t>(na);
  uint32_t vb = static_cast<uint32_t>(nb);
  if (va > vb) return NVC_VERSION_NEWER;
  if (va < vb) return NVC_VERSION_OLDER;
  // The numbers are equal, so the separators are skipped and the next component is compared. For
  // example, "1.2" against "1.10" reaches 2 < 10 and gives OLDER.
  return nvc_proto_compare_version_parts(nvc_proto_skip_version_separators(ea),
                                         nvc_proto_skip_version_separators(eb), depth + 1, false);
}

int32_t nvc_proto_compare_versions(const char *a, const char *b) {
  // Identical text is reported separately from versions that only compare equal.
  if (strcmp(a, b) == 0) return NVC_VERSION_IDENTICAL;
  return nvc_proto_compare_version_parts(a, b, 0, true);
}

bool nvc_proto_query_exe_version(const char *path, nvc_system_exit_status *status, char *out,
                                 size_t size) {
  buffer_owner output;
  // The single argument; the runner gets no working directory, no stdin and no error buffer.
  const char *args[] = {"version"};
  *status = nvc_system_run_command_timed(path, 1, args, nullptr, nullptr, &output.buf, nullptr,
                                         nvc_proto_version_timeout);
  // A nonzero exit status skips the search; the caller tells that case apart from a missing
  // version word by reading *status.
  return *status == 0 && find_version_word(output.buf, out, size);
}

bool nvc_proto_get_exe_version(const char *name, char *out, size_t size) {
  // Cleared first so that every false result and the not-installed true result leave an empty
  // text.
  if (size > 0) out[0] = '\0';
  // The name becomes part of a path: a '/' could lead it out of the bin directory.
  if (strchr(name, '/')) {
    nvc_log_write(k_version_routine, nvc_log_level::warning, "NVC01228", 0, 0,
                  "Invalid program name '%s'", name);
    return false;
  }
  const std::vector<std::string> candidates = exe_candidates(name);
  const char *root = nvc_config_get_root_dir();
  bool failed = false;
  // Every candidate with ".updated" is tried before any ".current", and those before the plain
  // name, so a freshly downloaded executable is asked first.
  for (const char *suffix : {".updated", ".current", ""}) {
    for (const std::string &candidate : candidates) {
      std::string path = std::string(root) + "/bin/nv-" + candidate + suffix;
      // Paths longer than 4095 bytes are refused before access(), as if it had failed with
      // ENAMETOOLONG.
      int error = path.size() > 4095 ? ENAMETOOLONG : 0;
      if (error == 0 && access(path.c_str(), X_OK) != 0) error = errno;
      if (error != 0) {
        // A missing file or directory is expected during the search and is logged as a trace;
        // other access errors are warnings. Either way the next candidate is tried.
        int level = (error == ENOENT || error == ENOTDIR) ? nvc_log_level::trace
                                                          : nvc_log_level::warning;
        nvc_log_write(k_version_routine, level, "NVC01214", 1, error, "File '%s' is not installed",
                      path.c_str());
        continue;
      }
      nvc_system_exit_status status = 0;
      if (nvc_proto_query_exe_version(path.c_str(), &status, out, size)) return true;
      if (status != 0) {
        nvc_log_write(k_version_routine, nvc_log_level::warning, "NVC01215", 0, 0,
                      "Unable to determine exe '%s' version, exit status 0x%x", path.c_str(),
                      status);
        // If the file is still executable after a failed run, it exists but cannot tell its
        // version, and the search ends with false. If it has vanished in the meantime, the search
        // goes on but remembers the failure.
        if (access(path.c_str(), X_OK) == 0) {
          nvc_log_write(k_version_routine, nvc_log_level::warning, "NVC01216", 0, 0,
                        "Unable to find version for program '%s'", name);
          return false;
        }
        failed = true;
        continue;
      }
      // Exit status 0 without a version line also ends the search with false.
      nvc_log_write(k_version_routine, nvc_log_level::warning, "NVC01225", 0, 0,
                    "Version info not found in the output of '%s'", path.c_str());
      nvc_log_write(k_version_routine, nvc_log_level::warning, "NVC01216", 0, 0,
                    "Unable to find version for program '%s'", name);
      return false;
    }
  }
  if (failed) {
    nvc_log_write(k_version_routine, nvc_log_level::warning, "NVC01216", 0, 0,
                  "Unable to find version for program '%s'", name);
    return false;
  }
  // No candidate was installed: true with out left empty, which callers read as not installed.
  return true;
}

int32_t nvc_proto_run_command(const component_proto::component_command &command,
                              const component_proto::component_info &info, const char *work_dir,
                              uint32_t *status, nvc_buffer *out, nvc_buffer *err,
                              uint32_t timeout_seconds) {
  static const char routine[] = "nvc_proto_run_command";
  // Points into command's own text, so it stays valid only while command lives.
  const char *line = command.command_line().c_str();
  const std::string shown = nvc_url_masked(line);
  nvc_log_write(routine, nvc_log_level::debug, "NVC01217", 0, 0, "Preparing command line '%s'",
                shown.c_str());
  bool version_query = false;
  std::vector<std::string> args = tokenize(line, info, work_dir, &version_query);

  nvc_system_exit_status result_status = NVC_SYSTEM_EXIT_FAILED;
  int32_t result = NVC_COMMAND_FAILURE;
  // A template that is all blanks, or one holding only "&i", yields no arguments.
  if (args.empty()) {
    nvc_log_write(routine, nvc_log_level::error, "NVC01221", 0, 0,
                  "Cannot execute an empty command '%s'", shown.c_str());
  } else if (version_query) {
    nvc_log_write(routine, nvc_log_level::debug, "NVC01222", 0, 0, "Version target file: '%s'",
                  nvc_url_masked(args[0].c_str()).c_str());
    // Holds at most 63 characters. found needs a nonempty text, and whatever text was obtained,
    // possibly empty, is appended to out either way.
    char version[64] = "";
    bool found = nvc_system_get_prod_version(args[0].c_str(), version, sizeof(version)) &&
                 version[0] != '\0';
    result_status = found ? 0 : 1;
    result = found ? NVC_COMMAND_SUCCESS : NVC_COMMAND_FAILURE;
    if (out) nvc_buffer_append(out, version, strlen(version));
  } else {
    nvc_log_write(routine, nvc_log_level::debug, "NVC01223", 0, 0, "Command line arguments: '%s'",
                  nvc_url_masked(args[0].c_str()).c_str());
    // argv holds only the arguments after the program; args[0] is passed separately as the
    // executable to run.
    std::vector<const char *> argv;
    for (size_t i = 1; i < args.size(); ++i) {
      nvc_log_write(routine, nvc_log_level::debug, "NVC01224", 0, 0, "argv[%u] = '%s'",
                    static_cast<unsigned>(i), nvc_url_masked(args[i].c_str()).c_str());
      argv.push_back(args[i].c_str());
    }
    nvc_buffer input = {};
    bool has_input = command.has_input() && !command.input().empty();
    if (has_input) {
      // input points at the command's own bytes with capacity equal to length; it owns nothing and
      // is used only for this run.
      input.data = reinterpret_cast<uint8_t *>(const_cast<char *>(command.input().data()));
      input.len = command.input().size();
      input.capacity = input.len;
    }
    result_status = nvc_system_run_command_timed(
        args[0].c_str(), static_cast<int32_t>(argv.size()), argv.data(), work_dir,
        has_input ? &input : nullptr, out, err, timeout_seconds);
    // Success codes are checked before reboot codes, so a status found in both lists counts as
    // success. A status in neither list leaves the result at failure.
    if (listed(command.success_codes(), result_status)) {
      result = NVC_COMMAND_SUCCESS;
    } else if (listed(command.reboot_codes(), result_status)) {
      result = NVC_COMMAND_REBOOT;
    }
  }
  if (status) *status = result_status;
  return result;
}
