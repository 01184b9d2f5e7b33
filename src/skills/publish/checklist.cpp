/*
 * Judges a skill against a fixed list of publishing rules and explains what fails. Small helpers
 * collect problems as strings, and RequireNone turns an empty list into a pass and a filled one
 * into a joined detail. The scan result and the facts about earlier exports and evals come from
 * the caller; the files are looked up from the skill while the check runs.
 */
#include "skills/publish/checklist.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "skills/bundle/files.h"
#include "skills/package/skill_zip.h"
#include "skills/scan/scan.h"

namespace qv::skills {
namespace {

constexpr size_t kMinDescription = 40;
constexpr size_t kMaxDescription = 1024;

using Problems = std::vector<std::string>;

// Works by exclusion: a word outside this list passes, verb or not. Punctuation and case are
// removed first, so "This," is caught as "this".
bool ActionVerb(std::string_view word) {
  return !IsOneOf(ToLower(Trim(word, ".,:;")),
                  {"a", "i", "an", "it", "my", "we", "our", "the", "this", "skill"});
}

Problems DescriptionProblems(std::string_view description) {
  static const Regex kFirstPerson(R"((?i)\b(i|i'm|i'll|me|my|we|our)\b)");
  Problems problems;
  // The sizes are in bytes, so a character outside ASCII counts more than once in UTF-8.
  if (description.size() < kMinDescription) problems.emplace_back("shorter than 40 characters");
  if (description.size() > kMaxDescription) problems.emplace_back("longer than 1024 characters");
  // The space after "when" matters: "whenever" does not count.
  if (!ContainsAnyOf(ToLower(description), {"use when", "when "})) {
    problems.emplace_back("does not say when to use it");
  }
  if (kFirstPerson.Matches(description)) problems.emplace_back("uses the first person");
  const std::vector<std::string_view> words = Fields(description);
  // An empty description has no first word and gets no complaint about it.
  if (!words.empty() && !ActionVerb(words.front())) problems.emplace_back("does not start with an action");
  return problems;
}

Problems PortabilityProblems(const Skill& skill) {
  // A Unix path counts only at the start or after a space, bracket or quote, so docs/home/x is no
  // match. "~/" needs a character other than a space or backtick behind it.
  static const Regex kHostPath(R"((?i)\b[a-z]:\\[^\s`]+|(^|[\s(`'"])/(home|Users|root|opt|var)/|~/[^\s`]+)");
  static const Regex kProduct(
      R"((?i)quorvantelisk|anthropic|openai|\bcodex\b|\bgemini\b|\bclaude\b(?:\s+code)?[^.])");
  FileSet files = SkillFiles(skill).Files;
  // A skill that exists only in memory has no files, so its rendered text is checked under the
  // name SKILL.md.
  if (files.empty() && !skill.Body.empty()) files.emplace(kSkillFile, skill.Render());

  Problems problems;
  for (const auto& [file, text] : files) {
    if (kHostPath.Matches(text)) problems.push_back(file + ": absolute host path");
    if (kProduct.Matches(text)) problems.push_back(file + ": names a product or vendor");
  }
  return problems;
}

Problems UnmentionedFiles(const Skill& skill) {
  Problems files = SupportFiles(skill);
  // What remains is unmentioned. The base name suffices: "run.sh" in the body covers
  // scripts/run.sh. The manifest, evals/ and agents/ need no mention.
  std::erase_if(files, [&](const std::string& file) {
    return file == kManifestFile || file.starts_with("evals/") || file.starts_with("agents/") ||
           skill.Body.contains(path::kSlash.Base(file));
  });
  return files;
}

PublishCheck Require(std::string key, std::string label, bool pass, std::string reason) {
  return {std::move(key), std::move(label), pass, pass ? std::string() : std::move(reason)};
}

PublishCheck RequireNone(std::string key, std::string label, const Problems& problems,
                         std::string_view separator) {
  return Require(std::move(key), std::move(label), problems.empty(), Join(problems, separator));
}

}  // namespace

std::vector<PublishCheck> CheckPublishReady(const Skill& skill, const ScanReport& scan,
                                            const RowFacts& facts) {
  // A skill that was never exported has no earlier version to differ from and passes.
  const bool bumped = facts.LastExportVersion.empty() || facts.LastExportVersion != skill.Version;
  // The eval check asks only whether a rate is recorded, so a rate of 0 passes.
  return {
      Require("scan", "Security scan is ok", scan.Status == kScanOK, scan.Summary()),
      {"license", "License is set", !IsBlank(skill.License), "add a `license:` line to the frontmatter"},
      RequireNone("trigger", "Description says when to use the skill",
                  DescriptionProblems(Trim(skill.Description)), "; "),
      RequireNone("portable", "No absolute host paths or product/vendor names", PortabilityProblems(skill),
                  "; "),
      RequireNone("references", "Supporting files are referenced from the body", UnmentionedFiles(skill),
                  ", "),
      Require("eval", "Trigger eval pass rate is recorded", facts.EvalPassRate.has_value(),
              "add evals/triggers.json and run the eval"),
      Require("version", "Version is bumped since the last export", bumped, "still version " + skill.Version),
  };
}

}  // namespace qv::skills
