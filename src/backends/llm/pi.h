#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/settings/agents.h"

namespace qv::llm {

// Where a Pi model is served.
struct PiTarget {
  std::string BaseURL;
  std::string Model;  // As the endpoint knows it.
  std::string Key;    // Empty when the endpoint needs none.

  bool operator==(const PiTarget&) const = default;
};

using PiResolver = std::function<Result<PiTarget>(const Context& ctx, std::string_view model)>;

// Sets the process's resolver; an empty one removes it.
void UsePiResolver(PiResolver resolver);

// What the process's resolver answers. Fails when there is none.
Result<PiTarget> ResolvePi(const Context& ctx, std::string_view model);

// Looks "<endpoint>/<model>" up among the saved endpoints, and fetches that endpoint's key. `db` may be null.
Result<PiTarget> ResolvePiTarget(const Context& ctx, db::Execer* db, std::string_view model);

}  // namespace qv::llm
