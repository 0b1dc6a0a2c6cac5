/*
 * Tests the transport configuration helpers against the shared settings object: defaults,
 * service-path and config-entry names, proxy and host-type parsing, host-type probing with its
 * cache, controller failover, instance types, the transport-control flag and product detection.
 * SetUp resets the settings to defaults and fixes product, kind and instance id. Each test then
 * sets fields directly and checks what the getters derive from them. Returned strings are heap
 * copies that take frees, so results are compared as std::string.
 */
#include "transport/nvc_config.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/nvc_log.h"
#include "support/nv_test_util.h"

namespace {

class ConfigSettingsTest : public ::testing::Test {
 protected:
  // Resetting to defaults undoes field changes left by earlier tests. The fixed product, kind and
  // instance id build every expected path below, e.g. /ravek/unified/agent/master/new.
  void SetUp() override {
    settings_ = nvc_config_get_settings();
    nvc_config_settings_defaults(settings_);
    settings_->product = "unified";
    settings_->kind = NVC_KIND_AGENT;
    settings_->instance_id = "master";
  }

  // Frees the malloc'd result after copying it. A null result becomes the text <null>, so a null
  // return and an empty string stay distinguishable.
  static std::string take(char *text) {
    std::string copy = text ? text : "<null>";
    free(text);
    return copy;
  }

  nv_test::SavedSettings saved_;
  nvc_config_settings *settings_ = nullptr;
};

TEST_F(ConfigSettingsTest, DefaultsHoldTheEmptyConnectionIdAndSafeChoices) {
  unsigned char empty_digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The expected reg_id_hash is computed here as the SHA-1 digest of zero bytes rather than
  // written out.
  EVP_Digest("", 0, empty_digest, &size, EVP_sha1(), nullptr);
  ASSERT_EQ(size, 20u);
  EXPECT_EQ(memcmp(settings_->reg_id_hash, empty_digest, 20), 0);
  EXPECT_STREQ(settings_->cust_uuid, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(settings_->use_https, 1);
  EXPECT_EQ(settings_->https_verify_server, 1);
  EXPECT_STREQ(settings_->proxy, "");
  EXPECT_EQ(settings_->prov_timeout, -1);
  EXPECT_STREQ(settings_->controller_host, NV_DEFAULT_CONTROLLER);
  EXPECT_STREQ(settings_->primary_controller_host, NV_DEFAULT_CONTROLLER);
  EXPECT_EQ(settings_->backup_controller_host, nullptr);
  EXPECT_STREQ(nvc_config_get_root_dir(), "");
  EXPECT_STREQ(nvc_config_get_share_dir(), "");
  EXPECT_STREQ(nvc_config_get_base_reg_path(), "");
}

TEST_F(ConfigSettingsTest, ServicePathNamesProductKindAndInstance) {
  struct {
    const char *service;
    const char *suffix;
    nvc_kind kind;
    const char *expected;
  } cases[] = {
      {"ravek", "new", NVC_KIND_AGENT, "/ravek/unified/agent/master/new"},
      {"nvharvest", nullptr, NVC_KIND_AGENT, "/nvharvest/unified/agent/master"},
      {"nvharvest", "", NVC_KIND_REMOTE, "/nvharvest/unified/remote/master"},
      {"x", "y", 9, "/x/unified/unknown/master/y"},
      {"", "new", NVC_KIND_AGENT, ""},
      {nullptr, "new", NVC_KIND_AGENT, ""},
  };
  // The suffix is appended only when it is non-null and non-empty, and kind 9 has no name, so it
  // prints as unknown. A null or empty service gives an empty string, not null, since null would
  // compare as <null>.
  for (const auto &c : cases) {
    settings_->kind = c.kind;
    EXPECT_EQ(take(nvc_config_make_service_path(c.service, c.suffix)), c.expected);
  }
  // The entry name is the instance id, the suffix and .conf: master + _clients + .conf.
  EXPECT_EQ(take(nvc_config_make_conf_entry_name("_clients")), "master_clients.conf");
}

TEST_F(ConfigSettingsTest, ParsesProxyChoice) {
  struct {
    const char *text;
    const char *expected;  // "<null>" for the system default
  } cases[] = {
      {"0", ""},   {"", ""},    {"00", ""},  {"1", "<null>"}, {"01", "<null>"},
      {"2", "2"},  {" 1", " 1"}, {"1x", "1x"}, {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"99999999999999999999999", "99999999999999999999999"},
  };
  // Only whole-text digits meaning 0 or 1 are choices. 0, 00 and empty mean no proxy, and 1 or 01
  // mean the system default, returned as null. Anything else, even 2 or an overflowing number, is
  // kept verbatim.
  for (const auto &c : cases) {
    EXPECT_EQ(take(nvc_config_parse_proxy(c.text)), c.expected) << "\"" << c.text << "\"";
  }
}

TEST_F(ConfigSettingsTest, ParsesHostTypeNamesExactly) {
  struct {
    const char *name;
    bool known;
    nvc_config_host_type code;
  } cases[] = {
      {"standalone", true, 1}, {"amazon_ec2", true, 2}, {"cloudstack", true, 5},
      {"ms_azure", true, 6},   {"amazon_ecs", true, 7}, {"unknown", true, 0},
      {"Unknown", false, 0},   {"ec2", false, 0},       {"", false, 0},
  };
  for (const auto &c : cases) {
    // Starting from 99 shows that a failed parse still writes 0.
    nvc_config_host_type code = 99;
    EXPECT_EQ(nvc_config_parse_host_type(c.name, &code), c.known) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TEST_F(ConfigSettingsTest, HostTypeComesFromSettingsElseFromTheCachedProbe) {
  struct {
    nvc_config_host_type configured;
    const char *name;
  } named[] = {{6, "ms_azure"}, {7, "amazon_ecs"}, {3, "unknown"}, {42, "unknown"}};
  // 3 and 42 have no name in the parse table, so both print unknown.
  for (const auto &c : named) {
    settings_->host_type = c.configured;
    EXPECT_STREQ(nvc_config_get_host_type_name(), c.name);
  }

  // The probe asks the cloud metadata services: keep it off the host's network.
  nv_test::PrivateNetwork no_network;
  // Zero in both fields forces a probe. With no network it settles on standalone and stores that
  // in detected_host_type.
  settings_->host_type = 0;
  settings_->detected_host_type = 0;
  EXPECT_EQ(nvc_config_get_host_type(), NVC_HOST_TYPE_STANDALONE);
  EXPECT_EQ(settings_->detected_host_type, NVC_HOST_TYPE_STANDALONE);
  // A cached answer is not probed again.
  settings_->detected_host_type = NVC_HOST_TYPE_MS_AZURE;
  EXPECT_EQ(nvc_config_get_host_type(), NVC_HOST_TYPE_MS_AZURE);
  // The following name lookup probes again and reports standalone, not the cached ms_azure.
  nvc_config_clear_detected_host_type();
  EXPECT_EQ(settings_->detected_host_type, 0u);
  EXPECT_STREQ(nvc_config_get_host_type_name(), "standalone");
}

TEST_F(ConfigSettingsTest, SwitchesControllerOnlyWithABackup) {
  settings_->primary_controller_host = "primary.example";
  settings_->primary_controller_port = 443;
  settings_->controller_host = settings_->primary_controller_host;
  settings_->controller_port = 443;
  // A null or empty backup counts as none: the switch returns false and the primary stays.
  for (const char *backup : {static_cast<const char *>(nullptr), ""}) {
    settings_->backup_controller_host = backup;
    EXPECT_FALSE(nvc_config_switch_controller(true));
    EXPECT_STREQ(nvc_config_get_controller_host(), "primary.example");
    EXPECT_EQ(nvc_config_get_controller_port(), 443);
  }

  settings_->backup_controller_host = "backup.example";
  settings_->backup_controller_port = 8443;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(nvc_config_switch_controller(true));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(nvc_config_get_controller_host(), "backup.example");
  EXPECT_EQ(nvc_config_get_controller_port(), 8443);
  EXPECT_NE(log.find("NVC00336I [nvc_config_switch_controller] Switching the controller to "
                     "backup.example:8443."),
            std::string::npos)
      << log;
  EXPECT_TRUE(nvc_config_switch_controller(false));
  EXPECT_STREQ(nvc_config_get_controller_host(), "primary.example");
  EXPECT_EQ(nvc_config_get_controller_port(), 443);
}

TEST_F(ConfigSettingsTest, InstanceTypeFollowsKindAndRegistration) {
  char host[] = "HOST-UUID";
  char role[] = "ROLE-UUID";
  struct {
    nvc_config_inst_type inst_type;
    nvc_kind kind;
    char *host_uuid;
    char *role_uuid;
    const char *name;
    nvc_config_inst_type code;
  } cases[] = {
      {0, NVC_KIND_AGENT, host, nullptr, "host", 1},
      {0, NVC_KIND_AGENT, host, role, "role", 2},
      {0, NVC_KIND_AGENT, nullptr, role, "host", 0},
      {0, NVC_KIND_AGENT, nullptr, nullptr, "host", 0},
      {0, NVC_KIND_REMOTE, host, nullptr, "appliance", 3},
      {0, NVC_KIND_LOCAL, nullptr, nullptr, "appliance", 3},
      {2, NVC_KIND_AGENT, nullptr, nullptr, "role", 0},
      {3, NVC_KIND_AGENT, host, role, "appliance", 2},
      {1, NVC_KIND_REMOTE, nullptr, nullptr, "host", 3},
      {7, NVC_KIND_AGENT, host, role, "host", 2},
  };
  // With inst_type 0, an agent with a host UUID is host (1), or role (2) with a role UUID, and
  // without a host UUID gets code 0. Remote and local kinds are appliance (3). A nonzero inst_type
  // changes only the name, with 7 falling back to host, while the code is still derived from kind
  // and UUIDs.
  for (const auto &c : cases) {
    settings_->inst_type = c.inst_type;
    settings_->kind = c.kind;
    settings_->host_uuid = c.host_uuid;
    settings_->role_instance_uuid = c.role_uuid;
    SCOPED_TRACE(std::to_string(c.inst_type) + " " + nvc_config_get_kind_name());
    EXPECT_STREQ(nvc_config_get_reg_inst_type_name(), c.name);
    EXPECT_EQ(nvc_config_get_inst_type_code(), c.code);
  }
}

TEST_F(ConfigSettingsTest, ControlViaTransportOnlyForSlaveClients) {
  struct {
    uint8_t control_via_transport, slave_mode, is_master;
    bool expected;
  } cases[] = {
      {1, 1, 0, true}, {1, 1, 1, false}, {1, 0, 0, false}, {0, 1, 0, false},
  };
  // Each false case clears exactly one of the three conditions.
  for (const auto &c : cases) {
    settings_->control_via_transport = c.control_via_transport;
    settings_->slave_mode = c.slave_mode;
    settings_->is_master = c.is_master;
    EXPECT_EQ(nvc_config_control_via_transport(), c.expected);
  }
}

TEST_F(ConfigSettingsTest, DetectsProductFromSiblingPrograms) {
  nv_test::TempDir temp;
  const std::string &dir = temp.path();
  std::ofstream(dir + "/nv-dusk-agent") << "";
  std::ofstream(dir + "/nv-pex-agent") << "";
  std::ofstream(dir + "/nv-kiv-remote") << "";
  // The program file is never created. Only files named nv-<product>-<kind> beside it count, and
  // there is no local one, hence null.
  const std::string program = dir + "/nv-updater";
  // Table order wins over the order the files appear in.
  EXPECT_STREQ(nvc_config_detect_product(program.c_str(), "agent"), "pex");
  EXPECT_STREQ(nvc_config_detect_product(program.c_str(), "remote"), "kiv");
  EXPECT_EQ(nvc_config_detect_product(program.c_str(), "local"), nullptr);
}

}  // namespace
