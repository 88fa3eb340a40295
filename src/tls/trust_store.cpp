#include "tls/trust_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "system/environment.h"
#include "system/files.h"
#include "tls/openssl_error.h"
#include "tls/system_trust.h"

namespace brivane {
namespace {

// Adds every certificate of a PEM file; at least one must be there. The file decides whom the
// run trusts, so it is read only when no other user could have written it.
Result<void> addPemFile(X509_STORE* store, const std::string& path) {
  TRY_ASSIGN(std::optional<InputFile> file, ReadInputFile(path, "the CA file"));
  if (!file) return Fail(path + ": " + std::strerror(ENOENT));
  const std::string_view text = file->content.View();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  if (!bio) return Fail(path + ": " + OpensslErrorText("out of memory"));
  int added = 0;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate of a system CA is harmless
    X509_free(cert);
    ++added;
  }
  unsigned long last = ERR_peek_last_error();
  // The end of the file shows as "no start line"; anything else is a broken file.
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return Fail(path + ": " + OpensslErrorText("no certificate found"));
  ERR_clear_error();
  if (added == 0) return Fail(path + ": no PEM certificate in the file");
  return {};
}

// A name c_rehash and update-ca-certificates give a CA: its subject's hash in eight lowercase hex
// digits, a dot and a number. In the file system's own characters, which on Windows are wide.
template <class Char>
bool isHashedName(std::basic_string_view<Char> name) {
  if (name.size() < 10 || name[8] != '.') return false;
  auto hex = [](Char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto digit = [](Char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit);
}

// Whether folder holds a CA under a hashed name. The first one ends the look, which on a
// maintained folder comes within the first few names.
bool holdsHashedNames(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path::string_type name = it->path().filename().native();
    if (isHashedName(std::basic_string_view<std::filesystem::path::value_type>(name))) return true;
  }
  return false;
}

// Whether the built-in folder can stand for the built-in bundle: it holds hashed names, and the
// bundle has not changed since the folder last did. update-ca-certificates rehashes the folder
// and then renames the new bundle into it; a bundle newer than the folder was edited in place (a
// CA appended by hand), and only reading it finds what was added. Two stats and a few names.
bool folderStandsForBundle(const std::string& folder, const std::string& bundle) {
  std::error_code error;
  const auto bundle_time = std::filesystem::last_write_time(bundle, error);
  if (!error) {
    const auto folder_time = std::filesystem::last_write_time(folder, error);
    if (error || bundle_time > folder_time) return false;
  }
  return holdsHashedNames(folder);
}

// The trusted CAs OpenSSL's default paths would give (the bundle and the hashed folders), with
// the built-in bundle read through the built-in folder where that folder is kept.
void addOpenSslPlaces(X509_STORE* store, const OpenSslCaPlaces& places) {
  X509_LOOKUP* folders = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  auto addFolders = [folders](const std::string& list) {
    if (folders) X509_LOOKUP_add_dir(folders, list.c_str(), X509_FILETYPE_PEM);
  };
  if (places.cert_file)
    X509_STORE_load_file(store, places.cert_file->c_str());
  else if (folderStandsForBundle(places.default_dir, places.default_file))
    addFolders(places.default_dir);
  else
    X509_STORE_load_file(store, places.default_file.c_str());
  addFolders(places.cert_dir.value_or(places.default_dir));  // the built-in one again is looked in once
  ERR_clear_error();
}

}  // namespace

std::string SystemCaBundle(const std::string& openssl_default, std::span<const char* const> candidates) {
  std::error_code error;
  if (std::filesystem::exists(openssl_default, error)) return openssl_default;
  for (const char* bundle : candidates)
    if (std::filesystem::is_regular_file(bundle, error)) return bundle;
  return openssl_default;
}

OpenSslCaPlaces OpenSslCaPlaces::Current() {
  OpenSslCaPlaces places;
  places.cert_file = EnvironmentVariable(X509_get_default_cert_file_env());
  places.cert_dir = EnvironmentVariable(X509_get_default_cert_dir_env());
  places.default_file = SystemCaBundle(X509_get_default_cert_file());
  places.default_dir = X509_get_default_cert_dir();
  return places;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::Load(const std::string& extra_ca_file) {
  return Load(extra_ca_file, OpenSslCaPlaces::Current());
}

Result<std::shared_ptr<const TrustStore>> TrustStore::Load(const std::string& extra_ca_file,
                                                           const OpenSslCaPlaces& places) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return Fail("trust store: " + OpensslErrorText("no certificate found"));
  std::shared_ptr<TrustStore> trust(new TrustStore(store, extra_ca_file));
  addOpenSslPlaces(store, places);
  AddPlatformTrustedRoots(store);
  if (!extra_ca_file.empty()) TRY(addPemFile(store, extra_ca_file));
  return std::shared_ptr<const TrustStore>(std::move(trust));
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

}  // namespace brivane
