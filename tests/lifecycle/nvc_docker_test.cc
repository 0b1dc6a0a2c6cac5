/*
 * Tests docker metadata collection through nvc_docker_get_local_metadata. A stub docker program,
 * first on PATH, answers each step from files the test writes: the container listing, the
 * container inspection and the image inspection. The stub also records each call's arguments. The
 * tests check the commands issued, the model built under container_metadata, and the host address
 * lists that host_lists owns and the call fills. A second fixture starts a real dockerd on private
 * sockets and roots once per suite, and its tests skip when that cannot run. Other cases cover
 * failing, hanging, endless and missing docker, and texts that hold separator characters or forged
 * records.
 */
#include "lifecycle/nvc_docker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/nvc_container.h"
#include "runtime/nvc_dict.h"
#include "runtime/nvc_json.h"
#include "runtime/nvc_log.h"
#include "runtime/zrt_system.h"
#include "tests/lifecycle/nvc_container_fixture.h"
#include "tests/support/nv_test_util.h"

namespace {

using nvc_container_test::DockerStubProgram;
using nvc_container_test::EnvOverride;
using nvc_container_test::find;
using nvc_container_test::str;

// Returns the texts of the list stored under key, in stored order, or an empty vector when the key
// is absent; the value under key must be a list of strings.
std::vector<std::string> strs(const nvc_dict::dict &dict, const char *key) {
  std::vector<std::string> out;
  const nvc_dict::value *value = find(dict, key);
  if (value) {
    for (const nvc_dict::value &v : value->list().elem()) out.push_back(v.str());
  }
  return out;
}

// The texts of a dict of labels, by key.
std::map<std::string, std::string> texts(const nvc_dict::dict &dict) {
  // A std::map orders the labels by key, so two label dicts compare equal whatever order the model
  // stored them in.
  std::map<std::string, std::string> out;
  for (const nvc_dict::elem &elem : dict.elem()) out[elem.key()] = elem.value().str();
  return out;
}

// Reads the whole file into a string; a file that cannot be opened yields an empty string.
std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Buffers are not NUL-terminated, so exactly len bytes are copied.
std::string buffer_text(const nvc_buffer &b) {
  return std::string(reinterpret_cast<const char *>(b.data), b.len);
}

// The host's eight address lists.
struct host_lists {
  nvc_buffer l[8];
  // Each buffer starts empty, and the destructor frees it, so a test that stops at a failed ASSERT
  // leaks nothing.
  host_lists() {
    for (nvc_buffer &b : l) nvc_buffer_init(&b, 0);
  }
  ~host_lists() {
    for (nvc_buffer &b : l) nvc_buffer_free(&b);
  }
  // Whether the collection was complete.
  bool collect(nvc_dict::dict *data) {
    // Its return value is true when the collection finished, including when docker is absent. It
    // is false when a run was cut off by the time limit or the output cap.
    return nvc_docker_get_local_metadata(data, &l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &l[6],
                                         &l[7]);
  }
};

// Traces "a,,b,": the fields are "a", "" between the two commas, and "b". After the last comma the
// cursor rests on the terminating NUL, and the next call returns nullptr. A null cursor pointer
// and an empty text also return nullptr, and the empty text leaves the cursor at its start.
TEST(DockerSplitField, FieldsAndCursor) {
  char text[] = "a,,b,";
  char *cursor = nullptr;
  std::vector<std::string> got;
  for (char *f = nvc_container_split_field(text, ',', &cursor); f;
       f = nvc_container_split_field(nullptr, ',', &cursor)) {
    got.push_back(f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(*cursor, '\0');
  EXPECT_EQ(nvc_container_split_field(nullptr, ',', &cursor), nullptr);
  char other[] = "x";
  EXPECT_EQ(nvc_container_split_field(other, ',', nullptr), nullptr);
  char empty[] = "";
  EXPECT_EQ(nvc_container_split_field(empty, ',', &cursor), nullptr);
  EXPECT_EQ(cursor, empty);
}

// The stand-in docker program first on PATH, in a directory of each test.
class DockerStub : public ::testing::Test {
 protected:
  // Runs once for the suite, before any test; system and JSON support must be ready before any
  // collection runs.
  static void SetUpTestSuite() {
    ASSERT_TRUE(zrt_system_init());
    nvc_json_init();
  }

  // Each test gets a fresh temporary directory with its own stub. TearDown drops the stub before
  // dir_ goes away, so nothing from one test reaches the next.
  void SetUp() override { stub_ = std::make_unique<DockerStubProgram>(dir_.path()); }
  void TearDown() override { stub_.reset(); }

  // Writes the named control file in the stub's directory; the name's prefix picks the docker step
  // (ps, containers, images) and its suffix picks what the stub does.
  void put(const char *name, const std::string &text) { stub_->put(name, text); }
  // One argument vector for each docker invocation, in call order, read from the stub's record of
  // calls.
  std::vector<std::vector<std::string>> calls() { return stub_->calls(); }

  nv_test::TempDir dir_;
  std::unique_ptr<DockerStubProgram> stub_;
};

// The CR of "id1\r\n" and the empty line must be dropped. The test expects exactly id1 to id5, in
// this order, as arguments of the inspection.
const char kPs[] = "id1\r\n\nid2\nid3\nid4\nid5\n";

// Running web container, a stopped one, one with an empty name and the same
// image, one cut short after its name, one whose pid field is not a number.
const char kContainers[] =
    R"([101,"id1","/web","host1","2024-01-01T00:00:00Z","img:1","none",["sleep","100"],)"
    R"(["seccomp=unconfined","apparmor=x"],[["80/tcp","0.0.0.0","8080"],["443/tcp"],null],)"
    R"([["10.1.2.3",16],null],{"app":"t","count":"42","io.kubernetes.container.name":"web"}])"
    "\n"
    R"([0,"id2","/stopped","h","c","img:2","none",["sleep"],null,[null],[null],null])"
    "\n"
    R"([102,"id3","","host3","c","img:1","host",[],null,[null],[null],null])"
    "\n"
    R"([103,"id4","/short"])"
    "\n"
    R"(["x","id5"])"
    "\n";

// Fields by position are id, parent, created, an unnamed text, author, size, command, entry point,
// repo tags, repo digests, layers and labels. The empty parent, null entry point and empty digest
// list give no key, and null labels give an empty dict.
const char kImages[] = R"(["sha256:aaa","","2024-01-01","1.0","",5000,["/bin/sh"],null,)"
                       R"(["img:1","docker.io/library/img:1"],[],["sha256:l1","sha256:l2"],null])"
                       "\n";

TEST_F(DockerStub, ParsesRecordsIntoTheModel) {
  put("ps.out", kPs);
  put("containers.out", kContainers);
  put("images.out", kImages);
  nvc_dict::dict data;
  host_lists host;
  host.collect(&data);

  // Three runs are expected: the id listing, one container inspection of all ids, and one image
  // inspection.
  std::vector<std::vector<std::string>> made = calls();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0], (std::vector<std::string>{"--log-level=fatal", "ps", "-q", "--no-trunc"}));
  ASSERT_EQ(made[1].size(), 8u);
  // The format starts with the pid and then the id, which is why each record in kContainers opens
  // with a number and then an id.
  EXPECT_EQ(made[1][2].rfind("--format=[{{json .State.Pid}},{{json .Id}},", 0), 0u);
  // Arguments from index 3 onward are the listed ids, passed unchanged and in listing order.
  EXPECT_EQ(std::vector<std::string>(made[1].begin() + 3, made[1].end()),
            (std::vector<std::string>{"id1", "id2", "id3", "id4", "id5"}));
  // One image name for the two running containers of img:1; the stopped
  // container's image is not inspected.
  ASSERT_EQ(made[2].size(), 4u);
  // Only img:1 is asked for: id1 and id3 share it, and the stopped id2's img:2 is left out.
  EXPECT_EQ(made[2][2].rfind("--format=[{{json .Id}},{{json .Parent}},", 0), 0u);
  EXPECT_EQ(made[2][3], "img:1");

  ASSERT_NE(find(data, "container_metadata"), nullptr);
  const nvc_dict::dict &cm = find(data, "container_metadata")->dict();
  // Keys come out sorted, so "containers" precedes "images" and "runtime_name".
  EXPECT_EQ(cm.elem(0).key(), "containers");  // sorted keys
  EXPECT_EQ(str(cm, "runtime_name"), "docker");
  const nvc_dict::list &containers = find(cm, "containers")->list();
  // Of five records, only three stay: id2 has pid 0, and id5's pid is the text "x". The other
  // three have numeric non-zero pids, including id4, which is cut short.
  ASSERT_EQ(containers.elem_size(), 3);
  const nvc_dict::dict *web = nullptr, *noname = nullptr, *cut = nullptr;
  for (const nvc_dict::value &v : containers.elem()) {
    if (str(v.dict(), "id") == "id1") web = &v.dict();
    if (str(v.dict(), "id") == "id3") noname = &v.dict();
    if (str(v.dict(), "id") == "id4") cut = &v.dict();
  }
  ASSERT_TRUE(web && noname && cut);

  EXPECT_EQ(find(*web, "pid")->i(), 101);
  EXPECT_EQ(str(*web, "name"), "/web");
  EXPECT_EQ(str(*web, "local_hostname"), "host1");
  EXPECT_EQ(str(*web, "image"), "img:1");
  EXPECT_EQ(str(*web, "network_mode"), "none");
  EXPECT_EQ(strs(*web, "command"), (std::vector<std::string>{"sleep", "100"}));
  // Options come out sorted: "apparmor=x" before "seccomp=unconfined", the reverse of the input.
  EXPECT_EQ(strs(*web, "security_opt"),
            (std::vector<std::string>{"apparmor=x", "seccomp=unconfined"}));
  const nvc_dict::list &ports = find(*web, "port_mapping")->list();
  ASSERT_EQ(ports.elem_size(), 2);
  bool first_is_80 = find(ports.elem(0).dict(), "container_port")->i() == 80;
  const nvc_dict::dict &p80 = ports.elem(first_is_80 ? 0 : 1).dict();
  const nvc_dict::dict &p443 = ports.elem(first_is_80 ? 1 : 0).dict();
  EXPECT_EQ(find(p80, "container_port")->i(), 80);
  EXPECT_EQ(str(p80, "protocol"), "tcp");
  EXPECT_EQ(str(p80, "external_ip"), "0.0.0.0");
  EXPECT_EQ(find(p80, "external_port")->i(), 8080);
  EXPECT_EQ(find(p443, "container_port")->i(), 443);
  EXPECT_EQ(p443.elem_size(), 2);
  EXPECT_EQ(strs(*web, "local_ipv4"), (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_EQ(buffer_text(host.l[1]), "10.1.2.3\n");
  EXPECT_EQ(buffer_text(host.l[5]), "10.1.0.0/16\n");
  // The io.kubernetes.container.name label moves out of labels into kubernetes_container_name and
  // sets the orchestrator to kubernetes. That leaves two labels, and "42" is stored as the integer
  // 42.
  EXPECT_EQ(str(*web, "kubernetes_container_name"), "web");
  EXPECT_EQ(str(*web, "orchestrator_type"), "kubernetes");
  const nvc_dict::dict &labels = find(*web, "labels")->dict();
  EXPECT_EQ(str(labels, "app"), "t");
  EXPECT_EQ(find(labels, "count")->i(), 42);
  EXPECT_EQ(labels.elem_size(), 2);

  // For id3, the empty name, empty command and null address list each produce no key, and the
  // orchestrator falls back to docker.
  EXPECT_EQ(find(*noname, "name"), nullptr);
  EXPECT_EQ(str(*noname, "orchestrator_type"), "docker");
  EXPECT_EQ(find(*noname, "command"), nullptr);
  EXPECT_EQ(find(*noname, "local_ipv4"), nullptr);
  // id4 ends after its name: the fields it has are kept, and the missing ones give no key.
  EXPECT_EQ(str(*cut, "name"), "/short");
  EXPECT_EQ(find(*cut, "local_hostname"), nullptr);
  EXPECT_EQ(find(*cut, "pid")->i(), 103);

  // Two running containers use img:1, yet only one image record comes back.
  const nvc_dict::list &images = find(cm, "images")->list();
  ASSERT_EQ(images.elem_size(), 1);
  const nvc_dict::dict &image = images.elem(0).dict();
  EXPECT_EQ(str(image, "id"), "sha256:aaa");
  EXPECT_EQ(find(image, "parent"), nullptr);
  EXPECT_EQ(find(image, "size")->i(), 5000);
  EXPECT_EQ(strs(image, "command"), (std::vector<std::string>{"/bin/sh"}));
  EXPECT_EQ(find(image, "entry_point"), nullptr);
  // The docker source keeps the registry prefix.
  EXPECT_EQ(strs(image, "repo_tags"),
            (std::vector<std::string>{"docker.io/library/img:1", "img:1"}));
  // An empty digest list gives no key, while null labels still give an empty labels dict.
  EXPECT_EQ(find(image, "repo_digests"), nullptr);
  EXPECT_EQ(strs(image, "layers"), (std::vector<std::string>{"sha256:l1", "sha256:l2"}));
  ASSERT_NE(find(image, "labels"), nullptr);
  EXPECT_EQ(find(image, "labels")->dict().elem_size(), 0);
}

// A program that only resembles docker may print a label map as some other
// JSON value: such labels count as none, and the record keeps the rest.
TEST_F(DockerStub, LabelsOfAnotherKindCountAsNone) {
  // An array, a nested array, a string, a number and null all stand where a label object belongs.
  const char *const kinds[] = {R"(["a","b"])", R"([["k","v"]])", R"("k=v")", "7", "null"};
  for (const char *labels : kinds) {
    SCOPED_TRACE(labels);
    // Each round starts with no recorded calls from the round before.
    stub_->remove("calls");
    put("ps.out", "id1\n");
    // A complete record except for the labels field, which is last.
    put("containers.out", std::string(R"([101,"id1","/web","h","c","img:1","none",["sh"],null,)") +
                              R"([null],[null],)" + labels + "]\n");
    put("images.out",
        std::string(R"(["sha256:aaa","","c","1.0","me",5,["sh"],null,["img:1"],[],[],)") +
            labels + "]\n");
    nvc_dict::dict data;
    host_lists host;
    host.collect(&data);
    ASSERT_NE(find(data, "container_metadata"), nullptr);
    const nvc_dict::dict &cm = find(data, "container_metadata")->dict();
    ASSERT_NE(find(cm, "containers"), nullptr);
    ASSERT_EQ(find(cm, "containers")->list().elem_size(), 1);
    const nvc_dict::dict &web = find(cm, "containers")->list().elem(0).dict();
    EXPECT_EQ(str(web, "name"), "/web");
    // A container with such labels has no labels key, but the image below still gets an empty
    // labels dict.
    EXPECT_EQ(find(web, "labels"), nullptr);
    EXPECT_EQ(str(web, "orchestrator_type"), "docker");
    ASSERT_NE(find(cm, "images"), nullptr);
    const nvc_dict::dict &image = find(cm, "images")->list().elem(0).dict();
    EXPECT_EQ(str(image, "author"), "me");
    ASSERT_NE(find(image, "labels"), nullptr);
    EXPECT_EQ(find(image, "labels")->dict().elem_size(), 0);
  }
}

TEST_F(DockerStub, FailuresLeaveNoOrPartialModel) {
  // Each case sets the listing's exit status and output and the inspection's exit status and
  // output. A null entry leaves that file absent.
  const struct {
    const char *name;
    const char *ps_status;
    const char *ps_out;
    const char *containers_status;
    const char *containers_out;
    // The number of docker runs expected.
    size_t calls;
    // Whether container_metadata should exist at all.
    bool model;
    int containers;  // -1: no "containers" list
  } cases[] = {
      {"list fails", "1", "id1\n", nullptr, nullptr, 1, false, -1},
      {"no container listed", nullptr, "\r\n\n", nullptr, nullptr, 1, false, -1},
      {"inspection fails", nullptr, "id1\n", "3", nullptr, 2, true, -1},
      {"inspection fails inside a record", nullptr, "id1\n", "1", R"([101,"id1","/web")", 2, true,
       -1},
      {"all stopped", nullptr, "id1\nid2\n", nullptr,
       "[0,\"id1\",\"\",\"\",\"\",\"img\"]\n[0,\"id2\"]\n", 2, true, 0},
  };
  // Traces: a failed listing stops after one run with no model, and a listing of only blank lines
  // does the same. A failed or cut-short inspection leaves a model without containers. Records
  // that are all stopped give an empty list and skip the image run.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes every control file, so a status or output from the previous case cannot leak in.
    for (const char *f : {"ps.status", "ps.out", "containers.status", "containers.out", "calls"}) {
      stub_->remove(f);
    }
    if (c.ps_status) put("ps.status", c.ps_status);
    if (c.ps_out) put("ps.out", c.ps_out);
    if (c.containers_status) put("containers.status", c.containers_status);
    if (c.containers_out) put("containers.out", c.containers_out);
    nvc_dict::dict data;
    host_lists host;
    // A docker that answers, whatever it says, was asked in full.
    EXPECT_TRUE(host.collect(&data));
    EXPECT_EQ(calls().size(), c.calls);
    const nvc_dict::value *cm = find(data, "container_metadata");
    ASSERT_EQ(cm != nullptr, c.model);
    if (!cm) continue;
    EXPECT_EQ(str(cm->dict(), "runtime_name"), "docker");
    // No case reaches a running container, so no image is ever inspected.
    EXPECT_EQ(find(cm->dict(), "images"), nullptr);
    const nvc_dict::value *containers = find(cm->dict(), "containers");
    // -1 marks a missing list, apart from an empty one, which counts as 0.
    EXPECT_EQ(containers ? containers->list().elem_size() : -1, c.containers);
  }
}

// docker inspect fails when one of the listed containers has been removed
// since, after it printed the records of all the others.
TEST_F(DockerStub, ContainerRemovedBeforeInspectionHidesNoOther) {
  // "gone" sits between two live ids, but the inspection output has records only for id1 and id3,
  // with exit status 1.
  put("ps.out", "id1\ngone\nid3\n");
  put("containers.out",
      "[101,\"id1\",\"/web\",\"h\",\"c\",\"img:1\",\"none\",[\"sh\"],null,[null],[null],{}]\n"
      "[103,\"id3\",\"/db\",\"h\",\"c\",\"img:3\",\"none\",[\"sh\"],null,[null],[null],{}]\n");
  put("containers.status", "1");
  put("images.out", kImages);
  nvc_dict::dict data;
  host_lists host;
  // Captures what is logged at error level while the collection runs.
  std::string log = nv_test::CaptureLog(nvc_log_level::error, [&] { host.collect(&data); });
  EXPECT_NE(log.find("NVC02211E [get_docker_containers_metadata] Unable to get docker container "
                     "info"),
            std::string::npos)
      << log;

  // The failed inspection still leads to an image run, for both images, in record order.
  std::vector<std::vector<std::string>> made = calls();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(made[2].begin() + 3, made[2].end()),
            (std::vector<std::string>{"img:1", "img:3"}));
  ASSERT_NE(find(data, "container_metadata"), nullptr);
  const nvc_dict::dict &cm = find(data, "container_metadata")->dict();
  ASSERT_NE(find(cm, "containers"), nullptr);
  std::vector<std::string> ids;
  for (const nvc_dict::value &v : find(cm, "containers")->list().elem())
    ids.push_back(str(v.dict(), "id") + " " + str(v.dict(), "name"));
  // Both printed records are kept in listing order despite the nonzero status.
  EXPECT_EQ(ids, (std::vector<std::string>{"id1 /web", "id3 /db"}));
  ASSERT_NE(find(cm, "images"), nullptr);
  // images.out holds one record, so one image results although two were asked for.
  EXPECT_EQ(find(cm, "images")->list().elem_size(), 1);
}

// Each control character that once separated fields and records, held by a
// label, an argument, an image label and an image's author, and labels
// holding whole forged records: docker's json function escapes them, and
// each text comes out as docker holds it.
const char kSeparatorTexts[] =
    R"(["sh","a\u001cb","c\u001dd","e\u001ef","g\u001fh"],null,[null],[null],)"
    R"({"forged.json":"\"]\n[4242,\"injected-id\",\"/evil\",\"h\",\"c\",\"img:evil\",)"
    R"(\"host\",[\"sh\"],null,[null],[null],{}]\n","forged.plain":"\u001d\n4242\u001f)"
    R"(injected-id\u001f/evil\u001fh\u001fc\u001fimg:evil\u001fhost\u001f\u001f\u001f\u001f)"
    R"(\u001f\u001d","fs":"a\u001cb","gs":"a\u001db","html":"<a href=\"x\">&amp;</a>",)"
    R"("rs":"a\u001eb","us":"a\u001fb"}])";

TEST_F(DockerStub, TextsHoldingSeparatorsOrForgedRecordsStayInTheirField) {
  // The second record's command, labels and other fields come from kSeparatorTexts, after pid, id,
  // name, host, created, image and network mode.
  put("ps.out", "id1\nidx\n");
  put("containers.out",
      std::string(R"([101,"id1","/web","h","c","img:1","none",["sh"],null,[null],[null],{}])") +
          "\n" + R"([4243,"idx","/sep","h","c","img:sep","none",)" + kSeparatorTexts + "\n");
  put("images.out",
      std::string(R"(["sha256:one","","c","20.10.24","",1,null,null,["img:1"],[],[],null])") +
          "\n" +
          R"(["sha256:sep","","c","20.10.24","a\u001cb\u001dc\u001ed\u001fe",2,null,null,)"
          R"(["img:sep"],[],[],{"img.forged":"\u001d\n[4242,\"injected-id\"]\u001d",)"
          R"("img.sep":"a\u001c\u001d\u001e\u001fb"}])" +
          "\n");
  nvc_dict::dict data;
  host_lists host;
  std::string log = nv_test::CaptureLog(nvc_log_level::error, [&] { host.collect(&data); });
  // Nothing at error level may be logged: no record was misread.
  EXPECT_EQ(log, "");

  std::vector<std::vector<std::string>> made = calls();
  ASSERT_EQ(made.size(), 3u);
  // img:sep is inspected as its own image, so the forged texts did not create an "img:evil"
  // reference.
  EXPECT_EQ(std::vector<std::string>(made[2].begin() + 3, made[2].end()),
            (std::vector<std::string>{"img:1", "img:sep"}));
  const nvc_dict::dict &cm = find(data, "container_metadata")->dict();
  const nvc_dict::list &containers = find(cm, "containers")->list();
  ASSERT_EQ(containers.elem_size(), 2);
  // Records keep listing order, so the second is idx; the forged texts added no third record.
  const nvc_dict::dict &sep = containers.elem(1).dict();
  ASSERT_EQ(str(sep, "id"), "idx");
  EXPECT_EQ(find(sep, "pid")->i(), 4243);
  EXPECT_EQ(str(sep, "image"), "img:sep");
  EXPECT_EQ(strs(sep, "command"),
            (std::vector<std::string>{"sh", "a\034b", "c\035d", "e\036f", "g\037h"}));
  // Every forged text stays inside its one label, and the HTML-like text is kept as given, with
  // "&amp;" unchanged.
  EXPECT_EQ(
      texts(find(sep, "labels")->dict()),
      (std::map<std::string, std::string>{
          {"forged.json",
           "\"]\n[4242,\"injected-id\",\"/evil\",\"h\",\"c\",\"img:evil\",\"host\",[\"sh\"],null,"
           "[null],[null],{}]\n"},
          {"forged.plain",
           "\035\n4242\037injected-id\037/evil\037h\037c\037img:evil\037host"
           "\037\037\037\037\037\035"},
          {"fs", "a\034b"},
          {"gs", "a\035b"},
          {"html", "<a href=\"x\">&amp;</a>"},
          {"rs", "a\036b"},
          {"us", "a\037b"},
      }));

  const nvc_dict::list &images = find(cm, "images")->list();
  ASSERT_EQ(images.elem_size(), 2);
  const nvc_dict::dict &image = images.elem(1).dict();
  ASSERT_EQ(str(image, "id"), "sha256:sep");
  // The author keeps all four separator characters in order.
  EXPECT_EQ(str(image, "author"), "a\034b\035c\036d\037e");
  EXPECT_EQ(find(image, "size")->i(), 2);
  EXPECT_EQ(strs(image, "repo_tags"), (std::vector<std::string>{"img:sep"}));
  EXPECT_EQ(texts(find(image, "labels")->dict()),
            (std::map<std::string, std::string>{
                {"img.forged", "\035\n[4242,\"injected-id\"]\035"},
                {"img.sep", "a\034\035\036\037b"},
            }));
}

// A docker that prints without end: the runner's cap ends it, nothing of
// the output cut short is reported, and the collection is incomplete.
TEST_F(DockerStub, EndlessOutputEndsAtTheCapAndReportsNothing) {
  // Each case names the control file that makes that step print without end, and the log text
  // expected for the failure.
  const struct {
    const char *name;
    const char *flood;
    bool model;
    const char *failure;
  } cases[] = {
      {"listing", "ps.flood", false,
       "NVC02207T [nvc_container_get_local_metadata] docker not found, exit status 0xffffffff"},
      {"container inspection", "containers.flood", true,
       "NVC02211E [get_docker_containers_metadata] Unable to get docker container info"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes both flood files and the call record left from the previous case.
    for (const char *f : {"ps.flood", "containers.flood", "calls"}) stub_->remove(f);
    put("ps.out", "id1\n");
    // The flood file holds a valid record, so whatever is printed before the cap looks well
    // formed.
    put(c.flood, R"([101,"id1","/web","h","c","img:1","none",["sh"],null,[null],[null],{}])");
    nvc_dict::dict data;
    host_lists host;
    bool complete = true;
    std::string log =
        nv_test::CaptureLog(nvc_log_level::trace, [&] { complete = host.collect(&data); });
    EXPECT_FALSE(complete);
    // The cap is 33554432 bytes, that is 32 × 1024 × 1024.
    EXPECT_NE(log.find("NVC00211W [nvc_system_run_command_timed] Terminated command 'docker' "
                       "after it printed more than 33554432 bytes: output cut short"),
              std::string::npos);
    // A cut-off listing is logged at trace level as "docker not found" with status 0xffffffff. A
    // cut-off inspection is logged as the usual error.
    EXPECT_NE(log.find(c.failure), std::string::npos);
    const nvc_dict::value *cm = find(data, "container_metadata");
    ASSERT_EQ(cm != nullptr, c.model);
    if (!cm) continue;
    // Although the cut output begins with a valid record, neither containers nor images are
    // reported.
    EXPECT_EQ(find(cm->dict(), "containers"), nullptr);
    EXPECT_EQ(find(cm->dict(), "images"), nullptr);
    // Checked only for the inspection case: two runs, and no image run after the cut-off.
    EXPECT_EQ(calls().size(), 2u);
  }
}

TEST_F(DockerStub, MissingDockerAddsNothing) {
  // Removes the stub from PATH, so no docker program is found.
  stub_->hide();
  testing::internal::CaptureStderr();
  int32_t level = nvc_log_get_level();
  // Trace level is needed because "docker not found" is logged at trace level.
  nvc_log_set_level(nvc_log_level::trace);
  nvc_dict::dict data;
  host_lists host;
  // A missing docker counts as a complete collection that adds nothing.
  EXPECT_TRUE(host.collect(&data));
  // The level is restored before the captured text is checked.
  nvc_log_set_level(level);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(data.elem_size(), 0);
  EXPECT_NE(log.find("docker not found, exit status 0x"), std::string::npos) << log;
}

// The list command hangs: the command's 30 s limit ends it, and the
// collection counts as incomplete.
TEST_F(DockerStub, HangingDockerIsCutOffByTheTimeLimit) {
  // The listing step never returns.
  put("ps.hang", "");
  const uint32_t saved = nvc_docker_timeout_seconds;
  // A 2 s limit keeps the test short; the saved value is put back below.
  nvc_docker_timeout_seconds = 2;
  auto start = std::chrono::steady_clock::now();
  nvc_dict::dict data;
  host_lists host;
  EXPECT_FALSE(host.collect(&data));
  auto took = std::chrono::steady_clock::now() - start;
  nvc_docker_timeout_seconds = saved;
  EXPECT_EQ(data.elem_size(), 0);
  // At least about 2 s must pass, so the run was not ended early, and it must stay well under the
  // 30 s default.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A real docker daemon on its own sockets and roots; skipped when it cannot
// run here.
class DockerDaemon : public ::testing::Test {
 protected:
  // Returns early, leaving ok_ false and every test skipped, when dockerd, docker or busybox is
  // missing or the process is not root.
  static void SetUpTestSuite() {
    ASSERT_TRUE(zrt_system_init());
    nvc_json_init();
    if (access("/usr/sbin/dockerd", X_OK) != 0 || access("/usr/bin/docker", X_OK) != 0 ||
        access("/bin/busybox", X_OK) != 0 || geteuid() != 0) {
      return;
    }
    char tmpl[] = "/tmp/nvc_dockerd.XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique name, so concurrent suites never share roots or
    // sockets.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Heap-held, so the static member is null until setup gets this far and TearDownTestSuite can
    // tell.
    dir_ = new std::string(tmpl);
    const std::string &d = *dir_;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The daemon runs in its own session, apart from the test's terminal and process group.
      setsid();
      std::string log = d + "/dockerd.log";
      // stdout truncates the log and stderr then appends to it, so both streams share one file.
      FILE *out = freopen(log.c_str(), "w", stdout);
      FILE *err = freopen(log.c_str(), "a", stderr);
      (void)out;
      (void)err;
      std::string data_root = d + "/data", exec_root = d + "/exec", pidfile = d + "/dockerd.pid",
                  host = "unix://" + d + "/docker.sock";
      // Private data and exec roots, pidfile and socket keep this daemon apart from any system
      // docker. Disabling iptables and the bridge and using vfs storage keep it independent of
      // host networking and storage drivers.
      execl("/usr/sbin/dockerd", "dockerd", "--data-root", data_root.c_str(), "--exec-root",
            exec_root.c_str(), "--pidfile", pidfile.c_str(), "-H", host.c_str(),
            "--iptables=false", "--ip6tables=false", "--bridge=none", "--storage-driver=vfs",
            static_cast<char *>(nullptr));
      // Reached only if exec fails. _exit skips the forked copy's exit handlers and test state.
      _exit(127);
    }
    daemon_pid_ = pid;
    // Every docker run in this suite, including those made by the code under test, reaches this
    // daemon through DOCKER_HOST.
    setenv("DOCKER_HOST", ("unix://" + d + "/docker.sock").c_str(), 1);
    bool up = false;
    // Polls up to 200 times at 100 ms, about 20 s, until the daemon answers.
    for (int i = 0; i < 200 && !up; ++i) {
      up = run("/usr/bin/docker version >/dev/null 2>&1");
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) return;
    std::string root = d + "/root";
    // Builds a busybox root file system, imports it as test:local with a CMD and a label, and
    // starts c1 with labels and c2 without. A third container exits at once. ok_ is true only if
    // every step succeeds.
    ok_ = run("mkdir -p '" + root + "/bin' && cp /bin/busybox '" + root +
              "/bin/' && ln -s busybox '" + root + "/bin/sh' && ln -s busybox '" + root +
              "/bin/sleep' && tar -C '" + root + "' -cf '" + d + "/rootfs.tar' . && " +
              "/usr/bin/docker import -c 'CMD [\"/bin/sh\"]' -c 'ENV PATH=/bin' "
              "-c 'LABEL img.label=yes' '" + d + "/rootfs.tar' test:local >/dev/null && " +
              "/usr/bin/docker run -d --network none --label app=t "
              "--label io.kubernetes.container.name=web --label count=42 "
              "test:local sleep 3600 > '" + d + "/c1' && " +
              "/usr/bin/docker run -d --network none test:local sleep 3600 > '" + d + "/c2' && " +
              "/usr/bin/docker run --network none test:local sleep 0 >/dev/null");
  }

  static void TearDownTestSuite() {
    if (!dir_) return;
    // Removes all containers first, so the daemon stops with nothing running.
    run("/usr/bin/docker rm -f $(/usr/bin/docker ps -aq) >/dev/null 2>&1");
    if (daemon_pid_ > 0) {
      kill(daemon_pid_, SIGTERM);
      int status = 0;
      // Waits up to 300 × 100 ms, about 30 s, for the daemon to exit after SIGTERM, then kills it
      // and reaps it.
      for (int i = 0; i < 300; ++i) {
        if (waitpid(daemon_pid_, &status, WNOHANG) == daemon_pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i == 299) {
          kill(daemon_pid_, SIGKILL);
          waitpid(daemon_pid_, &status, 0);
        }
      }
    }
    // Detaches the daemon's network namespace mount; rm -rf could fail on the directory while it
    // is still mounted.
    umount2((*dir_ + "/exec/netns/default").c_str(), MNT_DETACH);
    run("rm -rf '" + *dir_ + "'");
    unsetenv("DOCKER_HOST");
    delete dir_;
    dir_ = nullptr;
  }

  // True only when the shell ran and exited with status 0; -1 from system and death by signal both
  // count as failure.
  static bool run(const std::string &cmd) {
    int rc = system(cmd.c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  }

  static std::string *dir_;
  static pid_t daemon_pid_;
  static bool ok_;
};

std::string *DockerDaemon::dir_ = nullptr;
pid_t DockerDaemon::daemon_pid_ = -1;
bool DockerDaemon::ok_ = false;

TEST_F(DockerDaemon, ReportsRunningContainersAndTheirImage) {
  if (!ok_) GTEST_SKIP() << "dockerd cannot run here";
  // PATH without the stub directory, so the real /usr/bin/docker is run.
  EnvOverride path("PATH", "/usr/bin:/bin");
  // Container ids were written with a trailing newline; only the first line is kept.
  auto trim = [](std::string s) { return s.substr(0, s.find('\n')); };
  std::string c1 = trim(read_all(*dir_ + "/c1")), c2 = trim(read_all(*dir_ + "/c2"));

  nvc_dict::dict data;
  host_lists host;
  host.collect(&data);
  ASSERT_NE(find(data, "container_metadata"), nullptr);
  const nvc_dict::dict &cm = find(data, "container_metadata")->dict();
  EXPECT_EQ(str(cm, "runtime_name"), "docker");
  const nvc_dict::list &containers = find(cm, "containers")->list();
  ASSERT_EQ(containers.elem_size(), 2);  // the exited container is not listed
  const nvc_dict::dict *web = nullptr, *plain = nullptr;
  for (const nvc_dict::value &v : containers.elem()) {
    if (str(v.dict(), "id") == c1) web = &v.dict();
    if (str(v.dict(), "id") == c2) plain = &v.dict();
  }
  ASSERT_TRUE(web && plain);
  EXPECT_GT(find(*web, "pid")->i(), 0);
  EXPECT_EQ(str(*web, "name").substr(0, 1), "/");
  EXPECT_EQ(str(*web, "network_mode"), "none");
  // The real docker reports the image as its sha256 id, not the tag.
  EXPECT_EQ(str(*web, "image").rfind("sha256:", 0), 0u);
  EXPECT_EQ(strs(*web, "command"), (std::vector<std::string>{"sleep", "3600"}));
  EXPECT_EQ(str(*web, "kubernetes_container_name"), "web");
  EXPECT_EQ(str(*web, "orchestrator_type"), "kubernetes");
  EXPECT_EQ(str(find(*web, "labels")->dict(), "app"), "t");
  EXPECT_EQ(find(find(*web, "labels")->dict(), "count")->i(), 42);
  // With no network, no port mapping key appears.
  EXPECT_EQ(find(*web, "port_mapping"), nullptr);
  EXPECT_EQ(str(*plain, "orchestrator_type"), "docker");

  const nvc_dict::list &images = find(cm, "images")->list();
  ASSERT_EQ(images.elem_size(), 1);
  const nvc_dict::dict &image = images.elem(0).dict();
  // The image record's id equals the container's image id, which ties the two.
  EXPECT_EQ(str(image, "id"), str(*web, "image"));
  EXPECT_EQ(strs(image, "repo_tags"), (std::vector<std::string>{"test:local"}));
  EXPECT_EQ(strs(image, "command"), (std::vector<std::string>{"/bin/sh"}));
  EXPECT_EQ(strs(image, "layers").size(), 1u);
  EXPECT_GT(find(image, "size")->i(), 0);
  EXPECT_EQ(str(find(image, "labels")->dict(), "img.label"), "yes");
}

// The real docker with a container that is gone by the time of the
// inspection: a wrapper first on PATH adds the id of a removed one.
TEST_F(DockerDaemon, ContainerRemovedBeforeInspectionHidesNoOther) {
  if (!ok_) GTEST_SKIP() << "dockerd cannot run here";
  nv_test::TempDir bin;
  std::string gone = *dir_ + "/gone";
  // Starts a container and removes it at once, keeping its id in the file "gone".
  ASSERT_TRUE(run("/usr/bin/docker run -d --network none test:local sleep 3600 > '" + gone +
                  "' && /usr/bin/docker rm -f \"$(cat '" + gone + "')\" >/dev/null"));
  // The code passes --log-level=fatal first, so $2 is "inspect" and $3 the format. Only the
  // container inspection, whose format holds State.Pid, gets the gone id appended.
  const std::string script =
      "#!/bin/sh\n"
      "[ \"$2\" = inspect ] && case \"$3\" in\n"
      "  *State.Pid*) exec /usr/bin/docker \"$@\" \"$(cat '" + gone + "')\" ;;\n"
      "esac\n"
      "exec /usr/bin/docker \"$@\"\n";
  nvc_container_test::write_file(bin.At("docker"), script, 0755);
  // The wrapper directory comes first, so the code under test runs the wrapper.
  EnvOverride path("PATH", bin.path() + ":/usr/bin:/bin");
  auto trim = [](std::string s) { return s.substr(0, s.find('\n')); };
  std::string c1 = trim(read_all(*dir_ + "/c1")), c2 = trim(read_all(*dir_ + "/c2"));

  nvc_dict::dict data;
  host_lists host;
  std::string log = nv_test::CaptureLog(nvc_log_level::error, [&] { host.collect(&data); });
  EXPECT_NE(log.find("Unable to get docker container info"), std::string::npos) << log;
  ASSERT_NE(find(data, "container_metadata"), nullptr);
  const nvc_dict::dict &cm = find(data, "container_metadata")->dict();
  ASSERT_NE(find(cm, "containers"), nullptr);
  std::vector<std::string> ids;
  for (const nvc_dict::value &v : find(cm, "containers")->list().elem())
    ids.push_back(str(v.dict(), "id"));
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {c1, c2};
  std::sort(expected.begin(), expected.end());
  // Both live containers survive the failed inspection; sorting makes the comparison independent
  // of order.
  EXPECT_EQ(ids, expected);
  ASSERT_NE(find(cm, "images"), nullptr);
  EXPECT_EQ(find(cm, "images")->list().elem_size(), 1);
}

// The real docker, started with no shell in between (any byte reaches it as
// given); its standard output, or "<failed>".
std::string run_docker(const std::vector<std::string> &args, const std::string &dir) {
  // Output goes to a file in dir, which is overwritten by each call.
  std::string out = dir + "/docker.out";
  pid_t pid = fork();
  if (pid == 0) {
    FILE *file = freopen(out.c_str(), "w", stdout);
    (void)file;
    // execv with an explicit argv passes every byte of each argument unchanged, including control
    // characters.
    std::vector<char *> argv = {const_cast<char *>("docker")};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv("/usr/bin/docker", argv.data());
    _exit(127);
  }
  int status = 0;
  // "<failed>" covers a failed fork, a failed wait, death by signal and a nonzero exit.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "<failed>";
  }
  std::string text = read_all(out);
  // Keeps the first output line, such as the new container's id.
  return text.substr(0, text.find('\n'));
}

// A container whose labels and arguments hold the control characters that
// once separated fields and records, and a whole forged record, started
// from an image whose author and labels hold them too.
TEST_F(DockerDaemon, TextsHoldingSeparatorsOrForgedRecordsStayInTheirField) {
  if (!ok_) GTEST_SKIP() << "dockerd cannot run here";
  EnvOverride path("PATH", "/usr/bin:/bin");
  const std::string forged =
      "\035\n4242\037injected-id\037/evil\037h\037c\037test:local\037host\037\037\037\037\037\035";
  // The author adds "<&>" to check that no HTML escaping is applied.
  const std::string author = "a\034b\035c\036d\037e<&>";
  std::string c2 = read_all(*dir_ + "/c2");
  c2 = c2.substr(0, c2.find('\n'));
  // Commits c2 as forged:1 with this author and two more labels; test:local's img.label is
  // inherited.
  ASSERT_NE(run_docker({"commit", "-a", author, "-c",
                        "LABEL \"img.sep\"=\"a\034\035\036\037b\" "
                        "\"img.forged\"=\"\0354242\037x\037/evil\035\"",
                        c2, "forged:1"},
                       *dir_),
            "<failed>");
  std::vector<std::string> run = {"run", "-d", "--network", "none", "--label", "forged=" + forged};
  for (const char *label : {"fs=a\034b", "gs=a\035b", "rs=a\036b", "us=a\037b"}) {
    run.push_back("--label");
    run.push_back(label);
  }
  // Arguments after the command carry separator characters into the container's command.
  run.insert(run.end(), {"forged:1", "sh", "-c", "exec sleep 3600", "a\034b", "c\035d\036e\037f"});
  std::string id = run_docker(run, *dir_);
  ASSERT_NE(id, "<failed>");
  // Removes the container and image when the test ends, also after a failed ASSERT, so other tests
  // still see two containers and one image.
  struct cleanup {
    std::string dir, id;
    ~cleanup() {
      run_docker({"rm", "-f", id}, dir);
      run_docker({"rmi", "forged:1"}, dir);
    }
  } remove_after{*dir_, id};

  nvc_dict::dict data;
  host_lists host;
  host.collect(&data);
  const nvc_dict::dict &cm = find(data, "container_metadata")->dict();
  const nvc_dict::list &containers = find(cm, "containers")->list();
  // c1 and c2 from setup plus the new one.
  EXPECT_EQ(containers.elem_size(), 3);
  const nvc_dict::dict *held = nullptr;
  for (const nvc_dict::value &v : containers.elem()) {
    if (str(v.dict(), "id") == id) held = &v.dict();
  }
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(strs(*held, "command"), (std::vector<std::string>{"sh", "-c", "exec sleep 3600",
                                                              "a\034b", "c\035d\036e\037f"}));
  // The container's labels include those from its image, so all three img.* labels appear with its
  // own.
  const std::map<std::string, std::string> labels = {
      {"forged", forged},
      {"fs", "a\034b"},
      {"gs", "a\035b"},
      {"img.forged", "\0354242\037x\037/evil\035"},
      {"img.label", "yes"},
      {"img.sep", "a\034\035\036\037b"},
      {"rs", "a\036b"},
      {"us", "a\037b"},
  };
  EXPECT_EQ(texts(find(*held, "labels")->dict()), labels);

  const nvc_dict::list &images = find(cm, "images")->list();
  // test:local and forged:1.
  ASSERT_EQ(images.elem_size(), 2);
  const nvc_dict::dict *image = nullptr;
  for (const nvc_dict::value &v : images.elem()) {
    if (str(v.dict(), "id") == str(*held, "image")) image = &v.dict();
  }
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(str(*image, "author"), author);
  EXPECT_EQ(strs(*image, "repo_tags"), (std::vector<std::string>{"forged:1"}));
  const std::map<std::string, std::string> image_labels = {
      {"img.forged", "\0354242\037x\037/evil\035"},
      {"img.label", "yes"},
      {"img.sep", "a\034\035\036\037b"},
  };
  EXPECT_EQ(texts(find(*image, "labels")->dict()), image_labels);
}

}  // namespace
