#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/store.h"

namespace qv::vault {

// Several tiers as one store. The earlier tier wins a read, and one that fails is passed over as long as
// another has something to show. A secret is rewritten where it is; a new one goes to the tier `write_to`,
// or to the next when that is read-only.
class ChainStore final : public Store {
 public:
  ChainStore(std::vector<std::shared_ptr<Store>> tiers, std::string_view write_to)
      : tiers_(std::move(tiers)), write_to_(write_to) {}

  std::string_view Backend() const override { return kBackendChain; }
  Status Delete(const Context& ctx, std::string_view ref) override;
  Result<std::optional<Secret>> Get(const Context& ctx, std::string_view ref, Read read) override;
  Result<std::vector<Secret>> List(const Context& ctx, std::string_view prefix) override;
  Result<std::vector<Secret>> ListComplete(const Context& ctx, std::string_view prefix) override;
  Result<Secret> Put(const Context& ctx, Secret secret) override;
  Status SetMetadata(const Context& ctx, std::string_view ref, const json::Object& metadata) override;

 private:
  struct Listing {
    std::vector<Secret> Secrets;
    std::optional<Error> Failure;  // Of the first tier that is left out.
  };

  Listing ListTiers(const Context& ctx, std::string_view prefix) const;
  Store* FindTier(std::string_view backend) const;
  std::vector<Store*> WriteOrder(const Context& ctx, std::string_view ref) const;

  const std::vector<std::shared_ptr<Store>> tiers_;
  const std::string write_to_;
};

}  // namespace qv::vault
