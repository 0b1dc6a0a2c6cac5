/*
 * Tests the health-report module: each report raises the overall status, appends a typed item with
 * formatted details and also writes a log line. The Health fixture clears the report before every
 * test and reads it back through the pointer that nvc_health_get_status_update returns. The tests
 * cover the message schema, the details text, the cap of 100 items with a final counting item,
 * clearing and resetting, nesting under the global lock, cutting long details on a UTF-8 boundary,
 * and serialising for the receiver.
 */
#include "runtime/nvc_health.h"

#include <errno.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/nvc_log.h"
#include "runtime/nvc_system.h"
#include "support/nv_test_util.h"

namespace {

using google::protobuf::FieldDescriptor;

// Every test starts from an empty report and reads the lines it logged from
// a local log file.
class Health : public nv_test::LogFileTest {
 protected:
  // Clearing also restarts the count of items past the cap, so one test's reports never change
  // another's item numbering.
  void SetUp() override { nvc_health_clear(); }

  // The reference points at the module's own message, so each call sees every report made since.
  static const nvc_health::status_update &report() { return *nvc_health_get_status_update(); }
};

// Field numbers, labels and types decide the wire format, so changing any of them breaks parsing
// on the receiving side.
TEST(HealthSchema, FieldsKeepTheirWireNumbersLabelsAndTypes) {
  const std::vector<nv_test::SchemaField> fields = {
      {nvc_health::status_update::descriptor(), "status", 1, FieldDescriptor::LABEL_REQUIRED,
       FieldDescriptor::TYPE_ENUM},
      {nvc_health::status_update::descriptor(), "timestamp", 2, FieldDescriptor::LABEL_REQUIRED,
       FieldDescriptor::TYPE_UINT64},
      {nvc_health::status_update::descriptor(), "item", 3, FieldDescriptor::LABEL_REPEATED,
       FieldDescriptor::TYPE_MESSAGE},
      {nvc_health::status_update_item::descriptor(), "type", 1, FieldDescriptor::LABEL_REQUIRED,
       FieldDescriptor::TYPE_ENUM},
      {nvc_health::status_update_item::descriptor(), "details", 2,
       FieldDescriptor::LABEL_REQUIRED, FieldDescriptor::TYPE_STRING},
  };
  ASSERT_NO_FATAL_FAILURE(nv_test::ExpectSchemaFields(fields, /*outside_oneof=*/false));
  EXPECT_EQ(nvc_health::status_update::descriptor()->full_name(), "nvc_health.status_update");
  // Enum values travel as plain integers, so they are pinned as well.
  EXPECT_EQ(nvc_health::STATUS_NEW, 4);
  EXPECT_EQ(nvc_health::STATUS_OFFLINE, 3);
  EXPECT_EQ(nvc_health::INFO_UPDATE, 3);
}

TEST_F(Health, WarningOnAFreshReport) {
  // Type 2 gives a warning. The details are the code, a space and the formatted text, with %%
  // giving a single %. The log line puts the level letter straight after the code: "NVC12345W
  // [check_disk] ...".
  nvc_health_report("check_disk", 2, "NVC12345", 0, 0, "disk %s is %d%% full", "sda", 97);
  EXPECT_EQ(report().status(), nvc_health::STATUS_WARNING);
  ASSERT_EQ(report().item_size(), 1);
  EXPECT_EQ(report().item(0).type(), nvc_health::WARNING_UPDATE);
  EXPECT_EQ(report().item(0).details(), "NVC12345 disk sda is 97% full");
  EXPECT_STREQ(nvc_health_get_last_details(), "NVC12345 disk sda is 97% full");
  std::string line = last_line();
  EXPECT_NE(line.find("NVC12345W [check_disk] disk sda is 97% full"), std::string::npos) << line;
}

// The status never falls, and the log letter follows the status after the report rather than the
// report's own type. For example, step 5 has type 2 but is logged with 'E' because an error came
// first. Types outside 1 to 3 (0 and 7 here) make INFO items.
TEST_F(Health, StatusOnlyRisesAndSetsTheLogLevel) {
  struct Step {
    int32_t type;
    nvc_health::status status;
    char letter;
    nvc_health::status_update_item_type item;
  } steps[] = {
      {3, nvc_health::STATUS_OK, 'I', nvc_health::INFO_UPDATE},
      {0, nvc_health::STATUS_OK, 'I', nvc_health::INFO_UPDATE},
      {2, nvc_health::STATUS_WARNING, 'W', nvc_health::WARNING_UPDATE},
      {7, nvc_health::STATUS_WARNING, 'W', nvc_health::INFO_UPDATE},
      {1, nvc_health::STATUS_ERROR, 'E', nvc_health::ERROR_UPDATE},
      {2, nvc_health::STATUS_ERROR, 'E', nvc_health::WARNING_UPDATE},
      {3, nvc_health::STATUS_ERROR, 'E', nvc_health::INFO_UPDATE},
  };
  int n = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(n);
    nvc_health_report("step", step.type, "NVC00042", 0, 0, "step %d", n);
    EXPECT_EQ(report().status(), step.status);
    EXPECT_NE(last_line().find(std::string("NVC00042") + step.letter + " [step] step " +
                               std::to_string(n)),
              std::string::npos)
        << last_line();
    // Every report appends exactly one item, so item n belongs to step n.
    ASSERT_EQ(report().item_size(), n + 1);
    EXPECT_EQ(report().item(n).type(), step.item);
    ++n;
  }
}

// The code is cut to eight characters ("NVC0060123" becomes "NVC00601"), and shorter codes are
// kept whole. A nonzero error adds ": (13) " and its strerror text, and the os flag makes no
// difference for these inputs.
TEST_F(Health, DetailsTextCutsTheCodeAndAddsTheErrorText) {
  std::string eacces = std::string(": (13) ") + strerror(EACCES);
  struct Case {
    const char *code;
    uint8_t os_flag;
    int32_t error;
    std::string expected;
  } cases[] = {
      {"NVC0060123", 0, 0, "NVC00601 open"},
      {"NVC", 0, 0, "NVC open"},
      {"NVC00001", 0, 13, "NVC00001 open" + eacces},
      {"NVC00001", 1, 13, "NVC00001 open" + eacces},
  };
  for (const Case &c : cases) {
    nvc_health_report("opener", 1, c.code, c.os_flag, c.error, "open");
    EXPECT_EQ(nvc_health_get_last_details(), c.expected);
    // The formatter builds the same text as the report but records nothing.
    EXPECT_EQ(nvc_health_format_details(c.code, c.os_flag, c.error, "%s", "open"), c.expected);
  }
  // Control and non-ASCII bytes stay as they are, unlike in log lines.
  EXPECT_STREQ(nvc_health_format_details("C", 0, 0, "a\tb\xc3\xa9\x1b"), "C a\tb\xc3\xa9\x1b");
}

// Item 100 is replaced by an INFO summary once report 101 arrives. The count covers only reports
// past the 100th: 150 reports keep reports 1 to 99 and give "skipped 50".
TEST_F(Health, ReportsPastTheCapAreCountedInTheLastItem) {
  for (int n = 1; n <= 150; ++n) {
    // Odd n are errors (type 1) and even n are warnings, so item index n-1 alternates ERROR,
    // WARNING.
    nvc_health_report("many", n % 2 ? 1 : 2, "NVC00777", 0, 0, "report %d", n);
    if (n == 100) {
      EXPECT_EQ(report().item_size(), 100);
      EXPECT_STREQ(nvc_health_get_last_details(), "NVC00777 report 100");
    }
    if (n == 101) {
      EXPECT_STREQ(nvc_health_get_last_details(),
                   "NVC00601 skipped 1 nvc_health status updates");
    }
  }
  ASSERT_EQ(report().item_size(), 100);
  for (int n = 0; n < 99; ++n) {
    EXPECT_EQ(report().item(n).details(), "NVC00777 report " + std::to_string(n + 1));
    EXPECT_EQ(report().item(n).type(),
              n % 2 == 0 ? nvc_health::ERROR_UPDATE : nvc_health::WARNING_UPDATE);
  }
  EXPECT_EQ(report().item(99).type(), nvc_health::INFO_UPDATE);
  EXPECT_EQ(report().item(99).details(), "NVC00601 skipped 50 nvc_health status updates");
  EXPECT_EQ(report().status(), nvc_health::STATUS_ERROR);
  // The reports past the cap are still logged.
  EXPECT_NE(last_line().find("NVC00777E [many] report 150"), std::string::npos) << last_line();

  // After a clear the count starts again.
  nvc_health_clear();
  // After the clear, 101 reports give a count of 1 again.
  for (int n = 1; n <= 101; ++n) nvc_health_report("again", 3, "NVC00778", 0, 0, "r%d", n);
  EXPECT_STREQ(nvc_health_get_last_details(), "NVC00601 skipped 1 nvc_health status updates");
}

// Resetting only puts the status back to OK and keeps the items. Clearing drops the items, the
// timestamp and the last details, but the status stays set.
TEST_F(Health, ClearAndResetStatus) {
  nvc_health_report("r", 1, "NVC00001", 0, 0, "broken");
  // The timestamp is set here so that the check after clear shows it was removed.
  nvc_health_get_status_update()->set_timestamp(1700000000);

  nvc_health_reset_status();
  EXPECT_EQ(report().status(), nvc_health::STATUS_OK);
  EXPECT_EQ(report().item_size(), 1);

  nvc_health_report("r", 2, "NVC00002", 0, 0, "warned");
  nvc_health_clear();
  EXPECT_EQ(report().status(), nvc_health::STATUS_OK);
  EXPECT_TRUE(report().has_status());
  EXPECT_FALSE(report().has_timestamp());
  EXPECT_EQ(report().item_size(), 0);
  EXPECT_STREQ(nvc_health_get_last_details(), "");
}

// Reporting and clearing while this thread already holds nvc_system_lock must complete; the test
// hangs otherwise.
TEST_F(Health, ReportNestsInsideTheGlobalLock) {
  nvc_system_lock();
  nvc_health_report("locked", 2, "NVC00003", 0, 0, "inside");
  nvc_health_clear();
  nvc_system_unlock();
  EXPECT_EQ(report().item_size(), 0);
}

// Checks only the lead-byte width and that each continuation byte is 10xxxxxx. A stray
// continuation byte (width 0) or a sequence running past the end fails. For example, 0xE2 needs
// two more bytes.
bool valid_utf8(const std::string &text) {
  for (size_t n = 0; n < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[n]);
    size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (width == 0 || n + width > text.size()) return false;
    for (size_t k = 1; k < width; ++k) {
      if ((static_cast<unsigned char>(text[n + k]) & 0xC0) != 0x80) return false;
    }
    n += width;
  }
  return true;
}

// Details are capped at 1023 bytes and end in "...". With 1-byte characters exactly 1020 are kept,
// and with 4-byte characters at least 1013.
TEST_F(Health, LongDetailsEndInDotsOnACharacterBoundary) {
  const char *characters[] = {"x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  // Shifting the text by a few ASCII bytes puts the cut at every position
  // inside a character.
  for (const char *character : characters) {
    for (int shift = 0; shift < 4; ++shift) {
      std::string message(shift, 'a');
      for (int n = 0; n < 2000; ++n) message += character;
      SCOPED_TRACE(std::to_string(strlen(character)) + "-byte characters, shift " +
                   std::to_string(shift));
      // Error 5 adds its text after the message, but the cut falls long before it, so only the
      // message prefix is compared.
      nvc_health_report("long", 2, "NVC00500", 0, 5, "%s", message.c_str());
      std::string details = nvc_health_get_last_details();
      ASSERT_LE(details.size(), 1023u);
      ASSERT_EQ(details.substr(details.size() - 3), "...");
      std::string kept = details.substr(0, details.size() - 3);
      EXPECT_TRUE(valid_utf8(kept));
      EXPECT_EQ(("NVC00500 " + message).compare(0, kept.size(), kept), 0);
      // Only the cut character and at most one whole character before the
      // dots are dropped.
      EXPECT_GE(kept.size(), 1020 - 2 * strlen(character) + 1);
      if (strlen(character) == 1) {
        EXPECT_EQ(details.size(), 1023u);
      }
    }
  }
  nvc_health_clear();
}

// The report leaves the required timestamp unset, so the update counts as incomplete until the
// sender fills it in.
TEST_F(Health, StatusUpdateSerialisesForTheController) {
  nvc_health_report("s", 2, "NVC00010", 0, 0, "x");
  nvc_health::status_update *update = nvc_health_get_status_update();
  EXPECT_FALSE(update->IsInitialized()) << "the sender must set the timestamp";
  update->set_timestamp(5);
  std::string wire;
  ASSERT_TRUE(update->SerializeToString(&wire));
  // status 1, timestamp 5, item {type 2, details "NVC00010 x"}.
  const char expected[] = "\x08\x01\x10\x05\x1a\x0e\x08\x02\x12\x0aNVC00010 x";
  // sizeof minus one drops the literal's terminating NUL.
  EXPECT_EQ(wire, std::string(expected, sizeof expected - 1));

  // With the earlier report this makes 121 reports, 21 past the cap.
  for (int n = 0; n < 120; ++n) nvc_health_report("s", 1, "NVC00011", 0, 0, "e%d", n);
  update->set_timestamp(1700000000);
  nvc_health::status_update parsed;
  ASSERT_TRUE(parsed.ParseFromString(update->SerializeAsString()));
  EXPECT_EQ(parsed.status(), nvc_health::STATUS_ERROR);
  EXPECT_EQ(parsed.timestamp(), 1700000000u);
  ASSERT_EQ(parsed.item_size(), 100);
  EXPECT_EQ(parsed.item(0).details(), "NVC00010 x");
  EXPECT_EQ(parsed.item(99).details(), "NVC00601 skipped 21 nvc_health status updates");
}

}  // namespace
