#include "lifecycle/nvc_docker.h"

#include <stdlib.h>
#include <string.h>

#include "lifecycle/nvc_container.h"
#include "lifecycle/nvc_host_addr.h"
#include "runtime/nvc_command.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_log.h"

uint32_t nvc_docker_timeout_seconds = 30;

namespace {

// Separators of the template output: they cannot occur in the texts that
// docker prints, so no quoting is needed.
const char kUnit = '\37';
const char kFile = '\34';
const char kRecord = '\36';
const char kGroup = '\35';

const char kContainerFormat[] =
    "--format="
    "{{ .State.Pid }}\37"
    "{{ .Id }}\37"
    "{{ .Name }}\37"
    "{{ .Config.Hostname }}\37"
    "{{ .Created }}\37"
    "{{ .Image }}\37"
    "{{ .HostConfig.NetworkMode }}\37"
    "{{ .Path }}\34{{range .Args}}{{.}}\34{{end}}\37"
    "{{range .HostConfig.SecurityOpt}}{{.}}\34{{end}}\37"
    "{{if .NetworkSettings.Ports}}{{range $p, $conf := .NetworkSettings.Ports}}{{$p}}/"
    "{{if $conf}}{{(index $conf 0).HostIp}}{{end}}/{{if $conf}}{{(index $conf 0).HostPort}}"
    "{{end}},{{end}}{{else if index .Config \"ExposedPorts\"}}{{range $p, $conf := "
    ".Config.ExposedPorts}}{{$p}}//,{{end}}{{end}}\37"
    "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{if index . \"IPPrefixLen\"}}/"
    "{{.IPPrefixLen}}{{end}},{{end}}{{if index .NetworkSettings \"IPAddress\"}}"
    "{{.NetworkSettings.IPAddress}}{{if index .NetworkSettings \"IPPrefixLen\"}}/"
    "{{.NetworkSettings.IPPrefixLen}}{{end}},{{end}}{{range .NetworkSettings.Networks}}"
    "{{.GlobalIPv6Address}}{{if index . \"GlobalIPv6PrefixLen\"}}/{{.GlobalIPv6PrefixLen}}"
    "{{end}},{{end}}{{if index .NetworkSettings \"GlobalIPv6Address\"}}"
    "{{.NetworkSettings.GlobalIPv6Address}}{{if index .NetworkSettings "
    "\"GlobalIPv6PrefixLen\"}}/{{.NetworkSettings.GlobalIPv6PrefixLen}}{{end}},{{end}}"
    "{{if index .NetworkSettings \"LinkLocalIPv6Address\"}}"
    "{{.NetworkSettings.LinkLocalIPv6Address}}{{if index .NetworkSettings "
    "\"LinkLocalIPv6PrefixLen\"}}/{{.NetworkSettings.LinkLocalIPv6PrefixLen}}{{end}},{{end}}"
    "{{range .NetworkSettings.SecondaryIPAddresses}}{{.}},{{end}}"
    "{{range .NetworkSettings.SecondaryIPv6Addresses}}{{.}},{{end}}\37"
    "{{range $key, $val := .Config.Labels}}{{$key}}\34{{$val}}\36{{end}}\35";

const char kImageFormat[] =
    "--format="
    "{{ .Id }}\37"
    "{{ .Parent }}\37"
    "{{ .Created }}\37"
    "{{ .DockerVersion }}\37"
    "{{ .Author }}\37"
    "{{ .Size }}\37"
    "{{range .Config.Cmd}}{{.}}\34{{end}}\37"
    "{{if index .Config \"Entrypoint\"}}{{range .Config.Entrypoint }}{{.}}\34{{end}}{{end}}\37"
    "{{range .RepoTags}}{{.}}\34{{end}}\37"
    "{{range .RepoDigests}}{{.}}\34{{end}}\37"
    "{{range .RootFS.Layers}}{{.}}\34{{end}}\37"
    "{{range $key, $val := .Config.Labels}}{{$key}}\34{{$val}}\36{{end}}\35";

const char kListRoutine[] = "nvc_container_get_local_metadata";
const char kContainerRoutine[] = "get_docker_containers_metadata";
const char kImageRoutine[] = "get_docker_images_metadata";

// Runs docker with args; true when it exited with 0. The output is
// NUL-terminated either way.
bool run_docker(const std::vector<std::string> &args, nvc_buffer *output,
                nvc_system_exit_status *status) {
  std::vector<const char *> argv;
  argv.reserve(args.size());
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  *status = nvc_system_run_command_timed("docker", static_cast<int32_t>(argv.size()), argv.data(),
                                         nullptr, nullptr, output, nullptr,
                                         static_cast<int32_t>(nvc_docker_timeout_seconds));
  nvc_buffer_append(output, "", 1);
  return *status == 0;
}

// The next record of an inspection's output; NULL at the end. Docker ends
// every record with a line feed after the group separator.
char *next_record(char *text, char **cursor) {
  char *record = nvc_container_split_field(text, kGroup, cursor);
  if (!record) return nullptr;
  if (*record == '\n') {
    ++record;
    if (!*record) return nullptr;
  }
  return record;
}

// Adds the separator-ended parts of field as a list under key, each logged.
nvc_dict::list *add_part_list(nvc_dict::dict *dict, const char *key, char *field,
                              const char *routine, const char *code, const char *format) {
  nvc_dict::list *list = nvc_dict_add_list(dict, key);
  char *cursor = field;
  for (char *part = nvc_container_split_field(nullptr, kFile, &cursor); part;
       part = nvc_container_split_field(nullptr, kFile, &cursor)) {
    nvc_log_write(routine, nvc_log_level::debug, code, 0, 0, format, part);
    nvc_dict_list_append_str(list, part);
  }
  return list;
}

void add_port_mappings(nvc_dict::dict *container, char *field) {
  nvc_dict::list *mappings = nvc_dict_add_list(container, "port_mapping");
  static const char *const kKeys[] = {"container_port", "protocol", "external_ip",
                                      "external_port"};
  char *cursor = field;
  for (char *piece = nvc_container_split_field(nullptr, ',', &cursor); piece;
       piece = nvc_container_split_field(nullptr, ',', &cursor)) {
    if (!*piece) continue;
    nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02218", 0, 0,
                  "Add port mapping '%s'", piece);
    nvc_dict::dict *mapping = nvc_dict_list_append_dict(mappings);
    char *part_cursor = piece;
    for (const char *key : kKeys) {
      char *part = nvc_container_split_field(nullptr, '/', &part_cursor);
      if (!part) break;
      nvc_dict_add_field(mapping, key, part);
    }
  }
  nvc_dict_normalize_list(mappings, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
}

void add_container_label_pairs(nvc_container_label_ctx *ctx, char *field) {
  char *cursor = field;
  for (char *pair = nvc_container_split_field(nullptr, kRecord, &cursor); pair;
       pair = nvc_container_split_field(nullptr, kRecord, &cursor)) {
    char *value = strchr(pair, kFile);
    if (!value) continue;
    *value++ = '\0';
    add_container_label(pair, value, ctx);
  }
}

struct addr_lists {
  nvc_buffer *list[8];
};

// One record of the container inspection; fields are read only while the
// ones before them were present.
void add_container_record(nvc_dict::list *containers, char *record,
                          std::vector<std::string> *image_args, const addr_lists &host) {
  char *cursor = record;
  auto next = [&cursor]() { return nvc_container_split_field(nullptr, kUnit, &cursor); };
  char *field = next();
  long long pid = field ? strtoll(field, nullptr, 10) : 0;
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
    field = next();
    if (!field) {
      present = false;
      break;
    }
    nvc_dict_add_field(container, key, field);
    // An empty name would make the whole image command fail.
    if (strcmp(key, "image") != 0 || !*field) continue;
    bool known = false;
    for (size_t i = 3; i < image_args->size() && !known; ++i) known = (*image_args)[i] == field;
    if (known) {
      nvc_log_write(kContainerRoutine, nvc_log_level::trace, "NVC02214", 0, 0,
                    "Old image '%s' found", field);
    } else {
      nvc_log_write(kContainerRoutine, nvc_log_level::trace, "NVC02215", 0, 0,
                    "Adding new image '%s'", field);
      image_args->push_back(field);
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
  if (present && (field = next()) && *field) {
    add_part_list(container, "command", field, kContainerRoutine, "NVC02216",
                  "Add docker command arg '%s'");
  }
  if (present && field && (field = next()) && *field) {
    nvc_dict::list *opts = add_part_list(container, "security_opt", field, kContainerRoutine,
                                         "NVC02217", "Add docker SecurityOpt '%s'");
    nvc_dict_normalize_list(opts, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
  }
  if (present && field && (field = next()) && *field) {
    ctx.want_port_mappings = false;
    add_port_mappings(container, field);
  }
  if (present && field && (field = next())) {
    char *piece_cursor = field;
    for (char *piece = nvc_container_split_field(nullptr, ',', &piece_cursor); piece;
         piece = nvc_container_split_field(nullptr, ',', &piece_cursor)) {
      if (!*piece) continue;
      ++addresses;
      nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02219", 0, 0,
                    "Add docker IP address '%s'", piece);
      char *prefix = strchr(piece, '/');
      if (prefix) *prefix++ = '\0';
      nvc_host_add_metadata_text_addr(piece, nullptr, mine[0], mine[1], mine[2], mine[3], nullptr,
                                      nullptr, nullptr, nullptr);
      nvc_host_add_metadata_text_addr(piece, prefix, host.list[0], host.list[1], host.list[2],
                                      host.list[3], host.list[4], host.list[5], host.list[6],
                                      host.list[7]);
    }
  }
  if (present && field && (field = next())) {
    nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02220", 0, 0, "labels:");
    add_container_label_pairs(&ctx, field);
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

void add_image_record(nvc_dict::list *images, char *record) {
  nvc_dict::dict *image = nvc_dict_list_append_dict(images);
  char *cursor = record;
  auto next = [&cursor]() { return nvc_container_split_field(nullptr, kUnit, &cursor); };
  static const char *const kTextKeys[] = {"id",     "parent", "created", "docker_version",
                                          "author", "size"};
  char *field = nullptr;
  for (const char *key : kTextKeys) {
    field = next();
    if (!field) return;
    nvc_dict_add_field(image, key, field);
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
    field = next();
    if (!field) return;
    if (!*field) continue;
    nvc_dict::list *list =
        add_part_list(image, entry.key, field, kImageRoutine, entry.code, entry.format);
    if (entry.as_set) {
      nvc_dict_normalize_list(list, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0, 0);
    }
  }
  // An image without labels ends its record with the separator before the
  // label field, which the splitter reports as no field at all; the image
  // still gets its (empty) labels dict.
  field = next();
  char none[] = "";
  if (!field) field = none;
  nvc_log_write(kImageRoutine, nvc_log_level::debug, "NVC02228", 0, 0, "Image labels:");
  nvc_dict::dict *labels = nvc_dict_add_dict(image, "labels");
  char *pair_cursor = field;
  for (char *pair = nvc_container_split_field(nullptr, kRecord, &pair_cursor); pair;
       pair = nvc_container_split_field(nullptr, kRecord, &pair_cursor)) {
    char *value = strchr(pair, kFile);
    if (!value) continue;
    *value++ = '\0';
    nvc_dict_add_field(labels, pair, value);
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
  char *cursor = reinterpret_cast<char *>(output.buf.data);
  for (char *record = next_record(nullptr, &cursor); record;
       record = next_record(nullptr, &cursor)) {
    add_image_record(images, record);
    nvc_log_write(kImageRoutine, nvc_log_level::debug, "NVC02229", 0, 0, "%s", "");
  }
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
    // record that the failure cut short has no group separator yet.
    char *last = strrchr(reinterpret_cast<char *>(output.buf.data), kGroup);
    if (!last) return;
    last[1] = '\0';
  }
  nvc_dict::list *containers = nvc_dict_add_list(container_metadata, "containers");
  const addr_lists host = {{public_v4, local_v4, public_v6, local_v6, public_v4_net, local_v4_net,
                            public_v6_net, local_v6_net}};
  char *cursor = reinterpret_cast<char *>(output.buf.data);
  for (char *record = next_record(nullptr, &cursor); record;
       record = next_record(nullptr, &cursor)) {
    add_container_record(containers, record, image_args, host);
    nvc_log_write(kContainerRoutine, nvc_log_level::debug, "NVC02221", 0, 0, "%s", "");
  }
  nvc_dict_normalize_list(containers, nvc_dict_flag_sort, 0, 0);
}

void nvc_docker_get_local_metadata(nvc_dict::dict *data, nvc_buffer *public_v4,
                                   nvc_buffer *local_v4, nvc_buffer *public_v6,
                                   nvc_buffer *local_v6, nvc_buffer *public_v4_net,
                                   nvc_buffer *local_v4_net, nvc_buffer *public_v6_net,
                                   nvc_buffer *local_v6_net) {
  std::vector<std::string> list_args = {"--log-level=fatal", "ps", "-q", "--no-trunc"};
  nvc_buffer_owner output;
  nvc_system_exit_status status = 0;
  if (!run_docker(list_args, &output.buf, &status)) {
    nvc_log_write(kListRoutine, nvc_log_level::trace, "NVC02207", 0, 0,
                  "docker not found, exit status 0x%x", status);
    return;
  }
  std::vector<std::string> inspect_args = {"--log-level=fatal", "inspect", ""};
  char *rest = nullptr;
  for (char *line = strtok_r(reinterpret_cast<char *>(output.buf.data), "\r\n", &rest); line;
       line = strtok_r(nullptr, "\r\n", &rest)) {
    nvc_log_write(kListRoutine, nvc_log_level::trace, "NVC02206", 0, 0,
                  "Docker Container '%s' found.", line);
    inspect_args.push_back(line);
  }
  if (inspect_args.size() == 3) return;
  nvc_dict::dict *metadata = nvc_dict_add_dict(data, "container_metadata");
  std::vector<std::string> image_args = {"--log-level=fatal", "inspect", ""};
  get_docker_containers_metadata(metadata, &inspect_args, &image_args, public_v4, local_v4,
                                 public_v6, local_v6, public_v4_net, local_v4_net, public_v6_net,
                                 local_v6_net);
  if (image_args.size() > 3) get_docker_images_metadata(metadata, &image_args);
  nvc_dict_add_str(metadata, "runtime_name", "docker");
  nvc_dict_normalize(metadata, nvc_dict_flag_sort, nvc_dict_flag_sort | nvc_dict_flag_repeat, 0);
}
