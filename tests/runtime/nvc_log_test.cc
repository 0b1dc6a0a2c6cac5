/*
 * Tests the logger: line layout, level filtering and letters, cutting long lines and replacing
 * control bytes, syslog datagrams, the embed-mode ring of big-endian framed records, folding
 * repeated lines, the read-out protocol, resizing the ring, and local-file rules. Line, Info and
 * Summary rebuild the expected text without a stamp, while ParseRecords and PeekRing split the
 * ring bytes without removing them. The fixture switches the logger back to stderr mode at info
 * level after each test. FreshRing and UseRing enter embed mode with a chosen ring size.
 */
#include "runtime/nvc_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/nv_test_util.h"

namespace {

using nv_test::Exists;
using nv_test::ReadFile;
using nv_test::StderrCapture;
using nv_test::TempDir;

// The stamp is 21 characters long including the trailing space, which is why the tests compare
// out.substr(21).
const char kStamp[] = "[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} ";

// The text as a regular expression that matches only itself.
std::string Literal(const std::string &text) {
  std::string out;
  for (char c : text) {
    // Escapes regex metacharacters, so "[ring]" becomes "\[ring\]".
    if (strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// The defaults are a 1024-byte ring and the standard syslog port 514. Tests override only what
// they need.
log_config Config(int32_t mode, int32_t level = nvc_log_level::debug) {
  log_config config = {};
  config.level = level;
  config.mode = mode;
  config.max_buffer_size = 1024;
  config.syslog_port = 514;
  return config;
}

// The line as the writer builds it, without any time stamp.
std::string Line(const std::string &routine, char letter, const std::string &code, const std::string &message) {
  // The layout is "<program>[<pid>]: <code><letter> [<routine>] <message>", for example "...:
  // NVC00001I [ring] hi".
  return std::string(nvc_log_get_program_name()) + "[" + std::to_string(getpid()) + "]: " + code + letter + " [" +
         routine + "] " + message;
}

std::string Info(const std::string &message) { return Line("ring", 'I', "NVC00001", message); }

// The summary that folding writes, logged under the flush routine's name and code NVC00900.
std::string Summary(unsigned lines, unsigned times) {
  return Line("nvc_log_flush_repeated", 'I', "NVC00900", "Last " + std::to_string(lines) +
                                                           " messages repeated " + std::to_string(times) +
                                                           " more times");
}

void WriteInfo(const std::string &message) {
  nvc_log_write("ring", nvc_log_level::info, "NVC00001", 0, 0, "%s", message.c_str());
}

struct Record {
  uint32_t time;
  std::string text;
};

// Reads four bytes with the most significant byte first.
uint32_t BigEndian(const uint8_t *at) {
  return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}

// Splits ring bytes into records, checking the framing of every one.
std::vector<Record> ParseRecords(const std::string &bytes) {
  // Each record is a 4-byte length covering the whole record, a 4-byte time, the text, then 1 to 4
  // NUL bytes up to a multiple of 4. A 10-byte text needs 11 bytes with its NUL, padded to 12,
  // which gives a length of 20. Lengths run from 12 to 1024.
  std::vector<Record> records;
  size_t at = 0;
  while (at < bytes.size()) {
    EXPECT_GE(bytes.size() - at, 8u);
    if (bytes.size() - at < 8) break;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
    uint32_t length = BigEndian(p);
    EXPECT_EQ(0u, length % 4);
    EXPECT_LE(length, 1024u);
    EXPECT_GE(length, 12u);
    EXPECT_LE(length, bytes.size() - at);
    // Stops on a bad frame so that nothing past the end is read.
    if (length < 12 || length > bytes.size() - at) break;
    std::string text(bytes.data() + at + 8, length - 8);
    size_t end = text.find('\0');
    EXPECT_NE(std::string::npos, end);
    EXPECT_EQ(length - 8, (end + 1 + 3) / 4 * 4) << "padding of " << text;
    // Everything from the first NUL to the record end must be zero.
    EXPECT_EQ(std::string(length - 8 - end, '\0'), text.substr(end));
    records.push_back({BigEndian(p + 4), text.substr(0, end)});
    at += length;
  }
  return records;
}

struct RingView {
  bool any;
  std::string first;
  std::string second;
  std::string Bytes() const { return first + second; }
};

// Reads the ring out and cancels, so the records stay.
RingView PeekRing() {
  const uint8_t *first, *second;
  uint64_t first_len, second_len;
  RingView view;
  // The ring can wrap, so the bytes come in up to two segments. End followed by cancel hands them
  // back without dropping any record.
  view.any = nvc_log_ring_read_begin(&first, &first_len, &second, &second_len);
  view.first.assign(reinterpret_cast<const char *>(first), first_len);
  view.second.assign(reinterpret_cast<const char *>(second), second_len);
  nvc_log_ring_read_end();
  nvc_log_ring_read_cancel();
  return view;
}

std::vector<std::string> RingTexts() {
  std::vector<std::string> texts;
  for (const Record &r : ParseRecords(PeekRing().Bytes())) texts.push_back(r.text);
  return texts;
}

class NvcLog : public ::testing::Test {
 protected:
  // Later tests then start outside embed mode with known settings.
  void TearDown() override {
    log_config config = Config(log_mode_stderr, nvc_log_level::info);
    config.stderr_too = 1;
    nvc_log_configure(&config);
  }
  // A new, empty ring: leaving embed mode first drops the old one.
  void FreshRing(uint64_t size) {
    log_config config = Config(log_mode_stderr);
    nvc_log_configure(&config);
    UseRing(size);
  }
  // Staying in embed mode with a new size resizes the ring and keeps its records, as the resize
  // test shows.
  void UseRing(uint64_t size) {
    log_config config = Config(log_mode_embed);
    config.max_buffer_size = size;
    nvc_log_configure(&config);
  }
};

TEST_F(NvcLog, StderrLineHasTimeProgramCodeLevelRoutineAndErrorText) {
  log_config config = Config(log_mode_stderr);
  nvc_log_configure(&config);
  StderrCapture capture;
  // The fourth and fifth arguments add ": (2) " and the strerror text after the message.
  nvc_log_write("nvc_test_open", nvc_log_level::warning, "NVC00107", 1, 2, "Failed to open %s", "/x/y");
  nvc_log_write("nvc_test_plain", nvc_log_level::error, "ZRT00200", 0, 0, "plain %d", 42);
  std::string out = capture.Finish();

  std::string expected_first = Line("nvc_test_open", 'W', "NVC00107", "Failed to open /x/y") + ": (2) " + strerror(2);
  std::string expected_second = Line("nvc_test_plain", 'E', "ZRT00200", "plain 42");
  EXPECT_TRUE(std::regex_match(out, std::regex(std::string(kStamp) + "(.*)\n" + kStamp + "(.*)\n")))
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex(std::string(kStamp) + "(.*)\n" + kStamp + "(.*)\n")));
  EXPECT_EQ(expected_first, m[1].str());
  EXPECT_EQ(expected_second, m[2].str());
  EXPECT_EQ("No such file or directory", std::string(strerror(2)));
}

// A message is written only when its level is at most the current level, and never when the
// current level is 0. Letters are C, E, W, I, T and D for 1 to 6, and U for any other level, so
// levels 0 and -3 are written at level 4.
TEST_F(NvcLog, LevelFiltersAndPicksTheLetter) {
  struct {
    int32_t current;
    int32_t message;
    bool written;
    char letter;
  } cases[] = {
      {0, 1, false, 0}, {0, 6, false, 0}, {4, 5, false, 0}, {4, 4, true, 'I'}, {6, 1, true, 'C'},
      {6, 2, true, 'E'}, {6, 3, true, 'W'}, {6, 5, true, 'T'}, {6, 6, true, 'D'}, {7, 7, true, 'U'},
      {4, 0, true, 'U'}, {4, -3, true, 'U'},
  };
  for (const auto &c : cases) {
    log_config config = Config(log_mode_stderr, c.current);
    nvc_log_configure(&config);
    EXPECT_EQ(c.current, nvc_log_get_level());
    StderrCapture capture;
    nvc_log_write("lvl", c.message, "NVC00002", 0, 0, "m");
    std::string out = capture.Finish();
    SCOPED_TRACE(std::to_string(c.current) + "/" + std::to_string(c.message));
    if (!c.written) {
      EXPECT_EQ("", out);
      continue;
    }
    EXPECT_EQ(Line("lvl", c.letter, "NVC00002", "m") + "\n", out.substr(21));
  }
  // The disabled level drops even critical messages.
  nvc_log_set_level(nvc_log_level::disabled);
  StderrCapture capture;
  nvc_log_write("lvl", nvc_log_level::critical, "NVC00002", 0, 0, "m");
  EXPECT_EQ("", capture.Finish());
}

TEST_F(NvcLog, LongLinesAreCutAndControlBytesReplaced) {
  log_config config = Config(log_mode_stderr);
  nvc_log_configure(&config);
  std::string prefix = Line("cut", 'I', "NVC00003", "");
  struct {
    std::string message;
    int32_t error_number;
    std::string expected;
  } cases[] = {
      {std::string(2000, 'a'), 0, (prefix + std::string(2000, 'a')).substr(0, 1012) + "..."},
      {std::string(1015 - prefix.size(), 'b'), 0, prefix + std::string(1012 - prefix.size(), 'b') + "..."},
      {std::string(1014 - prefix.size(), 'c'), 0, prefix + std::string(1014 - prefix.size(), 'c')},
      {std::string(1010 - prefix.size(), 'd'), 2, (prefix + std::string(1010 - prefix.size(), 'd') + ": (2")
                                                     .substr(0, 1012) + "..."},
      {"tab\there\nnl\r\x0b\x0c|\x1b|\xc3\xa9|\x7f|\x01", 0, prefix + "tab here nl   |?|??|?|?"},
  };
  for (const auto &c : cases) {
    StderrCapture capture;
    nvc_log_write("cut", nvc_log_level::info, "NVC00003", 0, c.error_number, "%s", c.message.c_str());
    std::string out = capture.Finish();
    ASSERT_GT(out.size(), 22u);
    EXPECT_EQ(c.expected + "\n", out.substr(21));
  }
  StderrCapture capture;
  nvc_log_write("cut", nvc_log_level::info, "NVC00003", 0, 0, "%s", std::string(2000, 'a').c_str());
  std::string out = capture.Finish();
  // The output is the 21-character stamp, the 1015-character line and the newline.
  EXPECT_EQ(21u + 1015u + 1u, out.size()) << "a 2000-character message gives a 1015-character line";
}

TEST_F(NvcLog, ProgramNameAppearsInEveryLine) {
  std::string before = nvc_log_get_program_name();
  nvc_log_set_program_name("nv-tester");
  log_config config = Config(log_mode_stderr);
  nvc_log_configure(&config);
  StderrCapture capture;
  nvc_log_write("r", nvc_log_level::info, "NVC00004", 0, 0, "hi");
  std::string out = capture.Finish();
  EXPECT_EQ("nv-tester[" + std::to_string(getpid()) + "]: NVC00004I [r] hi\n", out.substr(21));
  nvc_log_set_program_name(before.c_str());
}

// A UDP socket on an ephemeral loopback port standing in for the syslog peer.
class SyslogPeer {
 public:
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one it
  // chose.
  SyslogPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SyslogPeer() { close(fd_); }
  uint16_t port() const { return port_; }
  // One datagram, or "" when none came within five seconds.
  std::string Receive() {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    char data[65536];
    ssize_t n = recv(fd_, data, sizeof data, 0);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
  }
  bool Idle() {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Each priority is 24 plus the syslog severity: critical 2, error 3, warning 4, info 6, and 7 for
// both trace and debug. The tab in the message becomes a space.
TEST_F(NvcLog, SyslogSendsOneDatagramPerLineAndCopiesItUnstamped) {
  TempDir dir;
  SyslogPeer peer;
  log_config config = Config(log_mode_syslog);
  config.syslog_host = "127.0.0.1";
  config.syslog_port = peer.port();
  config.stderr_too = 1;
  std::string file = dir.At("agent.log");
  config.log_file_path = file.c_str();
  nvc_log_configure(&config);

  StderrCapture capture;
  struct {
    int32_t level;
    char letter;
    int priority;
  } cases[] = {{1, 'C', 26}, {2, 'E', 27}, {3, 'W', 28}, {4, 'I', 30}, {5, 'T', 31}, {6, 'D', 31}};
  std::vector<std::string> datagrams;
  for (const auto &c : cases) {
    nvc_log_write("sys", c.level, "NVC00005", 0, 0, "to the peer\t%d", c.level);
    datagrams.push_back(peer.Receive());
  }
  std::string out = capture.Finish();

  std::string copies;
  for (size_t i = 0; i < datagrams.size(); i++) {
    const auto &c = cases[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(datagrams[i], m, std::regex("<([0-9]+)>" + std::string(kStamp) + "(.*)")))
        << datagrams[i];
    EXPECT_EQ(std::to_string(c.priority), m[1].str());
    EXPECT_EQ(Line("sys", c.letter, "NVC00005", "to the peer " + std::to_string(c.level)), m[2].str());
    copies += datagrams[i] + "\n";
  }
  // Standard error and the file receive exactly the datagram text, including "<pri>" and its
  // single stamp.
  EXPECT_EQ(copies, out) << "standard error gets the datagram text with no second stamp";
  EXPECT_EQ(copies, ReadFile(file));
}

// A null or empty host, port 0 or a host that cannot be resolved leaves the logger in stderr mode.
// The ring set up just before is dropped, and no datagram is sent.
TEST_F(NvcLog, SyslogThatCannotStartLeavesStderrMode) {
  SyslogPeer peer;
  struct {
    const char *host;
    uint16_t port;
  } cases[] = {{nullptr, peer.port()}, {"", peer.port()}, {"127.0.0.1", 0},
               {"no-such-host.nvc-test.invalid", peer.port()}};
  for (const auto &c : cases) {
    UseRing(4096);
    log_config config = Config(log_mode_syslog);
    config.syslog_host = c.host;
    config.syslog_port = c.port;
    nvc_log_configure(&config);
    StderrCapture capture;
    WriteInfo("still here");
    std::string out = capture.Finish();
    SCOPED_TRACE(c.host ? c.host : "(null)");
    EXPECT_TRUE(std::regex_match(out, std::regex(std::string(kStamp) + "[^<].*\n"))) << out;
    EXPECT_FALSE(PeekRing().any);
    EXPECT_TRUE(peer.Idle());
  }
}

TEST_F(NvcLog, RingRecordsAreFramedBigEndianAndPadded) {
  UseRing(65536);
  size_t prefix = Info("").size();
  time_t before = time(nullptr);
  std::vector<std::string> lines;
  // Four lengths in a row cover one to four NUL bytes of padding.
  for (size_t extra = 0; extra < 4; extra++) lines.push_back(Info(std::string(10 + extra, 'a' + extra)));
  // This line is cut to 1012 characters plus "...", 1015 in all, so its record is 8 + 1016 = 1024
  // bytes.
  lines.push_back(Info(std::string(1015 - prefix, 'z')));
  for (const std::string &line : lines) WriteInfo(line.substr(prefix));
  time_t after = time(nullptr);

  RingView view = PeekRing();
  ASSERT_TRUE(view.any);
  EXPECT_EQ("", view.second);
  std::string bytes = view.Bytes();
  std::vector<Record> records = ParseRecords(bytes);
  ASSERT_EQ(lines.size(), records.size());
  size_t at = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(lines[i].substr(0, 1012), records[i].text.substr(0, 1012));
    EXPECT_GE(records[i].time, uint32_t(before));
    EXPECT_LE(records[i].time, uint32_t(after));
    uint32_t length = BigEndian(reinterpret_cast<const uint8_t *>(bytes.data() + at));
    // The text plus its NUL, rounded up to a multiple of 4, is (size + 4) / 4 * 4.
    EXPECT_EQ(8 + (lines[i].size() + 4) / 4 * 4, length);
    at += length;
  }
  EXPECT_EQ(1024u, BigEndian(reinterpret_cast<const uint8_t *>(bytes.data() + at - 1024)))
      << "a 1015-character line is a 1024-byte record";
  EXPECT_EQ(std::string(1012 - prefix, 'z') + "...", records.back().text.substr(prefix));
}

TEST_F(NvcLog, SmallRingKeepsTheNewestRecordsAcrossItsEnd) {
  UseRing(1000);  // counts as 1024
  std::deque<std::pair<std::string, size_t>> model;  // text and record length
  size_t used = 0;
  bool wrapped_record = false;
  // The model drops the oldest whole records until at most 1024 bytes remain. The ring must match
  // it exactly, so eviction never leaves part of a record behind.
  for (int i = 0; i < 120; i++) {
    std::string message = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 37 % 90), 'x');
    WriteInfo(message);
    std::string text = Info(message);
    size_t length = 8 + (text.size() + 4) / 4 * 4;
    model.emplace_back(text, length);
    used += length;
    while (used > 1024) {
      used -= model.front().second;
      model.pop_front();
    }
    RingView view = PeekRing();
    ASSERT_LE(view.Bytes().size(), 1024u);
    ASSERT_EQ(used, view.Bytes().size());
    std::vector<Record> records = ParseRecords(view.Bytes());
    ASSERT_EQ(model.size(), records.size()) << "after line " << i;
    for (size_t k = 0; k < records.size(); k++) EXPECT_EQ(model[k].first, records[k].text);
    // A record split by the ring's end: the first segment does not end on a
    // record boundary.
    size_t boundary = 0;
    // Adds up record lengths until they reach the first segment's length; a mismatch means one
    // record crosses the ring's end.
    for (size_t k = 0; k < records.size() && boundary < view.first.size(); k++) boundary += model[k].second;
    if (boundary != view.first.size()) wrapped_record = true;
  }
  EXPECT_TRUE(wrapped_record);
}

// A run of up to eight lines that repeats is stored once, followed by "Last N messages repeated K
// more times" when the repetition breaks or at a flush. A partial repeat, such as the trailing A
// in ABABAC, is then stored as it is. A line nine back is outside the window, so it does not fold.
TEST_F(NvcLog, RepeatedLinesFoldIntoOneSummary) {
  struct {
    const char *name;
    std::vector<std::string> written;
    std::vector<std::string> stored;
  } cases[] = {
      {"ABABAC", {"A", "B", "A", "B", "A", "C"}, {Info("A"), Info("B"), Summary(2, 1), Info("A"), Info("C")}},
      {"AAAB", {"A", "A", "A", "B"}, {Info("A"), Summary(1, 2), Info("B")}},
      {"ABAC", {"A", "B", "A", "C"}, {Info("A"), Info("B"), Info("A"), Info("C")}},
      {"AAA then flush", {"A", "A", "A"}, {Info("A"), Summary(1, 2)}},
      {"ABABA then flush", {"A", "B", "A", "B", "A"}, {Info("A"), Info("B"), Summary(2, 1), Info("A")}},
      {"nine distinct, then the first", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "1", "2"},
       {Info("1"), Info("2"), Info("3"), Info("4"), Info("5"), Info("6"), Info("7"), Info("8"), Info("9"),
        Info("1"), Info("2")}},
      {"eight distinct, twice", {"1", "2", "3", "4", "5", "6", "7", "8", "1", "2", "3", "4", "5", "6", "7", "8"},
       {Info("1"), Info("2"), Info("3"), Info("4"), Info("5"), Info("6"), Info("7"), Info("8"), Summary(8, 1)}},
      {"a repetition inside a longer run", {"X", "A", "B", "A", "B", "A", "B", "Y", "Y"},
       {Info("X"), Info("A"), Info("B"), Summary(2, 2), Info("Y"), Summary(1, 1)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreshRing(65536);
    for (const std::string &line : c.written) WriteInfo(line);
    nvc_log_flush_repeated();
    EXPECT_EQ(c.stored, RingTexts());
    nvc_log_flush_repeated();
    EXPECT_EQ(c.stored, RingTexts()) << "a second flush adds nothing";
  }
}

TEST_F(NvcLog, FoldingGoesOnAfterAFlushWithTheWindowKept) {
  UseRing(65536);
  for (const char *line : {"A", "B", "A", "B", "A"}) WriteInfo(line);
  nvc_log_flush_repeated();  // as the outgoing-packet code does once a day
  for (const char *line : {"B", "A", "B", "C"}) WriteInfo(line);
  // The A that the flush stored stays in the window, so A, B, A, B folds again.
  EXPECT_EQ((std::vector<std::string>{Info("A"), Info("B"), Summary(2, 1), Info("A"), Info("B"), Summary(2, 1),
                                      Info("C")}),
            RingTexts());
}

// With an empty ring, begin returns false and zero lengths. End followed by cancel keeps
// everything. A line written after end but before commit survives the commit, because commit drops
// only the bytes handed out at begin.
TEST_F(NvcLog, ReadOutCommitsOnlyWhatWasSent) {
  UseRing(65536);
  const uint8_t *first, *second;
  uint64_t first_len, second_len;
  EXPECT_FALSE(nvc_log_ring_read_begin(&first, &first_len, &second, &second_len));
  EXPECT_EQ(0u, first_len);
  EXPECT_EQ(0u, second_len);
  nvc_log_ring_read_end();
  nvc_log_ring_read_cancel();

  for (const char *line : {"one", "two", "three"}) WriteInfo(line);
  ASSERT_TRUE(nvc_log_ring_read_begin(&first, &first_len, &second, &second_len));
  std::string sent(reinterpret_cast<const char *>(first), first_len);
  WriteInfo("during the read-out");  // same thread: not stored
  nvc_log_ring_read_end();
  nvc_log_ring_read_cancel();
  EXPECT_EQ((std::vector<std::string>{Info("one"), Info("two"), Info("three")}), RingTexts());

  ASSERT_TRUE(nvc_log_ring_read_begin(&first, &first_len, &second, &second_len));
  EXPECT_EQ(sent, std::string(reinterpret_cast<const char *>(first), first_len));
  nvc_log_ring_read_end();
  WriteInfo("after the read-out");
  nvc_log_ring_read_commit();
  EXPECT_EQ((std::vector<std::string>{Info("after the read-out")}), RingTexts());

  ASSERT_TRUE(nvc_log_ring_read_begin(&first, &first_len, &second, &second_len));
  nvc_log_ring_read_end();
  nvc_log_ring_read_commit();
  EXPECT_FALSE(PeekRing().any);
  WriteInfo("fresh");
  RingView view = PeekRing();
  // After a commit empties the ring, a new record starts at the front, so there is no second
  // segment.
  EXPECT_EQ("", view.second);
  EXPECT_EQ((std::vector<std::string>{Info("fresh")}), RingTexts());

  log_config config = Config(log_mode_stderr);
  nvc_log_configure(&config);
  StderrCapture capture;
  // Outside embed mode there is no ring, so begin returns false.
  EXPECT_FALSE(nvc_log_ring_read_begin(&first, &first_len, &second, &second_len));
  nvc_log_ring_read_end();
  nvc_log_ring_read_commit();
}

// New lines written after the read-out push some of the handed-out records out. The commit must
// then remove only what remains of them, leaving the five new lines.
TEST_F(NvcLog, CommitAfterOverflowKeepsLinesWrittenSinceTheReadOut) {
  UseRing(1024);
  std::string filler(60, 'f');
  for (int i = 0; i < 8; i++) WriteInfo("old " + std::to_string(i) + filler);
  std::vector<std::string> before = RingTexts();
  ASSERT_EQ(8u, before.size());

  const uint8_t *first, *second;
  uint64_t first_len, second_len;
  ASSERT_TRUE(nvc_log_ring_read_begin(&first, &first_len, &second, &second_len));
  nvc_log_ring_read_end();
  std::vector<std::string> written;
  size_t total = 0;
  for (const std::string &text : before) total += 8 + (text.size() + 4) / 4 * 4;
  for (int i = 0; i < 5; i++) {
    written.push_back(Info("new " + std::to_string(i) + filler));
    WriteInfo("new " + std::to_string(i) + filler);
    total += 8 + (written.back().size() + 4) / 4 * 4;
  }
  ASSERT_GT(total, 1024u) << "the new lines must push old ones out";
  nvc_log_ring_read_commit();
  EXPECT_EQ(written, RingTexts());
}

// Shrinking keeps the newest records that fit, in order; growing keeps them all.
TEST_F(NvcLog, ResizingTheRingKeepsTheNewestRecordsInOrder) {
  UseRing(4096);
  std::vector<std::string> lines;
  for (int i = 0; i < 40; i++) {
    lines.push_back(Info("resize " + std::to_string(i) + std::string(40, 'r')));
    WriteInfo("resize " + std::to_string(i) + std::string(40, 'r'));
  }
  std::vector<std::string> big = RingTexts();
  ASSERT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(big.size()), lines.end()), big);

  UseRing(1024);
  std::vector<std::string> small = RingTexts();
  ASSERT_FALSE(small.empty());
  ASSERT_LT(small.size(), big.size());
  EXPECT_EQ(std::vector<std::string>(big.end() - static_cast<long>(small.size()), big.end()), small);

  for (int i = 40; i < 60; i++) {
    lines.push_back(Info("resize " + std::to_string(i) + std::string(40, 'r')));
    WriteInfo("resize " + std::to_string(i) + std::string(40, 'r'));
  }
  std::vector<std::string> after = RingTexts();
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(after.size()), lines.end()), after);

  UseRing(8192);
  EXPECT_EQ(after, RingTexts()) << "growing keeps everything";
}

TEST_F(NvcLog, LocalFileReopenRules) {
  TempDir dir;
  std::string file = dir.At("agent.log");
  log_config config = Config(log_mode_embed);
  config.max_buffer_size = 4096;
  config.log_file_path = file.c_str();
  config.log_file_mbytes = 4;
  nvc_log_configure(&config);
  WriteInfo("first");

  config.max_buffer_size = 8192;  // embed to embed, same path: stays open
  nvc_log_configure(&config);
  WriteInfo("second");
  EXPECT_EQ((std::vector<std::string>{Info("first"), Info("second")}), RingTexts());
  std::string text = ReadFile(file);
  EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kStamp) + Literal(Info("first")) + "\n" + kStamp +
                                                Literal(Info("second")) + "\n")))
      << text;

  config.mode = log_mode_stderr;  // leaving embed truncates and starts again
  nvc_log_configure(&config);
  StderrCapture capture;
  WriteInfo("third");
  capture.Finish();
  text = ReadFile(file);
  EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kStamp) + Literal(Info("third")) + "\n"))) << text;

  nvc_log_configure(&config);  // stderr to stderr reopens too
  EXPECT_EQ("", ReadFile(file));

  std::string other = dir.At("other.log");
  config.log_file_path = other.c_str();
  config.mode = log_mode_embed;
  nvc_log_configure(&config);
  // Switching to another path writes the farewell line to the old file and closes it.
  EXPECT_EQ("Local file logging disabled.\n", ReadFile(file));
  WriteInfo("fourth");
  nvc_log_close_initial_file();  // a cap is set: stays open
  config.log_file_path = nullptr;
  // A null path closes the current file with the same farewell line.
  nvc_log_configure(&config);
  EXPECT_TRUE(std::regex_match(ReadFile(other), std::regex(std::string(kStamp) + Literal(Info("fourth")) + "\nLocal file logging disabled.\n")));
}

// With a cap of 0, the initial file closes with the farewell line at the first close call, and the
// second call changes nothing. The ring keeps both lines either way.
TEST_F(NvcLog, CapZeroFileClosesAtTheFirstPacket) {
  TempDir dir;
  std::string file = dir.At("initial.log");
  log_config config = Config(log_mode_embed);
  config.log_file_path = file.c_str();
  config.log_file_mbytes = 0;
  nvc_log_configure(&config);
  WriteInfo("before");
  nvc_log_close_initial_file();
  WriteInfo("after");
  nvc_log_close_initial_file();
  EXPECT_TRUE(std::regex_match(ReadFile(file), std::regex(std::string(kStamp) + Literal(Info("before")) + "\nLocal file logging disabled.\n")));
  EXPECT_EQ((std::vector<std::string>{Info("before"), Info("after")}), RingTexts());
}

// The byte count never resets, so the cap scenario runs in a child of its own.
int RunCapScenario(const std::string &a, const std::string &b, const std::string &c, const std::string &d) {
  log_config config = Config(log_mode_stderr);
  config.log_file_path = a.c_str();
  config.log_file_mbytes = 1;
  nvc_log_configure(&config);
  std::string block(990, 'k');
  // Each line is over a thousand bytes with its stamp and prefix, so 1100 of them pass the 1 MiB
  // cap.
  for (int i = 0; i < 1100; i++) WriteInfo(block);
  config.log_file_path = b.c_str();  // over the kept cap of 1 MiB: stays closed
  nvc_log_configure(&config);
  WriteInfo("to b");
  config.log_file_path = c.c_str();
  config.log_file_mbytes = 2;  // the old cap still rules this call
  nvc_log_configure(&config);
  WriteInfo("to c");
  config.log_file_path = d.c_str();
  nvc_log_configure(&config);
  WriteInfo("to d");
  return 0;
}

TEST_F(NvcLog, FileClosesAtItsCapAndReopensOnlyUnderARaisedCap) {
  TempDir dir;
  std::string a = dir.At("a.log"), b = dir.At("b.log"), c = dir.At("c.log"), d = dir.At("d.log");
  // The fork keeps the child's byte count out of this process. The child's stderr goes to
  // /dev/null, and _exit skips the exit handlers the child inherited.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    _exit(RunCapScenario(a, b, c, d));
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));

  // Earlier tests of this process count towards the cap as well.
  std::string text = ReadFile(a);
  // The file ends near the cap: earlier tests' bytes lower the bound, and the line that crosses
  // the cap raises it.
  EXPECT_GT(text.size(), 1048576u - 8192u);
  EXPECT_LT(text.size(), 1048576u + 1100u);
  const std::string farewell = "Local file logging disabled.\n";
  ASSERT_GT(text.size(), farewell.size());
  EXPECT_EQ(farewell, text.substr(text.size() - farewell.size()));
  EXPECT_FALSE(Exists(b));
  EXPECT_FALSE(Exists(c));
  std::string last = ReadFile(d);
  // The pattern expects the program name libnvc, with the line going to d under the raised cap.
  EXPECT_TRUE(std::regex_match(last, std::regex(std::string(kStamp) + "libnvc\\[[0-9]+\\]: NVC00001I \\[ring\\] to d\n")))
      << last;
}

// Four threads writing 2000 lines each overrun the 16384-byte ring many times. Every surviving
// record must still frame correctly, and each thread's line numbers must only increase.
TEST_F(NvcLog, ConcurrentWritersLeaveAConsistentRing) {
  UseRing(16384);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; i++) WriteInfo("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (std::thread &thread : threads) thread.join();
  RingView view = PeekRing();
  ASSERT_TRUE(view.any);
  std::vector<Record> records = ParseRecords(view.Bytes());
  EXPECT_GT(records.size(), 100u);
  int last_seen[4] = {-1, -1, -1, -1};
  for (const Record &r : records) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.text, m, std::regex("thread ([0-9]) line ([0-9]+)$"))) << r.text;
    int t = std::stoi(m[1].str()), i = std::stoi(m[2].str());
    EXPECT_GT(i, last_seen[t]) << "each thread's lines stay in order";
    last_seen[t] = i;
  }
}

}  // namespace
