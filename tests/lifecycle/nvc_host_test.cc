#include "lifecycle/nvc_host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "lifecycle/nvc_cri.h"
#include "lifecycle/nvc_host_addr.h"
#include "proto/nvc_control_proto.pb.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_system.h"
#include "tests/lifecycle/nvc_container_fixture.h"
#include "tests/peers/nvpeers_controller.h"
#include "tests/support/nv_test_util.h"
#include "transport/nvc_config.h"
#include "transport/nvc_socket.h"
#include "transport/nvc_transport.h"

namespace {

using google::protobuf::util::MessageDifferencer;

const int64_t start_time = 1700000000;
int64_t g_now = start_time;
int64_t fake_clock() { return g_now; }

// How often this thread holds the global mutex (glibc keeps the recursion
// count of a recursive mutex in __count).
int global_depth() { return nvc_system_global_mutex.__data.__count; }

// Whether another thread finds the global mutex taken.
bool held_against_others() {
  int result = 0;
  std::thread other([&] {
    result = pthread_mutex_trylock(&nvc_system_global_mutex);
    if (result == 0) pthread_mutex_unlock(&nvc_system_global_mutex);
  });
  other.join();
  return result == EBUSY;
}

std::vector<std::string> keys_of(const nvc_dict::dict &dict) {
  std::vector<std::string> keys;
  for (const nvc_dict::elem &elem : dict.elem()) keys.push_back(elem.key());
  return keys;
}

const nvc_dict::value *value_of(const host_metadata::metadata &m, const char *key) {
  const nvc_dict::elem *elem = nvc_dict_find(&m.data(), key, false);
  return elem && elem->has_value() ? &elem->value() : nullptr;
}

std::vector<std::string> strings_of(const host_metadata::metadata &m, const char *key) {
  std::vector<std::string> out;
  if (const nvc_dict::value *v = value_of(m, key))
    for (const nvc_dict::value &e : v->list().elem()) out.push_back(e.str());
  return out;
}

std::string checksum_of(const host_metadata::metadata &m) {
  host_metadata::metadata collected;
  if (m.has_host_uuid()) collected.set_host_uuid(m.host_uuid());
  *collected.mutable_data() = m.data();
  std::string bytes = collected.SerializePartialAsString();
  uint8_t digest[20];
  nvc_system_sha1(bytes.data(), bytes.size(), digest);
  return std::string(reinterpret_cast<char *>(digest), sizeof(digest));
}

// A copy of the cached metadata, taken under acquire and release.
host_metadata::metadata acquired_copy() {
  host_metadata::metadata copy;
  host_metadata::metadata *m = nvc_host_acquire_metadata();
  EXPECT_NE(m, nullptr);
  if (m) {
    copy = *m;
    nvc_host_release_metadata();
  }
  return copy;
}

// Uses up every descriptor the process may open while it lives, so that the
// interface listing cannot open its netlink socket.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

class HostMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = nvc_config_get_settings();
    nvc_config_settings_defaults(settings_);
    settings_->product = "unified";
    settings_->kind = NVC_KIND_AGENT;
    settings_->instance_id = "master";
    settings_->host_type = NVC_HOST_TYPE_STANDALONE;
    g_now = start_time;
    nvc_host_set_clock(fake_clock);
    nvc_host_static_init();
  }
  void TearDown() override {
    // Every acquisition was released.
    EXPECT_EQ(global_depth(), 0);
    nvc_host_set_clock(nullptr);
    nvc_host_static_init();
  }

  nv_test::SavedSettings saved_;
  nvc_config_settings *settings_ = nullptr;
};

TEST_F(HostMetadataTest, SchemaFieldsAsThePeersDecodeThem) {
  using F = google::protobuf::FieldDescriptor;
  const auto *m = host_metadata::metadata::descriptor();
  nv_test::ExpectSchemaFields({{m, "host_uuid", 1, F::LABEL_OPTIONAL, F::TYPE_STRING},
                               {m, "data_checksum", 2, F::LABEL_REQUIRED, F::TYPE_BYTES},
                               {m, "timestamp", 3, F::LABEL_OPTIONAL, F::TYPE_UINT64},
                               {m, "data", 4, F::LABEL_OPTIONAL, F::TYPE_MESSAGE},
                               {m, "transport_status", 5, F::LABEL_OPTIONAL, F::TYPE_MESSAGE}},
                              true);
  EXPECT_EQ(m->FindFieldByName("data")->message_type(), nvc_dict::dict::descriptor());
  EXPECT_EQ(m->FindFieldByName("transport_status")->message_type(),
            transport::status::descriptor());
}

TEST_F(HostMetadataTest, OnlyAgentAndRemoteProgramsCollect) {
  const struct {
    nvc_kind kind;
    bool collects;
  } cases[] = {{NVC_KIND_AGENT, true}, {NVC_KIND_REMOTE, true}, {NVC_KIND_LOCAL, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    nvc_host_static_init();
    settings_->kind = c.kind;
    EXPECT_EQ(nvc_host_fetch_metadata(), c.collects);
    // A refused kind leaves the cache as it started: dirty.
    EXPECT_EQ(nvc_host_metadata_is_stale(), !c.collects);
    host_metadata::metadata *m = nvc_host_acquire_metadata();
    EXPECT_EQ(m != nullptr, c.collects);
    EXPECT_EQ(global_depth(), c.collects ? 1 : 0);
    if (m) nvc_host_release_metadata();
  }
}

TEST_F(HostMetadataTest, CollectedAgainOnlyAfterThePeriodOrWhenDirty) {
  EXPECT_TRUE(nvc_host_metadata_is_stale());  // a new cache is dirty
  EXPECT_EQ(acquired_copy().timestamp(), static_cast<uint64_t>(start_time));

  g_now = start_time + 300;
  EXPECT_FALSE(nvc_host_metadata_is_stale());
  EXPECT_EQ(acquired_copy().timestamp(), static_cast<uint64_t>(start_time));

  g_now = start_time + 301;
  EXPECT_TRUE(nvc_host_metadata_is_stale());
  EXPECT_EQ(acquired_copy().timestamp(), static_cast<uint64_t>(start_time + 301));
  EXPECT_FALSE(nvc_host_metadata_is_stale());

  g_now = start_time + 302;
  nvc_host_mark_metadata_dirty();
  EXPECT_TRUE(nvc_host_metadata_is_stale());
  EXPECT_EQ(acquired_copy().timestamp(), static_cast<uint64_t>(start_time + 302));
}

TEST_F(HostMetadataTest, UnchangedChecksumKeepsTheCachedMessage) {
  ASSERT_TRUE(nvc_host_fetch_metadata());
  host_metadata::metadata *m = nvc_host_acquire_metadata();
  ASSERT_NE(m, nullptr);
  // The checksum covers the host uuid and the data as collected, nothing else.
  EXPECT_EQ(m->data_checksum(), checksum_of(*m));
  std::string first_checksum = m->data_checksum();
  // An earlier publication's outcome, which must survive an unchanged refresh.
  m->mutable_transport_status()->set_response_code(503);
  m->mutable_transport_status()->set_request_error(0);
  host_metadata::metadata before = *m;
  nvc_host_release_metadata();

  g_now += 10;
  ASSERT_TRUE(nvc_host_fetch_metadata());
  host_metadata::metadata same = acquired_copy();
  EXPECT_EQ(same.data_checksum(), first_checksum);
  EXPECT_EQ(same.timestamp(), static_cast<uint64_t>(g_now));
  EXPECT_EQ(same.transport_status().response_code(), 503);
  same.set_timestamp(before.timestamp());
  EXPECT_TRUE(MessageDifferencer::Equals(same, before));

  // Registering changes the description: a new message, without the old status.
  char uuid[] = "2F1A7C3E-0000-4000-8000-00000000000A";
  settings_->host_uuid = uuid;
  ASSERT_TRUE(nvc_host_fetch_metadata());
  host_metadata::metadata changed = acquired_copy();
  EXPECT_EQ(changed.host_uuid(), uuid);
  EXPECT_NE(changed.data_checksum(), first_checksum);
  EXPECT_EQ(changed.data_checksum(), checksum_of(changed));
  EXPECT_FALSE(changed.has_transport_status());
}

TEST_F(HostMetadataTest, IdentityKeysComeFirstAndInOrder) {
  char host[] = "host-uuid", role[] = "role-uuid";
  const struct {
    const char *name;
    nvc_kind kind;
    char *host_uuid;
    char *role_uuid;
    const char *is_role;  // "" when absent
  } cases[] = {
      {"unregistered", NVC_KIND_AGENT, nullptr, nullptr, ""},
      {"host", NVC_KIND_AGENT, host, nullptr, "false"},
      {"role", NVC_KIND_AGENT, host, role, "true"},
      {"appliance", NVC_KIND_REMOTE, host, nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    settings_->kind = c.kind;
    settings_->host_uuid = c.host_uuid;
    settings_->role_instance_uuid = c.role_uuid;
    ASSERT_TRUE(nvc_host_fetch_metadata());
    host_metadata::metadata m = acquired_copy();
    std::vector<std::string> keys = keys_of(m.data());
    std::vector<std::string> expected = {"version", "os_type", "os_details", "host_type"};
    if (*c.is_role) expected.push_back("is_role");
    ASSERT_GE(keys.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + expected.size()), expected);
    EXPECT_EQ(value_of(m, "version")->str(), "1");
    EXPECT_EQ(value_of(m, "os_type")->str(), "unix");
    EXPECT_EQ(value_of(m, "host_type")->str(), "standalone");
    if (*c.is_role) {
      EXPECT_EQ(value_of(m, "is_role")->b() ? "true" : "false", std::string(c.is_role));
    }
    EXPECT_EQ(m.has_host_uuid(), c.host_uuid != nullptr);
    // The host facts close the description.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "total_mem_mb");
    EXPECT_EQ(keys.back(), "num_logical_processors");
  }
}

struct FailureCase {
  const char *name;
  nvc_config_host_type host_type;
  bool exhaust_descriptors;
  const char *log_line;
};

// A failed collection is tried again after a minute, the next after two,
// and so on; meanwhile every use hands out what was collected before, with
// the mutex held, or nothing before a first success. A change of what the
// description depends on ends the wait; a mere check-in does not.
TEST_F(HostMetadataTest, AFailedCollectionWaitsItsTurnAndHandsOutThePreviousMetadata) {
  const FailureCase cases[] = {
      {"interfaces cannot be listed", NVC_HOST_TYPE_STANDALONE, true,
       "NVC00704E [fetch_local_metadata] Could not extract local metadata: (24)"},
      {"no cloud metadata service", NVC_HOST_TYPE_AMAZON_EC2, false,
       "NVC00702E [fetch_api_metadata] Could not extract API metadata: (22)"},
      {"no ECS task metadata service", NVC_HOST_TYPE_AMAZON_ECS, false,
       "NVC02205E [nvc_container_fetch_ecs_task_metadata] Could not extract ECS task "
       "metadata: (22)"},
  };
  // The undefined-behaviour sanitizer checks a message type's vtable through a
  // pipe the first time it meets it; meet every type of a collection once
  // before the descriptors run out.
  ASSERT_NE(nvc_host_acquire_metadata(), nullptr);
  nvc_host_release_metadata();
  for (const FailureCase &c : cases) {
    SCOPED_TRACE(c.name);
    nvc_host_static_init();
    auto failing = [&](const std::function<void()> &body) {
      settings_->host_type = c.host_type;
      std::string log = nv_test::CaptureLog(nvc_log_level::error, [&] {
        // The cloud fetches must fail here, and must never leave the machine.
        nv_test::PrivateNetwork no_network;
        if (c.exhaust_descriptors) {
          DescriptorsExhausted exhausted;
          body();
        } else {
          body();
        }
      });
      settings_->host_type = NVC_HOST_TYPE_STANDALONE;
      EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    };
    // Outside `failing` a collection succeeds: an acquisition that finds
    // nothing there did not collect.
    auto at = [](int64_t seconds) { g_now = start_time + seconds; };

    // Before any success there is nothing to hand out.
    at(0);
    failing([] { EXPECT_EQ(nvc_host_acquire_metadata(), nullptr); });
    EXPECT_EQ(global_depth(), 0);
    at(59);
    EXPECT_EQ(nvc_host_acquire_metadata(), nullptr);
    at(60);
    failing([] { EXPECT_EQ(nvc_host_acquire_metadata(), nullptr); });
    at(179);
    EXPECT_EQ(nvc_host_acquire_metadata(), nullptr);
    at(180);
    host_metadata::metadata good = acquired_copy();
    ASSERT_TRUE(good.IsInitialized());
    EXPECT_EQ(good.timestamp(), static_cast<uint64_t>(start_time + 180));

    // A failed refresh hands out the previous metadata, locked; a success
    // started the waits afresh.
    at(185);
    nvc_host_mark_metadata_dirty();
    host_metadata::metadata *m = nullptr;
    failing([&] { m = nvc_host_acquire_metadata(); });
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(MessageDifferencer::Equals(*m, good));
    EXPECT_EQ(global_depth(), 1);
    EXPECT_TRUE(held_against_others());
    nvc_host_release_metadata();
    EXPECT_FALSE(held_against_others());

    EXPECT_TRUE(nvc_host_metadata_is_stale());
    at(244);
    nvc_host_mark_metadata_dirty_paced();
    EXPECT_EQ(acquired_copy().timestamp(), static_cast<uint64_t>(start_time + 180));
    nvc_host_mark_metadata_dirty();
    EXPECT_EQ(acquired_copy().timestamp(), static_cast<uint64_t>(start_time + 244));
    EXPECT_FALSE(nvc_host_metadata_is_stale());
  }
}

// A container runtime too slow for the collection's budget: the collection
// reports what it found, without the containers, and the uses that follow
// hand that out without asking the runtime again, until the wait after the
// failure is over or a change marks the metadata dirty. Scaled down: a CRI
// budget of 3 s.
TEST_F(HostMetadataTest, AnIncompleteCollectionIsNotRepeatedAtTheNextUse) {
  if (!nvc_container_test::have_grpcio()) GTEST_SKIP() << "python3-grpcio is not installed";
  ASSERT_TRUE(nvc_socket_init());
  nv_test::TempDir dir;
  nvc_container_test::FakeRuntime runtime(dir.path());
  ASSERT_TRUE(runtime.started());
  nvc_container_test::serve_running_containers(&runtime, 10, "{}");
  runtime.delay("/runtime.v1.RuntimeService/ContainerStatus", 60000);
  nvc_container_test::DockerStubProgram docker(dir.path());

  std::string report = nv_test::RunInChild([&]() -> std::string {
    std::string err = nvc_container_test::fake_run_dir(
        {{"/run/containerd/containerd.sock", runtime.socket()}});
    if (!err.empty()) return err;
    nvc_container_set_cri_budget(3000);
    std::string out;
    auto use = [&](int64_t at, const char *what) {
      g_now = start_time + at;
      const auto start = std::chrono::steady_clock::now();
      host_metadata::metadata *m = nvc_host_acquire_metadata();
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      out += std::string(what) + ": " + (m ? "metadata" : "none");
      if (m) {
        out += value_of(*m, "container_metadata") ? " with containers" : "";
        out += " of " + std::to_string(m->timestamp() - start_time);
        nvc_host_release_metadata();
      }
      out += ", lists " +
             std::to_string(runtime.calls("/runtime.v1.RuntimeService/ListContainers"));
      // One budget and a little; two tries and a probe outside the budget
      // would take longer.
      out += took < 8.0 ? "\n" : ", took " + std::to_string(took) + "\n";
    };
    use(0, "first use");
    nvc_host_mark_metadata_dirty_paced();
    use(59, "after a check-in");
    nvc_host_mark_metadata_dirty();
    use(59, "after a change");
    use(178, "before the doubled wait ends");
    use(179, "once it ended");
    return out;
  });
  EXPECT_EQ(report,
            "first use: metadata of 0, lists 1\n"
            "after a check-in: metadata of 0, lists 1\n"
            "after a change: metadata of 59, lists 2\n"
            "before the doubled wait ends: metadata of 59, lists 2\n"
            "once it ended: metadata of 179, lists 3\n");
}

// ---- this very machine

std::string read_first_line(const char *path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int64_t meminfo_total_mb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kb = -1;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kb;
      break;
    }
  }
  return kb < 0 ? -1 : kb / 1024;
}

int cpuinfo_processors() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  int count = 0;
  while (std::getline(in, line))
    if (line.rfind("processor", 0) == 0) ++count;
  return count;
}

// The reported addresses of the up interfaces, by the key of their list.
std::map<std::string, std::vector<std::string>> interface_addresses() {
  std::map<std::string, std::vector<std::string>> out;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs *e = list; e; e = e->ifa_next) {
    if (!e->ifa_addr || !(e->ifa_flags & IFF_UP)) continue;
    int family = e->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage address{};
    memcpy(&address, e->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    nvc_host_ip_class cls = nvc_host_classify_ip(&address);
    if (cls > NVC_HOST_IP_RESERVED) continue;
    char text[INET6_ADDRSTRLEN];
    const void *raw = family == AF_INET
                          ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&address)->sin_addr)
                          : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr);
    inet_ntop(family, raw, text, sizeof(text));
    std::string key = std::string(cls == NVC_HOST_IP_PUBLIC ? "public" : "local") +
                      (family == AF_INET ? "_ipv4" : "_ipv6");
    out[key].push_back(text);
  }
  freeifaddrs(list);
  return out;
}

TEST_F(HostMetadataTest, PrintedMetadataNamesThisMachine) {
  ASSERT_TRUE(nvc_host_fetch_metadata());
  ::testing::internal::CaptureStdout();
  nvc_host_print_metadata();
  std::string text = ::testing::internal::GetCapturedStdout();
  printf("%s", text.c_str());

  host_metadata::metadata printed;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &printed)) << text;
  EXPECT_TRUE(MessageDifferencer::Equals(printed, acquired_copy()));

  std::map<std::string, std::vector<std::string>> expected = interface_addresses();
  for (const char *key : {"public_ipv4", "local_ipv4", "public_ipv6", "local_ipv6"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> reported = strings_of(printed, key);
    std::vector<std::string> wanted = expected[key];
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    EXPECT_EQ(reported, wanted);
  }
  for (const char *loopback : {"127.0.0.1", "::1"})
    for (const char *key : {"public_ipv4", "local_ipv4", "public_ipv6", "local_ipv6"}) {
      std::vector<std::string> reported = strings_of(printed, key);
      EXPECT_EQ(std::count(reported.begin(), reported.end(), loopback), 0) << key;
    }

  const nvc_dict::value *memory = value_of(printed, "total_mem_mb");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->i(), meminfo_total_mb());
  const nvc_dict::value *processors = value_of(printed, "num_logical_processors");
  ASSERT_NE(processors, nullptr);
  EXPECT_EQ(processors->i(), cpuinfo_processors());

  const nvc_dict::value *os = value_of(printed, "os_details");
  ASSERT_NE(os, nullptr);
  std::string os_wanted = "Linux; " + read_first_line("/proc/sys/kernel/osrelease") + "; " +
                          read_first_line("/proc/sys/kernel/version") + "; ";
  EXPECT_EQ(os->str().rfind(os_wanted, 0), 0u) << os->str();

  std::string hostname = read_first_line("/proc/sys/kernel/hostname");
  std::transform(hostname.begin(), hostname.end(), hostname.begin(), ::tolower);
  const nvc_dict::value *local_name = value_of(printed, "local_hostname");
  ASSERT_NE(local_name, nullptr);
  EXPECT_EQ(local_name->str(), hostname);

  // A standalone host without containers has none of the cloud or container keys.
  for (const char *key : {"ec2_instance_id", "ec2_vpc", "macs", "account_ids", "container_metadata"})
    EXPECT_EQ(value_of(printed, key), nullptr) << key;
}

// ---- publication

class HostMetadataPublishTest : public HostMetadataTest {
 protected:
  void SetUp() override {
    HostMetadataTest::SetUp();
    ASSERT_TRUE(ingest_.ok());
    root_ = root_dir_.path();
    settings_->root_dirs[0] = &root_[0];
    settings_->share_dir = &root_[0];
    settings_->is_master = 1;
    ingest_.script(0, R"({"default": {"status": 200}})");
  }
  void TearDown() override {
    nvc_transport_remove_config();
    HostMetadataTest::TearDown();
  }

  // One plain endpoint: the ingestion peer, or the loopback port given.
  void configure(const char *enabled_type, const char *version = "v1", uint16_t port = 0) {
    nvc_control_proto::transport_config_input input;
    input.set_config_version(version);
    transport_config::config *config = input.mutable_config();
    config->set_account_id("acct");
    transport::uri *endpoint = config->add_endpoints();
    endpoint->set_schema(transport::http);
    endpoint->set_host("127.0.0.1");
    endpoint->set_port(port ? port : ingest_.http_port(0));
    endpoint->set_uri_ref("/in");
    config->add_enabled_types(enabled_type);
    nvc_control_proto::transport_config_error error;
    ASSERT_TRUE(nvc_transport_config_set(input, &error)) << error.reason();
  }
  size_t sent() const { return ingest_.requests(0).size(); }

  nvpeers::Ingest ingest_{1};
  nv_test::TempDir root_dir_;
  std::string root_;
};

TEST_F(HostMetadataPublishTest, MasterSendsOncePerWindowUnlessTheChecksumChanges) {
  configure("hostmeta");
  host_metadata::metadata *m = nvc_host_acquire_metadata();
  ASSERT_NE(m, nullptr);
  m->mutable_transport_status()->set_response_code(503);  // an old outcome is not sent
  m->mutable_transport_status()->set_request_error(0);
  EXPECT_TRUE(nvc_host_publish_metadata(m));
  std::vector<nvpeers::IngestRequest> requests = ingest_.requests(0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/in/acct/data/hostmeta");
  EXPECT_EQ(requests[0].header("Content-Type"), "norvane.com/protobuf");
  host_metadata::metadata received;
  ASSERT_TRUE(received.ParseFromString(requests[0].data)) << requests[0].inflate_error;
  EXPECT_FALSE(received.has_transport_status());
  EXPECT_EQ(received.data_checksum(), m->data_checksum());
  EXPECT_TRUE(MessageDifferencer::Equals(received.data(), m->data()));
  EXPECT_EQ(m->transport_status().response_code(), 200);
  EXPECT_EQ(m->transport_status().request_error(), 0);

  // The window is at least an hour.
  EXPECT_TRUE(nvc_host_publish_metadata(m));
  g_now = start_time + 3599;
  EXPECT_TRUE(nvc_host_publish_metadata(m));
  EXPECT_EQ(sent(), 1u);
  nvc_host_release_metadata();

  // A changed description goes out at once.
  char uuid[] = "host-uuid";
  settings_->host_uuid = uuid;
  nvc_host_mark_metadata_dirty();
  m = nvc_host_acquire_metadata();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(nvc_host_publish_metadata(m));
  EXPECT_EQ(sent(), 2u);

  // And an unchanged one again once the window, at most three hours, is over.
  g_now += 3 * 3600;
  EXPECT_TRUE(nvc_host_publish_metadata(m));
  EXPECT_EQ(sent(), 3u);
  nvc_host_release_metadata();
}

TEST_F(HostMetadataPublishTest, FailedSendIsKeptInTheMetadataAndRetriedAfterAWait) {
  configure("hostmeta");
  ingest_.script(0, R"({"default": {"status": 404, "body": "no such account"}})");
  host_metadata::metadata *m = nvc_host_acquire_metadata();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(nvc_host_publish_metadata(m));
  EXPECT_EQ(m->transport_status().response_code(), 404);
  EXPECT_EQ(m->transport_status().request_error(), 0);
  EXPECT_EQ(m->transport_status().details(), "no such account");
  EXPECT_EQ(sent(), 1u);

  // Each next try waits twice as long as the one before, at most an hour;
  // meanwhile nothing goes out and the failure stays in the metadata.
  size_t expected = 1;
  for (int64_t wait : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    SCOPED_TRACE(wait);
    g_now += wait - 1;
    EXPECT_FALSE(nvc_host_publish_metadata(m));
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(m->transport_status().response_code(), 404);
    g_now += 1;
    EXPECT_FALSE(nvc_host_publish_metadata(m));
    EXPECT_EQ(sent(), ++expected);
  }

  // A changed description waits too.
  char uuid[] = "host-uuid";
  settings_->host_uuid = uuid;
  nvc_host_release_metadata();
  nvc_host_mark_metadata_dirty();
  m = nvc_host_acquire_metadata();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(nvc_host_publish_metadata(m));
  EXPECT_EQ(sent(), expected);

  // A new configuration is tried at once; a success starts the waits afresh.
  ingest_.script(0, R"({"default": {"status": 200}})");
  configure("hostmeta", "v2");
  EXPECT_TRUE(nvc_host_publish_metadata(m));
  EXPECT_EQ(m->transport_status().response_code(), 200);
  EXPECT_EQ(sent(), ++expected);
  ingest_.script(0, R"({"default": {"status": 404}})");
  g_now += 3 * 3600;
  EXPECT_FALSE(nvc_host_publish_metadata(m));
  g_now += 60;
  EXPECT_FALSE(nvc_host_publish_metadata(m));
  EXPECT_EQ(sent(), expected + 2);
  nvc_host_release_metadata();
}

// An endpoint that takes the connection and never answers holds the
// master's only thread for a few seconds, not for an ordinary send's 120 s,
// and is not tried again at once.
TEST_F(HostMetadataPublishTest, ASilentEndpointCostsAFewSeconds) {
  nvpeers::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  configure("hostmeta", "v1", silent.port());
  host_metadata::metadata *m = nvc_host_acquire_metadata();
  ASSERT_NE(m, nullptr);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(nvc_host_publish_metadata(m));
  EXPECT_FALSE(nvc_host_publish_metadata(m));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(m->transport_status().request_error(), NVC_TRANSPORT_EIO);
  nvc_host_release_metadata();
  EXPECT_EQ(silent.connections(), 1u);
  EXPECT_LT(took, 10.0);
}

TEST_F(HostMetadataPublishTest, NothingIsSentWhereNotAsked) {
  const struct {
    const char *name;
    uint8_t is_master;
    const char *enabled_type;
    bool pass_metadata;
  } cases[] = {
      {"not the master", 0, "hostmeta", true},
      {"type not enabled", 1, "logs", true},
      {"no metadata", 1, "hostmeta", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.enabled_type);
    settings_->is_master = c.is_master;
    host_metadata::metadata *m = nvc_host_acquire_metadata();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(nvc_host_publish_metadata(c.pass_metadata ? m : nullptr));
    nvc_host_release_metadata();
  }
  EXPECT_EQ(sent(), 0u);
}

}  // namespace
