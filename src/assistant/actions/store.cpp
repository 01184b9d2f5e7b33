/*
 * Keeps proposed actions in a locked map. Add assigns the id and the time, Peek copies a pending
 * action without changing it, and Take records the decision and returns the action with its final
 * parameters.
 */
#include "assistant/actions/store.h"

#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"

namespace qv::actions {
namespace {

constexpr Duration kExpiry = std::chrono::hours(2);

}  // namespace

std::string Store::Add(Action action) {
  // 12 random bytes make an id of 16 characters, without padding.
  action.ID = Base64Encode(crypto::RandomBytes(12), Base64::kRawURL);
  action.Created = clock_.Now();
  std::string id = action.ID;
  actions_.Lock()->insert_or_assign(id, std::move(action));
  return id;
}

std::optional<Action> Store::Peek(std::string_view id) const {
  const Time now = clock_.Now();
  const auto actions = actions_.Lock();
  const auto found = actions->find(id);
  if (found == actions->end() || !found->second.Decision.empty() || found->second.Created < now - kExpiry) {
    return std::nullopt;
  }
  return found->second;
}

Result<Action> Store::Take(std::string_view id, std::string_view decision,
                           const std::optional<Params>& params) {
  const Time now = clock_.Now();
  auto actions = actions_.Lock();
  // Expiry, lookup and decision share one lock, so of two simultaneous calls for an id only one
  // gets the action. Decided entries stay until they expire, which lets the second call learn what
  // was decided.
  std::erase_if(*actions, [&](const auto& entry) { return entry.second.Created < now - kExpiry; });
  const auto found = actions->find(id);
  if (found == actions->end()) {
    return Error("that proposal is unknown or has expired — ask again and approve the new card");
  }
  Action& action = found->second;
  if (!action.Decision.empty()) {
    return Errorf("this proposal was already {}", action.Decision == "reject" ? "rejected" : "approved");
  }
  action.Decision = std::string(decision);
  if (params) action.Parameters = *params;
  return action;
}

Store& ProcessStore() {
  static Store store;
  return store;
}

}  // namespace qv::actions
