#include "transport/nvc_stored_config.h"

#include "proto/nvc_control_proto.pb.h"

nvc_control_proto::config_input *nvc_config_static_config_input() {
  // Built on first use, which static initialisation of the settings record
  // makes happen before main; destroyed at exit.
  static nvc_control_proto::config_input input;
  return &input;
}
