/*
 * Settles which model a run is counted under, and spells it the same way whatever the source;
 * ResolveIdentity passes its choice through NormalizeModel.
 */
#include "modelevals/model_identity.h"

#include <algorithm>

#include "backends/vendors/models.h"
#include "base/regex.h"
#include "base/text.h"
#include "platform/catalog/models.h"

namespace qv::modelevals {

ModelIdentity ResolveIdentity(std::string_view vendor, std::string_view requested,
                              std::string_view reported) {
  if (!IsBlank(reported)) return {NormalizeModel(vendor, reported), "reported"};
  requested = Trim(requested);
  const std::string resolved = vendors::ResolveModel(vendor, requested);
  // Compared before normalizing, so the source tells whether the lookup changed the trimmed
  // request.
  return {NormalizeModel(vendor, resolved), resolved == requested ? "requested" : kModelResolved};
}

std::string NormalizeModel(std::string_view vendor, std::string_view model) {
  static const Regex kClosingTag(R"(\[[^\]]*\]$)");
  static const Regex kDateStamp(R"(-\d{8}$)");
  const std::string lower_vendor = ToLower(vendor);
  // The tag goes first, because the date pattern matches only at the end.
  std::string name = Trim(kClosingTag.ReplaceAllLiteral(TrimLower(model), ""));
  if (lower_vendor == catalog::kGoogle) return std::string(TrimPrefix(name, "models/"));
  if (lower_vendor == catalog::kAnthropic) {
    return kDateStamp.ReplaceAllLiteral(TrimPrefix(name, "anthropic/"), "");
  }
  if (lower_vendor == catalog::kPi) {
    // Searching backwards stops at the last slash, or covers the whole name if there is none:
    // "glm-5.4" becomes "glm-5-4".
    std::ranges::replace(name.rbegin(), std::ranges::find(name.rbegin(), name.rend(), '/'), '.', '-');
  }
  return name;
}

}  // namespace qv::modelevals
