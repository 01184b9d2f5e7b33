#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "platform/catalog/models.h"
#include "platform/catalog/pi.h"  // IWYU pragma: export

// What follows from the Pi endpoints that the operator saved. See also catalog::PiEndpointFor.
namespace qv::vendors {

// The configuration of one run. It names the keys and holds none.
struct PiConfig {
  std::string Models;              // The content of models.json.
  std::string Settings;            // The content of settings.json.
  StringMap<std::string> KeyRefs;  // The variables to set for Pi, each with the reference of its value.
};

PiConfig RenderPiConfig(std::span<const catalog::PiEndpoint> endpoints);

// Whether a run's cost cannot be counted: its endpoint takes a key, and the model has no price.
bool PiBudgetBlind(std::span<const catalog::PiEndpoint> endpoints, std::string_view model);

// Every endpoint's models, under their Pi model names.
std::vector<catalog::ModelEntry> PiModelEntries(std::span<const catalog::PiEndpoint> endpoints);

}  // namespace qv::vendors
