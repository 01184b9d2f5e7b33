#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/keyring.h"
#include "vault/store.h"

namespace qv::vault {

// The key of throw-away vaults. A record that only this key opens has leaked into a real bundle from one, and
// is dropped when the bundle is read.
inline constexpr std::string_view kTestKeyText = "quorvantelisk-tk";

// The secrets in one JSON file whose values are sealed. It answers before there is a database, and several
// programs may share it. With an empty path it holds nothing and is read-only.
class FileStore final : public Store {
 public:
  FileStore(std::string path, Keyring keyring) : path_(std::move(path)), keyring_(std::move(keyring)) {}

  std::string_view Backend() const override { return kBackendFile; }
  Status Delete(const Context& ctx, std::string_view ref) override;
  Result<std::optional<Secret>> Get(const Context& ctx, std::string_view ref, Read read) override;
  Result<std::vector<Secret>> List(const Context& ctx, std::string_view prefix) override;
  Result<Secret> Put(const Context& ctx, Secret secret) override;
  Status SetMetadata(const Context& ctx, std::string_view ref, const json::Object& metadata) override;

  // Changes whenever what is stored changes, whoever changed it.
  Result<std::string> Stamp() const;

 private:
  struct Bundle;
  enum class Edit { kNone, kChanged };

  Result<Bundle> Load() const;
  Status Save(const Bundle& bundle) const;
  Edit PurgeLeakedTestSecrets(Bundle& bundle) const;
  Result<Bundle> Current(const Context& ctx);
  Status Rewrite(const Context& ctx, const std::function<Result<Edit>(Bundle&)>& change);

  const std::string path_;
  const Keyring keyring_;
  std::mutex mutex_;  // Taken after the path's mutex and the file lock, never before.
};

}  // namespace qv::vault
