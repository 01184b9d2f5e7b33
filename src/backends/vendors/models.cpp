/*
 * Finds the catalogue's newest model for a "latest" alias. `ResolveModel` normalises the name,
 * replaces an older alias name and looks the result up in a fixed table. `NewestModel` then parses
 * the vendor's catalogue ids into family, effort and version and keeps the highest version that
 * fits. `LatestAliases` uses the same search, so the listed model and the resolved one agree for
 * the same catalogue.
 */
#include "backends/vendors/models.h"

#include <algorithm>

#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"

namespace qv::vendors {
namespace {

struct Alias {
  std::string_view Vendor;
  std::string_view ID;
  std::string_view Label;
  std::string_view Family = {};  // Empty for any.
  std::string_view Effort = {};  // Empty for any.
};

// The order of the rows is the order in which `LatestAliases` returns them. The ids must be lower
// case, since `ResolveModel` compares them with a lower-cased name.
constexpr Alias kAliases[] = {
    {catalog::kAnthropic, "claude-opus-latest", "Claude Opus — latest", "opus"},
    {catalog::kAnthropic, "claude-sonnet-latest", "Claude Sonnet — latest", "sonnet"},
    {catalog::kAnthropic, "claude-haiku-latest", "Claude Haiku — latest", "haiku"},
    {catalog::kAnthropic, "claude-fable-latest", "Claude Fable — latest", "fable"},
    {catalog::kGoogle, "gemini-hydrogen-latest", "Gemini Hydrogen (High) — latest", "hydrogen", "high"},
    {catalog::kGoogle, "gemini-hydrogen-xhigh-latest", "Gemini Hydrogen (XHigh) — latest", "hydrogen",
     "xhigh"},
    {catalog::kGoogle, "gemini-hydrogen-medium-latest", "Gemini Hydrogen (Medium) — latest", "hydrogen",
     "medium"},
    {catalog::kGoogle, "gemini-hydrogen-low-latest", "Gemini Hydrogen (Low) — latest", "hydrogen", "low"},
    {catalog::kGoogle, "gemini-neon-latest", "Gemini Neon (High) — latest", "neon", "high"},
    {catalog::kGoogle, "gemini-neon-xhigh-latest", "Gemini Neon (XHigh) — latest", "neon", "xhigh"},
    {catalog::kGoogle, "gemini-neon-medium-latest", "Gemini Neon (Medium) — latest", "neon", "medium"},
    {catalog::kGoogle, "gemini-neon-low-latest", "Gemini Neon (Low) — latest", "neon", "low"},
    {catalog::kGoogle, "gemini-argon-latest", "Gemini Argon (High) — latest", "argon", "high"},
    {catalog::kGoogle, "gemini-argon-medium-latest", "Gemini Argon (Medium) — latest", "argon", "medium"},
    {catalog::kGoogle, "gemini-argon-low-latest", "Gemini Argon (Low) — latest", "argon", "low"},
    {catalog::kGoogle, "gemini-flash-latest", "Gemini Flash (High) — latest", "flash", "high"},
    {catalog::kGoogle, "gemini-flash-medium-latest", "Gemini Flash (Medium) — latest", "flash", "medium"},
    {catalog::kGoogle, "gemini-flash-low-latest", "Gemini Flash (Low) — latest", "flash", "low"},
    {catalog::kOpenAI, "gpt-latest", "GPT — latest"},
    {catalog::kOpenAI, "gpt-astra-latest", "GPT Astra — latest", "astra"},
    {catalog::kOpenAI, "gpt-sol-latest", "GPT Sol — latest", "sol"},
    {catalog::kOpenAI, "gpt-terra-latest", "GPT Terra — latest", "terra"},
    {catalog::kOpenAI, "gpt-luna-latest", "GPT Luna — latest", "luna"},
};

// Replaces a name once, without following chains, so each target must itself be an id in
// `kAliases`. The vendor plays no part here: "claude-latest" asked of Google becomes
// "claude-opus-latest", which then matches no Google row.
std::string CurrentAliasName(const std::string& name) {
  static const StringMap<std::string> kRenamed = {
      {"opus-latest", "claude-opus-latest"},
      {"sonnet-latest", "claude-sonnet-latest"},
      {"haiku-latest", "claude-haiku-latest"},
      {"fable-latest", "claude-fable-latest"},
      {"claude-latest", "claude-opus-latest"},
      {"gemini-latest", "gemini-flash-latest"},
      {"hydrogen-latest", "gemini-hydrogen-latest"},
      {"neon-latest", "gemini-neon-latest"},
      {"argon-latest", "gemini-argon-latest"},
      {"gemini-pro-latest", "gemini-argon-latest"},
      {"gemini-pro-low-latest", "gemini-argon-low-latest"},
  };
  return FindOr(kRenamed, name, name);
}

// Text that does not parse counts as 0, such as the empty group of a Claude id without a minor
// version.
int64_t VersionNumber(std::string_view digits) { return ParseInt(digits).value_or(0); }

std::vector<int64_t> ParseDotted(std::string_view text) { return Transform(Split(text, "."), VersionNumber); }

// A missing number counts as 0, so 5 and 5.0 are one version.
bool IsNewer(std::vector<int64_t> version, std::vector<int64_t> other) {
  // Without the padding {5} would be less than {5, 0}, since a vector that is the start of another
  // compares as smaller. Numbers are compared one by one, so {5, 10} is newer than {5, 9}, unlike
  // in a comparison of text.
  const size_t size = std::max(version.size(), other.size());
  version.resize(size);
  other.resize(size);
  return version > other;
}

// An alias without a family, such as "gpt-latest", takes models of every family of its vendor. One
// that names a family refuses a slug whose family is empty.
bool Fits(const Alias& alias, const ModelSlug& slug) {
  return (alias.Family.empty() || alias.Family == slug.Family) &&
         (alias.Effort.empty() || alias.Effort == slug.Effort);
}

// Of equal versions the catalogue's first; empty when no model fits.
std::string NewestModel(const Alias& alias) {
  std::string newest;
  std::vector<int64_t> newest_version;
  for (const catalog::ModelEntry& model : catalog::Models(alias.Vendor)) {
    const auto slug = ParseModelSlug(alias.Vendor, model.ID);
    // The first model that fits is taken whatever its version; otherwise one of version 0 could
    // not beat the empty `newest_version`.
    if (slug && Fits(alias, *slug) && (newest.empty() || IsNewer(slug->Version, newest_version))) {
      newest = model.ID;
      newest_version = slug->Version;
    }
  }
  return newest;
}

}  // namespace

// Looks at the ending only, so it is also true for a name that is in no table, such as
// "foo-latest".
bool IsLatestAlias(std::string_view model) { return TrimLower(model).ends_with("-latest"); }

std::string ResolveModel(std::string_view vendor, std::string_view model) {
  // `name` serves for the lookup alone. When no row matches, or no catalogue model fits, the
  // caller gets back `model` with its own case and spaces. " Opus-Latest " finds the row
  // "claude-opus-latest" for Anthropic, but returns unchanged for Google.
  const std::string name = CurrentAliasName(TrimLower(model));
  for (const Alias& alias : kAliases) {
    if (alias.Vendor == vendor && alias.ID == name) return Or(NewestModel(alias), model);
  }
  return std::string(model);
}

std::vector<AliasEntry> LatestAliases(std::string_view vendor) {
  std::vector<AliasEntry> entries;
  for (const Alias& alias : kAliases) {
    if (alias.Vendor != vendor) continue;
    const std::string model = NewestModel(alias);
    // An alias that no catalogue model fits is left out of the list.
    if (!model.empty()) entries.push_back({std::string(alias.ID), std::string(alias.Label), model});
  }
  return entries;
}

// The patterns accept lower case only and must match the whole id. "gemini-3.1-argon-low" gives
// argon, low and {3, 1}, and without the effort it gives nothing. "gpt-5.2-sol" gives sol and {5,
// 2}, while a second suffix makes it fail.
std::optional<ModelSlug> ParseModelSlug(std::string_view vendor, std::string_view model) {
  // The minor version has at most two digits, which keeps it apart from the eight-digit suffix:
  // "claude-opus-4-1" gives {4, 1}, but "claude-opus-4-12345678" gives {4, 0}.
  static const Regex kClaude(R"(^claude-([a-z]+)-(\d+)(?:-(\d{1,2}))?(?:-\d{8})?$)");
  static const Regex kGemini(R"(^gemini-(\d+(?:\.\d+)*)-([a-z]+)-(low|medium|high|xhigh)$)");
  static const Regex kGPT(R"(^gpt-(\d+(?:\.\d+)*)(?:-([a-z]+))?$)");

  if (vendor == catalog::kAnthropic) {
    if (const auto id = kClaude.Find(model)) {
      return ModelSlug{.Family = id->Str(1), .Version = {VersionNumber((*id)[2]), VersionNumber((*id)[3])}};
    }
  } else if (vendor == catalog::kGoogle) {
    if (const auto id = kGemini.Find(model)) {
      return ModelSlug{.Family = id->Str(2), .Effort = id->Str(3), .Version = ParseDotted((*id)[1])};
    }
  } else if (vendor == catalog::kOpenAI) {
    if (const auto id = kGPT.Find(model)) {
      return ModelSlug{.Family = id->Str(2), .Version = ParseDotted((*id)[1])};
    }
  }
  return std::nullopt;
}

}  // namespace qv::vendors
