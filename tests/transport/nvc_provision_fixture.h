// Shared set-up of the suites that talk to the loopback provisioning service
// (python3 -m nvpeers.provision): one service and one provisioning identity
// per suite, the service's script, and the requests it recorded. Base is
// the suite's own fixture.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/peers/nvpeers_controller.h"

namespace nvtest {

// One request that the provisioning service received, with its answer.
struct ProvisionRequest : nvpeers::Request {
  std::string kind;
  int status = 0;
  std::string answer;
};

template <class Base = ::testing::Test>
class ProvisionServiceTest : public Base {
 protected:
  static inline const char kProvisioningCn[] = "provisioning-identity";

  static void SetUpTestSuite() {
    prov_ = new nvpeers::TempCert("nvprovcerts", kProvisioningCn);
    service_ = new nvpeers::PeerProcess("nvpeers.provision", {});
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete prov_;
    prov_ = nullptr;
  }

  // provision.json of the service (see provision.py).
  static void script(const std::string &json) {
    nvpeers::write_text(service_->work() + "/provision.json", json);
  }
  static std::vector<ProvisionRequest> received() {
    std::vector<ProvisionRequest> out;
    nvpeers::for_each_json_line(service_->work() + "/provision.jsonl", [&](json_t *root) {
      ProvisionRequest r;
      r.kind = nvpeers::json_text(root, "kind");
      r.method = nvpeers::json_text(root, "method");
      r.path = nvpeers::json_text(root, "path");
      r.headers = nvpeers::json_headers(root);
      r.body = nvpeers::json_b64(root, "body_b64");
      r.client_cn = nvpeers::json_text(root, "client_cn");
      r.status = static_cast<int>(json_integer_value(json_object_get(root, "status")));
      r.answer = nvpeers::json_b64(root, "answer_b64");
      out.push_back(std::move(r));
    });
    return out;
  }
  // What the service received since the test began (seen_ is set by SetUp).
  std::vector<ProvisionRequest> new_requests() const {
    std::vector<ProvisionRequest> all = received();
    return std::vector<ProvisionRequest>(
        all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
  }
  static uint16_t service_port(const char *name) {
    return static_cast<uint16_t>(json_integer_value(json_object_get(service_->ready(), name)));
  }

  static inline nvpeers::PeerProcess *service_ = nullptr;
  static inline nvpeers::TempCert *prov_ = nullptr;
  size_t seen_ = 0;
};

}  // namespace nvtest
