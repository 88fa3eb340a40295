// Where the trust store finds the system's CAs: the hashed folder, read as chains need it, stands
// for the bundle, which is parsed whole only when no folder is kept or the bundle changed after
// it; SSL_CERT_FILE and SSL_CERT_DIR replace the built-in places as they do for OpenSSL.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temporary_working_directory.h"
#include "ca_places.h"
#include "devserver/development_certificate.h"
#include "scoped_variable.h"
#include "test_certificate.h"
#include "tls/system_trust.h"
#include "tls/trust_store.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using fakes::ScopedVariable;
using fakes::SelfSignedCert;
using tlstest::ParsedCertificates;
using tlstest::Verify;

// A chain from "system-ca", the CA "other-ca" that signed nothing, and the places a system could
// keep them in.
class CaPlacesTest : public ::testing::Test {
 protected:
  CaPlacesTest() {
    tlstest::WriteBundle(at("bundle.crt"), {other_ca.cert.get(), system_ca.cert.get()});
    tlstest::WriteBundle(at("other-bundle.crt"), {other_ca.cert.get()});
    tlstest::WriteBundle(at("edited-bundle.crt"), {other_ca.cert.get(), system_ca.cert.get()});
    tlstest::WriteHashedFolder(at("hashed"), {system_ca.cert.get()});
    tlstest::WriteHashedFolder(at("other-hashed"), {other_ca.cert.get()});
    // A folder of PEM files that nobody hashed: no name OpenSSL could look a CA up by.
    fs::create_directories(at("unhashed"));
    WriteFileText(fs::path(at("unhashed")) / "system-ca.pem", system_ca.Pem());
    WriteFileText(fs::path(at("unhashed")) / "README", "certificates\n");
    // As update-ca-certificates leaves them, the bundles no newer than the folders; but for one
    // that was edited afterwards.
    const auto folders_changed = fs::file_time_type::clock::now();
    for (const char* folder : {"hashed", "other-hashed", "unhashed"}) fs::last_write_time(at(folder), folders_changed);
    for (const char* bundle : {"bundle.crt", "other-bundle.crt"})
      fs::last_write_time(at(bundle), folders_changed - std::chrono::hours(1));
    fs::last_write_time(at("edited-bundle.crt"), folders_changed + std::chrono::seconds(1));
  }

  std::string at(const std::string& name) const { return (directory.Path() / name).string(); }

  fakes::TemporaryDirectory directory{"brivane-ca-places"};
  SelfSignedCert system_ca{"system-ca", nullptr, "", true};
  SelfSignedCert other_ca{"other-ca", nullptr, "", true};
  SelfSignedCert leaf{"vcenter.example", &system_ca};
};

TEST_F(CaPlacesTest, ReadsTheHashedFolderForTheBundleAndHonoursTheVariables) {
  struct Case {
    const char* what;
    std::optional<std::string> cert_file, cert_dir;
    std::string default_file, default_dir;
    bool verifies;
    int parsed;  // certificates in the store before any verification
  };
  const Case cases[] = {
      {"the built-in folder, kept, in place of the bundle", {}, {}, "bundle.crt", "hashed", true, 0},
      // Had the bundle been read, its system-ca would verify the chain.
      {"the bundle is not read beside a kept folder", {}, {}, "bundle.crt", "other-hashed", false, 0},
      {"a bundle edited after the folder is read", {}, {}, "edited-bundle.crt", "other-hashed", true, 2},
      {"a built-in folder without hashed names: the bundle", {}, {}, "bundle.crt", "unhashed", true, 2},
      {"no built-in folder: the bundle", {}, {}, "bundle.crt", "no-such-folder", true, 2},
      {"SSL_CERT_DIR alone", {}, "hashed", "no-such.crt", "no-such-folder", true, 0},
      {"SSL_CERT_DIR, a list", {}, at("other-hashed") + ":" + at("hashed"), "no-such.crt", "no-such-folder", true, 0},
      // OpenSSL keeps the built-in bundle beside SSL_CERT_DIR; the kept folder stands for it.
      {"SSL_CERT_DIR beside the built-in folder", {}, "other-hashed", "bundle.crt", "hashed", true, 0},
      {"SSL_CERT_FILE alone", "bundle.crt", {}, "no-such.crt", "no-such-folder", true, 2},
      {"SSL_CERT_FILE replaces the bundle", "other-bundle.crt", {}, "bundle.crt", "unhashed", false, 1},
      {"SSL_CERT_FILE beside the built-in folder", "other-bundle.crt", {}, "no-such.crt", "hashed", true, 1},
      {"SSL_CERT_FILE and SSL_CERT_DIR replace both", "other-bundle.crt", "other-hashed", "bundle.crt", "hashed",
       false, 1},
      {"nothing anywhere", {}, {}, "no-such.crt", "no-such-folder", false, 0},
  };
  // Names are in the temporary folder unless they are a list already.
  auto place = [this](const std::string& name) { return name.find(':') == std::string::npos ? at(name) : name; };
  for (const Case& c : cases) {
    OpenSslCaPlaces places;
    if (c.cert_file) places.cert_file = place(*c.cert_file);
    if (c.cert_dir) places.cert_dir = place(*c.cert_dir);
    places.default_file = place(c.default_file);
    places.default_dir = place(c.default_dir);
    auto trust = TrustStore::Load("", places);
    ASSERT_TRUE(trust) << c.what << ": " << trust.error().message;
    X509_STORE* store = (*trust)->Store();
    EXPECT_EQ(ParsedCertificates(store), c.parsed) << c.what;
    const std::string why = Verify(store, leaf.cert.get());
    EXPECT_EQ(why.empty(), c.verifies) << c.what << ": " << (why.empty() ? "verified" : why);
  }
}

TEST_F(CaPlacesTest, TheCaFileCountsBesideAHashedFolder) {
  OpenSslCaPlaces places{{}, {}, at("no-such.crt"), at("other-hashed")};
  auto trust = TrustStore::Load(tlstest::WriteBundle(at("ca-file.crt"), {system_ca.cert.get()}).string(), places);
  ASSERT_TRUE(trust) << trust.error().message;
  EXPECT_EQ(Verify((*trust)->Store(), leaf.cert.get()), "");
}

// A program with its own OpenSSL looks for the bundle where Debian keeps it; on another
// distribution the first of its well-known bundles that is there stands in.
TEST_F(CaPlacesTest, TheSystemBundleIsOpenSslsOrTheFirstWellKnownOneThatIsThere) {
  const std::string missing = at("no-such.crt"), first = at("bundle.crt"), second = at("other-bundle.crt");
  const std::string folder = at("hashed");
  struct Case {
    const char* what;
    std::string openssl_default;
    std::vector<const char*> candidates;
    std::string expected;
  } cases[] = {
      {"OpenSSL's own is there", second, {first.c_str()}, second},
      {"the first well-known one that is there", missing, {missing.c_str(), second.c_str(), first.c_str()}, second},
      {"a folder is no bundle", missing, {folder.c_str(), first.c_str()}, first},
      {"none is there: OpenSSL's own stands", missing, {missing.c_str()}, missing},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemCaBundle(c.openssl_default, c.candidates), c.expected) << c.what;
}

// Through the process's own variables, as an operator sets them; each test puts them back.
TEST_F(CaPlacesTest, TheEnvironmentNamesTheFileOrTheFolder) {
  struct Case {
    const char* what;
    std::optional<std::string> cert_file, cert_dir;
  };
  const Case cases[] = {
      {"SSL_CERT_DIR", {}, at("hashed")},
      {"SSL_CERT_FILE", at("bundle.crt"), {}},
      {"SSL_CERT_FILE and SSL_CERT_DIR, each with another CA", at("other-bundle.crt"), at("hashed")},
  };
  for (const Case& c : cases) {
    ScopedVariable file("SSL_CERT_FILE", c.cert_file);
    ScopedVariable dir("SSL_CERT_DIR", c.cert_dir);
    auto trust = TrustStore::Load();
    ASSERT_TRUE(trust) << c.what << ": " << trust.error().message;
    EXPECT_EQ(Verify((*trust)->Store(), leaf.cert.get()), "") << c.what;
  }
}

// This machine's own store, with neither variable set: nothing is parsed up front, and every CA of
// the system bundle is reached through the folder as the issuer of itself, as it is through the
// bundle. (Two roots of one name and no key identifier fail both ways, so the two are compared.)
TEST(SystemTrustStore, TheFolderReachesWhatTheBundleDoesWithoutParsingItUpFront) {
  ScopedVariable file("SSL_CERT_FILE", std::nullopt);
  ScopedVariable dir("SSL_CERT_DIR", std::nullopt);
  std::error_code ignored;
  bool hashed = false;
  for (const auto& entry : fs::directory_iterator(X509_get_default_cert_dir(), ignored))
    hashed = hashed || entry.path().extension() == ".0";
  if (!hashed) GTEST_SKIP() << X509_get_default_cert_dir() << " holds no hashed names (no ca-certificates?)";

  auto trust = TrustStore::Load();
  ASSERT_TRUE(trust) << trust.error().message;
  X509_STORE* store = (*trust)->Store();
  EXPECT_EQ(ParsedCertificates(store), 0);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> bundle_store(X509_STORE_new(), &X509_STORE_free);
  ASSERT_EQ(X509_STORE_load_file(bundle_store.get(), X509_get_default_cert_file()), 1);

  std::unique_ptr<FILE, decltype(&std::fclose)> bundle(std::fopen(X509_get_default_cert_file(), "r"), &std::fclose);
  ASSERT_TRUE(bundle) << X509_get_default_cert_file();
  int reached = 0;
  while (X509Ptr ca{PEM_read_X509(bundle.get(), nullptr, nullptr, nullptr)}) {
    char name[256] = {};
    X509_NAME_oneline(X509_get_subject_name(ca.get()), name, sizeof name);
    const std::string through_folder = Verify(store, ca.get(), /*check_time=*/false);
    EXPECT_EQ(through_folder, Verify(bundle_store.get(), ca.get(), /*check_time=*/false)) << name;
    if (through_folder.empty()) ++reached;
  }
  EXPECT_GT(reached, 10) << "a system bundle of a handful of CAs";
  EXPECT_GT(ParsedCertificates(store), 0) << "what the folder gave is kept for the next chain";
}

}  // namespace
}  // namespace brivane
