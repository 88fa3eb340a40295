// The tool's files on Windows: access lists in place of modes, and the same refusals and
// guarantees as on POSIX.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "system/files.h"
#include "system/windows_api.h"

namespace brivane {
namespace {

std::string sidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  std::string out = "?";
  if (GetTokenInformation(token, TokenUser, info.data(), size, &size))
    out = sidText(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid);
  CloseHandle(token);
  return out;
}

// A file's access list as a test compares it: whether it is protected from inheritance, and
// whom it lets in.
struct Access {
  bool protected_list = false;
  std::vector<std::string> allowed;
};

Access accessOf(const std::string& path) {
  Access access;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(WideText(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no access list for " << path;
    return access;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.protected_list = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    access.allowed.push_back(sidText(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart));
  }
  LocalFree(descriptor);
  return access;
}

// Lets everyone read the file (or have the rights given), beside whoever its list already lets in.
void letEveryoneRead(const std::string& path, DWORD rights = GENERIC_READ) {
  const std::wstring wide = WideText(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL wider = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, dacl, &wider), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, wider, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(wider);
  LocalFree(descriptor);
}

// Wine keeps no access lists: it turns them into the file's Unix mode and shows that mode as a
// list again (the system, the owner and everyone), never protected.
bool onWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// An access list that lets the current user alone in: on Wine, one that shows a Unix mode with
// no access for others.
void expectOwnerOnly(const std::string& path) {
  const std::string user = currentUserSid();
  Access access = accessOf(path);
  if (onWine()) {
    for (const std::string& sid : access.allowed)
      EXPECT_TRUE(sid == user || sid == "S-1-5-18") << path << ": " << sid;
    return;
  }
  EXPECT_TRUE(access.protected_list) << path;
  EXPECT_EQ(access.allowed, std::vector<std::string>{user}) << path;
}

std::vector<std::wstring> namesIn(const std::wstring& directory) {
  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(directory)))
    names.push_back(entry.path().filename().wstring());
  return names;
}

// The refusal a call ended with; empty when it succeeded.
template <class T>
std::string refusal(const Result<T>& result) {
  return result ? std::string() : result.error().message;
}

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    ASSERT_GT(length, 0u);
    directory_ = std::wstring(base, length) + L"brivane-files-" + std::to_wstring(GetCurrentProcessId()) +
                 L"-" + std::to_wstring(counter++);
    ASSERT_TRUE(CreateDirectoryW(directory_.c_str(), nullptr));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(directory_), ignored);
  }

  std::string Path(const std::string& name) const { return Utf8Text(directory_) + "\\" + name; }

  std::wstring directory_;
};

TEST_F(WindowsFiles, OwnerOnlyFilesLetTheCurrentUserAloneIn) {
  ASSERT_TRUE(ReplaceWholeFile(Path("key.pem"), "private", FileAccess::OwnerOnly, "the key file"));
  expectOwnerOnly(Path("key.pem"));

  ASSERT_TRUE(OpenAppendOnlyFile(Path("run.log"), "the log file"));
  expectOwnerOnly(Path("run.log"));

  // A file made by other means, with what its directory passes on, becomes private too.
  ASSERT_TRUE(
      ReplaceWholeFile(Path("older.log"), "earlier run\n", FileAccess::EveryoneReads, "the log file"));
  letEveryoneRead(Path("older.log"));
  ASSERT_GT(accessOf(Path("older.log")).allowed.size(), 1u);
  ASSERT_TRUE(OpenAppendOnlyFile(Path("older.log"), "the log file"));
  expectOwnerOnly(Path("older.log"));
}

TEST_F(WindowsFiles, ReplaceWholeFileLeavesTheNewContentAndNoTemporaryFile) {
  const std::string name = "cl\xc3\xa9-\xe2\x82\xac.pem";  // UTF-8 names reach the W functions
  const std::string path = Path(name);
  EXPECT_FALSE(FileExists(path));
  ASSERT_TRUE(ReplaceWholeFile(path, "old content, longer than the new one", FileAccess::EveryoneReads,
                               "the certificate"));
  ASSERT_TRUE(ReplaceWholeFile(path, "new", FileAccess::EveryoneReads, "the certificate"));
  auto read = ReadInputFile(path, "the certificate");  // the tool's own file passes its checks
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->content.View(), "new");
  EXPECT_EQ(namesIn(directory_), std::vector<std::wstring>{L"cl\u00e9-\u20ac.pem"});
  std::FILE* stream = OpenStream(path, "rb");  // as OpenSSL reads a CA file
  ASSERT_NE(stream, nullptr);
  char streamed[8] = {};
  EXPECT_EQ(std::fread(streamed, 1, sizeof streamed, stream), 3u);
  std::fclose(stream);
  EXPECT_STREQ(streamed, "new");

  EXPECT_TRUE(FileExists(path));
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(RemoveFile(path)) << "nothing there is no failure";
}

TEST_F(WindowsFiles, RefusesWhatIsNoRegularFileOfItsOwn) {
  ASSERT_TRUE(CreateDirectoryW(WideText(Path("folder")).c_str(), nullptr));
  ASSERT_TRUE(ReplaceWholeFile(Path("first"), "one file\n", FileAccess::OwnerOnly, "the log file"));
  ASSERT_TRUE(CreateHardLinkW(WideText(Path("second")).c_str(), WideText(Path("first")).c_str(), nullptr));
  const bool has_link = CreateSymbolicLinkW(WideText(Path("link")).c_str(), L"first",
                                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;

  const std::string directory =
      Path("folder") + " is a directory, not a regular file: remove it or replace it with ";
  const std::string hard_link = " has another name (a hard link): remove it or replace it with the log file";
  struct Case {
    const char* name;
    std::string refusal;
    std::string error;
  } cases[] = {
      {"replacing a directory",
       refusal(ReplaceWholeFile(Path("folder"), "x", FileAccess::OwnerOnly, "the key file")),
       directory + "the key file"},
      {"checking a directory", refusal(CheckRegularOrAbsent(Path("folder"), "the key file")),
       directory + "the key file"},
      {"appending to a directory", refusal(OpenAppendOnlyFile(Path("folder"), "the log file")),
       directory + "the log file"},
      {"reading a directory as one's own", refusal(ReadOwnFile(Path("folder"), "the log file")),
       directory + "the log file"},
      {"appending to a file with a second name", refusal(OpenAppendOnlyFile(Path("second"), "the log file")),
       Path("second") + hard_link},
      {"reading a file with a second name as one's own", refusal(ReadOwnFile(Path("first"), "the log file")),
       Path("first") + hard_link},
      {"reading a device", refusal(ReadInputFile("NUL", "the settings")),
       "NUL is a character device, not a regular file: remove it or replace it with the settings"},
      {"reading a directory", refusal(ReadInputFile(Path("folder"), "the settings")), directory + "the settings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.refusal, c.error) << c.name;
  }

  const DWORD link_attributes = GetFileAttributesW(WideText(Path("link")).c_str());
  if (!has_link || link_attributes == INVALID_FILE_ATTRIBUTES ||
      !(link_attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "no symbolic link that shows as one can be made here (Wine's are not)";
  const std::string link =
      Path("link") + " is a symbolic link, not a regular file: remove it or replace it with ";
  EXPECT_EQ(refusal(OpenAppendOnlyFile(Path("link"), "the log file")), link + "the log file");
  EXPECT_EQ(refusal(CheckRegularOrAbsent(Path("link"), "the key file")), link + "the key file");
}

// The run log as two runs share it: each appends at the end, and the turn-over renames the
// file over the older one while the other run still holds it.
TEST_F(WindowsFiles, AppendFileSharedWithAnotherRunTurnsOver) {
  const std::string path = Path("vcenter-brivane.log");
  const std::string older = path + ".1";
  auto mine = OpenAppendOnlyFile(path, "the log file");
  ASSERT_TRUE(mine) << mine.error().message;
  auto theirs = OpenAppendOnlyFile(path, "the log file");
  ASSERT_TRUE(theirs) << theirs.error().message;

  EXPECT_FALSE((*mine)->EndsMidLine());
  ASSERT_TRUE((*mine)->Append("one\n"));
  ASSERT_TRUE((*theirs)->Append("two"));
  EXPECT_TRUE((*mine)->EndsMidLine());
  ASSERT_TRUE((*mine)->Append("three\n"));
  EXPECT_FALSE((*theirs)->EndsMidLine());
  auto size = (*theirs)->Size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 13u);

  ASSERT_TRUE(ReplaceWholeFile(older, "the run before\n", FileAccess::OwnerOnly, "the log file"));
  mine->reset();
  auto renamed = RenameFile(path, older);
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_FALSE(FileExists(path));
  ASSERT_TRUE((*theirs)->Append("four\n"));  // goes on in the file it holds, now the older one
  auto content = ReadOwnFile(older, "the log file");
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, "one\ntwothree\nfour\n");
}

TEST_F(WindowsFiles, InputFileTellsWhetherOthersMayReadIt) {
  ASSERT_TRUE(
      ReplaceWholeFile(Path("vmware.json"), "{\"password\": \"x\"}", FileAccess::OwnerOnly, "the settings"));
  auto private_file = ReadInputFile(Path("vmware.json"), "the settings file");
  ASSERT_TRUE(private_file && *private_file);
  EXPECT_EQ((*private_file)->content.View(), "{\"password\": \"x\"}");
  EXPECT_FALSE((*private_file)->others_can_read);

  letEveryoneRead(Path("vmware.json"));
  auto shared_file = ReadInputFile(Path("vmware.json"), "the settings file");
  ASSERT_TRUE(shared_file && *shared_file);
  EXPECT_TRUE((*shared_file)->others_can_read);

  auto missing = ReadInputFile(Path("absent.json"), "the settings file");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
}

// Whoever could write the settings, a CA file or the development pair would steer the run.
TEST_F(WindowsFiles, InputFileThatOthersMayWriteOrTooLargeIsRefused) {
  const std::string others = " can be written by other users, who may have put anything in it: check it, then "
                             "remove their write access (its Properties, Security tab)";
  struct Case {
    const char* name;
    DWORD everyone;  // rights given to everyone; 0: none
    std::size_t size;
    std::string error;  // empty: read
    bool beyond_modes = false;  // a right that Wine, which keeps Unix modes only, drops
  } cases[] = {
      {"readable by everyone", GENERIC_READ, 2, ""},
      {"writable by everyone", GENERIC_READ | GENERIC_WRITE, 2, others},
      {"everyone may change its access list", WRITE_DAC, 2, others, true},
      {"larger than the bound", 0, 17,
       " is larger than 16 bytes, more than the settings file ever holds: remove it or replace it with the "
       "settings file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.beyond_modes && onWine()) continue;
    const std::string path = Path("input.json");
    ASSERT_TRUE(ReplaceWholeFile(path, std::string(c.size, '{'), FileAccess::OwnerOnly, "the settings file"));
    if (c.everyone != 0) letEveryoneRead(path, c.everyone);
    auto read = ReadInputFile(path, "the settings file", 16);
    EXPECT_EQ(refusal(read), c.error.empty() ? "" : path + c.error);
    ASSERT_TRUE(RemoveFile(path));
  }
}

TEST_F(WindowsFiles, FileForReadingReadsAtAnyOffsetFromManyThreads) {
  std::string data;
  for (int i = 0; i < 4096; ++i) data += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(ReplaceWholeFile(Path("plugin.zip"), data, FileAccess::EveryoneReads, "the package"));
  auto opened = OpenRegularFileForReading(Path("plugin.zip"));
  ASSERT_TRUE(opened);
  std::shared_ptr<FileForReading> file = *opened;
  EXPECT_EQ(file->size, 4096);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(static_cast<double>(file->modified_seconds), static_cast<double>(now), 3600.0);

  char tail[16];
  auto past_end = file->ReadAt(tail, sizeof tail, 4090);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(std::string(tail, *past_end), data.substr(4090));
  auto at_end = file->ReadAt(tail, sizeof tail, 4096);
  ASSERT_TRUE(at_end);
  EXPECT_EQ(*at_end, 0u);

  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const std::int64_t offset = (t * 997 + round * 31) % 4000;
        char piece[64];
        auto got = file->ReadAt(piece, sizeof piece, offset);
        if (!got || std::string(piece, *got) != data.substr(static_cast<std::size_t>(offset), 64)) ++wrong;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);

  ASSERT_TRUE(CreateDirectoryW(WideText(Path("folder")).c_str(), nullptr));
  auto directory = OpenRegularFileForReading(Path("folder"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, 0) << "not a regular file";
  auto missing = OpenRegularFileForReading(Path("absent.zip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace brivane
