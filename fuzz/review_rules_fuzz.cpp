// The input is a repository's review rule file. What follows a form feed, if anything, lists changed paths,
// one a line.

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "fuzz/harness.h"
#include "gates/review/review.h"

namespace qv::fuzz {
namespace {

constexpr size_t kLimit = 400;

bool HasWildcard(std::string_view text) { return text.find_first_of("*?[]{}\\") != std::string_view::npos; }

// A path without wildcards is a pattern that matches itself.
void CheckLiteral(std::string_view path) {
  if (!HasWildcard(path)) Require(review::GlobMatch(path, path));
}

}  // namespace

void Run(std::string_view input) {
  const size_t cut = input.find('\f');
  const std::string_view file = input.substr(0, cut);
  std::vector<std::string> paths = {"src/app/main.py", "docs/guide.md", "a/b/c/d.go", "README"};
  if (cut != std::string_view::npos) {
    for (const std::string_view line : Split(input.substr(cut + 1), "\n")) paths.emplace_back(line);
  }

  const review::LoadedRules loaded = review::LoadRuleFiles({{".qvk/review-rules/first.md", std::string(file)},
                                                            {".diffray/rules/first.md", std::string(file)},
                                                            {".qvk/review-rules/deeper/x.md", "---\n"}});
  // Of two files of one rule the first folder's wins, and a file in a sub-folder is no rule.
  Require(loaded.Rules.size() <= 1);
  for (const review::Rule& rule : loaded.Rules) {
    Require(!rule.Patterns.empty() && !rule.Name.empty() && rule.File == ".qvk/review-rules/first.md");
    for (const std::string& pattern : rule.Patterns) {
      for (const std::string& path : paths) review::GlobMatch(pattern, path);
      CheckLiteral(pattern);
    }
  }
  if (loaded.Rules.empty()) Require(!loaded.Problem.has_value());

  const std::vector<review::RuleMatch> matches = review::MatchRules(loaded.Rules, paths);
  for (const review::RuleMatch& match : matches) {
    Require(!match.Files.empty());
    size_t at = 0;
    for (const std::string& matched : match.Files) {
      while (at < paths.size() && paths[at] != matched) ++at;
      Require(at++ < paths.size());
    }
  }
  const std::string section = review::RulesSection(matches, kLimit);
  Require(matches.empty() == section.empty());
  Require(utf8::Count(section) <= kLimit + 4);
  for (const std::string& path : paths) CheckLiteral(path);
}

}  // namespace qv::fuzz
