// Host queries against the real tools and kernel interfaces. Anything
// host-global (lease directories, SMBIOS tables, core-dump settings, the host
// name, interfaces) is faked inside namespaces of a forked child, so the
// machine's own settings are never touched.
#include "runtime/zrt_sysinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nvc_addr_view.h"
#include "runtime/nvc_log.h"
#include "runtime/zrt_system.h"
#include "tests/support/nv_core_file.h"
#include "transport/nvc_config.h"

namespace {

// Result of one forked child: ok is set only when the child exited normally with status 0, so a
// body that fails a setup step still yields a readable out and log, but never ok.
struct child_run {
  bool ok;
  std::string out;  // what the body returned
  std::string log;  // the child's standard error: the agent's log lines
};

// Reads the whole file unchanged; a path that cannot be opened gives an empty string rather than
// an error.
std::string read_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// O_TRUNC makes a shorter write replace a longer old content completely; mode applies only when
// the file is created, so an existing file keeps its permissions. Open failures are silent, and a
// partial write is not retried.
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return;
  if (write(fd, data.data(), data.size()) < 0) perror("write");
  close(fd);
}

// Runs body in a forked child inside fresh namespaces (flags of unshare(2));
// a mount namespace is made private first. The child dies after 60 s at most.
child_run run_child(int flags, const std::function<std::string()> &body) {
  // mkstemp replaces the six X characters in place, so log_path afterwards names the created file
  // that the child's standard error is sent to.
  char log_path[] = "/tmp/zrt_sysinfo_log.XXXXXX";
  int log_fd = mkstemp(log_path);
  int pipe_fds[2];
  // O_CLOEXEC keeps the write end out of programs the body starts (shell commands, stubs such as
  // sleep 30), so a lingering grandchild cannot hold the parent's read open after the child exits.
  if (log_fd < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) return {false, "", "no pipe"};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    // Sending standard error to the temporary file captures every log line the library writes,
    // which the tests later search for codes.
    dup2(log_fd, 2);
    alarm(60);
    // Exit codes 90, 91 and 92 mark the failing step (unshare, remounting, writing the result);
    // any of them leaves ok false and the exit code visible to a debugger.
    if (flags != 0 && unshare(flags) != 0) _exit(90);
    // Recursive MS_PRIVATE is needed before any mount in the child: under shared propagation the
    // tmpfs and bind mounts made by a body would otherwise appear in the host's mount namespace
    // too.
    if ((flags & CLONE_NEWNS) && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(91);
    }
    zrt_system_init();  // the command runner's time-outs need its signal set-up
    // Debug level lets trace and debug lines (codes ending in T or D) reach the log, which several
    // tests look for.
    nvc_log_set_level(nvc_log_level::debug);
    std::string out = body();
    size_t done = 0;
    // write may accept only part of the text, so the loop resumes at done until every byte of a
    // large result is in the pipe.
    while (done < out.size()) {
      ssize_t n = write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(92);
      done += static_cast<size_t>(n);
    }
    // _exit skips exit handlers and stdio flushing, so the forked copy of the test process cannot
    // run the test framework's teardown or repeat buffered output.
    _exit(0);
  }
  // Closing the parent's write end is what lets the read loop see end-of-file once the child and
  // its descendants are gone.
  close(pipe_fds[1]);
  child_run run = {false, "", ""};
  char block[4096];
  // The pipe is drained before waitpid: a child writing more than the pipe holds would otherwise
  // block in write while the parent blocks in waitpid.
  ssize_t n;
  while ((n = read(pipe_fds[0], block, sizeof(block))) > 0) run.out.append(block, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal, such as the 60 s alarm, is not WIFEXITED and so counts as failed.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The log is read only after the child has exited, so it holds every line; the file is then
  // closed and removed.
  run.log = read_file(log_path);
  close(log_fd);
  unlink(log_path);
  return run;
}

// The search resumes one byte after each match, so overlapping matches count: "aa" occurs 3 times
// in "aaaa". An empty needle matches at every position, giving text.size() + 1.
int count_of(const std::string &text, const std::string &needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Formats through nvc_host_ip_ntoa into a 64-byte buffer, which is wider than the longest IPv6
// text of 45 characters plus its terminator.
std::string address_text(const sockaddr_storage &address) {
  char text[64];
  nvc_host_ip_ntoa(&address, text, sizeof(text));
  return text;
}

// Runs the command through /bin/sh and returns its standard output as is, trailing newline
// included; the exit status is ignored, and a failed popen gives an empty string.
std::string shell_output(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char block[512];
  size_t n;
  while ((n = fread(block, 1, sizeof(block), pipe)) > 0) out.append(block, n);
  pclose(pipe);
  return out;
}

// A per-test directory under /tmp, removed with everything in it when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/zrt_sysinfo_test.XXXXXX";
    path_ = mkdtemp(path);
  }
  // The path is single-quoted for the shell; (void)! silences the unused-result warning on system.
  ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string &path() const { return path_; }
  // Joins by plain concatenation: dir / "opt/tool" gives "<path>/opt/tool", with no normalisation
  // of extra slashes.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes an executable shell script.
void write_script(const std::string &path, const std::string &body) {
  // The 0755 mode takes effect only for a new file, which is why the tests recreate the stub
  // directory before writing each case's scripts.
  write_file(path, "#!/bin/sh\n" + body, 0755);
}

// The stub directory goes first, so a stub named like a real tool (dpkg-query, rpm, dmidecode)
// shadows it for every command the library starts.
std::string with_stub_path(const std::string &stub_dir) {
  return stub_dir + ":" + getenv("PATH");
}

// ---- interface addresses

TEST(LocalAddrs, ListsExactlyTheUpAddressesOfANetworkNamespace) {
  // A fresh network namespace holds only a down loopback, so the listing below can contain just
  // what setup adds plus loopback's own addresses.
  child_run run = run_child(CLONE_NEWNET, [] {
    // addrgenmode none stops the kernel from adding link-local IPv6 addresses to the veth ends,
    // and nodad keeps fd00::1 from staying tentative, so the expected list is exact; the /0
    // address exercises the missing-prefix path, and v1 is left down.
    const char *setup =
        "ip link set lo up && ip addr add 10.1.2.3/24 dev lo && "
        "ip addr add 192.168.7.9/20 dev lo && ip addr add 10.9.9.9/0 dev lo && "
        "ip -6 addr add 2001:db8::5/112 dev lo && "
        "ip link add v0 type veth peer name v1 && ip link set v0 addrgenmode none && "
        "ip link set v1 addrgenmode none && ip addr add 100.64.3.4/10 dev v0 && "
        "ip -6 addr add fd00::1/48 dev v0 nodad && ip addr add 172.16.0.1/12 dev v1 && "
        "ip link set v0 up";
    // Returning the text instead of failing lets the mismatch against the expected lines show what
    // went wrong.
    if (system(setup) != 0) return std::string("setup failed");
    uint64_t count = 0;
    nvc_system_local_addr *addrs = nullptr;
    int rc = zrt_system_get_local_addrs(&count, &addrs);
    std::string out = "rc=" + std::to_string(rc) + "\n";
    for (uint64_t i = 0; i < count; ++i) {
      out += std::string(addrs[i].name) + "|" + addrs[i].display_name + "|" +
             address_text(addrs[i].address) + "/" + std::to_string(addrs[i].prefix_len) + "\n";
    }
    // The list is released with free, so it is handed over to the caller as one heap block.
    free(addrs);
    return out;
  });
  ASSERT_TRUE(run.ok) << run.log;
  std::vector<std::string> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Sorting makes the comparison independent of the order in which the call lists interfaces and
  // addresses; the "rc=0" line sorts in among them.
  std::sort(lines.begin(), lines.end());
  // IPv6 addresses always report 64; v1 is down, so its address is not listed.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "lo|lo|10.1.2.3/24", "lo|lo|10.9.9.9/0", "lo|lo|127.0.0.1/8",
                       "lo|lo|192.168.7.9/20", "lo|lo|2001:db8::5/64", "lo|lo|::1/64", "rc=0",
                       "v0|v0|100.64.3.4/10", "v0|v0|fd00::1/64"}))
      << run.out;
  EXPECT_EQ(count_of(run.log, "ZRT00237"), 1) << run.log;
  EXPECT_NE(run.log.find("Network prefix length not found for IP address 10.9.9.9"),
            std::string::npos);
}

// ---- host name, processors, memory, OS version

TEST(HostName, ReportsTheUtsNameAndLowerCasesThePortableForm) {
  // A private UTS namespace confines sethostname to the child, so the host name of the machine is
  // untouched.
  child_run run = run_child(CLONE_NEWUTS, [] {
    std::string out;
    char name[256];
    // 18 is the length of "Build-Host.Example" (5 + 1 + 4 + 1 + 7); the name has no terminator
    // here.
    sethostname("Build-Host.Example", 18);
    out += std::to_string(zrt_system_get_hostname(name, sizeof(name))) + ":" + name + "\n";
    out += std::to_string(nvc_system_get_hostname(name, sizeof(name))) + ":" + name + "\n";
    // A 5-byte buffer cannot hold the 18-character name; the expected "error:" shows that the call
    // returns non-zero and leaves the buffer as an empty string rather than a truncated name.
    char small[5] = "xxxx";
    int rc = zrt_system_get_hostname(small, sizeof(small));
    out += std::string(rc != 0 ? "error" : "ok") + ":" + small + "\n";
    // An empty host name makes the portable query return 2 with an empty result, as the last
    // expected line shows.
    sethostname("", 0);
    out += std::to_string(nvc_system_get_hostname(name, sizeof(name))) + ":" + name + "\n";
    return out;
  });
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_EQ(run.out, "0:Build-Host.Example\n0:build-host.example\nerror:\n2:\n");
}

// Runs in the test process itself, since it only reads and compares against the kernel's own
// answers.
TEST(HostFacts, ProcessorsMemoryAndKernelVersionMatchTheKernel) {
  int32_t cpus = 0;
  ASSERT_TRUE(nvc_system_get_cpu_count(&cpus));
  EXPECT_EQ(cpus, sysconf(_SC_NPROCESSORS_ONLN));

  uint64_t megabytes = 0;
  ASSERT_TRUE(nvc_system_get_total_memory_mb(&megabytes));
  std::string meminfo = read_file("/proc/meminfo");
  unsigned long long kilobytes = 0;
  ASSERT_EQ(sscanf(meminfo.c_str(), "MemTotal: %llu kB", &kilobytes), 1);
  // The library reports whole mebibytes rounded down: for example MemTotal 16384000 kB >> 10 gives
  // 16000.
  EXPECT_EQ(megabytes, kilobytes >> 10);

  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  // The expected text joins the four uname fields with "; " in this order.
  std::string expected = std::string(names.sysname) + "; " + names.release + "; " +
                         names.version + "; " + names.machine;
  const char *text = nvc_system_get_os_version_info();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text, expected);
  // A second call returns the same pointer, so the text is computed once and kept in storage the
  // caller must not free.
  EXPECT_EQ(nvc_system_get_os_version_info(), text);
}

// ---- DHCP lease files

struct lease_case {
  // Label shown by SCOPED_TRACE when a case fails.
  const char *name;
  // Each file is created with its parent directories under a tmpfs mounted on /var.
  std::vector<std::pair<std::string, std::string>> files;  // path under /var, content
  std::vector<std::string> symlinks;                        // "target>path" under /var
  bool drop_root;  // read as an unprivileged user, so a 0600 file cannot be opened
  // "ok" or "fail", followed by each returned server address, separated by spaces.
  std::string expected;
};

// Builds one complete lease block with the given server line inside; concatenating two calls gives
// a file whose second lease comes last.
std::string lease(const std::string &server_line) {
  return "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.50;\n" + server_line +
         "\n  renew 2 2030/01/01 00:00:00;\n}\n";
}

// Expected results show the rules: within a file only the last identifier line counts (an empty
// one is skipped, an IPv6 or malformed one drops the file's result), only dhclient*.leases files
// are read, the directories are tried in turn and the first holding such a file ends the search,
// and an unlistable directory or unreadable file fails the whole query.
TEST(DhcpServers, ReadsTheLastServerOfEachLeaseFileInTheFirstDirectoryWithLeases) {
  const std::vector<lease_case> cases = {
      {"last server of a file wins, /var/db not looked at",
       {{"lib/dhcp/dhclient.eth0.leases",
         lease("  option dhcp-server-identifier 10.0.0.1;") +
             lease("  option dhcp-server-identifier 10.0.0.2;")},
        {"lib/dhcp/dhclient6.leases", "default-duid \"x\";\n"},
        {"lib/dhcp/other.leases", lease("  option dhcp-server-identifier 10.7.7.7;")},
        {"db/dhclient.leases", lease("  option dhcp-server-identifier 10.9.9.9;")}},
       {},
       false,
       "ok 10.0.0.2"},
      {"a file without identifiers ends the search all the same",
       {{"lib/dhcp3/dhclient.leases", "lease {\n}\n"},
        {"lib/dhcp/dhclient.leases", lease("  option dhcp-server-identifier 10.0.0.3;")}},
       {},
       false,
       "ok"},
      {"no lease directory at all", {}, {}, false, "ok"},
      {"broadcast server kept, empty identifier skipped, IPv6 or garbage dropped",
       {{"lib/dhclient/dhclient.a.leases",
         lease("  option dhcp-server-identifier 255.255.255.255;") +
             lease("  option dhcp-server-identifier ;")},
        {"lib/dhclient/dhclient.b.leases",
         lease("  option dhcp-server-identifier 10.0.0.4;") +
             lease("  option dhcp-server-identifier fe80::1;")},
        {"lib/dhclient/dhclient.c.leases",
         lease("  option dhcp-server-identifier 10.0.0.5;") +
             lease("  option dhcp-server-identifier not-an-address;")}},
       {},
       false,
       "ok 255.255.255.255"},
      {"a lease path that cannot be listed fails the query",
       {},
       {"lib/dhclient>lib/dhclient"},
       false,
       "fail"},
      {"an unreadable lease file fails the query and empties the list",
       {{"lib/dhcp/dhclient.eth0.leases", lease("  option dhcp-server-identifier 10.0.0.1;")},
        {"lib/dhcp/dhclient.eth1.leases", lease("  option dhcp-server-identifier 10.0.0.2;")}},
       {},
       true,
       "fail"},
  };
  for (const lease_case &c : cases) {
    SCOPED_TRACE(c.name);
    child_run run = run_child(CLONE_NEWNS, [&c] {
      // A tmpfs over /var inside the private mount namespace hides the host's real lease files;
      // mode 0755 lets the unprivileged user traverse it.
      if (mount("none", "/var", "tmpfs", 0, "mode=0755") != 0) return std::string("no tmpfs");
      // Files are written 0600 (owned by root) in the drop_root case, so after the uid change
      // below they cannot be opened.
      for (const auto &file : c.files) {
        std::string path = "/var/" + file.first;
        (void)!system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
        write_file(path, file.second, c.drop_root ? 0600 : 0644);
      }
      // A "target>path" entry whose target is its own path creates a symlink loop, so every
      // attempt to open or list that directory fails.
      for (const std::string &link : c.symlinks) {
        size_t split = link.find('>');
        std::string path = "/var/" + link.substr(split + 1);
        (void)!system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
        (void)!symlink(("/var/" + link.substr(0, split)).c_str(), path.c_str());
      }
      // setresuid sets the real, effective and saved ids, so the library cannot regain root for
      // the read.
      if (c.drop_root && setresuid(65534, 65534, 65534) != 0) return std::string("no setuid");
      // Count and pointer start with non-empty values so that a failing call which leaves them
      // untouched is reported as "(not emptied)".
      uint64_t count = 7;
      sockaddr_storage *servers = reinterpret_cast<sockaddr_storage *>(1);
      // The query fills count and an allocated array of addresses, released with free after
      // formatting.
      bool ok = nvc_system_get_dhcp_srvs(&count, &servers);
      std::string out = ok ? "ok" : "fail";
      for (uint64_t i = 0; i < count; ++i) out += " " + address_text(servers[i]);
      if (!ok && (count != 0 || servers != nullptr)) out += " (not emptied)";
      free(servers);
      return out;
    });
    ASSERT_TRUE(run.ok) << run.log;
    EXPECT_EQ(run.out, c.expected) << run.log;
  }
}

// With lib/dhclient and lib/dhcp3 absent, lib/dhcp is the first directory with leases; the file's
// two identifier lines give a count of 1, and /var/db must never appear in the log.
TEST(DhcpServers, LogsAbsentDirectoriesAndEachServerLine) {
  child_run run = run_child(CLONE_NEWNS, [] {
    if (mount("none", "/var", "tmpfs", 0, "mode=0755") != 0) return std::string("no tmpfs");
    mkdir("/var/lib", 0755);
    mkdir("/var/lib/dhcp", 0755);
    write_file("/var/lib/dhcp/dhclient.leases",
               lease("  option dhcp-server-identifier 10.0.0.1;") +
                   lease("  option dhcp-server-identifier 0.0.0.0;"));
    uint64_t count = 0;
    sockaddr_storage *servers = nullptr;
    // Calls the zrt_ form directly, whose function name appears in the expected log prefixes.
    bool ok = zrt_system_get_dhcp_srvs(&count, &servers);
    free(servers);
    return std::string(ok ? "ok " : "fail ") + std::to_string(count);
  });
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_EQ(run.out, "ok 1");
  EXPECT_NE(run.log.find("ZRT00211T [zrt_system_get_dhcp_srvs] DHCP lease path /var/lib/dhclient"),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("DHCP lease path /var/lib/dhcp3"), std::string::npos);
  EXPECT_EQ(run.log.find("/var/db"), std::string::npos);
  EXPECT_NE(run.log.find("ZRT00214T [zrt_system_get_dhcp_srvs] DHCP lease file "
                         "/var/lib/dhcp/dhclient.leases: server 10.0.0.1"),
            std::string::npos);
  EXPECT_NE(run.log.find("ZRT00215D [zrt_system_get_dhcp_srvs] DHCP lease file "
                         "/var/lib/dhcp/dhclient.leases: disabled or no lease (0.0.0.0)"),
            std::string::npos);
}

// ---- package versions

std::string dpkg_version(const std::string &package) {
  // --showformat='${Version}' prints only the version, without a newline; an unknown package
  // prints nothing.
  return shell_output("dpkg-query --showformat='${Version}' --show " + package);
}

TEST(ProdVersion, FindsDebOwnersOfMergedUsrAndMultiArchFiles) {
  // /bin/bash resolves to /usr/bin/bash, which dpkg does not know.
  char version[64] = "x";
  // The buffer is seeded with "x" so a call that writes nothing would not match the dpkg answer.
  ASSERT_TRUE(nvc_system_get_prod_version("/bin/bash", version, sizeof(version)));
  EXPECT_EQ(version, dpkg_version("bash"));

  // libc6 is multi-arch: dpkg-query names it "libc6:<arch>".
  std::string libc = shell_output("dpkg-query --listfiles libc6 | grep '/libc\\.so\\.6$' | head -1");
  if (!libc.empty() && libc.back() == '\n') libc.pop_back();
  ASSERT_FALSE(libc.empty());
  ASSERT_TRUE(nvc_system_get_prod_version(libc.c_str(), version, sizeof(version)));
  EXPECT_EQ(version, dpkg_version("libc6"));

  // The text is cut to the buffer.
  char small[3];
  ASSERT_TRUE(nvc_system_get_prod_version("/bin/bash", small, sizeof(small)));
  EXPECT_EQ(small, dpkg_version("bash").substr(0, 2));
}

TEST(ProdVersion, MissingAndUnownedFiles) {
  TempDir dir;
  char version[64] = "x";
  // A file that does not exist is simply not installed.
  testing::internal::CaptureStderr();
  // Debug level is needed for the T-level lines checked below and is set back to info afterwards
  // so later tests in the same process are unaffected.
  nvc_log_set_level(nvc_log_level::debug);
  EXPECT_TRUE(nvc_system_get_prod_version((dir / "nothing").c_str(), version, sizeof(version)));
  EXPECT_STREQ(version, "");

  // A file that no package owns fails after both package tools were asked.
  write_file(dir / "mine", "x");
  strcpy(version, "x");
  // An existing file owned by no package gives false and clears the seeded buffer.
  EXPECT_FALSE(nvc_system_get_prod_version((dir / "mine").c_str(), version, sizeof(version)));
  EXPECT_STREQ(version, "");
  nvc_log_set_level(nvc_log_level::info);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ZRT00231T [zrt_system_get_prod_version] File '" + (dir / "nothing") +
                     "' is not installed"),
            std::string::npos)
      << log;
  // Both tools were traced, so the package query went through dpkg-query and then rpm before
  // giving up.
  EXPECT_NE(log.find("ZRT00222T [get_version_dpkg]"), std::string::npos);
  EXPECT_NE(log.find("ZRT00228T [get_version_rpm]"), std::string::npos);
  EXPECT_NE(log.find("ZRT00233W [zrt_system_get_prod_version] Unable to find '" + (dir / "mine") +
                     "' in supported package types"),
            std::string::npos);
}

// Builds a real noarch package whose only file is dir/opt/tool and records it with --justdb in a
// private database, so rpm knows the owner without installing anything.
TEST(ProdVersion, FindsRpmOwnersInATestDatabase) {
  TempDir dir;
  std::string spec = dir / "probe.spec";
  write_file(spec, "Name: hostq-probe\nVersion: 4.5.6\nRelease: 1\nSummary: probe\n"
                   "License: none\nBuildArch: noarch\n%description\nprobe\n%install\n"
                   "mkdir -p %{buildroot}" + dir.path() + "/opt\n"
                   "echo hi > %{buildroot}" + dir.path() + "/opt/tool\n"
                   "%files\n" + dir.path() + "/opt/tool\n");
  // --nodeps and --justdb skip dependency checks and file installation; the file itself is created
  // afterwards so the path exists when the library looks it up.
  std::string build = "rpmbuild --define '_topdir " + (dir / "top") + "' -bb " + spec +
                      " >/dev/null 2>&1 && rpm --dbpath " + (dir / "db") +
                      " --initdb && rpm --dbpath " + (dir / "db") + " -i --justdb --nodeps " +
                      (dir / "top") + "/RPMS/noarch/*.rpm >/dev/null 2>&1";
  ASSERT_EQ(system(build.c_str()), 0);
  mkdir((dir / "opt").c_str(), 0755);
  write_file(dir / "opt/tool", "hi\n");
  // A .rpmmacros in the temporary directory points rpm's database at the private one; the child
  // sets HOME to that directory so every rpm the library starts reads it.
  write_file(dir / ".rpmmacros", "%_dbpath " + (dir / "db") + "\n");

  // No namespaces are needed; the child only keeps the HOME change out of the test process.
  child_run run = run_child(0, [&dir] {
    setenv("HOME", dir.path().c_str(), 1);
    char version[64] = "";
    bool ok = zrt_system_get_prod_version((dir / "opt/tool").c_str(), version, sizeof(version));
    return std::string(ok ? "ok " : "fail ") + version;
  });
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_EQ(run.out, "ok 4.5.6") << run.log;
}

struct stub_case {
  const char *name;
  std::string dpkg;  // body of the dpkg-query stub; $1 tells --search from --show...
  std::string rpm;
  // "ok <version>" or "fail" directly followed by the (empty) version text.
  std::string expected;
  // Each code must appear somewhere in the child's log.
  std::vector<std::string> log_codes;
};

TEST(ProdVersion, ParsesPackageToolOutput) {
  TempDir dir;
  write_file(dir / "file", "x");
  const std::string file = dir / "file";
  const std::string no_rpm = "exit 1\n";
  // Cases, in order: the qualified owner name is kept (the stub answers only when its third
  // argument is libfoo:amd64); diversion lines and owners of other paths are skipped; differing
  // deb versions hand over to rpm; a deb owner with no version fails after rpm too; two rpm
  // version lines conflict; an rpm with no line fails; the rpm format reaches rpm without shell
  // processing; hung tools are cut off.
  const std::vector<stub_case> cases = {
      {"architecture-qualified owner",
       "case \"$1\" in --search) echo \"libfoo:amd64: " + file +
           "\";; *) [ \"$3\" = libfoo:amd64 ] && printf 1.2-3;; esac\n",
       no_rpm, "ok 1.2-3", {"ZRT00224"}},
      {"other files and diversions are passed over",
       "case \"$1\" in --search) echo \"diversion by x from: " + file + "\"; echo \"bar: " + file +
           ".orig\"; echo \"foo: " + file + "\";; *) printf \"$3-v\";; esac\n",
       no_rpm, "ok foo-v", {"ZRT00223"}},
      {"conflicting deb versions fall through to rpm",
       "case \"$1\" in --search) echo \"a: " + file + "\"; echo \"b: " + file +
           "\";; *) printf \"$3\";; esac\n",
       "printf '7.7\\n'\n", "ok 7.7", {"ZRT00226"}},
      {"a deb owner without a version",
       "case \"$1\" in --search) echo \"a: " + file + "\";; *) exit 1;; esac\n", no_rpm, "fail",
       {"ZRT00225", "ZRT00227", "ZRT00228", "ZRT00233"}},
      {"conflicting rpm versions", "exit 1\n", "printf '1.0\\n\\n2.0\\n'\n", "fail",
       {"ZRT00229"}},
      {"rpm without a line", "exit 1\n", "exit 0\n", "fail", {"ZRT00230"}},
      {"rpm query format is passed verbatim", "exit 1\n",
       "[ \"$5\" = '%{VERSION}\\n' ] && [ \"$1$2\" = --query--file ] && echo 9.9\n", "ok 9.9", {}},
      {"hung tools are stopped", "sleep 30\n", "sleep 30\n", "fail", {"ZRT00222", "ZRT00228"}},
  };
  // The stub directory is rebuilt for each case so no script from an earlier case remains.
  for (const stub_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string stubs = dir / "stubs";
    (void)!system(("rm -rf '" + stubs + "' && mkdir '" + stubs + "'").c_str());
    write_script(stubs + "/dpkg-query", c.dpkg);
    write_script(stubs + "/rpm", c.rpm);
    // The library's time-out is a global, so it is set inside the child where it cannot leak into
    // later cases.
    child_run run = run_child(0, [&] {
      setenv("PATH", with_stub_path(stubs).c_str(), 1);
      // Only the hung tools meet a short limit: a loaded machine may take
      // more than a second to run the others.
      zrt_system_query_timeout = c.dpkg == "sleep 30\n" ? 1 : 30;
      char version[64] = "";
      bool ok = zrt_system_get_prod_version(file.c_str(), version, sizeof(version));
      // On failure the version is expected to stay empty, so "fail" carries no space after it.
      return std::string(ok ? "ok " : "fail") + version;
    });
    ASSERT_TRUE(run.ok) << run.log;
    EXPECT_EQ(run.out, c.expected) << run.log;
    for (const std::string &code : c.log_codes) EXPECT_NE(run.log.find(code), std::string::npos) << code;
  }
}

// ---- machine UUID

// A minimal SMBIOS 2.x table: one System Information structure holding the
// UUID bytes 00 11 22 .. ff, and the end-of-table structure.
void write_smbios(const std::string &dir, int major, int minor) {
  // The table must stay under 256 bytes, since its length is stored in the single byte at 0x16;
  // here it is 8 + 16 + 3 + 6 = 33 bytes.
  std::string table = {1, 0x19, 1, 0, 0, 0, 0, 0};
  for (int i = 0; i < 16; ++i) table += static_cast<char>(i * 0x11);
  table += std::string("\x06\0\0", 3);
  table += std::string("\x7f\x04\x02\x00\0\0", 6);

  unsigned char entry[31] = {'_', 'S', 'M', '_', 0, 0x1f, static_cast<unsigned char>(major),
                             static_cast<unsigned char>(minor), 0x19, 0};
  memcpy(entry + 0x10, "_DMI_", 5);
  // The intermediate checksum at 0x15 is set first, making bytes 0x10 to 0x1e sum to zero modulo
  // 256; the entry checksum at byte 4 is then computed over all 31 bytes, so the order of these
  // two steps matters.
  entry[0x16] = static_cast<unsigned char>(table.size());
  entry[0x1c] = 2;
  // Holds the version as one byte, high nibble major and low nibble minor: 2 and 8 give 0x28.
  entry[0x1e] = static_cast<unsigned char>(major << 4 | minor);
  unsigned sum = 0;
  for (int i = 0x10; i < 0x1f; ++i) sum += entry[i];
  entry[0x15] = static_cast<unsigned char>(-sum);
  sum = 0;
  for (unsigned char byte : entry) sum += byte;
  entry[4] = static_cast<unsigned char>(-sum);
  // dmidecode reads these two files from /sys/firmware/dmi/tables when present, so the tables
  // below replace the machine's own.
  write_file(dir + "/smbios_entry_point", std::string(reinterpret_cast<char *>(entry), 31));
  write_file(dir + "/DMI", table);
}

TEST(MachineUuid, ReadsSyntheticSmbiosTablesWithEitherByteOrder) {
  // dmidecode prints the first three fields of a 2.6+ table as numbers and
  // those of older tables in table byte order; both give the same UUID.
  for (int minor : {8, 5}) {
    SCOPED_TRACE(minor);
    child_run run = run_child(CLONE_NEWNS, [minor] {
      // The tmpfs over /sys/firmware lives only in the child's private mount namespace, so the
      // real firmware tables stay untouched.
      if (mount("none", "/sys/firmware", "tmpfs", 0, "mode=0755") != 0) return std::string("tmpfs");
      (void)!system("mkdir -p /sys/firmware/dmi/tables");
      write_smbios("/sys/firmware/dmi/tables", 2, minor);
      const char *uuid = nvc_system_get_machine_uuid();
      std::string out = uuid ? uuid : "null";
      // Cached: the tables are gone, the answer stays.
      umount("/sys/firmware");
      // Asking again through the zrt_ form after the unmount must return the same pointer, so one
      // cached value serves both forms.
      const char *again = zrt_system_get_machine_uuid();
      if (again != uuid) out += " not cached";
      return out;
    });
    ASSERT_TRUE(run.ok) << run.log;
    EXPECT_EQ(run.out, "33221100-5544-7766-8899-AABBCCDDEEFF") << run.log;
    EXPECT_NE(run.log.find("ZRT00236T [zrt_system_get_machine_uuid] Dmidecode version"),
              std::string::npos);
  }
}

// Each case puts a stub dmidecode first on PATH; it prints the canned output and exits with the
// given code.
TEST(MachineUuid, ParsesDmidecodeOutput) {
  TempDir dir;
  struct uuid_case {
    const char *name;
    std::string output;
    int exit_code;
    std::string expected;
  };
  // The CRLF header checks that carriage returns do not end up inside the parsed version or UUID.
  const std::string header29 = "# dmidecode 2.9\nSMBIOS 2.8 present.\n";
  const std::string header31 = "# dmidecode 3.1\r\nSMBIOS 2.8 present.\r\n";
  // Short fields are zero-padded before any byte swap: "1" becomes "00000001" and, for a table
  // older than 2.6, is reversed byte-wise to "01000000"; the last field must have exactly 12
  // digits, and the first UUID line wins.
  const std::vector<uuid_case> cases = {
      {"old tool: first three fields byte-swapped",
       header29 + "System Information\n\tUUID: 00112233-4455-6677-8899-aabbccddeeff\n", 0,
       "33221100-5544-7766-8899-AABBCCDDEEFF"},
      {"new tool and table: as printed, upper case",
       header31 + "\tUUID: 00112233-4455-6677-8899-aabbccddeeff\r\n\tUUID: 1-2-3-4444-555555555555\n",
       0, "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {"SMBIOS 3 version text", "# dmidecode 3.4\nSMBIOS 3.0.0 present.\n\tUUID: 1-2-3-4444-555555555555\n",
       0, "00000001-0002-0003-4444-555555555555"},
      {"SMBIOS 2.5 table", "# dmidecode 3.4\nSMBIOS 2.5 present.\n\tUUID: 1-2-3-4444-555555555555\n",
       0, "01000000-0200-0300-4444-555555555555"},
      {"no SMBIOS line", "# dmidecode 3.4\n\tUUID: 1-2-3-4444-555555555555\n", 0, "null"},
      {"last field too long", header31 + "\tUUID: 1-2-3-4444-5555555555556\n", 0, "null"},
      {"last field too short", header31 + "\tUUID: 1-2-3-4444-55555555555\n", 0, "null"},
      {"not settable", header31 + "\tUUID: Not Settable\n", 0, "null"},
      {"dmidecode fails", header31 + "\tUUID: 1-2-3-4444-555555555555\n", 1, "null"},
  };
  for (const uuid_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string stubs = dir / "stubs";
    (void)!system(("rm -rf '" + stubs + "' && mkdir '" + stubs + "'").c_str());
    write_file(dir / "output", c.output);
    write_script(stubs + "/dmidecode",
                 "cat '" + (dir / "output") + "'\nexit " + std::to_string(c.exit_code) + "\n");
    child_run run = run_child(0, [&] {
      setenv("PATH", with_stub_path(stubs).c_str(), 1);
      const char *uuid = zrt_system_get_machine_uuid();
      return std::string(uuid ? uuid : "null");
    });
    ASSERT_TRUE(run.ok) << run.log;
    EXPECT_EQ(run.out, c.expected) << run.log;
    // A failing dmidecode is expected to log ZRT00234, while unparsable output logs ZRT00235.
    if (c.expected == "null") {
      EXPECT_NE(run.log.find(c.exit_code ? "ZRT00234" : "ZRT00235"), std::string::npos) << run.log;
    }
  }
}

TEST(MachineUuid, AHungDmidecodeIsStopped) {
  TempDir dir;
  write_script(dir / "dmidecode", "sleep 30\n");
  child_run run = run_child(0, [&dir] {
    setenv("PATH", with_stub_path(dir.path()).c_str(), 1);
    // The global time-out is lowered only in the child, so the 30 s sleep is stopped after about a
    // second.
    zrt_system_query_timeout = 1;
    const char *uuid = zrt_system_get_machine_uuid();
    return std::string(uuid ? uuid : "null");
  });
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_EQ(run.out, "null");
  EXPECT_NE(run.log.find("ZRT00234E [zrt_system_get_machine_uuid] Could not extract machine UUID: "
                         "dmidecode returns -1"),
            std::string::npos)
      << run.log;
}

// ---- core-dump switch

// Stand-ins for the two kernel files, bind-mounted over them in the child.
class CoreDump : public ::testing::Test {
 protected:
  // root/etc is where the saved copy of the host values is written once root_dirs[0] points at
  // root.
  void SetUp() override {
    mkdir((dir_ / "root").c_str(), 0755);
    mkdir((dir_ / "root/etc").c_str(), 0755);
  }
  std::string pattern_path() const { return dir_ / "core_pattern"; }
  std::string uses_pid_path() const { return dir_ / "core_uses_pid"; }
  std::string saved_path() const { return dir_ / "root/etc/nv-coredump.saved"; }

  // Runs the steps ("on", "off", "clear") in one child; returns the limits
  // seen after each step.
  child_run switch_in_child(const std::vector<std::string> &steps, rlim_t soft, rlim_t hard) {
    // Paths are copied into locals captured by value, so the forked body does not use the fixture
    // object.
    std::string pattern = pattern_path(), uses_pid = uses_pid_path(), root = dir_ / "root";
    return run_child(CLONE_NEWNS, [=] {
      // Bind-mounting the regular files over the two kernel files inside the private namespace
      // makes every read and write the library does on them land in the fakes.
      if (mount(pattern.c_str(), "/proc/sys/kernel/core_pattern", nullptr, MS_BIND, nullptr) != 0 ||
          mount(uses_pid.c_str(), "/proc/sys/kernel/core_uses_pid", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("bind failed");
      }
      // Points the library's first root directory at the fixture, which puts the saved copy at
      // saved_path(); the captured string stays alive for the child's whole run.
      nvc_config_get_settings()->root_dirs[0] = const_cast<char *>(root.c_str());
      // The starting core limits are set in the child only, so each test chooses the soft and hard
      // values the steps start from.
      rlimit limits = {soft, hard};
      if (setrlimit(RLIMIT_CORE, &limits) != 0) return std::string("setrlimit failed");
      std::string out;
      for (const std::string &step : steps) {
        if (step == "on") nvc_system_enable_nv_coredump();
        if (step == "off") nvc_system_disable_nv_coredump();
        if (step == "clear") zrt_system_clear_coredump_state();
        // The limits are recorded after every step, giving one "soft/hard " entry per step.
        getrlimit(RLIMIT_CORE, &limits);
        out += std::to_string(limits.rlim_cur) + "/" + std::to_string(limits.rlim_max) + " ";
      }
      return out;
    });
  }
  TempDir dir_;
};

TEST_F(CoreDump, OnThenOffRestoresTheHostValuesAndLimits) {
  write_file(pattern_path(), "|/usr/share/apport/apport %p\n");
  write_file(uses_pid_path(), "1\n");
  // Switching on raises the soft core limit to the hard one: 0/104857600 (100 MiB) becomes
  // 104857600/104857600.
  child_run on = switch_in_child({"on"}, 0, 104857600);
  ASSERT_TRUE(on.ok) << on.log;
  EXPECT_EQ(on.out, "104857600/104857600 ");
  // A regular file keeps the tail of a longer old value; procfs would not.
  EXPECT_EQ(read_file(pattern_path()).substr(0, 16), "/tmp/nv-coredump");
  EXPECT_EQ(read_file(uses_pid_path()).substr(0, 1), "0");
  // The saved copy holds the uses-pid digit directly followed by the pattern, with the newlines
  // dropped.
  EXPECT_EQ(read_file(saved_path()), "1|/usr/share/apport/apport %p");

  // The files are rewritten because the first run left them changed.
  write_file(pattern_path(), "|/usr/share/apport/apport %p\n");
  write_file(uses_pid_path(), "1\n");
  child_run both = switch_in_child({"on", "off"}, 0, 104857600);
  ASSERT_TRUE(both.ok) << both.log;
  // Switching off restores the soft limit of 0, both host values and removes the saved copy; no
  // log code starting with ZRT0021 may appear.
  EXPECT_EQ(both.out, "104857600/104857600 0/104857600 ");
  EXPECT_EQ(read_file(pattern_path()), "|/usr/share/apport/apport %p");
  EXPECT_EQ(read_file(uses_pid_path()), "1");
  EXPECT_NE(access(saved_path().c_str(), F_OK), 0);
  EXPECT_EQ(both.log.find("ZRT0021"), std::string::npos) << both.log;
}

// Without a prior switch-on the files keep their exact bytes, trailing newlines included.
TEST_F(CoreDump, OffWithoutOnWritesNothing) {
  write_file(pattern_path(), "core\n");
  write_file(uses_pid_path(), "1\n");
  child_run run = switch_in_child({"off"}, 0, 0);
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_EQ(read_file(pattern_path()), "core\n");
  EXPECT_EQ(read_file(uses_pid_path()), "1\n");
}

TEST_F(CoreDump, TheHostPatternSurvivesARestartWhileCaptureIsOn) {
  // An earlier process switched capture on and saved the host's values.
  struct restart_case {
    const char *name;
    std::vector<std::string> steps;
    bool saved;
    std::string pattern;
    std::string uses_pid;
  };
  // A second switch-on, in the same or a new process, does not replace the saved host values with
  // the capture ones; without a saved copy switching off writes "core" and "0".
  const std::vector<restart_case> cases = {
      {"the new process switches on and off", {"on", "off"}, true, "core.%e", "1"},
      {"the new process only switches off", {"off"}, true, "core.%e", "1"},
      {"switched on twice in one process", {"on", "on", "off"}, true, "core.%e", "1"},
      {"no saved copy: the kernel default", {"on", "off"}, false, "core", "0"},
  };
  for (const restart_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The kernel files start with the capture values, as an earlier process would have left them;
    // each case resets them and removes any saved copy first.
    write_file(pattern_path(), "/tmp/nv-coredump\n");
    write_file(uses_pid_path(), "0\n");
    unlink(saved_path().c_str());
    if (c.saved) write_file(saved_path(), "1core.%e");
    child_run run = switch_in_child(c.steps, 0, 104857600);
    ASSERT_TRUE(run.ok) << run.log;
    EXPECT_EQ(read_file(pattern_path()), c.pattern);
    EXPECT_EQ(read_file(uses_pid_path()), c.uses_pid);
  }
}

TEST_F(CoreDump, ALimitThatCannotBeRaisedStillLeavesTheSwitchReversible) {
  // Without CAP_SYS_RESOURCE the hard limit of 0 cannot be raised to 100 MiB.
  write_file(pattern_path(), "core\n");
  write_file(uses_pid_path(), "1\n");
  // Soft and hard limits of 0: raising them needs CAP_SYS_RESOURCE, and if the log lacks ZRT00217
  // the raise succeeded, so the test is skipped.
  child_run run = switch_in_child({"on", "off"}, 0, 0);
  ASSERT_TRUE(run.ok) << run.log;
  if (run.log.find("ZRT00217") == std::string::npos) GTEST_SKIP() << "limit could be raised";
  EXPECT_NE(run.log.find("ZRT00217W [zrt_system_enable_nv_coredump] Failed to set coredump file "
                         "parameters."),
            std::string::npos);
  // Even after the failed limit change, switching off restores both files.
  EXPECT_EQ(read_file(pattern_path()), "core");
  EXPECT_EQ(read_file(uses_pid_path()), "1");
}

TEST(CoreDumpFile, IsReportedOnlyWhenReadable) {
  child_run run = run_child(CLONE_NEWNS, [] {
    // A fresh /tmp with the usual sticky world-writable mode hides any core file already on the
    // host; the first query must answer no.
    if (mount("none", "/tmp", "tmpfs", 0, "mode=01777") != 0) return std::string("tmpfs");
    char path[4096] = "";
    // The path buffer is filled only when the answer is yes, as the expected output shows.
    std::string out = nvc_system_get_nv_coredump(path) ? "yes" : "no";
    write_file("/tmp/nv-coredump", "core");
    out += nvc_system_get_nv_coredump(path) ? std::string(" yes ") + path : " no";
    return out;
  });
  ASSERT_TRUE(run.ok) << run.log;
  EXPECT_EQ(run.out, "no yes /tmp/nv-coredump");
}

// ---- the process that a core file belongs to

// The process name of the core held in data, written to path, or "<none>"
// when there is none.
std::string core_process_name(const std::string &path, const std::string &data) {
  // Written 0600 and reopened read-only so the library sees an ordinary file descriptor at offset
  // 0.
  write_file(path, data, 0600);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<no file>";
  char name[32] = "left over";
  bool found = nvc_system_core_process_name(fd, name, sizeof(name));
  // The reads leave the offset where the upload starts.
  off_t offset = lseek(fd, 0, SEEK_CUR);
  close(fd);
  // Any read that moves the offset away from 0 is reported instead of the name.
  if (offset != 0) return "<offset moved>";
  if (!found) return name[0] == '\0' ? "<none>" : "<name left>";
  return name;
}

TEST(CoreProcessName, RealCoresOfTheKernelNameTheCrashedProgram) {
  TempDir dir;
  std::string agent = nv_core::RealCoreFile(dir.path(), "nv-crasher");
  std::string other = nv_core::RealCoreFile(dir.path(), "keyholder-daemon");
  // Either core being empty means no core file was obtained on this host, so the test is skipped
  // rather than failed.
  if (agent.empty() || other.empty()) {
    GTEST_SKIP() << "the host's core pattern writes no core into the crashed process's directory";
  }
  EXPECT_EQ(core_process_name(dir / "core", agent), "nv-crasher");
  // The kernel keeps the first 15 characters of the program's name.
  EXPECT_EQ(core_process_name(dir / "core", other), "keyholder-daemo");
}

TEST(CoreProcessName, ReadsOnlyWithinTheFileAndTheNotes) {
  TempDir dir;
  auto name_of = [&](const std::string &data) { return core_process_name(dir / "core", data); };
  nv_core::layout at;
  // at records the offsets of the note program header, the first note and the process information
  // note, which the damage cases patch.
  const std::string core = nv_core::MakeCoreFile("nv-master", 0, &at);
  ASSERT_EQ(name_of(core), "nv-master");
  // Cut anywhere inside its notes: never a read past the end, no name.
  for (size_t size = 0; size < core.size(); ++size) {
    EXPECT_EQ(name_of(core.substr(0, size)), "<none>") << size;
  }

  using Ehdr = ElfW(Ehdr);
  using Phdr = ElfW(Phdr);
  using Nhdr = ElfW(Nhdr);
  const size_t segment = at.note_segment;
  struct {
    const char *what;
    std::function<void(std::string *)> damage;
    const char *expected;
  } cases[] = {
      {"a name that fills its 16 bytes",
       [](std::string *c) { *c = nv_core::MakeCoreFile("nv-0123456789abcdef"); },
       "nv-0123456789abc"},
      {"no ELF file", [](std::string *c) { (*c)[1] = 'X'; }, "<none>"},
      {"the other word size",
       [](std::string *c) { (*c)[EI_CLASS] = sizeof(void *) == 8 ? ELFCLASS32 : ELFCLASS64; },
       "<none>"},
      {"the other byte order",
       [](std::string *c) {
         (*c)[EI_DATA] = (*c)[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
       },
       "<none>"},
      {"an executable, not a core",
       [](std::string *c) { nv_core::Put(c, offsetof(Ehdr, e_type), uint16_t{ET_EXEC}); },
       "<none>"},
      {"program headers of another size",
       [](std::string *c) { nv_core::Put(c, offsetof(Ehdr, e_phentsize), uint16_t{32}); },
       "<none>"},
      {"program headers past the end",
       [](std::string *c) { nv_core::Put(c, offsetof(Ehdr, e_phoff), ElfW(Off){1} << 40); },
       "<none>"},
      {"more program headers than the file holds",
       [](std::string *c) { nv_core::Put(c, offsetof(Ehdr, e_phnum), uint16_t{60000}); },
       "<none>"},
      {"a count in a section header that is not there",
       [](std::string *c) { nv_core::Put(c, offsetof(Ehdr, e_phnum), uint16_t{PN_XNUM}); },
       "<none>"},
      {"notes past the end",
       [&](std::string *c) {
         nv_core::Put(c, segment + offsetof(Phdr, p_offset), ElfW(Off){1} << 40);
       },
       "<none>"},
      {"a note segment whose size wraps around",
       [&](std::string *c) {
         // An all-ones size would make offset plus size wrap around; the code must reject it
         // rather than read from a wrapped range.
         nv_core::Put(c, segment + offsetof(Phdr, p_filesz), ~ElfW(Xword){0});
       },
       "<none>"},
      {"a note name running past its segment",
       [&](std::string *c) {
         nv_core::Put(c, at.first_note + offsetof(Nhdr, n_namesz), ~uint32_t{0});
       },
       "<none>"},
      {"a note body running past its segment",
       [&](std::string *c) {
         nv_core::Put(c, at.info_note + offsetof(Nhdr, n_descsz), ~uint32_t{0});
       },
       "<none>"},
      {"process information too short for a name",
       [&](std::string *c) {
         // Leaves only 8 bytes of the 16-byte name field inside the note, so a partial name is
         // rejected rather than returned.
         nv_core::Put(c, at.info_note + offsetof(Nhdr, n_descsz),
                      static_cast<uint32_t>(offsetof(prpsinfo_t, pr_fname) + 8));
       },
       "<none>"},
      {"process information of another owner",
       [&](std::string *c) { (*c)[at.info_note + sizeof(Nhdr)] = 'K'; }, "<none>"},
      {"no process information note",
       [&](std::string *c) {
         nv_core::Put(c, at.info_note + offsetof(Nhdr, n_type), uint32_t{NT_AUXV});
       },
       "<none>"},
      {"the notes not first among the program headers",
       [&](std::string *c) {
         // Two headers: the first a load segment, the second the notes,
         // which move behind the added header.
         std::string moved = c->substr(0, segment);
         Phdr load = {};
         load.p_type = PT_LOAD;
         moved.append(reinterpret_cast<const char *>(&load), sizeof(load));
         moved += c->substr(segment);
         nv_core::Put(&moved, offsetof(Ehdr, e_phnum), uint16_t{2});
         nv_core::Put(&moved, segment + sizeof(Phdr) + offsetof(Phdr, p_offset),
                      static_cast<ElfW(Off)>(at.first_note + sizeof(Phdr)));
         *c = moved;
       },
       "nv-master"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so the cases do not affect one another.
    std::string damaged = core;
    c.damage(&damaged);
    EXPECT_EQ(name_of(damaged), c.expected);
  }
  // Bytes of 0x7f only: byte 0 matches the ELF magic but nothing else does, and the file is longer
  // than 64 KiB.
  EXPECT_EQ(name_of(std::string(70000, '\x7f')), "<none>");
}

}  // namespace
