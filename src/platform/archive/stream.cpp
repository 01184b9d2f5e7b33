#include "platform/archive/stream.h"

namespace qv::archive {

Source FromBytes(std::string_view bytes) {
  return [bytes](std::span<char> buffer) mutable -> Result<size_t> {
    const size_t size = bytes.copy(buffer.data(), buffer.size());
    bytes.remove_prefix(size);
    return size;
  };
}

Source FromFile(os::File& file) {
  return [&file](std::span<char> buffer) { return file.Read(buffer); };
}

Sink ToString(std::string& bytes) {
  return [&bytes](std::string_view more) -> Status {
    bytes += more;
    return {};
  };
}

Sink ToFile(os::File& file) {
  return [&file](std::string_view bytes) { return file.Write(bytes); };
}

Status Copy(const Source& from, const Sink& to) {
  std::string block(kBlockSize, '\0');
  while (const size_t size = TRY(from(block))) TRY(to({block.data(), size}));
  return {};
}

}  // namespace qv::archive
