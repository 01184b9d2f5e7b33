#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/actions/params.h"
#include "base/clock.h"
#include "base/guarded.h"

// The actions that the Ask agent proposed, in this process's memory: each is decided at most once, and
// expires 2 hours after it was proposed.
namespace qv::actions {

struct Action {
  std::string ID;
  std::string SessionID;
  std::string Kind;
  std::string Summary;
  Params Parameters;
  std::string Risk;
  Time Created;
  std::string Decision;  // Empty while pending, then "approve" or "reject".
};

class Store {
 public:
  explicit Store(Clock& clock = Clock::System()) : clock_(clock) {}

  // Records a proposal under a new id, which it returns.
  std::string Add(Action action);
  // A pending, unexpired action.
  std::optional<Action> Peek(std::string_view id) const;
  // Decides a pending action, replacing its parameters when `params` is given. Fails for one that is
  // unknown, expired or already decided.
  Result<Action> Take(std::string_view id, std::string_view decision, const std::optional<Params>& params);

 private:
  Clock& clock_;
  Guarded<std::map<std::string, Action, std::less<>>> actions_;
};

Store& ProcessStore();

}  // namespace qv::actions
