#include "support/zip_archive.h"

#include <zip.h>

#include <cstdio>

#include "base/scope_exit.h"

namespace brivane {
namespace {

Error zipFailure(const std::string& step, zip_error_t* error) {
  return Error{"zip: " + step + ": " + zip_error_strerror(error)};
}

// The bytes of a buffer source that an archive was closed into.
Result<std::string> readBack(zip_source_t* buffer) {
  if (zip_source_open(buffer) < 0) return Fail(zipFailure("read back", zip_source_error(buffer)));
  AtReturn close([buffer] { zip_source_close(buffer); });
  if (zip_source_seek(buffer, 0, SEEK_END) < 0)
    return Fail(zipFailure("read back", zip_source_error(buffer)));
  zip_int64_t size = zip_source_tell(buffer);
  if (size < 0 || zip_source_seek(buffer, 0, SEEK_SET) < 0)
    return Fail(zipFailure("read back", zip_source_error(buffer)));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (zip_source_read(buffer, bytes.data(), bytes.size()) != size)
    return Fail(zipFailure("read back", zip_source_error(buffer)));
  return bytes;
}

Result<void> addEntry(zip_t* archive, const ZipEntry& entry, std::time_t modified) {
  // The entry's data is read at the close, while the caller still holds it.
  zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
  if (!source) return Fail(zipFailure("add " + entry.name, zip_get_error(archive)));
  zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return Fail(zipFailure("add " + entry.name, zip_get_error(archive)));
  }
  if (zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), modified, 0) < 0)
    return Fail(zipFailure("date " + entry.name, zip_get_error(archive)));
  return {};
}

}  // namespace

Result<std::string> ZipArchive(const std::vector<ZipEntry>& entries,
                               std::chrono::system_clock::time_point modified) {
  zip_error_t error;
  zip_error_init(&error);
  AtReturn fini([&error] { zip_error_fini(&error); });
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return Fail(zipFailure("create", &error));
  AtReturn free_buffer([buffer] { zip_source_free(buffer); });
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!archive) return Fail(zipFailure("open", &error));
  zip_source_keep(buffer);  // past the archive's close, to read its bytes back

  const std::time_t time = std::chrono::system_clock::to_time_t(modified);
  for (const ZipEntry& entry : entries) {
    if (auto added = addEntry(archive, entry, time); !added) {
      zip_discard(archive);
      return Fail(added.error());
    }
  }
  if (zip_close(archive) < 0) {
    Error failure = zipFailure("write", zip_get_error(archive));
    zip_discard(archive);
    return Fail(failure);
  }
  return readBack(buffer);
}

}  // namespace brivane
