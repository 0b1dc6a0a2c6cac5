#include "lifecycle/nvc_docker.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lifecycle/nvc_container.h"
#include "lifecycle/nvc_host_addr.h"
#include "runtime/nvc_command.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"

uint32_t nvc_docker_timeout_seconds = 30;

namespace {

// The inspections print one record per line: a JSON array of the fields.
// Every value goes through the template's json function, which escapes
// control characters and line breaks, so no text that docker copies from
// outside (a name, a label, an argument, an image's author) can end a field
// or a record. The template still chooses which values to print (the first
// binding of a port, a prefix length only where docker holds one); a list
// whose length the template cannot know in advance ends in a null.
const char kContainerFormat[] =
    "--format=["
    "{{json .State.Pid}},"
    "{{json .Id}},"
    "{{json .Name}},"
    "{{json .Config.Hostname}},"
    "{{json .Created}},"
    "{{json .Image}},"
    "{{json .HostConfig.NetworkMode}},"
    "[{{json .Path}}{{range .Args}},{{json .}}{{end}}],"
    "{{json .HostConfig.SecurityOpt}},"
    // Ports: [port] or [port, host address, host port] of the first binding.
    "[{{if .NetworkSettings.Ports}}{{range $p, $conf := .NetworkSettings.Ports}}[{{json $p}}"
    "{{if $conf}},{{json (index $conf 0).HostIp}},{{json (index $conf 0).HostPort}}{{end}}],"
    "{{end}}{{else if index .Config \"ExposedPorts\"}}{{range $p, $conf := .Config.ExposedPorts}}"
    "[{{json $p}}],{{end}}{{end}}null],"
    // Addresses: [address] or [address, prefix length].
    "[{{range .NetworkSettings.Networks}}[{{json .IPAddress}}{{if index . \"IPPrefixLen\"}},"
    "{{json .IPPrefixLen}}{{end}}],{{end}}"
    "{{if index .NetworkSettings \"IPAddress\"}}[{{json .NetworkSettings.IPAddress}}"
    "{{if index .NetworkSettings \"IPPrefixLen\"}},{{json .NetworkSettings.IPPrefixLen}}{{end}}],"
    "{{end}}"
    "{{range .NetworkSettings.Networks}}[{{json .GlobalIPv6Address}}"
    "{{if index . \"GlobalIPv6PrefixLen\"}},{{json .GlobalIPv6PrefixLen}}{{end}}],{{end}}"
    "{{if index .NetworkSettings \"GlobalIPv6Address\"}}"
    "[{{json .NetworkSettings.GlobalIPv6Address}}{{if index .NetworkSettings "
    "\"GlobalIPv6PrefixLen\"}},{{json .NetworkSettings.GlobalIPv6PrefixLen}}{{end}}],{{end}}"
    "{{if index .NetworkSettings \"LinkLocalIPv6Address\"}}"
    "[{{json .NetworkSettings.LinkLocalIPv6Address}}{{if index .NetworkSettings "
    "\"LinkLocalIPv6PrefixLen\"}},{{json .NetworkSettings.LinkLocalIPv6PrefixLen}}{{end}}],"
    "{{end}}"
    "{{range .NetworkSettings.SecondaryIPAddresses}}[{{json .}}],{{end}}"
    "{{range .NetworkSettings.SecondaryIPv6Addresses}}[{{json .}}],{{end}}null],"
    "{{json .Config.Labels}}]";

const char kImageFormat[] =
    "--format=["
    "{{json .Id}},"
    "{{json .Parent}},"
    "{{json .Created}},"
    "{{json .DockerVersion}},"
    "{{json .Author}},"
    "{{json .Size}},"
    "{{json .Config.Cmd}},"
    "{{json (index .Config \"Entrypoint\")}},"
    "{{json .RepoTags}},"
    "{{json .RepoDigests}},"
    "{{json .RootFS.Layers}},"
    "{{json .Config.Labels}}]";

const char kListRoutine[] = "nvc_container_get_local_metadata";
const char kContainerRoutine[] = "get_docker_containers_metadata";
const char kImageRoutine[] = "get_docker_images_metadata";

// The collection under way: the shutdown flag when it began, and whether a
// command of it did not run to its end. One thread runs a collection.
struct docker_collection {
  uint8_t shutdown_at_start = 0;
  bool cut_short = false;
};
docker_collection g_docker;

// Whether the status is that of a command that did not run to its end: the
// runner's own failure (time limit, output cap), or a signal.
bool ended_early(nvc_system_exit_status status) { return (status & 0xE0000000u) != 0; }

// Runs docker with args; true when it exited with 0. The output is
// NUL-terminated either way. Once a shutdown was requested, nothing is run.
bool run_docker(const std::vector<std::string> &args, nvc_buffer *output,
                nvc_system_exit_status *status) {
  if (nvc_system_shutdown_since(g_docker.shutdown_at_start)) {
    *status = NVC_SYSTEM_EXIT_FAILED;
    g_docker.cut_short = true;
    nvc_buffer_append(output, "", 1);
    return false;
  }
  std::vector<const char *> argv;
  argv.reserve(args.size());
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  *status = nvc_system_run_command_timed("docker", static_cast<int32_t>(argv.size()), argv.data(),
                                         nullptr, nullptr, output, nullptr,
                                         static_cast<int32_t>(nvc_docker_timeout_seconds));
  nvc_buffer_append(output, "", 1);
  if (ended_early(*status)) g_docker.cut_short = true;
  return *status == 0;
}

// The next non-empty line of an inspection's output (in place); NULL at the end.
char *next_line(char **cursor) {
  char *line;
  do {
    line = nvc_container_split_field(nullptr, '\n', cursor);
  } while (line && !*line);
  return line;
}

// One field of a record: a JSON value, or kind none past the record's end.
struct field {
  nvc_json_kind kind = NVC_JSON_NONE;
  nvc_json_scalar scalar = {};
  bool present() const { return kind != NVC_JSON_NONE; }
  const nvc_json_value *handle() const {
    return kind == NVC_JSON_ARRAY || kind == NVC_JSON_OBJECT ? scalar.value.handle : nullptr;
  }
};

field next_field(nvc_json_cursor *cursor) {
  field f;
  f.kind = nvc_json_cursor_next(cursor, nullptr, &f.scalar);
  return f;
}

// Calls each(key, item) for every element of an array or member of an
// object (key null for an element); nothing for any other value.
template <typename Each>
void for_each_item(const nvc_json_value *container, Each each) {
  nvc_json_cursor cursor = nvc_json_cursor_start(container);
  const char *key = nullptr;
  field item;
  while ((item.kind = nvc_json_cursor_next(&cursor, &key, &item.scalar)) != NVC_JSON_NONE)
    each(key, item);
}

// Calls each(key, value) for every member of an object field. A label map
// of another kind (an array, a text) from a program that only resembles
// docker counts as no labels: its elements have no keys.
template <typename Each>
void for_each_member(const field &object, Each each) {
  if (object.kind == NVC_JSON_OBJECT) for_each_item(object.handle(), each);
}

// What a plain template prints for a scalar: a string's bytes, a number's
// digits; null (and a list or map, which no field prints as text) nothing.
std::string field_text(const field &f) {
  char number[32];
  switch (f.kind) {
    case NVC_JSON_STRING:
      return std::string(f.scalar.value.string, f.scalar.length);
    case NVC_JSON_INTEGER:
      snprintf(number, sizeof(number), "%lld", static_cast<long long>(f.scalar.value.integer));
      return number;
    case NVC_JSON_REAL:
      snprintf(number, sizeof(number), "%.17g", f.scalar.value.real);
      return number;
    case NVC_JSON_BOOL:
      return f.scalar.value.boolean ? "true" : "false";
    default:
      return "";
  }
}

// Adds the elements of a non-empty array field as a list of texts under key,
// each logged; NULL (and no key) for an empty or missing list.
nvc_dict::list *add_text_list(nvc_dict::dict *dict, const char *key, const field &array,
                              const char *routine, const char *code, const char *format) {
  if (array.kind != NVC_JSON_ARRAY || nvc_json_size(array.handle()) == 0) return nullptr;
  nvc_dict::list *list = nvc_dict_add_list(dict, key);
  for_each_item(array.handle(), [&](const char *, const field &element) {
    std::string text = field_text(element);
    nvc_log_write(routine, nvc_log_level::debug, code, 0, 0, format, text.c_str());
    nvc_dict_list_append_str(list, text.c_str());
  });
  return list;
}

// The array elements of a list that ends in null: the pieces of the port and
// address fields, each a short array of texts.
std::vector<std::vector<std::string>> pieces_of(const field &list) {
  std::vector<std::vector<std::string>> pieces;
  if (list.kind != NVC_JSON_ARRAY) return pieces;
  for_each_item(list.handle(), [&](const char *, const field &element) {
    if (element.kind != NVC_JSON_ARRAY) return;
    pieces.emplace_back();
    for_each_item(element.handle(), [&](const char *, const field &part) {
      pieces.back().push_back(field_text(part));
    });
  });
  return pieces;
}

void add_port_mappings(nvc_dict::dict *container,
                       const std::vector<std::vector<std::string>> &pieces) {
  nvc_dict::list *mappings = nvc_dict_add_list(container, "port_mapping");
  for (const std::vector<std::string> &piece : pieces) {
    if (piece.empty()) continue;
    // The port is docker's "80/tcp": the number, then the protocol.
    const std::string &port = piece[0];
    std::string shown =
        port + "/" + (piece.size() > 1 ? piece[1] : "") + "/" + (piece.size() > 2 ? piece[2] : "");
    nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02218", 0, 0,
                  "Add port mapping '%s'", shown.c_str());
    nvc_dict::dict *mapping = nvc_dict_list_append_dict(mappings);
    size_t slash = port.find('/');
    nvc_dict_add_field(mapping, "container_port", port.substr(0, slash).c_str());
    if (slash != std::string::npos) {
      nvc_dict_add_field(mapping, "protocol", port.substr(slash + 1).c_str());
    }
    if (piece.size() > 1) nvc_dict_add_field(mapping, "external_ip", piece[1].c_str());
    if (piece.size() > 2) nvc_dict_add_field(mapping, "external_port", piece[2].c_str());
  }
  nvc_dict_normalize_list(mappings, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
}

struct addr_lists {
  nvc_buffer *list[8];
};

// One record of the container inspection; fields are read only while the
// ones before them were present.
void add_container_record(nvc_dict::list *containers, const nvc_json_value *record,
                          std::vector<std::string> *image_args, const addr_lists &host) {
  nvc_json_cursor fields = nvc_json_cursor_start(record);
  field f = next_field(&fields);
  long long pid = strtoll(field_text(f).c_str(), nullptr, 10);
  if (pid == 0) {
    nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02212", 0, 0,
                  "Container is no longer running");
    return;
  }
  nvc_dict::dict *container = nvc_dict_list_append_dict(containers);
  static const char *const kTextKeys[] = {"id",      "name",  "local_hostname",
                                          "created", "image", "network_mode"};
  bool present = true;
  for (const char *key : kTextKeys) {
    f = next_field(&fields);
    if (!f.present()) {
      present = false;
      break;
    }
    std::string text = field_text(f);
    nvc_dict_add_field(container, key, text.c_str());
    // An empty name would make the whole image command fail.
    if (strcmp(key, "image") != 0 || text.empty()) continue;
    bool known = false;
    for (size_t i = 3; i < image_args->size() && !known; ++i) known = (*image_args)[i] == text;
    if (known) {
      nvc_log_write(kContainerRoutine, nvc_log_level::trace, "NVC02214", 0, 0,
                    "Old image '%s' found", text.c_str());
    } else {
      nvc_log_write(kContainerRoutine, nvc_log_level::trace, "NVC02215", 0, 0,
                    "Adding new image '%s'", text.c_str());
      image_args->push_back(text);
    }
  }
  nvc_dict_add_int(container, "pid", static_cast<int32_t>(pid));
  nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02213", 0, 0, "    INT  'pid': %d",
                static_cast<int32_t>(pid));

  nvc_container_label_ctx ctx;
  ctx.container = container;
  nvc_buffer_owner own[4];
  nvc_buffer *mine[4] = {&own[0].buf, &own[1].buf, &own[2].buf, &own[3].buf};
  int addresses = 0;
  // Each later field only while the one before it was there.
  auto next = [&]() {
    if (present) f = next_field(&fields);
    present = present && f.present();
    return present;
  };
  if (next()) {
    add_text_list(container, "command", f, kContainerRoutine, "NVC02216",
                  "Add docker command arg '%s'");
  }
  if (next()) {
    nvc_dict::list *opts = add_text_list(container, "security_opt", f, kContainerRoutine,
                                         "NVC02217", "Add docker SecurityOpt '%s'");
    if (opts) nvc_dict_normalize_list(opts, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
  }
  if (next()) {
    std::vector<std::vector<std::string>> ports = pieces_of(f);
    if (!ports.empty()) {
      ctx.want_port_mappings = false;
      add_port_mappings(container, ports);
    }
  }
  if (next()) {
    for (const std::vector<std::string> &piece : pieces_of(f)) {
      std::string address = piece.empty() ? "" : piece[0];
      const char *prefix = piece.size() > 1 ? piece[1].c_str() : nullptr;
      std::string shown = prefix ? address + "/" + prefix : address;
      if (shown.empty()) continue;
      ++addresses;
      nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02219", 0, 0,
                    "Add docker IP address '%s'", shown.c_str());
      nvc_host_add_metadata_text_addr(address.c_str(), nullptr, mine[0], mine[1], mine[2], mine[3],
                                      nullptr, nullptr, nullptr, nullptr);
      nvc_host_add_metadata_text_addr(address.c_str(), prefix, host.list[0], host.list[1],
                                      host.list[2], host.list[3], host.list[4], host.list[5],
                                      host.list[6], host.list[7]);
    }
  }
  if (next()) {
    nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02220", 0, 0, "labels:");
    for_each_member(f, [&](const char *key, const field &value) {
      add_container_label(key, field_text(value).c_str(), &ctx);
    });
  }
  nvc_container_set_orchestrator_type(ctx.orchestrator_flags, container);
  bool inside = get_container_ips(static_cast<uint32_t>(pid), mine[0], mine[1], mine[2], mine[3],
                                  host.list[0], host.list[1], host.list[2], host.list[3],
                                  host.list[4], host.list[5], host.list[6], host.list[7]);
  if (inside || addresses > 0) {
    nvc_host_add_addresses(container, mine[0], mine[1], mine[2], mine[3], nullptr, nullptr,
                           nullptr, nullptr, false, false);
  }
}

void add_image_record(nvc_dict::list *images, const nvc_json_value *record) {
  nvc_dict::dict *image = nvc_dict_list_append_dict(images);
  nvc_json_cursor fields = nvc_json_cursor_start(record);
  static const char *const kTextKeys[] = {"id",     "parent", "created", "docker_version",
                                          "author", "size"};
  field f;
  for (const char *key : kTextKeys) {
    f = next_field(&fields);
    if (!f.present()) return;
    nvc_dict_add_field(image, key, field_text(f).c_str());
  }
  struct list_field {
    const char *key;
    const char *code;
    const char *format;
    bool as_set;
  };
  static const list_field kLists[] = {
      {"command", "NVC02223", "Add docker command arg '%s'", false},
      {"entry_point", "NVC02224", "Add docker entry_point '%s'", false},
      {"repo_tags", "NVC02225", "Add docker RepoTag '%s'", true},
      {"repo_digests", "NVC02226", "Add docker RepoDigest '%s'", true},
      {"layers", "NVC02227", "Add docker Layer '%s'", false},
  };
  for (const list_field &entry : kLists) {
    f = next_field(&fields);
    if (!f.present()) return;
    nvc_dict::list *list =
        add_text_list(image, entry.key, f, kImageRoutine, entry.code, entry.format);
    if (list && entry.as_set) {
      nvc_dict_normalize_list(list, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
    }
  }
  // An image without labels still gets its (empty) labels dict.
  f = next_field(&fields);
  nvc_log_write(kImageRoutine, nvc_log_level::debug, "NVC02228", 0, 0, "Image labels:");
  nvc_dict::dict *labels = nvc_dict_add_dict(image, "labels");
  for_each_member(f, [&](const char *key, const field &value) {
    nvc_dict_add_field(labels, key, field_text(value).c_str());
  });
}

// Calls add(record) for each line of an inspection's output that holds a
// JSON value; a line that does not is logged by the parser and skipped.
template <typename Add>
void for_each_record(char *text, Add add) {
  char *cursor = text;
  for (char *line = next_line(&cursor); line; line = next_line(&cursor)) {
    nvc_json_owner record(nvc_json_load(line, true));
    if (record) add(record.get());
  }
}

void get_docker_images_metadata(nvc_dict::dict *container_metadata,
                                std::vector<std::string> *image_args) {
  (*image_args)[2] = kImageFormat;
  nvc_buffer_owner output;
  nvc_system_exit_status status = 0;
  if (!run_docker(*image_args, &output.buf, &status)) {
    nvc_log_write(kImageRoutine, nvc_log_level::error, "NVC02222", 0, 0,
                  "Unable to get docker image info");
    return;
  }
  nvc_dict::list *images = nvc_dict_add_list(container_metadata, "images");
  for_each_record(output.text(), [images](const nvc_json_value *record) {
    add_image_record(images, record);
    nvc_log_write(kImageRoutine, nvc_log_level::debug, "NVC02229", 0, 0, "%s", "");
  });
  nvc_dict_normalize_list(images, nvc_dict_flag_sort, 0, 0);
}

}  // namespace

char *nvc_container_split_field(char *text, char separator, char **cursor) {
  if (!cursor) return nullptr;
  char *start = text ? text : *cursor;
  if (!start || !*start) {
    if (start) *cursor = start;
    return nullptr;
  }
  char *end = strchr(start, separator);
  if (end) {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = start + strlen(start);
  }
  return start;
}

void get_docker_containers_metadata(nvc_dict::dict *container_metadata,
                                    std::vector<std::string> *inspect_args,
                                    std::vector<std::string> *image_args, nvc_buffer *public_v4,
                                    nvc_buffer *local_v4, nvc_buffer *public_v6,
                                    nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                    nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                    nvc_buffer *local_v6_net) {
  if (inspect_args->size() <= 3) return;
  (*inspect_args)[2] = kContainerFormat;
  nvc_buffer_owner output;
  nvc_system_exit_status status = 0;
  if (!run_docker(*inspect_args, &output.buf, &status)) {
    nvc_log_write(kContainerRoutine, nvc_log_level::error, "NVC02211", 0, 0,
                  "Unable to get docker container info");
    // A container removed since the listing fails the whole command after
    // the records of all the others were printed: those still count. A
    // record that the failure cut short has no line end yet. Output that the
    // runner or a signal cut short (time limit, output cap) counts for nothing.
    char *last = strrchr(output.text(), '\n');
    if (ended_early(status) || !last) return;
    last[1] = '\0';
  }
  nvc_dict::list *containers = nvc_dict_add_list(container_metadata, "containers");
  const addr_lists host = {{public_v4, local_v4, public_v6, local_v6, public_v4_net, local_v4_net,
                            public_v6_net, local_v6_net}};
  for_each_record(output.text(), [&](const nvc_json_value *record) {
    add_container_record(containers, record, image_args, host);
    nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02221", 0, 0, "%s", "");
  });
  nvc_dict_normalize_list(containers, nvc_dict_flag_sort, 0, 0);
}

bool nvc_docker_get_local_metadata(nvc_dict::dict *data, nvc_buffer *public_v4,
                                   nvc_buffer *local_v4, nvc_buffer *public_v6,
                                   nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                   nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                   nvc_buffer *local_v6_net) {
  g_docker = docker_collection();
  g_docker.shutdown_at_start = nvc_system_is_shutdown();
  std::vector<std::string> list_args = {"--log-level=fatal", "ps", "-q", "--no-trunc"};
  nvc_buffer_owner output;
  nvc_system_exit_status status = 0;
  if (!run_docker(list_args, &output.buf, &status)) {
    nvc_log_write(kListRoutine, nvc_log_level::trace, "NVC02207", 0, 0,
                  "docker not found, exit status 0x%x", status);
    return !g_docker.cut_short;
  }
  std::vector<std::string> inspect_args = {"--log-level=fatal", "inspect", ""};
  char *rest = nullptr;
  for (char *line = strtok_r(reinterpret_cast<char *>(output.buf.data), "\r\n", &rest); line;
       line = strtok_r(nullptr, "\r\n", &rest)) {
    nvc_log_write(kListRoutine, nvc_log_level::trace, "NVC02206", 0, 0,
                  "Docker Container '%s' found.", line);
    inspect_args.push_back(line);
  }
  if (inspect_args.size() == 3) return true;
  nvc_dict::dict *metadata = nvc_dict_add_dict(data, "container_metadata");
  std::vector<std::string> image_args = {"--log-level=fatal", "inspect", ""};
  get_docker_containers_metadata(metadata, &inspect_args, &image_args, public_v4, local_v4,
                                 public_v6, local_v6, public_v4_net, local_v4_net, public_v6_net,
                                 local_v6_net);
  if (image_args.size() > 3) get_docker_images_metadata(metadata, &image_args);
  nvc_dict_add_str(metadata, "runtime_name", "docker");
  nvc_dict_normalize(metadata, nvc_dict_flag_sort, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0);
  return !g_docker.cut_short;
}
