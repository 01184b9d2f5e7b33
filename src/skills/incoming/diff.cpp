/*
 * Compares an installed skill with the version its library offers. DiffSkill gets the incoming
 * files from the provider, DiffSkillFiles sorts the names into added, changed and removed, and
 * LineDiff shows the changes in SKILL.md line by line. For that it walks both texts with a table
 * of common subsequence lengths, which has to be complete before the walk starts.
 */
#include "skills/incoming/diff.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/collections.h"
#include "base/text.h"
#include "skills/library/provider.h"

namespace qv::skills {
namespace {

// The table takes four bytes for each pair, about 16 MB at this limit.
constexpr size_t kMaxLinePairs = 4'000'000;
constexpr size_t kMaxDiffBytes = 65'536;

// The length of the longest common subsequence of a[i...] and b[j...], for every i and j.
class CommonLines {
 public:
  CommonLines(std::span<const std::string_view> a, std::span<const std::string_view> b)
      : width_(b.size() + 1), lengths_((a.size() + 1) * width_) {
    // A cell needs its neighbours below and to the right, so filling starts at the end. The extra
    // row and column stay 0 and stand for a text that is used up.
    for (size_t i = a.size(); i-- > 0;) {
      for (size_t j = b.size(); j-- > 0;) {
        lengths_[i * width_ + j] =
            a[i] == b[j] ? From(i + 1, j + 1) + 1 : std::max(From(i + 1, j), From(i, j + 1));
      }
    }
  }

  uint32_t From(size_t i, size_t j) const { return lengths_[i * width_ + j]; }

 private:
  size_t width_;
  std::vector<uint32_t> lengths_;
};

}  // namespace

std::string LineDiff(std::string_view installed, std::string_view incoming) {
  const std::string old_text = ReplaceAll(installed, "\r\n", "\n");
  const std::string new_text = ReplaceAll(incoming, "\r\n", "\n");
  // The lines are views into old_text and new_text, which must live as long as they do.
  const std::vector<std::string_view> before = Split(old_text, "\n");
  const std::vector<std::string_view> after = Split(new_text, "\n");
  if (before.size() * after.size() > kMaxLinePairs) return "(SKILL.md too large to diff line by line)";

  const CommonLines common(before, after);
  std::string diff;
  for (size_t i = 0, j = 0; i < before.size() || j < after.size();) {
    const bool both_left = i < before.size() && j < after.size();
    if (both_left && before[i] == after[j]) {
      diff.append("  ").append(before[i++]);
      ++j;
    } else if (j == after.size() || (both_left && common.From(i + 1, j) > common.From(i, j + 1))) {
      // While both texts have lines left, a removal goes first only if it keeps more lines in
      // common. On a tie the addition does: a against b gives "+ b", then "- a".
      diff.append("- ").append(before[i++]);
    } else {
      diff.append("+ ").append(after[j++]);
    }
    diff += '\n';
    if (diff.size() > kMaxDiffBytes) return diff + "… (truncated)\n";
  }
  return diff;
}

SkillDiff DiffSkillFiles(const FileSet& installed, const FileSet& incoming) {
  SkillDiff diff;
  for (const auto& [name, content] : incoming) {
    const std::string* old = FindOrNull(installed, name);
    if (old == nullptr) {
      diff.Added.push_back(name);
    } else if (*old != content) {
      diff.Changed.push_back(name);
    }
  }
  for (const auto& [name, content] : installed) {
    if (!incoming.contains(name)) diff.Removed.push_back(name);
  }
  const std::string before = FindOr(installed, kSkillFile);
  const std::string after = FindOr(incoming, kSkillFile);
  // The texts are compared before line endings are unified, so a switch from CRLF to LF alone
  // gives a diff without + or - lines.
  if (before != after) diff.SkillMD = LineDiff(before, after);
  return diff;
}

Result<SkillDiff> DiffSkill(const Context& ctx, const SkillSource& source, const Skill& skill) {
  const std::shared_ptr<Differ> differ = ProviderAs<Differ>(source.Kind);
  if (!differ) return Errorf("a {} library has no incoming version to compare", source.Kind);
  const FileSet incoming = TRY(differ->IncomingFiles(ctx, source, skill));
  SkillDiff diff = DiffSkillFiles(SkillFiles(skill).Files, incoming);
  diff.Installed = skill.Version;
  // ParseSkill gives "1" when the incoming text declares no version.
  diff.Incoming = ParseSkill(FindOr(incoming, kSkillFile), skill.Name).Version;
  return diff;
}

}  // namespace qv::skills
