/*
 * Decides which files of a folder tree belong to a corpus and condenses them into one revision
 * string. WalkFiles selects by folder, name and size and sorts by relative path; SourceRevision
 * then reads and hashes the files on a few threads and feeds the digests to RevisionDigest in that
 * sorted order. The same set of paths and contents therefore gives the same revision, whatever
 * order the walk or the threads took.
 */
#include "knowledge/corpus/files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"
#include "base/utf8.h"
#include "context/repomap/folders.h"
#include "os/fs.h"

namespace qv::corpus {
namespace {

struct Language {
  std::string_view Extension;
  std::string_view Name;
};

// Extensions are lower case with their dot, as ClassifyFile looks them up. The names matter beyond
// display: the chunker compares against "go" to cut along declarations.
constexpr std::array kCodeLanguages = std::to_array<Language>({
    {".py", "python"},
    {".ts", "typescript"},
    {".tsx", "typescript"},
    {".mts", "typescript"},
    {".cts", "typescript"},
    {".js", "javascript"},
    {".jsx", "javascript"},
    {".mjs", "javascript"},
    {".cjs", "javascript"},
    {".cs", "csharp"},
    {".go", "go"},
    {".rs", "rust"},
    {".java", "java"},
    {".kt", "kotlin"},
    {".rb", "ruby"},
    {".php", "php"},
    {".sql", "sql"},
    {".sh", "bash"},
    {".bash", "bash"},
    {".c", "c"},
    {".h", "c"},
    {".cpp", "cpp"},
    {".cc", "cpp"},
    {".hpp", "cpp"},
    {".swift", "swift"},
    {".scala", "scala"},
    {".css", "css"},
    {".scss", "css"},
    {".vue", "vue"},
    {".svelte", "svelte"},
    {".yaml", "yaml"},
    {".yml", "yaml"},
    {".toml", "toml"},
});

constexpr std::array<std::string_view, 6> kDocExtensions = {".md",  ".mdx", ".markdown",
                                                            ".rst", ".txt", ".adoc"};
// Upper case, because ClassifyFile raises the stem before it compares.
constexpr std::array<std::string_view, 5> kDocNames = {"README", "CHANGELOG", "LICENSE", "AGENTS", "CLAUDE"};

template <class List, class T>
bool Holds(const List& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string_view BaseName(std::string_view name) {
  // Accepts both kinds of slash; a name that ends in one gives an empty base.
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The calling thread is one of these four.
constexpr size_t kHashThreads = 4;
constexpr size_t kFilesPerThread = 64;

bool SkippedFolder(std::string_view name) {
  if (repomap::IsSkippedFolder(name)) return true;
  // Hidden folders are skipped, apart from these two.
  return name.starts_with('.') && name != ".github" && name != ".claude";
}

}  // namespace

std::string NormKind(std::string_view kind) {
  const std::string lower = ascii::ToLower(kind);
  // "Docs" and "DOCUMENT" become kDoc; anything else, the empty string included, becomes kCode.
  return std::string(lower.size() >= 3 && lower.starts_with("doc") ? kDoc : kCode);
}

// An empty result means that the file is not part of this kind.
std::string ClassifyFile(std::string_view name, std::string_view kind) {
  const std::string_view base = BaseName(name);
  const size_t dot = base.rfind('.');
  // Keeps the dot and starts at the last one: "a.test.TS" gives ".ts", and ".py" alone is its own
  // extension.
  const std::string extension = dot == std::string_view::npos ? "" : ascii::ToLower(base.substr(dot));
  if (kind == kCode) {
    for (const Language& language : kCodeLanguages) {
      if (language.Extension == extension) return std::string(language.Name);
    }
    return "";
  }
  if (Holds(kDocExtensions, extension)) {
    return extension == ".md" || extension == ".mdx" || extension == ".markdown" ? "markdown" : "text";
  }
  // An upper-case extension stays part of the stem, so LICENSE.MIT is not a licence file.
  std::string_view stem = base;
  if (!extension.empty() && base.ends_with(extension)) stem.remove_suffix(extension.size());
  // "Readme.org" has no listed extension, but its stem matches README and makes it text.
  return Holds(kDocNames, ToUpper(stem)) ? "text" : "";
}

Result<std::vector<File>> WalkFiles(std::string_view root, std::string_view kind) {
  std::vector<File> files;
  TRY(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (entry.IsDir()) return SkippedFolder(entry.Name) ? os::WalkStep::kSkipDir : os::WalkStep::kContinue;
    if (!entry.IsRegular()) return os::WalkStep::kContinue;
    std::string lang = ClassifyFile(entry.Name, kind);
    if (lang.empty() || !utf8::IsValid(entry.Relative)) return os::WalkStep::kContinue;
    const os::FileInfo info = TRY(os::Lstat(entry.Path));
    // Empty and oversized files are left out before they are read.
    if (info.Size < 1 || info.Size > static_cast<int64_t>(kMaxFileBytes)) return os::WalkStep::kContinue;
    files.push_back({.FullPath = entry.Path, .Rel = entry.Relative, .Lang = std::move(lang)});
    return os::WalkStep::kContinue;
  }));
  // The revision depends on the order of the files, so it must not follow the order of the walk.
  std::ranges::sort(files, {}, &File::Rel);
  return files;
}

bool Indexable(std::string_view content) {
  // The size is tested again because a file may have grown since WalkFiles looked at it.
  return content.size() <= kMaxFileBytes && content.find('\0') == std::string_view::npos &&
         utf8::IsValid(content);
}

void RevisionDigest::Add(std::string_view rel, std::string_view file_sha) {
  // The NUL ends the path and the line feed ends the entry, so neighbouring values cannot run
  // together. The order of the calls is part of the result.
  hasher_.Update(rel).Update(std::string_view("\0", 1)).Update(file_sha).Update("\n");
}

Result<std::string> SourceRevision(const Context& ctx, std::string_view root, std::string_view kind) {
  const std::vector<File> files = TRY(WalkFiles(root, kind));
  // Each file's digest, or nothing for one that is not indexed. A few threads read and hash side by side,
  // since a search pays for this on every call.
  std::vector<Result<std::optional<std::string>>> digests(files.size(), std::optional<std::string>());
  // Each index is handed out once, so each slot of digests has a single writer and needs no lock.
  // The vector has its full size before the threads start and never moves.
  std::atomic<size_t> next = 0;
  const auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) {
      digests[i] = [&]() -> Result<std::optional<std::string>> {
        // Checked before each file, so a cancelled call reads no further files.
        TRY(ctx.Check());
        const std::string content = TRY(os::ReadFile(files[i].FullPath));
        if (!Indexable(content)) return std::nullopt;
        return crypto::Sha256Hex(content);
      }();
    }
  };
  {
    // The helpers are joined when this block ends, before the digests are read below.
    std::vector<std::jthread> helpers;
    // Below 128 files the caller works alone. 128 files give one helper, and from 256 on there are
    // three.
    const size_t count = std::min<size_t>(kHashThreads, files.size() / kFilesPerThread);
    for (size_t i = 1; i < count; ++i) helpers.emplace_back(work);
    work();
  }
  RevisionDigest digest;
  for (size_t i = 0; i < files.size(); ++i) {
    // Results are taken in path order, so the error returned is that of the first failing path,
    // not of the first thread to fail.
    const std::optional<std::string> sha = TRY(std::move(digests[i]));
    // A file that is not indexable adds nothing, so a change in it leaves the revision as it was
    // while it stays so.
    if (sha) digest.Add(files[i].Rel, *sha);
  }
  return digest.Revision();
}

}  // namespace qv::corpus
