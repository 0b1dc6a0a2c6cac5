/*
 * Checks the host identity that ties a registration to the certificate on disk. The connection id
 * is the SHA-1 of the certificate file, but only with https on and a non-local kind. Storing a
 * registration writes the host and role uuids and that hash. A later start (restart, open session,
 * fresh metadata, load_host_ids) keeps the session if they match, and otherwise removes every
 * entry, drops the session and marks the host metadata stale. Other tests cover credential files,
 * the API key entry's mode, logging and command-line override, and the wait on the lock file in
 * the share directory.
 */
#include "transport/nvc_identity.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/transport/nvc_identity_fixture.h"
#include "transport/nvc_config_entry.h"
#include "transport/nvc_transport.h"

namespace {

using nvc_test::count_of;
using nvc_test::exists;
using nvc_test::read_file;
using nvc_test::StderrCapture;
using nvc_test::write_file;

// Lower-case hex of size bytes, high nibble first, two characters per byte, so 0x5a gives "5a" and
// a 20-byte id gives 40 characters.
std::string hex(const uint8_t *bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// One-shot OpenSSL digest. For SHA-1 it sets size to 20, so the result is always 40 hex characters
// long.
std::string sha1_hex(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
  return hex(digest, size);
}

// The id expected wherever no certificate is hashed. This covers the failure cases and the cases
// without https or with the local kind, as well as the hash left in settings after an unregister.
const char empty_sha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

class IdentityTest : public nvc_test::SettingsTest {};

TEST_F(IdentityTest, ConnectionIdIsTheCertificateDigestOrTheEmptyInputDigest) {
  const std::string cert_text = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct {
    const char *name;
    nvc_kind kind;
    uint8_t https;
    int cert;  // 0 missing, 1 a file, 2 a directory (unreadable as a file)
    bool result;
    std::string id;
    // log is a printf format that takes the certificate path. A missing file is logged at level T
    // and a path that cannot be read as a file at level E. nullptr means no NVC00122 line may
    // appear at all.
    const char *log;
  } cases[] = {
      {"agent with a certificate", NVC_KIND_AGENT, 1, 1, true, sha1_hex(cert_text), nullptr},
      {"remote with a certificate", NVC_KIND_REMOTE, 1, 1, true, sha1_hex(cert_text), nullptr},
      {"no certificate", NVC_KIND_AGENT, 1, 0, false, empty_sha1,
       "NVC00122T [compute_id_hash] Could not open \"%s\": "},
      {"certificate cannot be read", NVC_KIND_AGENT, 1, 2, false, empty_sha1,
       "NVC00122E [compute_id_hash] Could not open \"%s\": "},
      {"without https", NVC_KIND_AGENT, 0, 1, true, empty_sha1, nullptr},
      {"kind local", NVC_KIND_LOCAL, 1, 1, true, empty_sha1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears both a file and a directory left by the previous case, so each case starts
    // with nothing at cert_.
    std::filesystem::remove_all(cert_);
    if (c.cert == 1) write_file(cert_, cert_text);
    if (c.cert == 2) mkdir(cert_.c_str(), 0755);
    s_->kind = c.kind;
    s_->use_https = c.https;
    uint8_t id[20];
    // A fill of 0x55 reads as "5555…" in hex, so a call that never wrote id matches neither
    // expected value.
    memset(id, 0x55, sizeof(id));
    StderrCapture capture;
    // Even when it returns false, compute_id_hash must overwrite the fill: the failing cases
    // expect empty_sha1, not 0x55 bytes.
    EXPECT_EQ(compute_id_hash(id), c.result);
    std::string log = capture.text();
    EXPECT_EQ(hex(id, sizeof(id)), c.id);
    if (c.log) {
      char expected[512];
      snprintf(expected, sizeof(expected), c.log, cert_.c_str());
      // Only the prefix up to ": " is matched, because the reason that follows depends on the
      // system error. It must appear exactly once.
      EXPECT_EQ(count_of(log, expected), 1) << log;
    } else {
      EXPECT_EQ(log.find("NVC00122"), std::string::npos) << log;
    }
  }
}

// The registration is written as text lines with a trailing newline for the uuids, and as 20 raw
// bytes for reg_id_hash. Those bytes are then read back on a simulated next start.
TEST_F(IdentityTest, RegistrationIsReadBackAtTheNextStartWhileTheCertificateHolds) {
  make_credentials();
  ASSERT_TRUE(nvc_config_store_registration("host-1", "role-1"));
  EXPECT_EQ(read_file(root_entry("host_uuid")), "host-1\n");
  EXPECT_EQ(read_file(root_entry("role_instance_uuid")), "role-1\n");
  // reg_id_hash holds raw digest bytes, so its first 20 bytes are hex-encoded before they are
  // compared with the digest of the certificate file.
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t *>(read_file(root_entry("reg_id_hash")).data()), 20),
            sha1_hex(read_file(cert_)));

  // A session and fresh metadata exist before load_host_ids, so the test can see that a matching
  // registration leaves both alone.
  restart();
  open_controller_session();
  fresh_host_metadata();
  load_host_ids();
  EXPECT_STREQ(s_->host_uuid, "host-1");
  EXPECT_STREQ(s_->role_instance_uuid, "role-1");
  EXPECT_TRUE(nvc_config_is_registered());
  EXPECT_FALSE(nvc_config_connection_id_changed());
  // A registration that holds keeps the connection and the metadata.
  EXPECT_NE(nvc_main_get_state()->session, nullptr);
  EXPECT_FALSE(nvc_host_metadata_is_stale());
}

// Each case breaks the identity between storing and the next start. The unregister that follows
// must clear settings, every entry on disk, the session and the metadata freshness.
TEST_F(IdentityTest, AStartThatFindsTheIdentityBrokenUnregisters) {
  struct {
    const char *name;
    std::function<void(IdentityTest *)> change;
    bool logs_mismatch;
  } cases[] = {
      {"certificate replaced",
       [](IdentityTest *t) { write_file(t->cert_, "-----BEGIN CERTIFICATE-----\nOTHER\n"); }, true},
      {"key missing", [](IdentityTest *t) { unlink(t->key_.c_str()); }, false},
      {"certificate missing", [](IdentityTest *t) { unlink(t->cert_.c_str()); }, false},
      // Only the first 12 bytes of the default id are overwritten, so even
      // the right 12 bytes never match.
      {"stored id of 12 bytes",
       [](IdentityTest *t) {
         std::string id = read_file(t->root_entry("reg_id_hash")).substr(0, 12);
         zrt_config_store_binary_entry("reg_id_hash", id.data(), 12);
       },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make_credentials();
    ASSERT_TRUE(nvc_config_store_registration("host-1", "role-1"));
    // A transport entry is planted so the test can check that unregistering removes it along with
    // the registration entries.
    write_file(root_entry(NVC_TRANSPORT_ENTRY), "stale");
    c.change(this);
    restart();
    open_controller_session();
    fresh_host_metadata();
    StderrCapture capture;
    load_host_ids();
    std::string log = capture.text();

    // Both uuids are null and reg_id_hash falls back to the empty-input value in settings after
    // the unregister.
    EXPECT_EQ(s_->host_uuid, nullptr);
    EXPECT_EQ(s_->role_instance_uuid, nullptr);
    EXPECT_FALSE(nvc_config_is_registered());
    EXPECT_EQ(hex(s_->reg_id_hash, 20), empty_sha1);
    for (const char *entry : {"host_uuid", "role_instance_uuid", "reg_id_hash", NVC_TRANSPORT_ENTRY}) {
      EXPECT_FALSE(exists(root_entry(entry))) << entry;
    }
    EXPECT_EQ(count_of(log, "NVC00083I [nvc_config_unregister] clean up registration artefacts"), 1)
        << log;
    // The mismatch line appears only where a certificate was hashed and compared. A missing key or
    // certificate unregisters without that line.
    EXPECT_EQ(count_of(log, "NVC00116I [load_host_ids] Connection id does not match registration "
                            "id, unregistering host"),
              c.logs_mismatch ? 1 : 0)
        << log;
    // The connection made under the old identity is dropped and the
    // metadata, which carries the host uuid, is gathered afresh.
    EXPECT_EQ(nvc_main_get_state()->session, nullptr);
    EXPECT_TRUE(nvc_host_metadata_is_stale());
  }
}

// Without https no certificate or key is needed: the registration is stored, read back and counted
// as credentials.
TEST_F(IdentityTest, WithoutHttpsTheIdsHoldWithoutACertificate) {
  s_->use_https = 0;
  ASSERT_TRUE(nvc_config_store_registration("host-1", nullptr));
  restart();
  // use_https is set again after restart() so that load_host_ids runs in the no-https setup as
  // well.
  s_->use_https = 0;
  load_host_ids();
  EXPECT_STREQ(s_->host_uuid, "host-1");
  EXPECT_TRUE(nvc_config_has_credentials());
  EXPECT_FALSE(nvc_config_connection_id_changed());
}

// Storing an empty role removes the role entry and nulls the field, and the registered instance
// type name falls back from "role" to "host".
TEST_F(IdentityTest, AnEmptyRoleRemovesItsEntry) {
  make_credentials();
  ASSERT_TRUE(nvc_config_store_registration("host-1", "role-1"));
  EXPECT_STREQ(nvc_config_get_reg_inst_type_name(), "role");
  ASSERT_TRUE(nvc_config_store_registration("host-1", ""));
  EXPECT_EQ(s_->role_instance_uuid, nullptr);
  EXPECT_FALSE(exists(root_entry("role_instance_uuid")));
  EXPECT_STREQ(nvc_config_get_reg_inst_type_name(), "host");
}

// Without make_credentials there is no certificate, so the store fails. Nothing of it may remain
// in settings or on disk.
TEST_F(IdentityTest, AFailedRegistrationLeavesNoIdsOnDisk) {
  // No certificate to tie the registration to: the ids just stored go again.
  EXPECT_FALSE(nvc_config_store_registration("host-1", "role-1"));
  EXPECT_EQ(s_->host_uuid, nullptr);
  EXPECT_FALSE(nvc_config_is_registered());
  for (const char *entry : {"host_uuid", "role_instance_uuid", "reg_id_hash"}) {
    EXPECT_FALSE(exists(root_entry(entry))) << entry;
  }
}

// After the certificate is rewritten, a change is reported only while https is on and the kind is
// not local. The registration itself still counts as held.
TEST_F(IdentityTest, ConnectionIdChangeIsSeenOnlyWhereACertificateIsUsed) {
  make_credentials();
  ASSERT_TRUE(nvc_config_store_registration("host-1", nullptr));
  EXPECT_FALSE(nvc_config_connection_id_changed());
  write_file(cert_, "-----BEGIN CERTIFICATE-----\nNEW\n");
  EXPECT_TRUE(nvc_config_connection_id_changed());
  s_->use_https = 0;
  EXPECT_FALSE(nvc_config_connection_id_changed());
  s_->use_https = 1;
  s_->kind = NVC_KIND_LOCAL;
  EXPECT_FALSE(nvc_config_connection_id_changed());
  EXPECT_TRUE(nvc_config_is_registered());
}

// The table shows that both files are required only with https and a non-local kind. In the other
// setups, credentials hold with neither file present.
TEST_F(IdentityTest, CredentialsNeedBothFilesWhereACertificateIsUsed) {
  struct {
    const char *name;
    nvc_kind kind;
    uint8_t https;
    bool cert, key;
    bool expected;
  } cases[] = {
      {"both files", NVC_KIND_AGENT, 1, true, true, true},
      {"certificate only", NVC_KIND_AGENT, 1, true, false, false},
      {"key only", NVC_KIND_REMOTE, 1, false, true, false},
      {"without https", NVC_KIND_AGENT, 0, false, false, true},
      {"kind local", NVC_KIND_LOCAL, 1, false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(cert_.c_str());
    unlink(key_.c_str());
    if (c.cert) write_file(cert_, "c");
    if (c.key) write_file(key_, "k");
    s_->kind = c.kind;
    s_->use_https = c.https;
    // Each case first unlinks both files, so only the files named by the case exist.
    EXPECT_EQ(nvc_config_has_credentials(), c.expected);
  }
  s_->kind = NVC_KIND_AGENT;
  s_->use_https = 1;
  write_file(cert_, "c");
  write_file(key_, "k");
  EXPECT_TRUE(nvc_config_remove_host_credentials());
  EXPECT_FALSE(exists(cert_));
  EXPECT_FALSE(exists(key_));
  // A second removal, with both files already gone, still reports success.
  EXPECT_TRUE(nvc_config_remove_host_credentials());
}

TEST_F(IdentityTest, TheApiKeyEntryIsOwnerOnlyAndTheKeyIsNeverLogged) {
  const char key[] = "K3y-Never-In-Logs-7f2c9a";
  // A umask of 0 means the 0600 checked below comes from the code under test and not from the
  // process umask.
  const mode_t old_umask = umask(0);
  // An older entry readable by everyone is replaced, not reused.
  ASSERT_TRUE(zrt_config_store_shared_string_entry("agent_api_key", "old-key"));
  // The old entry is made readable by everyone. After the store it must be 0600, so the code
  // cannot simply reuse it.
  chmod(share_entry("agent_api_key").c_str(), 0644);

  StderrCapture capture;
  ASSERT_TRUE(nvc_config_store_api_key(key));
  // The key file and its .sha1 companion must both be owner-only.
  for (const std::string &path : {share_entry("agent_api_key"), share_entry("agent_api_key.sha1")}) {
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  EXPECT_EQ(read_file(share_entry("agent_api_key")), std::string(key) + "\n");

  nvc_config_load_api_key();
  EXPECT_STREQ(s_->api_key, key);
  // Start-up loads it too; a registration store and an unregister pass by.
  make_credentials();
  // load_host_ids reloads the key as well, so the stored key survives a start.
  load_host_ids();
  EXPECT_STREQ(s_->api_key, key);
  nvc_config_remove_api_key();
  EXPECT_EQ(s_->api_key, nullptr);
  EXPECT_FALSE(exists(share_entry("agent_api_key")));
  nvc_config_load_api_key();
  EXPECT_EQ(s_->api_key, nullptr);
  // A store that fails logs its paths, not the key.
  mkdir(share_entry("agent_api_key").c_str(), 0755);
  EXPECT_FALSE(nvc_config_store_api_key(key));
  std::string log = capture.text();
  umask(old_umask);

  EXPECT_EQ(log.find("K3y-Never"), std::string::npos) << log;
  EXPECT_EQ(log.find("7f2c9a"), std::string::npos) << log;
  // The exact counts of Setting and Clearing lines tie the log to the set and clear calls made
  // above, none of which may print the key.
  EXPECT_EQ(count_of(log, "NVC00089T [nvc_config_set_api_key] Setting API key"), 2) << log;
  EXPECT_EQ(count_of(log, "NVC00089T [nvc_config_set_api_key] Clearing API key"), 2) << log;
  // The failed store is reported with a ZRT00129 line.
  EXPECT_NE(log.find("ZRT00129"), std::string::npos) << log;
}

TEST_F(IdentityTest, AKeyFromTheCommandLineOverridesEveryOtherSource) {
  struct {
    const char *name;
    std::function<void()> action;
  } cases[] = {
      {"set", [] { nvc_config_set_api_key("other"); }},
      {"clear", [] { nvc_config_set_api_key(nullptr); }},
      {"load", [] { nvc_config_load_api_key(); }},
      {"remove", [] { nvc_config_remove_api_key(); }},
  };
  ASSERT_TRUE(nvc_config_store_api_key("stored-key"));
  // api_key_set marks the key as coming from the command line. While it is set, every action below
  // logs NVC00126 once and leaves the key unchanged.
  s_->api_key = nvc_mem_strdup("from-command-line");
  s_->api_key_set = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    c.action();
    std::string log = capture.text();
    EXPECT_STREQ(s_->api_key, "from-command-line");
    EXPECT_EQ(count_of(log, "NVC00126T [nvc_config_set_api_key] API key is overridden from the "
                            "command line"),
              1)
        << log;
  }
  // Once the override flag is cleared, passing the current pointer back keeps the string, and an
  // empty string clears the key to nullptr.
  s_->api_key_set = 0;
  // Setting the key to itself keeps it.
  nvc_config_set_api_key(s_->api_key);
  EXPECT_STREQ(s_->api_key, "from-command-line");
  nvc_config_set_api_key("");
  EXPECT_EQ(s_->api_key, nullptr);
}

// Each routine that reads or changes the shared identity waits for another
// process that holds the machine-wide lock.
TEST_F(IdentityTest, IdentityChangesWaitForTheMachineWideLock) {
  // Credentials exist so that each action reaches the point where it takes the lock rather than
  // failing early.
  make_credentials();
  struct {
    const char *name;
    std::function<void()> action;
  } cases[] = {
      {"store registration", [] { nvc_config_store_registration("host-2", nullptr); }},
      {"start-up read", [] { load_host_ids(); }},
      {"store API key", [] { nvc_config_store_api_key("key"); }},
      {"connection id check", [] { nvc_config_connection_id_changed(); }},
  };
  std::string lock_path = share_entry("nvc.lock");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // The child runs an alarm so that it cannot outlive a parent that fails before releasing it.
      alarm(20);
      int fd = open(lock_path.c_str(), O_CREAT | O_RDWR, 0666);
      // The child takes the lock with lockf and holds it until it exits. A failed open or lock
      // exits with 1, which the status check below reports.
      if (fd < 0 || lockf(fd, F_LOCK, 0) != 0) _exit(1);
      char byte = 1;
      if (write(locked[1], &byte, 1) != 1) _exit(1);
      // The child closes its own write end of release. Without that, the read loop below would
      // never see end of file.
      close(release[1]);
      while (read(release[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(locked[1]);
    close(release[0]);
    char byte = 0;
    // The test blocks until the child reports that it holds the lock, so the worker always starts
    // against a held lock.
    ASSERT_EQ(read(locked[0], &byte, 1), 1);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      c.action();
      done = true;
    });
    pollfd none = {-1, 0, 0};
    // A poll on no descriptors is a 200 ms sleep. The action must still be blocked after it.
    poll(&none, 0, 200);
    EXPECT_FALSE(done.load());
    // Closing the last write end gives the child end of file. It exits, which releases the lock,
    // and the worker can then finish.
    close(release[1]);
    worker.join();
    EXPECT_TRUE(done.load());
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(locked[0]);
  }
}

}  // namespace
