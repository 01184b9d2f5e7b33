/*
 * Turns git's text listings into DiffFile entries and answers questions about them. ParseNumstat
 * makes the entries with their line counts, ApplyNameStatus adds the letters, and AddUntracked
 * appends files that the diff does not list. The listings are joined by the new, unquoted path, so
 * each parser has to bring its paths to that form first. DiffFacts::Has looks up a path as an
 * agent wrote it, after CleanRef.
 */
#include "modelevals/diff.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "gitops/git.h"

namespace qv::modelevals {
namespace {

// The new path of "old => new" or of "src/{old => new}/a.ts". Git quotes the two sides separately, and then
// uses no braces.
std::string RenameTarget(std::string_view path) {
  constexpr std::string_view kArrow = " => ";
  const auto [prefix, rest, opened] = Cut(path, "{");
  const auto [braced, suffix, closed] = Cut(rest, "}");
  // All three are needed, as a plain name may contain braces. "src/{lib => }/y.ts" joins to
  // "src//y.ts", hence the replacement of the double slash.
  if (const auto rename = Cut(braced, kArrow); opened && closed && rename.Found) {
    return ReplaceAll(Join({prefix, rename.After, suffix}, ""), "//", "/");
  }
  const auto rename = Cut(path, kArrow);
  return std::string(rename.Found ? rename.After : path);
}

}  // namespace

// Binary files count as files but add no lines.
DiffTotals DiffFacts::Totals() const {
  DiffTotals totals{.Files = std::ssize(Files)};
  for (const DiffFile& file : Files) {
    totals.Added += file.Added;
    totals.Deleted += file.Deleted;
  }
  return totals;
}

bool DiffFacts::Has(std::string_view reference) const {
  const std::string path = CleanRef(reference);
  if (path.empty()) return false;
  // The slash makes the match begin at a whole path element: "webapp.ts" names "src/webapp.ts",
  // "app.ts" does not.
  const std::string ending = "/" + path;
  return std::ranges::any_of(
      Files, [&](const DiffFile& file) { return file.Path == path || file.Path.ends_with(ending); });
}

std::vector<DiffFile> ParseNumstat(std::string_view listing) {
  std::vector<DiffFile> files;
  for (const std::string_view line : Lines(listing)) {
    const std::vector<std::string_view> fields = SplitN(line, "\t", 3);
    if (fields.size() != 3) continue;
    // The rename is resolved before unquoting, because git quotes each side by itself. A "-" in
    // place of a count marks a binary file.
    DiffFile file{.Path = gitops::UnquotePath(RenameTarget(Trim(fields[2]))),
                  .Binary = fields[0] == "-" || fields[1] == "-"};
    if (file.Path.empty()) continue;
    if (!file.Binary) {
      file.Added = ParseInt(fields[0]).value_or(0);
      file.Deleted = ParseInt(fields[1]).value_or(0);
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<DiffFile> ApplyNameStatus(std::vector<DiffFile> files, std::string_view listing) {
  StringMap<char> letters;
  for (const std::string_view line : Lines(listing)) {
    const std::vector<std::string_view> fields = Split(line, "\t");
    if (fields.size() < 2 || fields.front().empty()) continue;
    // The last field is the path, which for a rename is the new one, and the first character drops
    // the score: "R087", "a.txt", "b.txt" stores 'R' for "b.txt".
    letters[gitops::UnquotePath(fields.back())] = fields.front().front();
  }
  // A file without a letter keeps its status; a letter without a file is ignored.
  for (DiffFile& file : files) file.Status = FindOr(letters, file.Path, file.Status);
  return files;
}

std::vector<DiffFile> ParseRawNumstat(std::string_view listing) {
  // A raw line is ":<modes> <objects> <letters>", a tab and the paths; the counts are lines of their own.
  std::string numstat;
  std::string letters;
  for (const std::string_view line : Lines(listing)) {
    if (!line.starts_with(':')) {
      numstat.append(line).push_back('\n');
      continue;
    }
    const auto [meta, paths, found] = Cut(line, "\t");
    const std::vector<std::string_view> fields = Fields(meta);
    if (!found || fields.empty()) continue;
    // Rewrites the raw line in the form of --name-status, so that ApplyNameStatus can read it:
    // letters, tab, paths.
    letters.append(fields.back()).append("\t").append(paths).push_back('\n');
  }
  return ApplyNameStatus(ParseNumstat(numstat), letters);
}

std::vector<DiffFile> AddUntracked(std::vector<DiffFile> files, std::string_view listing,
                                   const std::function<int64_t(std::string_view path)>& count_lines) {
  StringSet known;
  for (const DiffFile& file : files) known.insert(file.Path);
  for (const std::string_view line : Lines(listing)) {
    const std::string path = gitops::UnquotePath(Trim(line));
    // The insert does two jobs: it skips files the diff already has, and repeats within this
    // listing.
    if (path.empty() || !known.insert(path).second) continue;
    files.push_back({.Path = path, .Added = count_lines ? count_lines(path) : 0, .Status = kUntracked});
  }
  return files;
}

// Trimmed before the suffix is cut, since the pattern is anchored at the end: " ./webapp.ts#L4-L8
// " becomes "webapp.ts". Both ":10" and ":10:2" are removed.
std::string CleanRef(std::string_view reference) {
  static const Regex kLineSuffixPattern(R"((:\d+){1,2}$|#L\d+(-L?\d+)?$)");
  const std::string path = Trim(ReplaceAll(reference, "\\", "/"));
  return TrimPrefix(kLineSuffixPattern.ReplaceAllLiteral(path, ""), "./");
}

}  // namespace qv::modelevals
