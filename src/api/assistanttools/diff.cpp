#include "api/assistanttools/diff.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "vault/redactor.h"

namespace qv::api::assistanttools {
namespace {

constexpr size_t kMaxDiff = 40960;
constexpr size_t kMaxCharBytes = 4;

}  // namespace

BoundedDiff BoundDiff(const std::string& diff) {
  // Only as much as can survive the cut is masked, with room for a secret that straddles it, so that a huge
  // diff is not masked whole to be thrown away.
  const size_t window = std::min(diff.size(), kMaxCharBytes * (kMaxDiff + 1) + vault::LongestValue());
  std::string masked =
      window == diff.size() ? vault::Redact(diff).Text : vault::RedactRange(diff, 0, window).Text;
  if (window < diff.size() && utf8::Count(masked) <= kMaxDiff) masked = vault::Redact(diff).Text;
  if (utf8::Count(masked) <= kMaxDiff && window == diff.size()) return {std::move(masked), false};
  std::string cut = Cap(masked, kMaxDiff);
  if (cut.size() == masked.size()) return {std::move(masked), false};
  return {cut + "\n… [diff truncated]", true};
}

}  // namespace qv::api::assistanttools
