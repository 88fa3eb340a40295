#include "devserver/development_certificate.h"

#include "system/files.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/build_config.h"
#include "file_text.h"
#include "pem_certificate.h"
#include "temporary_working_directory.h"
#include "tls/certificate_text.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh, empty working directory.
class CertificateFiles : public ::testing::Test {
 protected:
  void SetUp() override { workdir_.emplace("brivane-cert"); }
  void TearDown() override { workdir_.reset(); }


  std::optional<fakes::TemporaryWorkingDirectory> workdir_;
};

// What write puts into a memory BIO, as text.
template <class Write>
std::string pemText(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// Label and content of every PEM block in text.
std::vector<std::pair<std::string, std::string>> pemBlocks(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> blocks;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
    blocks.emplace_back(name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length)));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return blocks;
}

std::vector<std::pair<std::string, std::string>> nameEntries(const X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    entries.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))),
                         std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                     static_cast<std::size_t>(ASN1_STRING_length(value))));
  }
  return entries;
}

TEST_F(CertificateFiles, NewCertificateHoldsExactlyTheListedFields) {
  const std::string long_host(100, 'h');
  for (const std::string host : {"10.246.0.7", "myhost", long_host.c_str()}) {
    SCOPED_TRACE(host);
    fs::remove(kCertificateFileName);
    fs::remove(kKeyFileName);
    std::time_t before = std::time(nullptr);
    auto pair = LoadOrCreateCertificate(host);
    ASSERT_TRUE(pair) << pair.error().message;

    X509Ptr cert = fakes::CertificateFromPem(ReadFileText(kCertificateFileName));
    ASSERT_TRUE(cert);
    EXPECT_EQ(CertificateDer(cert.get()), CertificateDer(pair->certificate.get())) << "the returned certificate is the stored one";
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

    std::vector<std::pair<std::string, std::string>> subject = {
        {"C", "US"},
        {"ST", BRIVANE_PUBLISHER_STATE},
        {"L", BRIVANE_PUBLISHER_LOCALITY},
        {"O", "Marlowick Inc."},
        {"CN", host},
    };
    EXPECT_EQ(nameEntries(X509_get_subject_name(cert.get())), subject);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

    std::int64_t serial = -1;
    ASSERT_EQ(ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert.get())), 1);
    EXPECT_GE(serial, 0);

    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);
    ASN1_TIME* start = ASN1_TIME_set(nullptr, before);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, start, X509_get0_notBefore(cert.get())), 1);
    ASN1_TIME_free(start);
    EXPECT_EQ(days, 0);
    EXPECT_GE(seconds, 0) << "valid from the moment of creation";
    EXPECT_LE(seconds, 2);

    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
    ASSERT_NE(public_key, nullptr);
    char group[64] = {};
    std::size_t group_length = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group, sizeof group, &group_length), 1);
    EXPECT_STREQ(group, "prime256v1");

    // Key usage (critical), extended key usage (not critical), basic constraints (critical).
    ASSERT_EQ(X509_get_ext_count(cert.get()), 3) << "no SAN, key identifiers or other extensions";
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_key_identifier, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_authority_key_identifier, -1), -1);
    X509_EXTENSION* ku = X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), NID_key_usage, -1));
    X509_EXTENSION* eku = X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), NID_ext_key_usage, -1));
    X509_EXTENSION* bc = X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1));
    ASSERT_TRUE(ku && eku && bc);
    EXPECT_EQ(X509_EXTENSION_get_critical(ku), 1);
    EXPECT_EQ(X509_EXTENSION_get_critical(eku), 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(bc), 1);
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
    auto* eku_list = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(eku));
    ASSERT_NE(eku_list, nullptr);
    EXPECT_EQ(sk_ASN1_OBJECT_num(eku_list), 1);
    EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku_list, 0)), NID_server_auth);
    EXTENDED_KEY_USAGE_free(eku_list);
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(bc));
    ASSERT_NE(constraints, nullptr);
    EXPECT_EQ(constraints->ca, 0);
    EXPECT_EQ(constraints->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(constraints);

    // The stored key belongs to the certificate.
    EXPECT_EQ(X509_check_private_key(cert.get(), pair->key.get()), 1);
    std::string key_text = ReadFileText(kKeyFileName);
    BIO* bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
    EVP_PKEY* stored_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(stored_key, nullptr);
    EXPECT_EQ(X509_check_private_key(cert.get(), stored_key), 1);
    EVP_PKEY_free(stored_key);
  }
}

TEST_F(CertificateFiles, KeyFileHoldsOneSec1BlockReadableByTheOwnerOnly) {
  ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
  auto blocks = pemBlocks(ReadFileText(kKeyFileName));
  ASSERT_EQ(blocks.size(), 1u) << "the certificate block never goes into the key file";
  EXPECT_EQ(blocks[0].first, "EC PRIVATE KEY");
  const std::string& der = blocks[0].second;
  // ECPrivateKey: version 1, the 32-byte private value, the P-256 curve's name, the public key.
  ASSERT_GT(der.size(), 7u);
  EXPECT_EQ(der.substr(2, 5), std::string("\x02\x01\x01\x04\x20", 5));
  EXPECT_NE(der.find(std::string("\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 12)), std::string::npos);
  EXPECT_NE(der.find(std::string("\xa1\x44\x03\x42\x00\x04", 6)), std::string::npos);

  struct stat st {};
  ASSERT_EQ(stat(kKeyFileName, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cert_blocks = pemBlocks(ReadFileText(kCertificateFileName));
  ASSERT_EQ(cert_blocks.size(), 1u);
  EXPECT_EQ(cert_blocks[0].first, "CERTIFICATE");
}

TEST_F(CertificateFiles, OverwrittenKeyFileBecomesOwnerOnly) {
  WriteFileText(kKeyFileName, "old");
  fs::permissions(kKeyFileName, fs::perms(0644));
  PKeyPtr key(EVP_EC_gen("P-256"));
  std::string buffer;
  ASSERT_TRUE(CreateKey(buffer, key.get()));
  struct stat st {};
  ASSERT_EQ(stat(kKeyFileName, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileText(kKeyFileName), buffer);
}

TEST_F(CertificateFiles, BothFilesPresentAreReusedUnchanged) {
  ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
  std::string cert_text = ReadFileText(kCertificateFileName);
  std::string key_text = ReadFileText(kKeyFileName);

  // A different host address does not matter: the stored pair is used as it is.
  auto again = LoadOrCreateCertificate("10.246.9.9");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(ReadFileText(kCertificateFileName), cert_text);
  EXPECT_EQ(ReadFileText(kKeyFileName), key_text);
  X509Ptr stored = fakes::CertificateFromPem(cert_text);
  EXPECT_EQ(CertificateDer(again->certificate.get()), CertificateDer(stored.get()));
  EXPECT_EQ(X509_check_private_key(again->certificate.get(), again->key.get()), 1);
}

TEST_F(CertificateFiles, StoredFilesAreReadByTheirFirstBlockWhateverItsLabel) {
  ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
  auto relabel = [](const std::string& text, const std::string& from, const std::string& to) {
    std::string out = text;
    for (const char* edge : {"-----BEGIN ", "-----END "}) {
      std::size_t at = out.find(edge + from);
      out.replace(at + std::strlen(edge), from.size(), to);
    }
    return out;
  };
  std::string key_text = ReadFileText(kKeyFileName);
  std::string cert_text = ReadFileText(kCertificateFileName);
  // Another key block after the first one, and text before it, change nothing.
  PKeyPtr other(EVP_EC_gen("P-256"));
  std::string other_key = pemText([&](BIO* bio) {
    PEM_write_bio_PrivateKey_traditional(bio, other.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  ASSERT_NE(other_key.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  WriteFileText(kKeyFileName, "a note\n" + relabel(key_text, "EC PRIVATE KEY", "PRIVATE KEY") + other_key);
  WriteFileText(kCertificateFileName, relabel(cert_text, "CERTIFICATE", "X509 CERTIFICATE"));

  auto pair = LoadOrCreateCertificate("10.246.0.7");
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(CertificateDer(pair->certificate.get()), CertificateDer(fakes::CertificateFromPem(cert_text).get()));
  EXPECT_EQ(X509_check_private_key(pair->certificate.get(), pair->key.get()), 1);
}

TEST_F(CertificateFiles, OneFileAloneIsReplacedByANewPair) {
  for (const char* alone : {kCertificateFileName, kKeyFileName}) {
    SCOPED_TRACE(alone);
    ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
    std::string old_text = ReadFileText(alone);
    fs::remove(alone == std::string(kCertificateFileName) ? kKeyFileName : kCertificateFileName);

    auto pair = LoadOrCreateCertificate("10.246.0.8");
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_NE(ReadFileText(alone), old_text);
    X509Ptr cert = fakes::CertificateFromPem(ReadFileText(kCertificateFileName));
    ASSERT_TRUE(cert);
    EXPECT_EQ(nameEntries(X509_get_subject_name(cert.get())).back().second, "10.246.0.8");
    EXPECT_EQ(X509_check_private_key(cert.get(), pair->key.get()), 1);
    fs::remove(kCertificateFileName);
    fs::remove(kKeyFileName);
  }
}

TEST_F(CertificateFiles, DirectoryAloneInAFilesPlaceIsRefusedAndKept) {
  // Empty or not, a directory is not the tool's to remove, and no new file goes beside it.
  fs::create_directory(kKeyFileName);
  auto pair = LoadOrCreateCertificate("10.246.0.7");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message,
            "./brn_server.key is a directory, not a regular file: remove it or replace it with the key file");
  EXPECT_TRUE(fs::is_directory(kKeyFileName));
  EXPECT_FALSE(fs::exists(kCertificateFileName));
  fs::remove(kKeyFileName);

  fs::create_directories(std::string(kCertificateFileName) + "/inside");
  pair = LoadOrCreateCertificate("10.246.0.7");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message,
            "./brn_server.crt is a directory, not a regular file: remove it or replace it with the certificate file");
  EXPECT_TRUE(fs::is_directory(std::string(kCertificateFileName) + "/inside"));
  EXPECT_FALSE(fs::exists(kKeyFileName));
}

TEST_F(CertificateFiles, UnusableStoredFilesFailAndStayAsTheyAre) {
  // A PKCS #8 key is a valid key, but not in the SEC 1 form this file holds.
  PKeyPtr key(EVP_EC_gen("P-256"));
  std::string pkcs8 = pemText([&](BIO* bio) {
    PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });

  struct Case {
    const char* name;
    std::string key_text;
    std::string cert_text;  // empty: a valid certificate
  } cases[] = {
      {"key without PEM block", "not a key\n", ""},
      {"PKCS #8 key", pkcs8, ""},
      {"certificate without PEM block", "", "-----BEGIN CERTIFICATE-----\n"},
      {"garbage certificate", "", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
    if (!c.key_text.empty()) WriteFileText(kKeyFileName, c.key_text);
    if (!c.cert_text.empty()) WriteFileText(kCertificateFileName, c.cert_text);
    std::string key_before = ReadFileText(kKeyFileName);
    std::string cert_before = ReadFileText(kCertificateFileName);

    auto pair = LoadOrCreateCertificate("10.246.0.7");
    ASSERT_FALSE(pair);
    EXPECT_FALSE(pair.error().message.empty());
    EXPECT_EQ(ReadFileText(kKeyFileName), key_before);
    EXPECT_EQ(ReadFileText(kCertificateFileName), cert_before);
    fs::remove(kCertificateFileName);
    fs::remove(kKeyFileName);
  }
}

TEST_F(CertificateFiles, DirectoryInPlaceOfTheCertificateIsRefused) {
  fs::create_directory(kCertificateFileName);
  PKeyPtr key(EVP_EC_gen("P-256"));
  std::string buffer;
  ASSERT_TRUE(CreateKey(buffer, key.get()));
  auto pair = LoadOrCreateCertificate("10.246.0.7");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message,
            "./brn_server.crt is a directory, not a regular file: remove it or replace it with the certificate file");
  EXPECT_TRUE(fs::is_directory(kCertificateFileName));
}

// Whoever could write either file would choose the key the server proves itself with.
TEST_F(CertificateFiles, StoredFilesOthersCouldHaveWrittenAreRefusedAndKept) {
  const std::string others = ", who may have put anything in it: check it, then ";
  struct Case {
    const char* name;
    const char* file;
    mode_t mode;
    bool other_owner;
    std::string error;
  } cases[] = {
      {"key writable by the group", kKeyFileName, 0620, false,
       "./brn_server.key can be written by other users (mode 0620)" + others + "run chmod go-w ./brn_server.key"},
      {"certificate writable by everyone", kCertificateFileName, 0666, false,
       "./brn_server.crt can be written by other users (mode 0666)" + others + "run chmod go-w ./brn_server.crt"},
      {"another user's key", kKeyFileName, 0600, true,
       "./brn_server.key belongs to another user (uid 65534)" + others +
           "make it yours (chown) or replace it with the key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && geteuid() != 0) continue;  // only root gives a file away
    ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
    ASSERT_EQ(chmod(c.file, c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(c.file, 65534, 65534), 0);
    }
    const std::string key_before = ReadFileText(kKeyFileName);
    const std::string cert_before = ReadFileText(kCertificateFileName);

    auto pair = LoadOrCreateCertificate("10.246.0.7");
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, c.error);
    EXPECT_EQ(ReadFileText(kKeyFileName), key_before) << "no new pair in its place";
    EXPECT_EQ(ReadFileText(kCertificateFileName), cert_before);
    fs::remove(kCertificateFileName);
    fs::remove(kKeyFileName);
  }
}

TEST_F(CertificateFiles, TheToolsOwnPairPassesItsChecksWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    mode_t previous = umask(mask);
    auto made = LoadOrCreateCertificate("10.246.0.7");
    umask(previous);
    ASSERT_TRUE(made) << made.error().message;
    auto loaded = LoadOrCreateCertificate("10.246.0.7");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(CertificateDer(loaded->certificate.get()), CertificateDer(made->certificate.get()));
    fs::remove(kCertificateFileName);
    fs::remove(kKeyFileName);
  }
}

TEST_F(CertificateFiles, AKeyThatIsNotTheCertificatesIsRefusedAndKept) {
  ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
  PKeyPtr other(EVP_EC_gen("P-256"));
  std::string buffer;
  ASSERT_TRUE(CreateKey(buffer, other.get()));
  const std::string cert_before = ReadFileText(kCertificateFileName);

  auto pair = LoadOrCreateCertificate("10.246.0.7");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message,
            "./brn_server.crt and ./brn_server.key are not a pair: the key is not the certificate's; remove both, "
            "and a new pair is made");
  EXPECT_EQ(ReadFileText(kKeyFileName), buffer) << "neither file is replaced";
  EXPECT_EQ(ReadFileText(kCertificateFileName), cert_before);
}

// Runs started together in one directory, the first ones there: whichever makes the pair, every
// run serves the one that ends up stored, and its key is the certificate's.
TEST_F(CertificateFiles, RunsStartedTogetherAllServeTheOnePairStored) {
  constexpr int kRuns = 8;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::latch start(kRuns);
    std::vector<Result<CertificateAndKey>> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&start, &results, i] {
        start.arrive_and_wait();
        results[i] = LoadOrCreateCertificate("10.246.0.7");
      });
    }
    for (auto& run : runs) run.join();

    X509Ptr stored = fakes::CertificateFromPem(ReadFileText(kCertificateFileName));
    ASSERT_TRUE(stored);
    const std::string key_text = ReadFileText(kKeyFileName);
    BIO* bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
    PKeyPtr stored_key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(stored_key);
    EXPECT_EQ(X509_check_private_key(stored.get(), stored_key.get()), 1) << "the stored key is the certificate's";
    for (int i = 0; i < kRuns; ++i) {
      ASSERT_TRUE(results[i]) << "run " << i << ": " << results[i].error().message;
      EXPECT_TRUE(CertificateDer(results[i]->certificate.get()) == CertificateDer(stored.get())) << "run " << i;
      EXPECT_EQ(EVP_PKEY_eq(results[i]->key.get(), stored_key.get()), 1) << "run " << i;
    }
    fs::remove(kCertificateFileName);
    fs::remove(kKeyFileName);
  }
}

TEST_F(CertificateFiles, FileExistsIsFalseOnlyForAMissingPath) {
  WriteFileText("file", "x");
  fs::create_directory("dir");
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {
      {"missing", false},
      {"file", true},
      {"dir", true},
      {"file/below", true},  // "not a directory" is not "does not exist"
  };
  for (const auto& c : cases) EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
}

}  // namespace
}  // namespace brivane
