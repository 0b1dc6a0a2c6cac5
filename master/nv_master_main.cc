// nv-master: the master daemon's entry point.
#include <stdio.h>

#include "lifecycle/nvc_program.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "runtime/nvc_utf8.h"
#include "transport/nvc_config_init.h"

int main(int argc, char **argv) {
  nvc_program_descriptor descriptor = {};
  descriptor.name = "master";
  descriptor.display_name = "Process Master";
  descriptor.version = "2.24.1";
  descriptor.product = "unified";
  descriptor.kind = NVC_KIND_AGENT;
  descriptor.is_master = 1;
  descriptor.control_via_transport = 0;
  descriptor.product_word = "nvharvest";

  nvc_utf8_init();
  if (!nvc_system_init(argc > 0 ? argv[0] : nullptr)) return 1;
  nvc_json_init();
  if (!nvc_config_init(argc, argv, &descriptor)) {
    nvc_log_write("main", nvc_log_level::error, "NMD00010", 0, 0, "Unable to do nvc_main_init");
    return 1;
  }

  fputs("The master's main loop is not available yet\n", stderr);
  return 1;
}
