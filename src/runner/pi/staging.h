#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backends/vendors/pi/package.h"
#include "base/context.h"
#include "base/result.h"

namespace qv::runner {

// "https://<host>/<path>"
std::string PiCloneURL(const vendors::PiPackageSource& source);

// Fetches a Pi package into vendors::PiPackageDir, unless it is staged already, and runs none of its install
// scripts. A failure leaves no folder. The process stages one package at a time; a second call waits for its
// turn whatever becomes of its context.
Status StagePiPackage(const Context& ctx, std::string_view source,
                      const std::function<decltype(PiCloneURL)>& clone_url = PiCloneURL);

}  // namespace qv::runner
