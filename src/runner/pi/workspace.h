#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "runner/invoke/pi_driver.h"
#include "runner/pi/sandbox.h"

namespace qv::runner {

// Checks that Pi may run `model`, and writes the run's configuration into a fresh private folder. No key is
// written there, and one that is not set is left out. A failure leaves no folder behind. `db` may be null.
Result<PiWorkspace> PreparePi(const Context& ctx, db::Execer* db, const PiSandbox& sandbox,
                              std::string_view model);

}  // namespace qv::runner
