#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_group.h"
#include "vault/keyring.h"
#include "vault/store.h"

namespace qv::db {
class Pool;
}

namespace qv::vault {

// The secrets in the table vault_secrets. Without a pool it holds nothing and is read-only.
class DBStore final : public Store {
 public:
  DBStore(db::Pool* pool, Keyring keyring) : pool_(pool), keyring_(std::move(keyring)) {}

  std::string_view Backend() const override { return kBackendDB; }
  Status Delete(const Context& ctx, std::string_view ref) override;
  Result<std::optional<Secret>> Get(const Context& ctx, std::string_view ref, Read read) override;
  Result<std::vector<Secret>> List(const Context& ctx, std::string_view prefix) override;
  Result<Secret> Put(const Context& ctx, Secret secret) override;
  Status SetMetadata(const Context& ctx, std::string_view ref, const json::Object& metadata) override;

  // Changes whenever what is stored changes, whoever changed it.
  Result<std::string> Stamp(const Context& ctx) const;

  // Waits for the reads that are still being counted in the background, as the destructor does.
  void FlushTouches() { touches_.Join(); }

 private:
  void Touch(const Context& ctx, std::string ref);

  db::Pool* const pool_;
  const Keyring keyring_;
  ThreadGroup touches_;
};

}  // namespace qv::vault
