/*
 * Tests the CMS envelope helpers and the sealed structured config entries built on them; the
 * helpers seal and open byte strings with the host certificate and key whose paths sit in the
 * config settings. The Cms fixture makes three self-signed pairs, two RSA and one EC, once per
 * suite in a shared temp dir. Each test picks a pair with Use, starting from the first RSA pair.
 * The tests cover round trips, exchange with the openssl command-line tool, the log line and
 * reason for each refusal, and an unusable certificate. EncryptedEntry adds a fresh config root
 * per test and checks storing, loading and failed sealing of an entry.
 */
#include "runtime/nvc_cms.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/nvc_dict.pb.h"
#include "runtime/nvc_log.h"
#include "support/nv_test_util.h"
#include "transport/nvc_config.h"
#include "transport/nvc_config_entry.h"

namespace {

using nv_test::CaptureLog;
using nv_test::ReadFile;
using nv_test::TempDir;
using nv_test::WriteFile;

// Paths of the PEM certificate and private key files, not their contents.
struct HostPair {
  std::string cert;
  std::string key;
};

// A self-signed host certificate and its key as PEM files named after `stem`.
HostPair MakeHostPair(const TempDir &dir, const std::string &stem, bool ec, long serial) {
  // The keys come from OpenSSL's one-call generators, 2048-bit RSA or a P-256 EC key; unique_ptr
  // owns both objects, so a throw below frees them.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("key generation failed");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from now for 3600 seconds, and because the issuer equals the subject
  // and the signature uses its own key, it is self-signed.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(stem.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("sign failed");

  HostPair pair{dir.At(stem + "_crt.pem"), dir.At(stem + "_key.pem")};
  // The BIO owners close the files when they leave scope at the return, so the PEM files are
  // complete by the time the caller uses the pair.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_out(BIO_new_file(pair.cert.c_str(), "w"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_out(BIO_new_file(pair.key.c_str(), "w"), BIO_free);
  if (!cert_out || !key_out || !PEM_write_bio_X509(cert_out.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    throw std::runtime_error("writing " + stem + " failed");
  }
  return pair;
}

// Copies the bytes through nvc_crypt_buffer_data, which yields the data pointer and length, so the
// result keeps embedded NULs.
std::string Bytes(const BUF_MEM *buffer) {
  size_t length = 0;
  const uint8_t *data = nvc_crypt_buffer_data(buffer, &length);
  return std::string(reinterpret_cast<const char *>(data), length);
}

using Buffer = std::unique_ptr<BUF_MEM, decltype(&nvc_crypt_buffer_free)>;

// Wraps the result so nvc_crypt_buffer_free releases it; a null pointer means the call failed.
Buffer Encode(const std::string &plain) {
  return Buffer(nvc_crypt_encode_bin(plain.data(), plain.size()), nvc_crypt_buffer_free);
}
Buffer Decode(const std::string &envelope) {
  return Buffer(nvc_crypt_decode_bin(envelope.data(), envelope.size()), nvc_crypt_buffer_free);
}

// The expected log prefix for a failed decode, up to the colon and space after the size, so tests
// can cut out the reason that follows.
std::string DecodeLine(size_t size) {
  return "NVC01701E [nvc_crypt_decode_bin] Failed to decode binary of size " +
         std::to_string(size) + ": ";
}
std::string EncodeLine(size_t size) {
  return "NVC01700E [nvc_crypt_encode_bin] Failed to encode binary of size " +
         std::to_string(size) + ": ";
}

// Runs an openssl command in dir, bounded in time; true when it exited 0.
bool RunOpenssl(const TempDir &dir, const std::string &arguments) {
  // Sends openssl's standard error to openssl.err in dir, which callers print on failure; timeout
  // ends a hung command after 30 seconds.
  std::string command = "cd '" + dir.path() + "' && timeout 30 openssl " + arguments +
                        " 2>openssl.err";
  return system(command.c_str()) == 0;
}

class Cms : public ::testing::Test {
 protected:
  // Key generation, 2048-bit RSA above all, is slow, so the pairs are made once for the whole
  // suite, with serials 1, 2 and 3.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    rsa_ = MakeHostPair(*dir_, "rsa", false, 1);
    other_rsa_ = MakeHostPair(*dir_, "other", false, 2);
    ec_ = MakeHostPair(*dir_, "ec", true, 3);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override { Use(rsa_.cert, rsa_.key); }
  // The settings keep the c_str pointers, so the paths are first copied into members, and those
  // members keep the pointers valid.
  void Use(const std::string &cert, const std::string &key) {
    cert_ = cert;
    key_ = key;
    nvc_config_get_settings()->host_cert_path = cert_.c_str();
    nvc_config_get_settings()->host_key_path = key_.c_str();
  }

  nv_test::SavedSettings saved_;
  std::string cert_, key_;
  inline static std::unique_ptr<TempDir> dir_;
  inline static HostPair rsa_, other_rsa_, ec_;
};

TEST_F(Cms, EveryByteStringComesBackForRsaAndEcHosts) {
  std::string binary(1000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  const std::vector<std::string> payloads = {"", "x", binary, std::string(100000, 'z')};
  // Empty, one-byte, 1000-byte binary and 100000-byte payloads go through both host types.
  for (const HostPair *pair : {&rsa_, &ec_}) {
    Use(pair->cert, pair->key);
    for (const std::string &plain : payloads) {
      SCOPED_TRACE(pair->cert + " size " + std::to_string(plain.size()));
      Buffer envelope = Encode(plain);
      ASSERT_TRUE(envelope);
      std::string der = Bytes(envelope.get());
      ASSERT_FALSE(der.empty());
      EXPECT_EQ(der[0], '\x30');  // a DER SEQUENCE, not PEM or S/MIME text
      // An empty or one-byte plaintext could turn up in the ciphertext by chance, so only longer
      // plaintexts are checked for absence.
      if (plain.size() > 1) {
        EXPECT_EQ(der.find(plain), std::string::npos);
      }
      Buffer back = Decode(der);
      ASSERT_TRUE(back);
      EXPECT_EQ(Bytes(back.get()), plain);
    }
  }
}

// The command-line tool stands in for any other CMS implementation: each side
// reads what the other wrote, and the envelope names the agreed cipher.
TEST_F(Cms, EnvelopeIsStandardCmsWithAes256Cbc) {
  // The 27 bytes include a NUL, a bare LF and a CR LF pair. Both openssl calls pass -binary so the
  // tool converts no line ends, and any altered byte shows as a mismatch.
  const std::string plain("settings\0with\nbinary\r\nbytes", 27);
  Buffer envelope = Encode(plain);
  ASSERT_TRUE(envelope);
  WriteFile(dir_->At("ours.der"), Bytes(envelope.get()));

  ASSERT_TRUE(RunOpenssl(*dir_, "cms -cmsout -print -inform DER -in ours.der -out ours.txt"))
      << ReadFile(dir_->At("openssl.err"));
  std::string printed = ReadFile(dir_->At("ours.txt"));
  EXPECT_NE(printed.find("pkcs7-envelopedData"), std::string::npos) << printed;
  EXPECT_NE(printed.find("aes-256-cbc"), std::string::npos) << printed;

  // Decrypting with the tool shows the envelope opens by standard means with the RSA pair; the
  // encrypt below swaps the roles, with AES-256 chosen on the tool's side.
  ASSERT_TRUE(RunOpenssl(*dir_, "cms -decrypt -binary -inform DER -in ours.der -recip rsa_crt.pem "
                                "-inkey rsa_key.pem -out ours.plain"))
      << ReadFile(dir_->At("openssl.err"));
  EXPECT_EQ(ReadFile(dir_->At("ours.plain")), plain);

  WriteFile(dir_->At("theirs.plain"), plain);
  ASSERT_TRUE(RunOpenssl(*dir_, "cms -encrypt -binary -aes256 -outform DER -in theirs.plain "
                                "-out theirs.der rsa_crt.pem"))
      << ReadFile(dir_->At("openssl.err"));
  Buffer back = Decode(ReadFile(dir_->At("theirs.der")));
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back.get()), plain);
}

TEST_F(Cms, DecodeRefusesWhatItCannotOpen) {
  Buffer envelope = Encode("secret settings");
  ASSERT_TRUE(envelope);
  const std::string der = Bytes(envelope.get());
  // The text after the size: exactly `text`, or OpenSSL's queued errors,
  // oldest first, holding `text`. OpenSSL queues nothing for some refusals
  // (no recipient for this host, empty input), and the line then ends there.
  struct Case {
    const char *label;
    const HostPair *cert;
    const HostPair *key;
    std::string input;
    bool from_openssl;
    const char *text;
  } cases[] = {
      {"key of another host", &rsa_, &other_rsa_, der, false,
       "Private key does not match certificate public key"},
      {"sealed to another host", &other_rsa_, &other_rsa_, der, false, ""},
      {"truncated", &rsa_, &rsa_, der.substr(0, der.size() / 2), true, ":not enough data"},
      {"DER but not CMS", &rsa_, &rsa_, std::string("\x30\x03\x02\x01\x05", 5), true,
       ":wrong tag; error:"},
      {"empty", &rsa_, &rsa_, "", false, ""},
  };
  // Each case sets its own certificate and key, captures the debug log of one decode and cuts the
  // reason from after the size prefix. Reasons marked from_openssl must start with "error:" and
  // contain the text; the others must equal the text plus a newline exactly.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Use(c.cert->cert, c.key->key);
    Buffer result(nullptr, nvc_crypt_buffer_free);
    std::string log = CaptureLog(nvc_log_level::debug, [&] { result = Decode(c.input); });
    EXPECT_FALSE(result);
    size_t at = log.find(DecodeLine(c.input.size()));
    ASSERT_NE(at, std::string::npos) << log;
    std::string reason = log.substr(at + DecodeLine(c.input.size()).size());
    if (c.from_openssl) {
      EXPECT_EQ(reason.rfind("error:", 0), 0u) << reason;
      EXPECT_NE(reason.find(c.text), std::string::npos) << reason;
    } else {
      EXPECT_EQ(reason, std::string(c.text) + "\n");
    }
  }
}

TEST_F(Cms, UnusableCertificateFailsBothWays) {
  // The encode runs with the good pair first, so the decode below gets a valid envelope and can
  // fail only through the certificate.
  Buffer envelope = Encode("sealed while the certificate was there");
  ASSERT_TRUE(envelope);
  const std::string der = Bytes(envelope.get());
  WriteFile(dir_->At("garbage_crt.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
  // Both a missing file and a PEM header with a non-base64 body make loading return null, and then
  // encode and decode each log their own failure line.
  for (const std::string &cert : {dir_->At("missing_crt.pem"), dir_->At("garbage_crt.pem")}) {
    SCOPED_TRACE(cert);
    Use(cert, rsa_.key);
    EXPECT_EQ(nvc_crypt_load_certificate(), nullptr);
    Buffer encoded(nullptr, nvc_crypt_buffer_free), decoded(nullptr, nvc_crypt_buffer_free);
    std::string log = CaptureLog(nvc_log_level::debug, [&] {
      encoded = Encode("abc");
      decoded = Decode(der);
    });
    EXPECT_FALSE(encoded);
    EXPECT_FALSE(decoded);
    EXPECT_NE(log.find(EncodeLine(3)), std::string::npos) << log;
    EXPECT_NE(log.find(DecodeLine(der.size())), std::string::npos) << log;
  }
  // The reason names the file, so the operator knows what to restore.
  Use(dir_->At("missing_crt.pem"), rsa_.key);
  std::string log = CaptureLog(nvc_log_level::debug, [&] { Encode("abc"); });
  EXPECT_NE(log.find("missing_crt.pem"), std::string::npos) << log;
}

// For a null buffer the data is null and the length is set to 0, overwriting the 99; freeing null
// is accepted.
TEST_F(Cms, NullBufferHasNoBytes) {
  size_t length = 99;
  EXPECT_EQ(nvc_crypt_buffer_data(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0u);
  nvc_crypt_buffer_free(nullptr);
}

// ---- structured settings entries ---------------------------------------------

class EncryptedEntry : public Cms {
 protected:
  void SetUp() override {
    Cms::SetUp();
    root_ = std::make_unique<TempDir>();
    // Points the first config root at a fresh temp dir and sets the second entry to null, so
    // entries land under the temp root at etc/NAME, where EntryFile looks.
    nvc_config_get_settings()->root_dirs[0] = const_cast<char *>(root_->path().c_str());
    nvc_config_get_settings()->root_dirs[1] = nullptr;
  }
  void TearDown() override { root_.reset(); }

  // Builds a one-element dict with key "api" and a string value; tests compare against its
  // serialized form.
  static nvc_dict::dict Secret(const char *text) {
    nvc_dict::dict dict;
    nvc_dict::elem *elem = dict.add_elem();
    elem->set_key("api");
    elem->mutable_value()->set_str(text);
    return dict;
  }
  std::string EntryFile() const { return root_->At("etc/secret.conf"); }

  std::unique_ptr<TempDir> root_;
};

TEST_F(EncryptedEntry, StoredSealedOwnerOnlyAndLoadedBack) {
  // With the last argument true the file holds an envelope: the value text is absent, the envelope
  // decodes to the dict's serialized bytes, and owner-only mode gives permissions 0600.
  ASSERT_TRUE(nvc_config_store_structured_entry("secret.conf", Secret("very-secret-value"),
                                                ZRT_CONFIG_MODE_OWNER_ONLY, true));
  std::string on_disk = ReadFile(EntryFile());
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(on_disk.find("very-secret-value"), std::string::npos);
  Buffer opened = Decode(on_disk);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened.get()), Secret("very-secret-value").SerializeAsString());
  struct stat info;
  ASSERT_EQ(stat(EntryFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  nvc_dict::dict loaded;
  // Loading with true opens the envelope and parses the dict back.
  ASSERT_TRUE(nvc_config_load_structured_entry("secret.conf", &loaded, true));
  ASSERT_EQ(loaded.elem_size(), 1);
  EXPECT_EQ(loaded.elem(0).value().str(), "very-secret-value");
}

TEST_F(EncryptedEntry, UnopenableEntryIsReportedAsUnparsable) {
  // A plain entry read as sealed, and a sealed one after the host pair changed.
  ASSERT_TRUE(nvc_config_store_structured_entry("plain.conf", Secret("in the clear")));
  ASSERT_TRUE(nvc_config_store_structured_entry("secret.conf", Secret("sealed"),
                                                ZRT_CONFIG_MODE_DEFAULT, true));
  Use(other_rsa_.cert, other_rsa_.key);
  for (const char *name : {"plain.conf", "secret.conf"}) {
    SCOPED_TRACE(name);
    nvc_dict::dict loaded;
    bool ok = true;
    std::string log = CaptureLog(nvc_log_level::debug, [&] {
      ok = nvc_config_load_structured_entry(name, &loaded, true);
    });
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("NVC01701E [nvc_crypt_decode_bin]"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("NVC00121E [nvc_config_load_structured_entry] Failed to parse "
                                   "structured config entry ") + name),
              std::string::npos)
        << log;
  }
}

TEST_F(EncryptedEntry, FailedSealingKeepsThePreviousEntry) {
  ASSERT_TRUE(nvc_config_store_structured_entry("secret.conf", Secret("old"),
                                                ZRT_CONFIG_MODE_DEFAULT, true));
  const std::string before = ReadFile(EntryFile());
  // A missing certificate makes sealing fail, and the file must keep its old bytes exactly,
  // neither truncated nor replaced.
  Use(dir_->At("missing_crt.pem"), rsa_.key);
  bool ok = true;
  std::string log = CaptureLog(nvc_log_level::debug, [&] {
    ok = nvc_config_store_structured_entry("secret.conf", Secret("new"),
                                           ZRT_CONFIG_MODE_DEFAULT, true);
  });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("NVC01700E [nvc_crypt_encode_bin]"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(EntryFile()), before);
}

}  // namespace
