/*
 * Tests the host-address helpers: parsing and formatting numeric IPs, sorting them into invalid,
 * loopback, private, reserved and public classes, filing addresses and their networks into eight
 * text lists, normalizing MAC addresses and checking the TLD table order. The `lists` helper owns
 * the eight buffers, which are passed in a fixed order: public IPv4, local IPv4, public IPv6,
 * local IPv6, then the matching four network lists. Each entry in a list ends with a newline. The
 * resolver and interface tests run in a forked child with private network, mount and UTS
 * namespaces. There, bind-mounted hosts and nsswitch files make name lookups answer from the fixed
 * `k_hosts` table, and the child returns its answer and its log through two pipes.
 */
#include "lifecycle/nvc_host_addr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nvc_dict.h"
#include "runtime/nvc_log.h"

namespace {

// A parse failure is recorded as a non-fatal expectation, and the zeroed record is still returned,
// so the caller goes on with family 0.
sockaddr_storage parse(const char *text) {
  sockaddr_storage address = {};
  EXPECT_TRUE(nvc_host_ip_aton(text, &address)) << text;
  return address;
}

TEST(ClassifyIp, EveryBoundaryOfEveryRange) {
  struct {
    const char *text;
    nvc_host_ip_class expected;
  } cases[] = {
      {"0.0.0.0", NVC_HOST_IP_INVALID},          {"255.255.255.255", NVC_HOST_IP_INVALID},
      {"224.0.0.1", NVC_HOST_IP_INVALID},        {"239.255.255.255", NVC_HOST_IP_INVALID},
      {"223.255.255.255", NVC_HOST_IP_PUBLIC},   {"240.0.0.1", NVC_HOST_IP_PUBLIC},
      {"255.255.255.254", NVC_HOST_IP_PUBLIC},   {"127.0.0.1", NVC_HOST_IP_LOOPBACK},
      {"127.255.255.255", NVC_HOST_IP_LOOPBACK}, {"128.0.0.0", NVC_HOST_IP_PUBLIC},
      {"9.255.255.255", NVC_HOST_IP_PUBLIC},     {"10.0.0.0", NVC_HOST_IP_PRIVATE},
      {"10.255.255.255", NVC_HOST_IP_PRIVATE},   {"11.0.0.0", NVC_HOST_IP_PUBLIC},
      {"100.63.255.255", NVC_HOST_IP_PUBLIC},    {"100.64.0.1", NVC_HOST_IP_PRIVATE},
      {"100.127.255.255", NVC_HOST_IP_PRIVATE},  {"100.128.0.0", NVC_HOST_IP_PUBLIC},
      {"172.15.255.255", NVC_HOST_IP_PUBLIC},    {"172.16.0.0", NVC_HOST_IP_PRIVATE},
      {"172.31.255.255", NVC_HOST_IP_PRIVATE},   {"172.32.0.0", NVC_HOST_IP_PUBLIC},
      {"191.255.255.255", NVC_HOST_IP_PUBLIC},   {"192.0.0.0", NVC_HOST_IP_PRIVATE},
      {"192.0.0.7", NVC_HOST_IP_PRIVATE},        {"192.0.0.8", NVC_HOST_IP_RESERVED},
      {"192.0.0.9", NVC_HOST_IP_RESERVED},       {"192.0.0.255", NVC_HOST_IP_RESERVED},
      {"192.0.1.1", NVC_HOST_IP_PUBLIC},         {"192.0.1.255", NVC_HOST_IP_PUBLIC},
      {"192.0.2.0", NVC_HOST_IP_RESERVED},       {"192.0.2.255", NVC_HOST_IP_RESERVED},
      {"192.0.3.0", NVC_HOST_IP_PUBLIC},         {"192.167.255.255", NVC_HOST_IP_PUBLIC},
      {"192.168.0.0", NVC_HOST_IP_PRIVATE},      {"192.168.255.255", NVC_HOST_IP_PRIVATE},
      {"192.169.0.0", NVC_HOST_IP_PUBLIC},       {"198.17.255.255", NVC_HOST_IP_PUBLIC},
      {"198.18.0.0", NVC_HOST_IP_PRIVATE},       {"198.19.255.255", NVC_HOST_IP_PRIVATE},
      {"198.20.0.0", NVC_HOST_IP_PUBLIC},        {"0.1.2.3", NVC_HOST_IP_RESERVED},
      {"0.255.255.255", NVC_HOST_IP_RESERVED},   {"1.0.0.0", NVC_HOST_IP_PUBLIC},
      {"169.253.255.255", NVC_HOST_IP_PUBLIC},   {"169.254.0.0", NVC_HOST_IP_RESERVED},
      {"169.254.255.255", NVC_HOST_IP_RESERVED}, {"169.255.0.0", NVC_HOST_IP_PUBLIC},
      {"198.51.99.255", NVC_HOST_IP_PUBLIC},     {"198.51.100.0", NVC_HOST_IP_RESERVED},
      {"198.51.100.255", NVC_HOST_IP_RESERVED},  {"198.51.101.0", NVC_HOST_IP_PUBLIC},
      {"203.0.112.255", NVC_HOST_IP_PUBLIC},     {"203.0.113.0", NVC_HOST_IP_RESERVED},
      {"203.0.113.255", NVC_HOST_IP_RESERVED},   {"203.0.114.0", NVC_HOST_IP_PUBLIC},
      {"8.8.8.8", NVC_HOST_IP_PUBLIC},

      {"::", NVC_HOST_IP_INVALID},               {"ff00::", NVC_HOST_IP_INVALID},
      {"ff02::1", NVC_HOST_IP_INVALID},          {"feff:ffff::1", NVC_HOST_IP_PUBLIC},
      {"::1", NVC_HOST_IP_LOOPBACK},             {"::2", NVC_HOST_IP_PUBLIC},
      {"100::", NVC_HOST_IP_PRIVATE},            {"100::1", NVC_HOST_IP_PRIVATE},
      {"100::ffff:ffff:ffff:ffff", NVC_HOST_IP_PRIVATE},
      {"100:0:0:1::1", NVC_HOST_IP_PUBLIC},      {"2001:2::1", NVC_HOST_IP_PRIVATE},
      {"2001:2:0:ffff::1", NVC_HOST_IP_PRIVATE}, {"2001:2:1::1", NVC_HOST_IP_RESERVED},
      {"fbff::1", NVC_HOST_IP_PUBLIC},           {"fc00::1", NVC_HOST_IP_PRIVATE},
      {"fdff:ffff::1", NVC_HOST_IP_PRIVATE},     {"fe00::1", NVC_HOST_IP_PUBLIC},
      {"2001::1", NVC_HOST_IP_PUBLIC},           {"2001:0:ffff::1", NVC_HOST_IP_PUBLIC},
      {"2001:1::1", NVC_HOST_IP_RESERVED},       {"2001:1ff:ffff::1", NVC_HOST_IP_RESERVED},
      {"2001:200::1", NVC_HOST_IP_PUBLIC},       {"2000:ffff::1", NVC_HOST_IP_PUBLIC},
      {"::ffff:10.0.0.1", NVC_HOST_IP_RESERVED}, {"::ffff:8.8.8.8", NVC_HOST_IP_RESERVED},
      {"::fffe:8.8.8.8", NVC_HOST_IP_PUBLIC},    {"2001:db8::1", NVC_HOST_IP_RESERVED},
      {"2001:db7:ffff::1", NVC_HOST_IP_PUBLIC},  {"2001:db9::1", NVC_HOST_IP_PUBLIC},
      {"fe7f::1", NVC_HOST_IP_PUBLIC},           {"fe80::1", NVC_HOST_IP_RESERVED},
      {"febf::1", NVC_HOST_IP_RESERVED},         {"fec0::1", NVC_HOST_IP_PUBLIC},
      {"2a00:1450::1", NVC_HOST_IP_PUBLIC},
  };
  for (const auto &c : cases) {
    sockaddr_storage address = parse(c.text);
    EXPECT_EQ(nvc_host_classify_ip(&address), c.expected) << c.text;
  }
  // A family other than IPv4 or IPv6 yields the distinct `OTHER_FAMILY` result rather than
  // `INVALID`.
  sockaddr_storage other = {};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(nvc_host_classify_ip(&other), NVC_HOST_IP_OTHER_FAMILY);
}

TEST(IpText, ParsesOnlyNumericAddressesAndFormatsInLowerCase) {
  struct {
    const char *text;
    const char *formatted;  // null: refused
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:DB8::A", "2001:db8::a"},
      {"FE80::1%lo", "fe80::1"},  // the zone is never printed
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"localhost", nullptr},
      {"LocalHost", nullptr},
      {"..LocalMachine", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
      {"10.0.0.256", nullptr},
  };
  for (const auto &c : cases) {
    sockaddr_storage address;
    // Filling the record with 0xAB lets the test see that a refused text still resets `ss_family`
    // to 0 instead of leaving garbage.
    memset(&address, 0xAB, sizeof(address));
    bool ok = nvc_host_ip_aton(c.text, &address);
    ASSERT_EQ(ok, c.formatted != nullptr) << c.text;
    if (!ok) {
      EXPECT_EQ(address.ss_family, 0) << c.text;
      continue;
    }
    // Bytes beyond the family's size are zero: callers compare whole records.
    size_t used = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // On this platform, `sockaddr_in` is 16 bytes and `sockaddr_in6` is 28.
    EXPECT_EQ(address.ss_family == AF_INET ? 16u : 28u, used);
    char text[64];
    ASSERT_TRUE(nvc_host_ip_ntoa(&address, text, sizeof(text)));
    EXPECT_STREQ(text, c.formatted);
  }
  // Null input is refused with false rather than dereferenced.
  EXPECT_FALSE(nvc_host_ip_aton(nullptr, nullptr));
  EXPECT_TRUE(nvc_host_is_ipv6("::1"));
  EXPECT_FALSE(nvc_host_is_ipv6("127.0.0.1"));
  EXPECT_FALSE(nvc_host_is_ipv6("localhost"));

  // A record with family 0 cannot be formatted, and on failure the output is set to the empty
  // string.
  sockaddr_storage none = {};
  char text[64] = "x";
  EXPECT_FALSE(nvc_host_ip_ntoa(&none, text, sizeof(text)));
  EXPECT_STREQ(text, "");
  sockaddr_storage v4 = parse("10.0.0.1");
  // A null buffer or a zero size also fails; the zero-size case cannot clear the buffer, so it is
  // left as it was.
  EXPECT_FALSE(nvc_host_ip_ntoa(&v4, nullptr, 64));
  EXPECT_FALSE(nvc_host_ip_ntoa(&v4, text, 0));
  // Too small a buffer: nothing half-written.
  char small[4] = "x";
  EXPECT_FALSE(nvc_host_ip_ntoa(&v4, small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

// The eight lists, owned for one test.
struct lists {
  // Index order matches the argument order of the add functions: 0 public IPv4, 1 local IPv4, 2
  // public IPv6, 3 local IPv6, 4–7 the same four for networks.
  nvc_buffer b[8] = {};
  lists() {
    for (nvc_buffer &buf : b) nvc_buffer_init(&buf, 16);
  }
  ~lists() {
    for (nvc_buffer &buf : b) nvc_buffer_free(&buf);
  }
  // The copy is built from `len`, so the buffer needs no terminating NUL.
  std::string text(int i) const { return std::string(reinterpret_cast<char *>(b[i].data), b[i].len); }
  // Every list, in the order they are passed, joined by '|'.
  std::string all() const {
    std::string out;
    // Separators go only between lists, so eight empty lists print as seven bars.
    for (int i = 0; i < 8; ++i) out += (i ? "|" : "") + text(i);
    return out;
  }
};

TEST(AddAddress, SortsByClassAndClearsHostBitsOfNetworks) {
  struct {
    const char *text;
    const char *prefix;
    const char *expected;  // the eight lists joined by '|'
  } cases[] = {
      {"192.168.1.77", "20", "|192.168.1.77\n||||192.168.0.0/20\n||"},
      {"192.168.1.77", "32", "|192.168.1.77\n||||192.168.1.77/32\n||"},
      {"192.168.1.77", "", "|192.168.1.77\n||||||"},
      {"192.168.1.77", nullptr, "|192.168.1.77\n||||||"},
      {"192.168.1.77", "0", "|192.168.1.77\n||||||"},
      {"8.8.4.4", "24", "8.8.4.4\n||||8.8.4.0/24\n|||"},
      {"200.1.2.3", "1", "200.1.2.3\n||||128.0.0.0/1\n|||"},
      {"169.254.9.9", "16", "|169.254.9.9\n||||169.254.0.0/16\n||"},
      {"2a00:1450:4001::5", "127", "||2a00:1450:4001::5\n||||2a00:1450:4001::4/127\n|"},
      {"2a00:1450:4001::5", "36", "||2a00:1450:4001::5\n||||2a00:1450:4000::/36\n|"},
      {"fd12:3456:789a::1", "64", "|||fd12:3456:789a::1\n||||fd12:3456:789a::/64\n"},
      {"fe80::1%lo", "64", "|||fe80::1\n||||fe80::/64\n"},
      {"127.0.0.1", "8", "|||||||"},
      {"ff02::1", "8", "|||||||"},
      {"0.0.0.0", "8", "|||||||"},
      {"no-address", "8", "|||||||"},
      {"", "8", "|||||||"},
      {"192.168.1.77", "33", "|192.168.1.77\n||||||"},  // NVC00741
      {"192.168.1.77", "24x", "|192.168.1.77\n||||||"},
      {"192.168.1.77", "-1", "|192.168.1.77\n||||||"},
      {"2001:db8::1", "129", "|||2001:db8::1\n||||"},
      {"2001:db8::1", "128", "|||2001:db8::1\n||||2001:db8::1/128\n"},
  };
  for (const auto &c : cases) {
    lists l;
    nvc_host_add_metadata_text_addr(c.text, c.prefix, &l.b[0], &l.b[1], &l.b[2], &l.b[3], &l.b[4],
                                    &l.b[5], &l.b[6], &l.b[7]);
    EXPECT_EQ(l.all(), c.expected) << c.text << " / " << (c.prefix ? c.prefix : "null");
  }

  // Without network lists only the addresses are kept.
  lists l;
  sockaddr_storage address = parse("10.1.2.3");
  // With null network lists the address is still filed, and the prefix of 8 is ignored without
  // error.
  nvc_host_add_sockaddr(&address, 8, &l.b[0], &l.b[1], &l.b[2], &l.b[3], nullptr, nullptr, nullptr,
                        nullptr);
  EXPECT_EQ(l.all(), "|10.1.2.3\n||||||");
}

TEST(AddAddress, LogsAnInvalidPrefix) {
  lists l;
  // Debug level is set only for this capture and reset to info afterwards, so later tests run at
  // info.
  nvc_log_set_level(nvc_log_level::debug);
  testing::internal::CaptureStderr();
  nvc_host_add_metadata_text_addr("192.168.1.77", "33", &l.b[0], &l.b[1], &l.b[2], &l.b[3],
                                  &l.b[4], &l.b[5], &l.b[6], &l.b[7]);
  std::string log = testing::internal::GetCapturedStderr();
  nvc_log_set_level(nvc_log_level::info);
  EXPECT_NE(log.find("NVC00741W [nvc_host_add_metadata_text_addr] Invalid network prefix length "
                     "'33' for IP address '192.168.1.77'"),
            std::string::npos)
      << log;
}

// Accepted shapes are six groups joined all by '-' or all by ':', each one or two hex digits
// (single digits get a leading zero), or twelve hex digits with no separators. Trailing whitespace
// is ignored. Mixed separators, stray characters, wrong digit counts and non-hex digits are
// refused. Output is lower case and colon-separated, with a newline.
TEST(Mac, NormalFormOfEveryAcceptedShape) {
  struct {
    const char *text;
    const char *expected;  // null: nothing appended
  } cases[] = {
      {"0A-1B-2C-3D-4E-5F", "0a:1b:2c:3d:4e:5f\n"},
      {"0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:5f\n"},
      {"0A1B2C3D4E5F", "0a:1b:2c:3d:4e:5f\n"},
      {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f\n"},
      {"0a:1b:2c:3d:4e:5f \t\n", "0a:1b:2c:3d:4e:5f\n"},
      {"0a:1b:2c:3d:4e:5f:60", nullptr},
      {"0a:1b:2c:3d:4e", nullptr},
      {"0a:1b-2c:3d:4e:5f", nullptr},
      {"0a:1b:2c:3d:4e:5fz", nullptr},
      {"0A1B2C3D4E5", nullptr},
      {"0A1B2C3D4E5F6", nullptr},
      {"0g:1b:2c:3d:4e:5f", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    nvc_buffer list;
    nvc_buffer_init(&list, 4);
    // The existing `x\n` shows that the MAC is appended, and that a refused MAC leaves the list
    // untouched.
    nvc_buffer_append(&list, "x\n", 2);
    EXPECT_EQ(nvc_host_append_mac(c.text, &list), c.expected != nullptr) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(list.data), list.len),
              std::string("x\n") + (c.expected ? c.expected : ""))
        << c.text;
    nvc_buffer_free(&list);
  }
}

TEST(TldTable, IsStrictlySortedForItsBinarySearch) {
  // A binary search needs strictly ascending `strcmp` order, which also rules out duplicate
  // entries.
  for (int i = 1; i < NVC_HOST_TLD_COUNT; ++i) {
    EXPECT_LT(strcmp(nvc_host_tld_table[i - 1], nvc_host_tld_table[i]), 0) << i;
  }
  EXPECT_STREQ(nvc_host_tld_table[0], "ac");
  EXPECT_STREQ(nvc_host_tld_table[NVC_HOST_TLD_COUNT - 1], "zw");
}

// ---- against the real resolver and interfaces, inside namespaces of a child

std::string read_all(int fd) {
  std::string out;
  char block[4096];
  ssize_t n;
  while ((n = read(fd, block, sizeof(block))) > 0) out.append(block, n);
  return out;
}

// Runs body in a forked child with its own network, mount and UTS namespaces,
// where /etc/hosts and /etc/nsswitch.conf are private copies; the child's
// standard error (the log) follows its answer after a NUL.
std::string in_namespaces(const std::string &hosts, const std::function<std::string()> &body) {
  // `mkdtemp` replaces the X's in place, so the array must be writable.
  char dir_template[] = "/tmp/nvc_host_addr_test.XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::ofstream(dir + "/hosts") << hosts;
  // With only `files` as the source, lookups consult only the private hosts file and never DNS.
  std::ofstream(dir + "/nsswitch.conf") << "hosts: files\n";
  int out_pipe[2], err_pipe[2];
  // `O_CLOEXEC` keeps programs that the body runs through `system` from holding the pipe ends open
  // and delaying end of file. `dup2` onto descriptor 2 clears that flag on the copy, so those
  // programs' stderr still reaches the log.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    // Stderr is redirected before anything can log, so the whole child log reaches the parent.
    dup2(err_pipe[1], 2);
    // A hung child is killed by SIGALRM after 60 seconds; the parent then sees an abnormal exit
    // and reports failure.
    alarm(60);
    // Making `/` recursively private before the bind mounts keeps the mounts from propagating back
    // to the parent's mount namespace. `unshare` of these namespaces needs administrative
    // privileges, and setup failure exits with 90.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) !=
            0) {
      _exit(90);
    }
    nvc_log_set_level(nvc_log_level::debug);
    std::string out = body();
    // A short write exits with 91. `_exit` skips atexit handlers and static destructors inherited
    // from the parent.
    if (write(out_pipe[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(91);
    _exit(0);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::string out = read_all(out_pipe[0]);
  std::string log = read_all(err_pipe[0]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // The child is reaped only after both pipes are drained.
  waitpid(pid, &status, 0);
  (void)!system(("rm -rf '" + dir + "'").c_str());
  // A failed run returns no NUL, so both `answer_of` and `log_of` give the whole message and the
  // equality check shows it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + log;
  return out + std::string(1, '\0') + log;
}

// With no NUL, `find` returns `npos` and `substr` keeps the whole string.
std::string answer_of(const std::string &run) { return run.substr(0, run.find('\0')); }
std::string log_of(const std::string &run) {
  size_t nul = run.find('\0');
  return nul == std::string::npos ? run : run.substr(nul + 1);
}

std::string dict_text(const nvc_dict::dict &dict) {
  // Each element prints as `key=`, followed by its string value if it has one, then each list item
  // followed by a comma.
  std::string out;
  for (const nvc_dict::elem &elem : dict.elem()) {
    out += elem.key() + "=";
    if (elem.value().has_str()) out += elem.value().str();
    for (const nvc_dict::value &value : elem.value().list().elem()) out += value.str() + ",";
    out += "\n";
  }
  return out;
}

const char k_hosts[] =
    "127.0.0.1 localhost\n"
    "203.0.113.10 host.example.com\n"
    "203.0.113.11 MixedCase.Example.ORG\n"
    "203.0.113.12 host.example\n"
    "203.0.113.13 trailing.com.\n"
    "203.0.113.14 under_score.net\n"
    "203.0.113.15 nodots\n"
    "203.0.113.17 a..b.com\n"
    "2001:db8::10 v6.example.net\n"
    "8.8.4.4 Public.Example.COM\n";

TEST(ResolveIp, AcceptsOnlyPlausibleNamesUnderKnownDomains) {
  std::string run = in_namespaces(k_hosts, [] {
    const char *texts[] = {"203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13",
                           "203.0.113.14", "203.0.113.15", "203.0.113.16", "203.0.113.17",
                           "2001:db8::10", "not-an-address"};
    std::string out;
    for (const char *text : texts) {
      // The name starts as `x`, so "dirty" flags a failed lookup that left text behind; a failure
      // must leave the name empty.
      char name[NVC_HOST_NAME_SIZE] = "x";
      bool ok = nvc_host_resolve_ip(text, name);
      out += std::string(text) + "=" + (ok ? name : name[0] ? "dirty" : "-") + "\n";
    }
    return out;
  });
  EXPECT_EQ(answer_of(run),
            "203.0.113.10=host.example.com\n"
            "203.0.113.11=mixedcase.example.org\n"
            "203.0.113.12=-\n"
            "203.0.113.13=-\n"
            "203.0.113.14=under_score.net\n"
            "203.0.113.15=-\n"
            "203.0.113.16=-\n"
            "203.0.113.17=-\n"
            "2001:db8::10=v6.example.net\n"
            "not-an-address=-\n")
      << log_of(run);
  // An address with no entry logs code 708, while text that is not an address logs the separate
  // code 707.
  EXPECT_NE(log_of(run).find("NVC00708T [nvc_host_resolve_ip] Could not resolve IP 203.0.113.16"),
            std::string::npos);
  EXPECT_NE(log_of(run).find("NVC00707T [nvc_host_resolve_ip] Could not resolve IP not-an-address"),
            std::string::npos);
}

TEST(AddAddresses, LocalInterfacesBecomeSortedDictListsWithHostNames) {
  std::string run = in_namespaces(k_hosts, [] {
    const char *setup =
        "ip link set lo up && ip addr add 192.168.7.9/20 dev lo && "
        "ip addr add 192.168.7.10/20 dev lo && ip addr add 8.8.4.4/24 dev lo && "
        "ip addr add 203.0.113.99/24 dev lo && ip addr add 1.2.3.4/24 dev lo && ip -6 addr add 2a00:1450::5/128 dev lo && "
        "ip link add v0 type veth peer name v1 && ip link set v0 addrgenmode none && "
        "ip addr add 100.64.3.4/10 dev v0 && ip -6 addr add fd00::1/48 dev v0 nodad && "
        "ip link set v0 up";
    if (system(setup) != 0) return std::string("setup failed");
    // 14 is the length of `Node-7.Example`; the expected local host name is that text in lower
    // case.
    sethostname("Node-7.Example", 14);
    lists l;
    int rc = nvc_host_add_local_addresses(&l.b[0], &l.b[1], &l.b[2], &l.b[3], &l.b[4], &l.b[5],
                                          &l.b[6], &l.b[7]);
    // The same address collected twice is listed once.
    sockaddr_storage again = parse("192.168.7.9");
    nvc_host_add_sockaddr(&again, 20, &l.b[0], &l.b[1], &l.b[2], &l.b[3], &l.b[4], &l.b[5],
                          &l.b[6], &l.b[7]);
    nvc_dict::dict dict;
    nvc_host_add_addresses(&dict, &l.b[0], &l.b[1], &l.b[2], &l.b[3], &l.b[4], &l.b[5], &l.b[6],
                           &l.b[7], true, true);
    return "rc=" + std::to_string(rc) + "\n" + dict_text(dict);
  });
  // 1.2.3.4 sorts first but has no name: the first public address with a
  // plausible name gives the public host name.
  EXPECT_EQ(answer_of(run),
            "rc=0\n"
            "public_ipv4=1.2.3.4,8.8.4.4,\n"
            "public_ipv6=2a00:1450::5,\n"
            "local_ipv4=100.64.3.4,192.168.7.10,192.168.7.9,203.0.113.99,\n"
            "local_ipv6=fd00::1,\n"
            "public_ipv4_net=1.2.3.0/24,8.8.4.0/24,\n"
            "public_ipv6_net=2a00:1450::/64,\n"
            "local_ipv4_net=100.64.0.0/10,192.168.0.0/20,203.0.113.0/24,\n"
            "local_ipv6_net=fd00::/64,\n"
            "public_hostname=public.example.com\n"
            "local_hostname=node-7.example\n")
      << log_of(run);
}

TEST(AddAddresses, NullAndEmptyListsAddNothingAndNamesOnlyWhenAsked) {
  lists l;
  // The 19 bytes are the same address twice, once ending in `\n` and once in `\r\n`. They are
  // listed once, so a trailing carriage return does not make a distinct entry.
  nvc_buffer_append(&l.b[1], "10.0.0.1\n10.0.0.1\r\n", 19);
  nvc_dict::dict dict;
  // Null lists and the empty list add no key, and with both flags false no host name is looked up.
  nvc_host_add_addresses(&dict, &l.b[0], &l.b[1], nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, false, false);
  EXPECT_EQ(dict_text(dict), "local_ipv4=10.0.0.1,\n");
}

}  // namespace
