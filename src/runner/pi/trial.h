#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/settings/agents.h"

namespace qv::runner {

struct PiTestResult {
  bool OK = false;
  std::string Detail;

  static void Fields(auto& self, auto&& field) {
    field("ok", self.OK);
    field("detail", self.Detail);
  }
};

// Proves that a model can use tools through its endpoint, by having it read a file whose content it cannot
// guess. Takes up to three minutes and leaves nothing behind. `db` may be null.
PiTestResult TestPiModel(const Context& ctx, db::Execer* db, std::string_view model);

}  // namespace qv::runner
