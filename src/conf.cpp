#include "conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>

#include "console.h"
#include "log_adapter.h"

namespace brivane {
namespace {

constexpr const char* CONF_FILE_NAME = "vmware.json";
// Examples shown in the prompts.
constexpr const char* EXAMPLE_HOST = "vcenter.example.com";
constexpr const char* EXAMPLE_ACCOUNT = "administrator@VSPHERE.LOCAL";

std::string errnoText(int error) { return std::strerror(error); }

std::string absolutePath(const std::string& name) {
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return name;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd == "/" ? "/" + name : cwd + "/" + name;
}

Result<std::string> readAll(int fd) {
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + std::string(CONF_FILE_NAME) + ": " + errnoText(errno));
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

struct Member {
  std::string_view key;
  std::string ConfFile::*field;
  bool keeps_default;  // an empty text leaves the tool's default in place
};

constexpr Member kMembers[] = {
    {"username", &ConfFile::Username, false},
    {"password", &ConfFile::Password, false},
    {"uri", &ConfFile::Uri, false},
    {"server", &ConfFile::Server, false},
    {"keystore", &ConfFile::Keystore, false},
    {"version", &ConfFile::Version, false},
    {"defaultKeystorePassword", &ConfFile::DefaultKeystore, true},
    {"encryptionKey", &ConfFile::EncryptionKey, true},
};

const Member* findMember(std::string_view key) {
  for (const auto& member : kMembers) {
    if (member.key == key) return &member;
  }
  for (const auto& member : kMembers) {
    if (equalFold(member.key, key)) return &member;
  }
  return nullptr;
}

// Decodes the first JSON value of the file into the record. A member of the wrong kind is
// skipped and reported once the others are taken; a document that cannot be parsed, or is
// not an object, gives nothing.
Result<void> decodeConfFile(const std::string& content, ConfFile& conf) {
  nlohmann::ordered_json document;
  try {
    std::istringstream stream(content);
    stream >> document;  // reads the first value only
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (document.is_null()) return {};
  if (!document.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + document.type_name() + " into a settings object");
  }
  std::optional<Error> first_failure;
  for (const auto& [key, value] : document.items()) {
    const Member* member = findMember(key);
    if (member == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      if (!first_failure) {
        first_failure = Error{std::string("json: cannot unmarshal ") + value.type_name() +
                              " into settings member " + std::string(member->key) + " of type string"};
      }
      continue;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (member->keeps_default && text.empty()) continue;
    conf.*(member->field) = text;
  }
  if (first_failure) return Fail(*first_failure);
  return {};
}

// The next line that is not empty, as typed; nothing at the end of input or on a read error.
std::optional<std::string> readAnswer(Console& console) {
  for (;;) {
    auto line = console.ReadLine();
    if (!line || !*line) return std::nullopt;
    if (!(*line)->empty()) return **line;
  }
}

std::string trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  auto end = text.find_last_not_of(kSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::shared_ptr<ConfFile> ReadConfFile() {
  auto conf = std::make_shared<ConfFile>();
  Log->Print("[Local] Load configurations...");
  int fd = ::open(CONF_FILE_NAME, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) {
      std::string path = absolutePath(CONF_FILE_NAME);
      Log->Print("\nNo configuration available. Asking for configuration.\n");
      Log->Debugln("There is no configuration available at", {path});
      return conf;
    }
    Log->Error(Error{"open " + std::string(CONF_FILE_NAME) + ": " + errnoText(error)});
    return conf;
  }
  auto content = readAll(fd);
  auto decoded = content ? decodeConfFile(*content, *conf) : Result<void>(Fail(content.error()));
  if (!decoded) {
    Log->Print("Failed to read config file. Asking for configuration.\n");
    Log->Error("Failed to read config file", {decoded.error()});
    ::close(fd);
    return conf;
  }
  if (::close(fd) != 0) {
    Log->Error(Error{"close " + std::string(CONF_FILE_NAME) + ": " + errnoText(errno)});
    return conf;
  }
  Log->Print("OK\n");
  return conf;
}

Result<void> CompleteConfFile(ConfFile& conf, Console& console) {
  if (!conf.Uri.empty() && !conf.Username.empty() && !conf.Password.empty() && !conf.Keystore.empty())
    return {};

  if (conf.Uri.empty()) {
    Log->Print(std::string("[Server] vCenter: Please enter the hostname, e.g. ") + EXAMPLE_HOST +
               " or IP address: ");
    auto host = readAnswer(console);
    if (!host) {
      Log->Debug("\n[Error] The hostname introduced is not valid.");
      return Fail("invalid input");
    }
    conf.Uri = "https://" + *host + "/sdk";
    Log->Debug("[Server] vCenter used address:", {conf.Uri});
  }

  if (conf.Username.empty()) {
    Log->Print(std::string("[Server] vCenter: Please enter the username, e.g. ") + EXAMPLE_ACCOUNT + ": ");
    auto user = readAnswer(console);
    if (!user) {
      Log->Debug("\n[Error] The username introduced is not valid.");
      return Fail("invalid input");
    }
    conf.Username = *user;
  }

  if (conf.Password.empty()) {
    for (;;) {
      Log->Print("[vCenter] Enter your secret password for the vCenter host " + conf.Uri + ":");
      auto first = console.ReadSecret();
      // Without a terminal the prompts could only repeat; give up as the text prompts do.
      if (first.error) {
        Log->Debug("\n[Error] The password introduced is not valid.");
        return Fail("invalid input");
      }
      Log->Print("\n[vCenter] Re-Enter your secret password for the vCenter host " + conf.Uri + ":");
      auto second = console.ReadSecret();
      if (second.error) {
        Log->Debug("\n[Error] The password introduced is not valid.");
        return Fail("invalid input");
      }
      std::string password = trimSpace(first.text);
      if (password == trimSpace(second.text)) {
        conf.Password = std::move(password);
        break;
      }
      Log->Debug("\n[Error] The password does not match.");
    }
  }

  if (conf.Keystore.empty()) {
    Log->Print("[vCenter] Enter your keystore password (press enter for default) for the host " + conf.Uri +
               ":");
    auto keystore = console.ReadSecret();
    if (keystore.error) Log->Error(*keystore.error);
    std::string typed = trimSpace(keystore.text);
    conf.Keystore = typed.empty() ? conf.DefaultKeystore : std::move(typed);
  }
  return {};
}

void ConfFile::TrimUri() {
  std::string_view uri = Uri;
  auto strip_prefix = [&](std::string_view prefix) {
    if (uri.starts_with(prefix)) uri.remove_prefix(prefix.size());
  };
  if (uri.ends_with("/sdk")) uri.remove_suffix(4);
  strip_prefix("http://");
  strip_prefix("https://");
  Uri = std::string(uri);
}

void PrintSettings(const ConfFile& conf) {
  Log->Print("\nvCenter Settings to be used:\n vCenter URL: " + conf.Uri + "\n  vCenter Username: " +
             conf.Username + "\n");
}

}  // namespace brivane
