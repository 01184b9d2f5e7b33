#include "vault/chain_store.h"

#include <algorithm>

#include "base/collections.h"
#include "base/text.h"

namespace qv::vault {

Status ChainStore::Delete(const Context& ctx, std::string_view ref) {
  Status outcome;
  for (const auto& tier : tiers_) {
    const Status deleted = tier->Delete(ctx, ref);
    if (outcome && !deleted.Is(kErrReadOnly)) outcome = deleted;
  }
  return outcome;
}

Result<std::optional<Secret>> ChainStore::Get(const Context& ctx, std::string_view ref, Read read) {
  std::optional<Error> failure;
  for (const auto& tier : tiers_) {
    auto found = tier->Get(ctx, ref, read);
    if (found && *found) return found;
    if (!found && !failure) failure = found.error();
  }
  if (failure) return *failure;
  return std::nullopt;
}

Result<std::vector<Secret>> ChainStore::List(const Context& ctx, std::string_view prefix) {
  Listing listing = ListTiers(ctx, prefix);
  if (listing.Failure && listing.Secrets.empty()) return *listing.Failure;
  return std::move(listing.Secrets);
}

Result<std::vector<Secret>> ChainStore::ListComplete(const Context& ctx, std::string_view prefix) {
  Listing listing = ListTiers(ctx, prefix);
  if (listing.Failure) return *listing.Failure;
  return std::move(listing.Secrets);
}

Result<Secret> ChainStore::Put(const Context& ctx, Secret secret) {
  if (!secret.Backend.empty() && secret.Backend != kBackendChain) {
    Store* tier = FindTier(secret.Backend);
    if (tier == nullptr) return Errorf("vault: no {} backend configured", Quoted(secret.Backend));
    return tier->Put(ctx, std::move(secret));
  }
  for (Store* tier : WriteOrder(ctx, secret.Ref)) {
    Result<Secret> stored = tier->Put(ctx, secret);
    if (!stored.Is(kErrReadOnly)) return stored;
  }
  return kErrReadOnly;
}

Status ChainStore::SetMetadata(const Context& ctx, std::string_view ref, const json::Object& metadata) {
  Status outcome = kErrNoSuchSecret;
  for (const auto& tier : tiers_) {
    const Status set = tier->SetMetadata(ctx, ref, metadata);
    if (set.Is(kErrNoSuchSecret) || set.Is(kErrReadOnly)) continue;
    TRY(set);
    outcome = set;
  }
  return outcome;
}

ChainStore::Listing ChainStore::ListTiers(const Context& ctx, std::string_view prefix) const {
  std::optional<Error> failure;
  StringMap<Secret> merged;
  for (const auto& tier : tiers_) {
    const auto listed = tier->List(ctx, prefix);
    if (listed) {
      for (const Secret& secret : *listed) merged.try_emplace(secret.Ref, secret);
    } else if (!failure) {
      failure = listed.error();
    }
  }
  return {Transform(merged, [](const auto& entry) { return entry.second; }), failure};
}

Store* ChainStore::FindTier(std::string_view backend) const {
  const auto tier = std::ranges::find(tiers_, backend, &Store::Backend);
  return tier == tiers_.end() ? nullptr : tier->get();
}

std::vector<Store*> ChainStore::WriteOrder(const Context& ctx, std::string_view ref) const {
  std::vector<Store*> order;
  for (const auto& tier : tiers_) {
    if (const auto held = tier->Get(ctx, ref, Read::kQuiet); held && *held) order.push_back(tier.get());
  }
  if (Store* preferred = FindTier(write_to_)) order.push_back(preferred);
  for (const auto& tier : tiers_) order.push_back(tier.get());
  return Unique(std::move(order));
}

}  // namespace qv::vault
