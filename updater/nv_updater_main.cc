// nv-updater: the updater client's entry point.
#include "lifecycle/nvc_client.h"
#include "lifecycle/nvc_main.h"
#include "lifecycle/nvc_program.h"
#include "runtime/nvc_log.h"
#include "updater/updater_requests.h"
#include "updater/updater_start.h"

int main(int argc, char **argv) {
  // Lives for the whole process: the settings reference its texts.
  nvc_program_descriptor descriptor = {};
  descriptor.name = "updater";
  descriptor.display_name = "Updater Agent";
  descriptor.version = "2.24.1";
  descriptor.product = updater_choose_product(argc, argv);
  descriptor.kind = NVC_KIND_AGENT;
  descriptor.is_master = 0;
  descriptor.control_via_transport = 0;
  descriptor.product_word = updater_find_product_word(descriptor.product);
  descriptor.on_request = updater_request_handler;

  if (!nvc_main_init(argc, argv, &descriptor)) {
    nvc_log_write("main", nvc_log_level::error, "NVU", 0, 0, "nvc_main init fails");
    return 1;
  }
  // Initialisation already refused a missing root directory; a request that
  // needs the updates directory refuses to run without it.
  updater_build_updates_dir();
  nvc_main_start_loop();
  return 0;
}
