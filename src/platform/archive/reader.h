#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/archive/entry.h"
#include "platform/archive/stream.h"

namespace qv::archive {

inline constexpr ErrorKind kErrNoMember{"archive: no such member"};
inline constexpr ErrorKind kErrTooManyMembers{"archive: too many members"};
inline constexpr ErrorKind kErrTooLarge{"archive: content too large"};

struct Limits {
  size_t MaxMembers = os::kNoLimit;
  // For all content that is read, whatever sizes the archive declares.
  size_t MaxBytes = os::kNoLimit;
};

// Goes once through the members of an archive, in the order in which they are stored, without holding more
// than a block of their content. Nothing is written to disk.
//
//   auto tar = TRY(archive::Reader::OpenTar(archive::Gunzip(archive::FromFile(file))));
//   while (auto entry = TRY(tar.Next())) Use(entry->Name, TRY(tar.ReadAll()));
class Reader {
 public:
  // `bytes` must outlive the reader.
  static Result<Reader> OpenZip(std::string_view bytes, Limits limits = {});
  static Result<Reader> OpenZipFile(std::string_view path, Limits limits = {});

  // A failure of the source is returned as it is. After the last member the source is read to its end, so
  // that its own checks are made.
  static Result<Reader> OpenTar(Source source, Limits limits = {});

  Reader(Reader&&) noexcept;
  ~Reader();

  // Passes over what is left of the current member. Nothing after the last.
  Result<std::optional<Entry>> Next();

  // Goes on to the next member of exactly this name, or fails with kErrNoMember.
  Result<Entry> Find(std::string_view name);

  // The current member's content. In a zip, reading it to the end verifies its checksum.
  Result<size_t> Read(std::span<char> buffer);
  Result<std::string> ReadAll(size_t max_size = os::kNoLimit);

  // Read as a Source, for as long as this reader stays where it is.
  Source Content();

 private:
  struct State;
  explicit Reader(Limits limits);

  std::unique_ptr<State> state_;
};

}  // namespace qv::archive
