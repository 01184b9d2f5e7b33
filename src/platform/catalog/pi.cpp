#include "platform/catalog/pi.h"

#include <algorithm>

#include "base/text.h"

namespace qv::catalog {

std::optional<PiEndpoint> PiEndpointFor(std::span<const PiEndpoint> endpoints, std::string_view model) {
  const auto [id, model_id, has_slash] = Cut(model, "/");
  const auto found = std::ranges::find(endpoints, id, &PiEndpoint::ID);
  if (!has_slash || found == endpoints.end()) return std::nullopt;
  return *found;
}

}  // namespace qv::catalog
