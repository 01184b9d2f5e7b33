#include "context/repomap/repomap.h"

#include <algorithm>
#include <atomic>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "context/repomap/folders.h"
#include "context/repomap/symbols.h"
#include "os/fs.h"

namespace qv::repomap {
namespace {

constexpr int64_t kDefaultMaxFiles = 500;
constexpr int64_t kDefaultMaxChars = 4000;
constexpr int64_t kNearlyFullBytes = 100;
constexpr size_t kMaxSourceBytes = 200'000;
constexpr size_t kShownSymbols = 8;
constexpr size_t kExtractThreads = 4;
constexpr size_t kFilesPerThread = 16;

struct FileEntry {
  std::string RelPath;
  std::vector<Symbol> Symbols;

  int64_t Score() const {
    return std::min<int64_t>(std::ssize(Symbols), 20) * 10 - std::ranges::count(RelPath, '/') * 3;
  }
};

bool IsKeyFile(std::string_view name) {
  return IsOneOf(
      name, {"CLAUDE.md", "README.md", "README", "AGENTS.md", "package.json", "pyproject.toml", "Cargo.toml",
             "go.mod", "Dockerfile", "docker-compose.yml", "docker-compose.yaml", "Makefile"});
}

// Only a regular file is opened, reached below the worktree through no link and without waiting: a link may
// lead out of the worktree, and a pipe would block. A run may work in the worktree meanwhile, as one does in
// the operator's own checkout, and put either in the place of a file that the walk saw.
std::vector<Symbol> SymbolsOf(std::string_view root, std::string_view relative, const os::WalkEntry& entry,
                              const Language* language) {
  if (language == nullptr || !entry.IsRegular()) return {};
  const auto source = os::ReadFileBeneath(root, relative, kMaxSourceBytes);
  return source ? ExtractSymbols(*language, *source) : std::vector<Symbol>();
}

// Reading the files and searching them is most of a map's time, so a few threads share it. `read_as` holds
// each file's name below `root`.
void ReadSymbols(std::string_view root, std::vector<FileEntry>& files,
                 const std::vector<std::string>& read_as, const std::vector<os::WalkEntry>& entries,
                 const std::vector<const Language*>& languages) {
  std::atomic<size_t> next = 0;
  const auto extract = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      files[i].Symbols = SymbolsOf(root, read_as[i], entries[i], languages[i]);
    }
  };
  RunBeside(1 + std::min(kExtractThreads - 1, files.size() / kFilesPerThread), [&](size_t) { extract(); });
}

// A folder asked for may be reached through a link within the worktree: it is walked and read where the link
// leads, each file below the worktree through no link, and its files are shown by the name asked for.
std::vector<FileEntry> ScanWorktree(std::string_view worktree, std::string_view subdir, int64_t max_files) {
  if (!os::IsDir(worktree)) return {};
  const std::string root = os::ResolveExisting(worktree);
  const std::string start = os::ResolveExisting(path::Join(root, subdir));
  if (!path::IsWithin(root, start)) return {};
  const std::string lies = path::ToSlash(path::Rel(root, start).value_or(""));
  const std::string shown = path::ToSlash(path::Rel(root, path::Join(root, subdir)).value_or(""));

  std::vector<FileEntry> files;
  std::vector<std::string> read_as;
  std::vector<os::WalkEntry> entries;
  std::vector<const Language*> languages;
  const auto collect = [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (entry.IsDir()) return IsSkippedFolder(entry.Name) ? os::WalkStep::kSkipDir : os::WalkStep::kContinue;
    if (const Language* language = LanguageOf(entry.Name); language != nullptr || IsKeyFile(entry.Name)) {
      files.push_back({.RelPath = path::kSlash.Join(shown, entry.Relative)});
      read_as.push_back(path::kSlash.Join(lies, entry.Relative));
      entries.push_back(entry);
      languages.push_back(language);
    }
    return std::ssize(files) < max_files ? os::WalkStep::kContinue : os::WalkStep::kStop;
  };
  os::Walk(start, collect, os::Unreadable::kSkip).Ignore();
  ReadSymbols(root, files, read_as, entries, languages);
  return files;
}

std::string LineOf(const FileEntry& file) {
  std::string line = "  " + file.RelPath;
  const auto shown = std::span(file.Symbols).first(std::min(file.Symbols.size(), kShownSymbols));
  for (std::string_view separator = ": "; const Symbol& symbol : shown) {
    line += fmt::format("{}{} {}", std::exchange(separator, ", "), symbol.Kind, symbol.Name);
  }
  if (shown.size() < file.Symbols.size()) {
    line += fmt::format(", +{} more", file.Symbols.size() - shown.size());
  }
  return line;
}

std::string Render(std::vector<FileEntry> files, int64_t budget) {
  if (files.empty()) return "(repo map: no indexable files found)";
  std::ranges::sort(files, {}, [](const FileEntry& file) {
    return std::pair(-file.Score(), std::string_view(file.RelPath));
  });

  std::string text = "REPO MAP (top files by symbol density):";
  // Every line is counted with a line feed, also the last.
  const auto append_if_it_fits = [&](const std::string& line) {
    const bool fits = std::ssize(text) + std::ssize(line) + 2 <= budget;
    if (fits) text.append("\n").append(line);
    return fits;
  };
  size_t omitted = 0;
  for (const FileEntry& file : files) {
    if (!append_if_it_fits(LineOf(file))) ++omitted;
  }
  if (omitted > 0) append_if_it_fits(fmt::format("  ... {} more files omitted (budget exceeded)", omitted));
  return text;
}

}  // namespace

Map Build(std::string_view worktree, const Options& options) {
  const int64_t budget = options.MaxChars < 1 ? kDefaultMaxChars : options.MaxChars;
  std::vector<FileEntry> files = ScanWorktree(worktree, SafeSubdir(worktree, options.Subdir),
                                              options.MaxFiles < 1 ? kDefaultMaxFiles : options.MaxFiles);
  Map map{.Files = std::ssize(files)};
  for (const FileEntry& file : files) map.Symbols += std::ssize(file.Symbols);
  map.Text = Render(std::move(files), budget);
  map.Chars = std::ssize(map.Text);
  map.Truncated = map.Chars >= budget - kNearlyFullBytes;
  options.Log.Info(
      "repo_map built",
      {{"path", worktree}, {"files", map.Files}, {"symbols", map.Symbols}, {"chars", map.Chars}});
  return map;
}

}  // namespace qv::repomap
