#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backup/format.h"
#include "base/context.h"
#include "base/result.h"

// The reading side of a backup archive. An Archive holds no open file: each operation opens the path again,
// so several callers may read one archive at a time.
namespace qv::backup {

// The largest manifest read, and written.
inline constexpr size_t kMaxManifestBytes = size_t{256} << 20;

struct Archive {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  backup::Manifest Manifest;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("name", self.Name);
    field("size", self.Size);
    field("manifest", self.Manifest);
  }

  // The payload key, or nothing for an older tar.gz. Fails with kErrWrongPassphrase before any payload byte
  // is read, and refuses an iteration count above kMaxIterations. Ending the context ends the derivation.
  Result<std::optional<std::string>> CheckPassphrase(const Context& ctx, std::string_view passphrase) const;

  // Checks the stored payload against the manifest; needs no passphrase.
  Status VerifyIntegrity() const;

  // Decrypts and unpacks the payload into `destination` and proves each member against the payload's index.
  // On failure what was written stays, for the caller to remove.
  Status Extract(const Context& ctx, std::string_view passphrase, std::string_view destination) const;
};

// Recognises a current archive or an older tar.gz and reads its manifest.
Result<Archive> Open(std::string_view path);

// A member name as a relative path with "/" separators, or a refusal when it would leave the destination.
Result<std::string> CleanEntry(std::string_view name);

}  // namespace qv::backup
