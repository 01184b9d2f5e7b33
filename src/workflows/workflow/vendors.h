#pragma once

#include <string_view>

// The agent vendors that a fan-out step may name. Internal to the package.
namespace qv::workflow {

struct VendorSuffix {
  std::string_view Vendor;
  std::string_view Suffix;  // Of the member's task key.
};

// In alphabetical order of the vendor.
inline constexpr VendorSuffix kVendorSuffixes[] = {
    {"anthropic", "CLAUDE"}, {"google", "AGY"}, {"openai", "CODEX"}, {"pi", "PI"}};

// The suffix, or "" for a vendor that the table lacks.
inline std::string_view SuffixOf(std::string_view vendor) {
  for (const VendorSuffix& entry : kVendorSuffixes) {
    if (entry.Vendor == vendor) return entry.Suffix;
  }
  return {};
}

}  // namespace qv::workflow
