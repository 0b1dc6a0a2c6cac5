// nv-master: the master daemon's entry point.
#include "lifecycle/nvc_main.h"
#include "lifecycle/nvc_program.h"
#include "master/master_clients.h"
#include "master/master_loop.h"
#include "master/master_requests.h"
#include "master/master_start.h"
#include "runtime/nvc_log.h"

int main(int argc, char **argv) {
  // Lives for the whole process: the library keeps a pointer to it.
  nvc_program_descriptor descriptor = {};
  descriptor.name = "master";
  descriptor.display_name = "Process Master";
  descriptor.version = "2.24.1";
  descriptor.product = "unified";
  descriptor.kind = NVC_KIND_AGENT;
  descriptor.is_master = 1;
  descriptor.control_via_transport = 0;
  descriptor.product_word = "nvharvest";
  descriptor.on_request = master_request_handler;
  descriptor.on_message = message_handler;
  descriptor.on_shutdown = master_on_shutdown;
  descriptor.on_print_config = master_print_config;
  descriptor.get_app_config_version = master_get_config_version;

  // Before anything else: on success the process starts over in the agent's domain.
  master_set_security_context(argc, argv);
  if (!nvc_main_init(argc, argv, &descriptor)) {
    nvc_log_write("main", nvc_log_level::error, "NMD00010", 0, 0, "Unable to do nvc_main_init");
    return 1;
  }
  master_commands_save_params(argc, argv);
  // Returns only when this process is to run the master itself.
  start_updated_version(argc > 0 ? argv[0] : nullptr);

  // Returns only when the loop cannot watch its children.
  master_start(argc, argv);
  return 0;
}
