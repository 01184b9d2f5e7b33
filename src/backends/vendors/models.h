#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/catalog/models.h"

// Aliases such as "claude-opus-latest", which mean the catalogue's newest model of a family and effort.
namespace qv::vendors {

// A vendor with its models, as the dashboard lists them.
struct VendorEntry {
  std::string ID;
  std::string Label;
  std::vector<catalog::ModelEntry> Models;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("label", self.Label);
    field("models", self.Models);
  }
};

struct AliasEntry {
  std::string ID;
  std::string Label;
  std::string ResolvesTo;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("label", self.Label);
    field("resolves_to", self.ResolvesTo);
  }
};

// Ignores case and surrounding white space, as ResolveModel does for an alias.
bool IsLatestAlias(std::string_view model);

// The model that one of the vendor's aliases means. Any other text comes back as it is.
std::string ResolveModel(std::string_view vendor, std::string_view model);

// The vendor's aliases in display order, without their older names.
std::vector<AliasEntry> LatestAliases(std::string_view vendor);

struct ModelSlug {
  std::string Family;
  std::string Effort;
  std::vector<int64_t> Version;
};

// Nothing for an id that is not of the vendor's usual form.
std::optional<ModelSlug> ParseModelSlug(std::string_view vendor, std::string_view model);

}  // namespace qv::vendors
