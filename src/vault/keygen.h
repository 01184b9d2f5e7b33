#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/logging/logger.h"

namespace qv::db {
class Pool;
}

namespace qv::vault {

inline constexpr ErrorKind kErrKeyConfigured{"vault: an encryption key is already configured"};
inline constexpr ErrorKind kErrKeyMissing{
    "vault: secrets are stored but their key is missing — restore the key, or wipe the store explicitly; a "
    "new key cannot open them"};
inline constexpr ErrorKind kErrCannotConfirmEmpty{
    "vault: cannot confirm the store is empty, so no key was generated — bring the database back and try "
    "again"};

struct VaultKeygenResult {
  bool Success = false;
  std::string Destination = "key_file";
  std::string Path;
  int64_t KeyVersion = 0;
  std::string KeyFingerprint;
  bool Configured = false;
  bool Applied = false;
  std::string Warning;
  std::string Summary;

  static void Fields(auto& self, auto&& field) {
    field("success", self.Success);
    field("destination", self.Destination);
    field("path", self.Path);
    field("key_version", self.KeyVersion);
    field("key_fingerprint", self.KeyFingerprint);
    field("configured", self.Configured);
    field("applied", self.Applied);
    field("warning", self.Warning, json::kOmitEmpty);
    field("summary", self.Summary);
  }
};

// Writes a fresh key file and reloads the vault, unless that could orphan a secret. Of several threads or
// programs that try at once, all but one fail with kErrKeyConfigured. `pool` may be null.
Result<VaultKeygenResult> GenerateVaultKey(const Context& ctx, db::Pool* pool, const logging::Logger& log);

// A failure to write `path`, with what the operator can do about it.
Error WriteHint(std::string_view path, const Error& cause);

}  // namespace qv::vault
