#pragma once

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/catalog/pi.h"

namespace qv::api::pi {

// Finds the mistakes in an endpoint's key or a model's name that a test run would report less clearly. What
// it cannot judge, such as an unknown endpoint or a silent server, passes.
Status PiPreflight(const Context& ctx, std::span<const catalog::PiEndpoint> endpoints,
                   std::string_view model);

}  // namespace qv::api::pi
