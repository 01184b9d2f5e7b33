#pragma once

#include <string>
#include <string_view>
#include <vector>

// The agent vendors and their models, kept below the backends because the settings store needs them too.
namespace qv::catalog {

inline constexpr std::string_view kAnthropic = "anthropic";
inline constexpr std::string_view kGoogle = "google";
inline constexpr std::string_view kOpenAI = "openai";
inline constexpr std::string_view kPi = "pi";

// In display order.
inline constexpr std::string_view kVendors[] = {kAnthropic, kGoogle, kOpenAI, kPi};

struct ModelEntry {
  std::string ID;
  std::string Label;

  bool operator==(const ModelEntry&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("label", self.Label);
  }
};

// A vendor's models in display order, the default first, for runs and for chats alike. Empty for an unknown
// vendor and for Pi, whose models are those of its endpoints.
const std::vector<ModelEntry>& Models(std::string_view vendor);

// The id of the first of them, or "".
std::string DefaultModel(std::string_view vendor);

}  // namespace qv::catalog
