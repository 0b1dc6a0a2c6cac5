// Shared set-up of the suites that talk to the loopback test controller
// through the packet layer: one controller and one client certificate per
// suite, the packet layer answering under the suite's instance id, and the
// controller connection as the agent sets it up. Base is the suite's own
// fixture (its SetUp runs once the controller is known to be there).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/peers/nvpeers_controller.h"
#include "transport/nvc_config.h"
#include "transport/nvc_packet.h"
#include "transport/nvc_proto.h"
#include "transport/nvc_socket.h"

namespace nvtest {

template <class Base = ::testing::Test>
class ControllerTest : public Base {
 protected:
  static void SetUpTestSuite() { start_controller("nv-test"); }
  static void TearDownTestSuite() {
    nvc_proto_cleanup();
    delete controller_;
    controller_ = nullptr;
    delete cert_;
    cert_ = nullptr;
  }

  // For suites whose packets must carry another instance id.
  static void start_controller(const char *instance_id) {
    cert_ = new nvpeers::TempCert();
    controller_ = new nvpeers::Controller();
    nvc_config_settings *settings = nvc_config_get_settings();
    settings->instance_id = instance_id;
    ASSERT_TRUE(nvc_proto_init(settings));
  }

  // A derived SetUp goes on only when this one left no fatal failure.
  void SetUp() override {
    ASSERT_TRUE(controller_ && controller_->ok()) << "the test controller did not start";
    ASSERT_FALSE(cert_->cert.empty());
    ca_path_ = nvpeers::Dirs::find().pki + "/ca.crt";
    Base::SetUp();
  }

  nvc_socket_session *open_session(uint16_t port, bool follow_redirects = false) const {
    nvc_http_conn c = nvpeers::controller_conn(port, *cert_, ca_path_);
    c.follow_redirects = follow_redirects ? 1 : 0;
    nvc_socket_session *session = nvc_socket_connect_ex(&c, false, false, false);
    if (session) nvc_socket_set_max_answer_size(session, NVC_PACKET_MAX_RECEIVED_BODY);
    return session;
  }
  nvc_socket_session *open_session() const { return open_session(controller_->https_port()); }

  static inline nvpeers::Controller *controller_ = nullptr;
  static inline nvpeers::TempCert *cert_ = nullptr;
  std::string ca_path_;
};

}  // namespace nvtest
