// The development server's certificate and key files when the disk fills up, when the names hold
// links or special files, and under any umask. Runs in a private mount namespace as root
// (tests/netns_run.sh), so that a small tmpfs can stand for a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>

#include "devserver/development_certificate.h"
#include "file_text.h"
#include "pem_certificate.h"
#include "temporary_working_directory.h"
#include "tls/certificate_text.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;


// The pair in the working directory is complete and is the one returned.
void ExpectStoredPair(const CertificateAndKey& pair) {
  X509Ptr cert = fakes::CertificateFromPem(ReadFileText(kCertificateFileName));
  ASSERT_TRUE(cert) << "a whole certificate in " << kCertificateFileName;
  EXPECT_EQ(CertificateDer(cert.get()), CertificateDer(pair.certificate.get()));
  std::string key_text = ReadFileText(kKeyFileName);
  BIO* bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(key) << "a whole key in " << kKeyFileName;
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pair.key.get()), 1);
}

mode_t permissions(const char* path) {
  struct stat st {};
  EXPECT_EQ(lstat(path, &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test in a fresh, empty working directory, on a small tmpfs when it asks for one.
class CertificateFilesOnDisk : public ::testing::Test {
 protected:
  void SetUp() override { workdir_.emplace("brivane-cert-files"); }
  void TearDown() override {
    if (mounted_) {
      fs::current_path(workdir_->Previous());
      EXPECT_EQ(umount2(workdir_->Path().c_str(), MNT_DETACH), 0);
    }
    workdir_.reset();
  }

  // A tmpfs of `pages` pages as the working directory.
  void MountTmpfs(long pages) {
    fs::current_path(workdir_->Previous());
    std::string options = "size=" + std::to_string(pages * page_);
    ASSERT_EQ(mount("tmpfs", workdir_->Path().c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
    fs::current_path(workdir_->Path());  // the mount, not the directory below it
  }

  // Everything in the working directory but the pair's lock file, which stays once made (see
  // ModesAreSetWhateverTheUmask): a temporary file left behind shows here.
  static Names Entries() {
    Names names;
    for (const auto& entry : fs::directory_iterator(".")) names.insert(entry.path().filename().string());
    names.erase(kPairLockFileName);
    return names;
  }

  const long page_ = sysconf(_SC_PAGESIZE);
  std::optional<fakes::TemporaryWorkingDirectory> workdir_;
  bool mounted_ = false;
};

TEST_F(CertificateFilesOnDisk, FullDiskLeavesNoPartOfAFileAndTheNextRunSucceeds) {
  // Each file is smaller than a page; the filler leaves free_pages of the four.
  MountTmpfs(4);
  struct Case {
    const char* name;
    long free_pages;
    std::string error;
    Names left;
  } cases[] = {
      {"no room for the certificate", 0, "write ./brn_server.crt: No space left on device", {"filler"}},
      // The certificate is written first and stays alone, in full; the next run replaces it.
      {"room for the certificate only",
       1,
       "write ./brn_server.key: No space left on device",
       {"filler", kCertificateFileName}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileText("filler", std::string(static_cast<std::size_t>((4 - c.free_pages) * page_), 'f'));
    auto failed = LoadOrCreateCertificate("10.246.0.7");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(Entries(), c.left) << "no empty, partial or temporary file";
    if (c.left.contains(kCertificateFileName)) {
      EXPECT_TRUE(fakes::CertificateFromPem(ReadFileText(kCertificateFileName)));
    }

    fs::remove("filler");
    auto pair = LoadOrCreateCertificate("10.246.0.8");
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(Entries(), (Names{kCertificateFileName, kKeyFileName}));
    ExpectStoredPair(*pair);
    fs::remove(kCertificateFileName);
    fs::remove(kKeyFileName);
  }
}

TEST_F(CertificateFilesOnDisk, LinkAtANameIsNeitherFollowedNorRemovedWhenWriting) {
  // A stored pair elsewhere, for links to point at.
  ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
  fs::create_directory("store");
  fs::rename(kCertificateFileName, std::string("store/") + kCertificateFileName);
  fs::rename(kKeyFileName, std::string("store/") + kKeyFileName);
  std::map<std::string, std::string> stored = {{kCertificateFileName, ReadFileText(std::string("store/") + kCertificateFileName)},
                                               {kKeyFileName, ReadFileText(std::string("store/") + kKeyFileName)}};
  PKeyPtr other_key(EVP_EC_gen("P-256"));

  const std::string cert_link =
      "./brn_server.crt is a symbolic link, not a regular file: remove it or replace it with the certificate "
      "file";
  const std::string key_link =
      "./brn_server.key is a symbolic link, not a regular file: remove it or replace it with the key file";
  struct Case {
    const char* link;
    const char* other;
    std::string target;
    std::string error;
  } cases[] = {
      {kCertificateFileName, kKeyFileName, "store/absent.crt", cert_link},
      {kKeyFileName, kCertificateFileName, "store/absent.key", key_link},
      {kCertificateFileName, kKeyFileName, std::string("store/") + kCertificateFileName, cert_link},
      {kKeyFileName, kCertificateFileName, std::string("store/") + kKeyFileName, key_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    bool dangling = !fs::exists(c.target);
    fs::create_symlink(c.target, c.link);
    auto expect_untouched = [&] {
      EXPECT_TRUE(fs::is_symlink(c.link));
      EXPECT_EQ(fs::read_symlink(c.link), c.target);
      if (dangling) {
        EXPECT_FALSE(fs::exists(c.target)) << "the link's target is not created";
      }
      for (const auto& [name, text] : stored) EXPECT_EQ(ReadFileText("store/" + name), text);
      EXPECT_EQ(Entries(), (Names{"store", c.link}));
    };

    // With the other file missing a new pair would be made: refused before anything is written.
    auto pair = LoadOrCreateCertificate("10.246.0.7");
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, c.error);
    expect_untouched();

    // Writing that one file directly is refused the same way.
    std::string buffer;
    std::string refusal;
    if (c.link == std::string(kCertificateFileName)) {
      auto written = CreateCertificate(buffer, other_key.get(), "10.246.0.7");
      if (!written) refusal = written.error().message;
    } else {
      auto written = CreateKey(buffer, other_key.get());
      if (!written) refusal = written.error().message;
    }
    EXPECT_EQ(refusal, c.error);
    expect_untouched();

    // Only writing refuses links: a pair already in place is loaded through them.
    if (!dangling) {
      WriteFileText(c.other, stored[c.other]);
      auto loaded = LoadOrCreateCertificate("10.246.0.7");
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(CertificateDer(loaded->certificate.get()), CertificateDer(fakes::CertificateFromPem(stored[kCertificateFileName]).get()));
      EXPECT_TRUE(fs::is_symlink(c.link));
      EXPECT_EQ(ReadFileText(c.other), stored[c.other]);
      fs::remove(c.other);
    }
    fs::remove(c.link);
  }
}

// Runs LoadOrCreateCertificate on another thread. Opening a FIFO for reading waits for a writer:
// should the call hang on the one at fifo, opening it for writing lets the call go on, so that
// the test fails instead of never ending.
Result<CertificateAndKey> LoadOrCreateWithin(std::chrono::seconds limit, const char* fifo) {
  auto call = std::async(std::launch::async, [] { return LoadOrCreateCertificate("10.246.0.7"); });
  if (call.wait_for(limit) == std::future_status::timeout) {
    ADD_FAILURE() << "waited on the FIFO at " << fifo;
    int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  return call.get();
}

TEST_F(CertificateFilesOnDisk, FifoOrDirectoryAtANameIsRefusedAndKept) {
  ASSERT_TRUE(LoadOrCreateCertificate("10.246.0.7"));
  std::map<std::string, std::string> stored = {{kCertificateFileName, ReadFileText(kCertificateFileName)},
                                               {kKeyFileName, ReadFileText(kKeyFileName)}};
  fs::remove(kCertificateFileName);
  fs::remove(kKeyFileName);
  const std::string cert_fifo =
      "./brn_server.crt is a FIFO, not a regular file: remove it or replace it with the certificate file";
  const std::string key_fifo =
      "./brn_server.key is a FIFO, not a regular file: remove it or replace it with the key file";

  struct Case {
    const char* name;
    bool fifo;  // or a directory
    bool other_present;
    std::string error;
  } cases[] = {
      // Alone, the name would be cleared for a new pair.
      {kCertificateFileName, true, false, cert_fifo},
      {kKeyFileName, true, false, key_fifo},
      // Beside the other file, the pair would be loaded.
      {kCertificateFileName, true, true, cert_fifo},
      {kKeyFileName, true, true, key_fifo},
      {kCertificateFileName, false, true,
       "./brn_server.crt is a directory, not a regular file: remove it or replace it with the certificate file"},
  };
  for (const auto& c : cases) {
    const char* other = c.name == std::string(kCertificateFileName) ? kKeyFileName : kCertificateFileName;
    SCOPED_TRACE(std::string(c.fifo ? "FIFO" : "directory") + " at " + c.name +
                 (c.other_present ? " beside " : " without ") + other);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(c.name, 0644), 0);
    } else {
      fs::create_directory(c.name);
    }
    if (c.other_present) WriteFileText(other, stored[other]);

    auto pair = LoadOrCreateWithin(std::chrono::seconds(10), c.name);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, c.error);
    EXPECT_EQ(fs::status(c.name).type(), c.fifo ? fs::file_type::fifo : fs::file_type::directory);
    if (c.other_present) {
      EXPECT_EQ(ReadFileText(other), stored[other]);
      EXPECT_EQ(Entries(), (Names{kCertificateFileName, kKeyFileName}));
    } else {
      EXPECT_EQ(Entries(), (Names{c.name})) << "nothing is written beside it";
    }
    fs::remove(c.name);
    fs::remove(other);
  }
}

TEST_F(CertificateFilesOnDisk, ModesAreSetWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    mode_t previous = umask(mask);
    auto pair = LoadOrCreateCertificate("10.246.0.7");
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(permissions(kCertificateFileName), 0644u);
    EXPECT_EQ(permissions(kKeyFileName), 0600u);
    EXPECT_EQ(permissions(kPairLockFileName), 0600u);
    EXPECT_EQ(fs::file_size(kPairLockFileName), 0u);
    EXPECT_EQ(Entries(), (Names{kCertificateFileName, kKeyFileName})) << "no temporary file left";

    // Files written over get the modes too, not the ones they had.
    ASSERT_EQ(chmod(kCertificateFileName, 0600), 0);
    ASSERT_EQ(chmod(kKeyFileName, 0666), 0);
    std::string buffer;
    ASSERT_TRUE(CreateCertificate(buffer, pair->key.get(), "10.246.0.7"));
    buffer.clear();
    ASSERT_TRUE(CreateKey(buffer, pair->key.get()));
    EXPECT_EQ(permissions(kCertificateFileName), 0644u);
    EXPECT_EQ(permissions(kKeyFileName), 0600u);
    EXPECT_EQ(Entries(), (Names{kCertificateFileName, kKeyFileName}));

    umask(previous);
    fs::remove(kCertificateFileName);
    fs::remove(kKeyFileName);
    fs::remove(kPairLockFileName);
  }
}

}  // namespace
}  // namespace brivane
