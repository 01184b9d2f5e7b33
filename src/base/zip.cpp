#include "base/zip.h"

#include <memory>

#include <archive.h>
#include <archive_entry.h>

namespace qv::zip {
namespace {

Error LastError(archive* reader) {
  const char* message = archive_error_string(reader);
  return Errorf("zip: {}", message != nullptr ? message : "not a valid zip file");
}

Result<std::string> ReadContent(archive* reader, size_t max_size) {
  std::string content;
  std::string chunk(64 << 10, '\0');
  while (const la_ssize_t size = archive_read_data(reader, chunk.data(), chunk.size())) {
    if (size < 0) return LastError(reader);
    content.append(chunk, 0, static_cast<size_t>(size));
    if (content.size() > max_size) return kErrTooLarge;
  }
  return content;
}

}  // namespace

Result<std::string> ReadMember(std::string_view archive_bytes, std::string_view name, size_t max_size) {
  const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    return LastError(reader.get());
  }
  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return kErrNoMember;
    if (status < ARCHIVE_WARN) return LastError(reader.get());
    const char* entry_name = archive_entry_pathname_utf8(entry);
    if (entry_name != nullptr && entry_name == name) return ReadContent(reader.get(), max_size);
  }
}

}  // namespace qv::zip
