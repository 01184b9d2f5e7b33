/*
 * Loads a repository's review rules from Markdown files, finds the changed files they apply to,
 * and writes them up as a prompt section. LoadRuleFiles parses the frontmatter and settles which
 * rule keeps a name, MatchRules runs the patterns through GlobMatch, and RulesSection prints the
 * matches. GlobMatch cleans both sides, expands braces into plain patterns, and then compares
 * either whole paths segment by segment or just the file name. Nothing is kept between calls; the
 * table of failed attempts lives for one comparison of a pattern with a path.
 */
#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "gates/review/review.h"

namespace qv::review {
namespace {

// Blanks around, then one pair of matching quotes and the blanks inside them.
std::string UnquoteRule(std::string_view text) {
  text = Trim(text);
  // The length check keeps a lone quote character from being taken as both ends of a pair. One
  // pair is removed at most, so quotes nested inside it stay.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = Trim(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

// Splits a bracket list at commas outside quotes and braces.
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Holds the quote character that opened the current string, or 0 outside one, so an apostrophe
  // within double quotes does not close it. The list "a,b", *.{ts,tsx}, c splits into three pieces
  // when the first is quoted.
  char quote = 0;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // A stray "}" must not take the depth below 0, or later commas would no longer split the
      // list.
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no comma after it. Empty text therefore gives one empty piece, which
  // ParseRule discards.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Reads a small line-based form of frontmatter, not full YAML. The views point into the local
// `text`, so whatever goes into the rule is copied as a string before returning.
Result<Rule> ParseRule(std::string_view content) {
  std::string text = ReplaceAll(content, "\r\n", "\n");
  std::string_view rest = TrimPrefix(text, "\xEF\xBB\xBF");
  if (!rest.starts_with("---\n")) return Error("no frontmatter");
  rest.remove_prefix(4);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return Error("frontmatter is not closed");
  std::string_view front = rest.substr(0, close);
  // Skips the line break and three dashes of the closing marker. Whatever else stands on that line
  // is dropped, and the body starts on the next line, or is empty when there is none.
  std::string_view after = rest.substr(close + 4);
  size_t newline = after.find('\n');
  after = newline == std::string_view::npos ? std::string_view() : after.substr(newline + 1);

  Rule rule;
  rule.Body = Trim(after);
  std::string key;
  for (std::string_view line : Split(front, "\n")) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    // Indented lines and "- " items belong to the key above them, which is why `key` outlives the
    // loop step. They add patterns under "patterns" and are ignored under other keys, so an
    // indented "name: x" does not set the name.
    if (line.starts_with(' ') || line.starts_with('\t') || trimmed.starts_with("- ")) {
      if (key == "patterns" && trimmed.starts_with("- "))
        rule.Patterns.push_back(UnquoteRule(trimmed.substr(2)));
      continue;
    }
    // The cut is at the first colon, so "description: a: b" keeps "a: b" as its value.
    auto [name, value, found] = Cut(line, ":");
    if (!found) return Errorf("frontmatter line {} is not key: value", Quoted(trimmed));
    key = Trim(name);
    value = Trim(value);
    if (key == "name") {
      rule.Name = UnquoteRule(value);
    } else if (key == "description") {
      rule.Description = UnquoteRule(value);
    } else if (key == "patterns") {
      // Patterns may be a bracket list, a single value or "- " items on the lines below, and the
      // three forms append to the same list.
      if (value.starts_with('[') && value.ends_with(']')) {
        for (std::string_view piece : SplitList(value.substr(1, value.size() - 2))) {
          if (std::string pattern = UnquoteRule(piece); !pattern.empty())
            rule.Patterns.push_back(std::move(pattern));
        }
      } else if (!value.empty()) {
        rule.Patterns.push_back(UnquoteRule(value));
      }
    }
  }
  if (rule.Patterns.empty()) return Error("no patterns");
  return rule;
}

std::string NormSlashes(std::string_view text) {
  // Backslashes become slashes in patterns as well as paths, so a backslash cannot serve as an
  // escape in a pattern. For example, ".\src\a.py" becomes "src/a.py".
  std::string cleaned = ReplaceAll(Trim(text), "\\", "/");
  std::string_view rest = cleaned;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return std::string(TrimPrefix(rest, "/"));
}

// A repository's rule file is outside input: each group of alternatives multiplies the patterns, so a
// pattern that spells out more than these is taken as malformed, which matches nothing.
constexpr size_t kMaxAlternatives = 1024;

// The first "{...}" group, alternative by alternative; groups do not nest. False when the pattern gives more
// than kMaxAlternatives patterns.
bool ExpandBraces(const std::string& pattern, std::vector<std::string>& out) {
  size_t open = pattern.find('{');
  size_t close = open == std::string::npos ? std::string::npos : pattern.find('}', open);
  // A brace that is not closed is ordinary text, and a pattern without a complete group is
  // finished.
  if (close == std::string::npos) {
    out.push_back(pattern);
    return out.size() <= kMaxAlternatives;
  }
  std::string_view inner = std::string_view(pattern).substr(open + 1, close - open - 1);
  for (std::string_view piece : Split(inner, ",")) {
    // The rest of the pattern is expanded by the recursive call, so "{a,b}/{c,d}" gives a/c, a/d,
    // b/c and b/d. A piece cannot contain "}", so each call has one fewer of them and the
    // recursion ends. A false result is passed straight up, which stops the expansion once the
    // limit is exceeded.
    if (!ExpandBraces(pattern.substr(0, open) + std::string(piece) + pattern.substr(close + 1), out)) {
      return false;
    }
  }
  return true;
}

std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool MatchName(std::string_view pattern, std::string_view name) {
  // A pattern that path::Match cannot evaluate counts as not matching.
  return path::Match(pattern, name).value_or(false);
}

// Whether the pattern's segments from `p` on match the path's from `s` on. `failed` remembers the pairs
// already tried in vain, so that patterns with many "**" cost the product of the two lengths, not more.
bool MatchSegments(std::span<const std::string_view> pattern, std::span<const std::string_view> path,
                   size_t p, size_t s, std::vector<bool>& failed) {
  // Both must run out together, since a pattern has to cover the whole path.
  if (p == pattern.size()) return s == path.size();
  // `s` runs from 0 to path.size() inclusive, so a row has one more slot than the path has
  // segments. With a path of three segments, p = 2 and s = 1 give 2 * 4 + 1 = 9.
  const size_t key = p * (path.size() + 1) + s;
  if (failed[key]) return false;
  bool matched = false;
  if (pattern[p] == "**") {
    size_t next = p;
    while (next < pattern.size() && pattern[next] == "**") ++next;
    matched = next == pattern.size();
    for (size_t start = s; !matched && start <= path.size(); ++start) {
      matched = MatchSegments(pattern, path, next, start, failed);
    }
  } else {
    // The bounds check has to come first, because path[s] does not exist once the path is used up.
    matched = s < path.size() && MatchName(pattern[p], path[s]) &&
              MatchSegments(pattern, path, p + 1, s + 1, failed);
  }
  // Recording failures is enough, because a success ends the whole search at once.
  if (!matched) failed[key] = true;
  return matched;
}

bool MatchSegments(std::span<const std::string_view> pattern, std::span<const std::string_view> path) {
  std::vector<bool> failed((pattern.size() + 1) * (path.size() + 1), false);
  return MatchSegments(pattern, path, 0, 0, failed);
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view path) {
  const std::string cleaned_path = NormSlashes(path);
  std::vector<std::string> expanded;
  if (!ExpandBraces(NormSlashes(pattern), expanded)) return false;
  for (const std::string& one : expanded) {
    // The choice is made per alternative after expansion: of "{docs/a,*.md}", the first is
    // compared with the whole path and the second with the file name alone. A bare "**" has no
    // slash but is sent here so that it matches across folders.
    if (one.find('/') != std::string::npos || one == "**") {
      std::vector<std::string_view> pattern_segments = Split(one, "/");
      std::vector<std::string_view> path_segments = Split(cleaned_path, "/");
      if (MatchSegments(pattern_segments, path_segments)) return true;
    } else if (MatchName(one, LastElement(cleaned_path))) {
      return true;
    }
  }
  return false;
}

LoadedRules LoadRuleFiles(const StringMap<std::string>& files) {
  LoadedRules loaded;
  std::vector<Error> problems;
  // Shared by both folders, so a rule in the first folder keeps its name against one in the
  // second.
  std::set<std::string, std::less<>> names;
  for (std::string_view dir : kRuleDirs) {
    // The map is already in byte order of the paths.
    for (const auto& [file, content] : files) {
      auto [parent, base, found] = CutLast(file, "/");
      // The parent must equal the folder exactly, so files in subfolders are not loaded.
      if (!found || parent != dir || !base.ends_with(".md")) continue;
      Result<Rule> rule = ParseRule(content);
      if (!rule) {
        problems.push_back(Errorf("{}: {}", file, rule.error()));
        continue;
      }
      // The file name stands in before the duplicate check, so "python.md" without a name competes
      // with a rule named "python".
      if (rule->Name.empty()) rule->Name = std::string(TrimSuffix(base, ".md"));
      // A duplicate is skipped without an entry in Problem. A file that failed to parse did not
      // get this far and leaves its name free for a later one.
      if (!names.insert(rule->Name).second) continue;
      rule->File = file;
      loaded.Rules.push_back(*std::move(rule));
    }
  }
  if (!problems.empty()) {
    std::vector<std::string> texts;
    for (const Error& problem : problems) texts.push_back(problem.Message());
    // Problem can fail while Rules still holds the files that did parse, so the two are to be read
    // independently.
    loaded.Problem = Error(Join(texts, "\n"), std::move(problems));
  }
  return loaded;
}

std::vector<RuleMatch> MatchRules(const std::vector<Rule>& rules, const std::vector<std::string>& paths) {
  std::vector<RuleMatch> matches;
  for (const Rule& rule : rules) {
    RuleMatch match{.Rule = rule, .Files = {}};
    for (const std::string& changed : paths) {
      // Stops at the first pattern that fits, so a path matched by several patterns of a rule is
      // listed once for that rule.
      if (std::ranges::any_of(rule.Patterns, [&](const std::string& p) { return GlobMatch(p, changed); })) {
        match.Files.push_back(changed);
      }
    }
    if (!match.Files.empty()) matches.push_back(std::move(match));
  }
  return matches;
}

std::string RulesSection(const std::vector<RuleMatch>& matches, size_t limit) {
  if (matches.empty()) return {};
  std::string section =
      "## Repository review rules\nThis repository asks reviewers to also check the rules below on the files "
      "they apply to.\n\n";
  for (const RuleMatch& match : matches) {
    section += "### " + match.Rule.Name;
    if (!match.Rule.Description.empty()) section += " — " + match.Rule.Description;
    std::vector<std::string> shown;
    // With 12 files, ten are listed and followed by "(+2 more)".
    for (size_t i = 0; i < match.Files.size() && i < 10; ++i) shown.push_back("`" + match.Files[i] + "`");
    section += "\nApplies to: " + Join(shown, ", ");
    if (match.Files.size() > 10) section += fmt::format(" (+{} more)", match.Files.size() - 10);
    section += "\n";
    if (!match.Rule.Body.empty()) section += match.Rule.Body + "\n";
    section += "\n";
  }
  // The cap applies to the trimmed text; the line breaks around it are added afterwards and do not
  // count towards `limit`.
  return "\n" + CapWithMarker(Trim(section), limit, " …") + "\n";
}

}  // namespace qv::review
