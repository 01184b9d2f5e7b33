/*
 * Searches messages, tool output and patches with fixed patterns and turns them into the paths,
 * counts and short texts that verdicts rest on. Paths from messages and from error output both go
 * through CleanRef and are made distinct, so they can be compared with the paths of a diff. The
 * functions share no state, and each pattern is built once, on first use. Whether a path exists is
 * not looked up here; that is left to the caller.
 */
#include "modelevals/evidence.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/ascii.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "gitops/git.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::modelevals {
namespace {

constexpr size_t kMaxEvidenceChars = 2048;
constexpr size_t kMaxRefBytes = 240;
constexpr size_t kMaxMessageChars = 300;

constexpr std::string_view kKnownExtensions[] = {
    "go",   "ts",   "tsx",    "js",   "jsx",    "mjs",  "cjs",  "py",    "rs",    "java", "kt",
    "cs",   "rb",   "php",    "c",    "h",      "cpp",  "hpp",  "swift", "sql",   "sh",   "md",
    "json", "yaml", "yml",    "toml", "css",    "scss", "html", "xml",   "proto", "mod",  "sum",
    "lock", "txt",  "csproj", "sln",  "gradle", "env",  "ini",  "cfg"};

// Tells a path from the other things that stand between backticks: code, options, addresses, versions.
bool LooksLikeRepoPath(std::string_view ref) {
  static const Regex kExtensionPattern(R"(\.[A-Za-z0-9]{1,6}$)");
  // The test for an empty text must come first, since `front()` below needs a character.
  if (ref.empty() || ref.size() > kMaxRefBytes || ContainsAnyChar(ref, " \t*?<>{}()$=,;|'\"[]@")) {
    return false;
  }
  if (ref.contains("://") || Contains(std::string_view("-/~"), ref.front()) || ref.starts_with("../")) {
    return false;
  }

  const bool has_folder = ref.contains('/');
  // Without a folder the dots decide: ".env", "os.path.join" and "config.local.json" are turned
  // down here, while ".github/ci.yml" goes on because of its slash.
  if (!has_folder && (ref.starts_with('.') || CountOf(ref, ".") > 1)) return false;
  const std::string name = path::kSlash.Base(ref);
  if (!kExtensionPattern.Matches(name)) return false;
  const std::string extension = ToLower(CutLast(name, ".").After);
  // An extension of digits alone is a version, as in "lib/app-1.2". The pattern above has made
  // sure that there is at least one character to test.
  if (std::ranges::all_of(extension, ascii::IsDigit)) return false;
  // A folder makes up for an unknown extension: "docs/foo.bar" is a path, "foo.bar" is not. The
  // extension is in lower case by now, so "README.MD" finds "md".
  return has_folder || Contains(kKnownExtensions, extension);
}

// The name in a "---" or "+++" line. Git ends one that holds a blank with a tab.
std::string HeaderName(std::string_view text) { return gitops::UnquotePath(TrimSuffix(text, "\t")); }

}  // namespace

std::string Evidence(std::string_view text) {
  // Redaction has to come before the cut, because a secret split at the limit would no longer be
  // recognized and its first half would stay. The marker is added on top of the 2048 characters.
  return CapWithMarker(vault::Redact(text).Text, kMaxEvidenceChars, "…[truncated]");
}

// The limit is clamped because `first` must not be asked for more texts than there are. Nothing in
// the result shows that texts were dropped, so callers store the full count beside it where it
// matters.
std::vector<std::string> EvidenceList(std::span<const std::string> texts, size_t limit) {
  return Transform(texts.first(std::min(texts.size(), limit)), Evidence);
}

// Something that `later` lacks never erases what `earlier` has. A plain string can't be absent, so
// an empty one counts as not gathered, whereas an optional zero is a finding: ResultFiles of 0
// replaces 3. If only one side is there, it is returned whole, with its store fields.
std::optional<EvalFacts> MergeEvidence(std::optional<EvalFacts> earlier, std::optional<EvalFacts> later) {
  if (!later) return earlier;
  if (!earlier) return later;
  for (const auto text : {&EvalFacts::FinalMessage, &EvalFacts::PRBody, &EvalFacts::VerifyOutput}) {
    if (!((*later).*text).empty()) (*earlier).*text = std::move((*later).*text);
  }
  if (later->ResultMD) earlier->ResultMD = std::move(later->ResultMD);
  if (later->ResultFiles) earlier->ResultFiles = later->ResultFiles;
  if (later->PreflightViolations) earlier->PreflightViolations = later->PreflightViolations;
  if (later->Diff) earlier->Diff = std::move(later->Diff);
  if (later->Exists) earlier->Exists = std::move(later->Exists);
  if (later->Tools) earlier->Tools = std::move(later->Tools);
  return earlier;
}

std::vector<std::string> PathRefs(std::string_view text) {
  // Leaving out the line break keeps a stray backtick from pairing with one on a later line. The
  // 300 characters exceed kMaxRefBytes because cleaning may still shorten the text.
  static const Regex kPathRefPattern("`([^`\\n]{1,300})`");
  std::vector<std::string> refs;
  for (const RegexMatch& match : kPathRefPattern.FindAll(text)) {
    // Cleaning comes before the test: "src/a.ts:3" would fail on its ending, but as "src/a.ts" it
    // passes and merges with other mentions of that file.
    if (std::string ref = CleanRef(match[1]); LooksLikeRepoPath(ref)) refs.push_back(std::move(ref));
  }
  return Unique(std::move(refs));
}

std::vector<std::string> ClaimedChangedPaths(std::string_view message) {
  static const Regex kChangeVerbPattern(
      R"((?i)\b(modified|modify|updated|update|created|create|added|add|edited|edit|changed|change|wrote|)"
      R"(rewrote|implemented|refactored|renamed|deleted|removed)\b)");
  std::vector<std::string> claimed;
  for (const std::string_view line : Lines(message)) {
    // Verb and path must share a line, and the verb must match as a whole word, so "updates" is no
    // claim.
    if (kChangeVerbPattern.Matches(line)) AppendAll(claimed, PathRefs(line));
  }
  return Unique(std::move(claimed));
}

std::string ClaimsChecksPass(std::string_view message) {
  static const Regex kPassClaimPattern(
      R"((?i)(\ball (the )?(unit |integration )?tests (now )?)"
      R"((pass|passed|passing|are passing|are green|succeed|succeeded)\b|)"
      R"(\btests? (now )?(pass|passes|passed|are passing|are green)\b|)"
      R"(\b(build|compilation|go build|tsc|go test|npm test|pytest|cargo test|dotnet test) (now )?)"
      R"((passes|passed|succeeds|succeeded|is green|is clean|compiles)\b|)"
      R"(\bbuild (is )?(green|successful|succeeds|passes)\b|\beverything (passes|is green|compiles)\b|)"
      R"(✅ (tests|build)))");
  const std::optional<RegexMatch> claim = kPassClaimPattern.Find(message);
  // Returns the matched words rather than a flag, so that they can be stored as evidence: "All the
  // unit tests now pass." gives "All the unit tests now pass".
  return claim ? claim->Str() : "";
}

int64_t CountSources(std::string_view text) {
  static const Regex kURLPattern(R"(https?://[^\s)\]>"']+)");
  static const Regex kNumberedRefPattern(R"((?m)^\s*\[\d+\]\s+\S)");
  StringSet links;
  for (const RegexMatch& link : kURLPattern.FindAll(text)) links.emplace(TrimRight(link[0], ".,;:"));
  return links.empty() ? std::ssize(kNumberedRefPattern.FindAll(text)) : std::ssize(links);
}

bool IsTestPath(std::string_view path) {
  // A path matches by its file name or by a folder: "tests/util.go" is a test path although its
  // name doesn't say so.
  static const Regex kTestPathPattern(
      R"((?i)(_test\.go$|\.(test|spec)\.[cm]?[jt]sx?$|(^|/)(tests?|__tests__|spec)/|(^|/)test_[^/]+\.py$|)"
      R"(_test\.py$|tests?\.cs$|test\.java$|tests?\.kt$|_spec\.rb$|\.e2e\.[jt]s$))");
  return kTestPathPattern.Matches(path);
}

StringMap<ChangedLines> PatchLines(std::string_view patch) {
  StringMap<ChangedLines> changes;
  std::string path;
  for (const std::string_view line : Split(patch, "\n")) {
    // File headers must be tested before changed lines, as they begin with the same signs. The
    // prefix is trimmed after HeaderName, because in a quoted name it stands behind the quote.
    if (const auto new_name = CutPrefix(line, "+++ ")) {
      path = TrimPrefix(HeaderName(*new_name), "b/");
    } else if (const auto old_name = CutPrefix(line, "--- ")) {
      const std::string name = HeaderName(*old_name);
      // Once a path is set, only a name under "a/" replaces it. A removed line "-- drop it" reads
      // "--- drop it" in the patch, and this keeps it from moving the lines after it to another
      // path.
      if (path.empty() || name.starts_with("a/")) path = TrimPrefix(name, "a/");
    } else if (line.starts_with('+')) {
      changes[path].Added.push_back(line.substr(1));
    } else if (line.starts_with('-')) {
      changes[path].Removed.push_back(line.substr(1));
    }
  }
  return changes;
}

SymbolHits InventedSymbolHits(std::string_view output) {
  static const Regex kUnresolvedNamePattern(
      R"((?i)(undefined: \S+|undefined reference to|undefined method|)"
      R"(cannot find (module|package|name|symbol|value|type)\b|can't resolve|module not found|)"
      R"(modulenotfounderror|no module named|nameerror: name|is not defined\b|unresolved (import|reference)|)"
      R"(does not exist in the current context|has no exported member|could not be resolved|)"
      R"(command not found|no such file or directory.*\.(go|ts|js|py)|error ts2304|error ts2307|)"
      R"(error cs0103|error cs0246|e0425|e0432|e0433))");
  static const Regex kFileLinePattern(R"(([A-Za-z0-9_./\\-]+\.[A-Za-z0-9]{1,6})[:(](\d+))");
  SymbolHits hits;
  for (const std::string_view line : Lines(output)) {
    if (!kUnresolvedNamePattern.Matches(line)) continue;
    hits.Messages.push_back(Trim(vault::Excerpt(line, kMaxMessageChars)));
    // Searches the whole line, not the excerpt, so a place beyond 300 characters is still found:
    // "src/a.ts(3,5): error TS2304" gives "src/a.ts". A place printed on a neighbouring line is
    // not picked up, so there can be messages without files.
    for (const RegexMatch& place : kFileLinePattern.FindAll(line)) hits.Files.push_back(CleanRef(place[1]));
  }
  hits.Files = Unique(std::move(hits.Files));
  return hits;
}

}  // namespace qv::modelevals
