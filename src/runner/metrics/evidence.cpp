/*
 * Turns git output, result files and agent logs into facts for the evaluations; a source that
 * fails gives an absent or empty value, not an error. CollectDiff lists changed and untracked
 * files side by side, merges them into one list and builds the test patch from that list. Files
 * that a run may have replaced are opened beneath their folder, and the test patch is redacted
 * before it is returned.
 */
#include "runner/metrics/evidence.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "backends/vendors/claude/claude.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/git.h"
#include "modelevals/evidence.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/line_reader.h"
#include "platform/catalog/models.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

using modelevals::DiffFile;

constexpr Duration kDiffTimeout = 20s;
constexpr size_t kMaxUntrackedFiles = 200;
// 64 << 10 is 65536 bytes for each untracked file, and 256 << 10 is 262144 bytes for the whole
// test patch.
constexpr size_t kMaxUntrackedBytes = 64 << 10;
constexpr size_t kMaxTestPatchBytes = 256 << 10;

// Keeps a failed command apart from one that printed nothing: an empty diff is a valid answer with
// no files.
std::optional<std::string> GitOut(const Context& ctx, std::string_view folder, const gitops::Args& args) {
  gitops::GitResult git = gitops::RunGit(ctx, args, {.WorkDir = std::string(folder)});
  if (!git.OK()) return std::nullopt;
  return std::move(git.Stdout);
}

// Only a regular file is read, reached below the worktree through no link and without waiting: a link may
// lead out of the worktree, and a pipe never ends. Another run in the same checkout may put either in the
// place of a file that git listed.
std::string ReadUntracked(std::string_view worktree, std::string_view name, size_t limit) {
  Result<os::File> file = os::OpenBeneathRoot(worktree, name);
  // A file that cannot be opened or read counts as empty, so one bad file does not spoil the rest.
  return file ? file->ReadAll(limit).value_or("") : "";
}

// Reads on past the limit, to recognise a secret that lies across it.
std::string ReadUntrackedRedacted(std::string_view worktree, std::string_view name) {
  // If the longest value had 40 bytes, 65576 would be read. A secret that starts at byte 65530 is
  // then seen whole, although only the first 65536 bytes are passed on.
  const std::string head = ReadUntracked(worktree, name, kMaxUntrackedBytes + vault::LongestValue());
  return vault::RedactRange(head, 0, std::min(head.size(), kMaxUntrackedBytes)).Text;
}

std::vector<std::string> UntrackedNames(const Context& ctx, std::string_view worktree) {
  // The standard excludes keep ignored files out of the list. A failed command gives no names,
  // which leaves the diff itself intact.
  std::vector<std::string> names =
      Lines(GitOut(ctx, worktree, {"ls-files", "--others", "--exclude-standard"}).value_or(""));
  names.resize(std::min(names.size(), kMaxUntrackedFiles));
  return names;
}

std::vector<DiffFile> WithUntracked(std::string_view worktree, std::vector<DiffFile> files,
                                    const std::vector<std::string>& names) {
  return modelevals::AddUntracked(std::move(files), Join(names, "\n"), [&](std::string_view name) -> int64_t {
    // Counts the newlines in the first 64 KiB only, which bounds the work for a large file.
    return std::ranges::count(ReadUntracked(worktree, name, kMaxUntrackedBytes), '\n');
  });
}

std::string TestPatch(const Context& ctx, std::string_view worktree, std::string_view merge_base,
                      const std::vector<DiffFile>& files) {
  std::string patch;
  std::vector<std::string> tracked;
  for (const DiffFile& file : files) {
    if (!modelevals::IsTestPath(file.Path)) continue;
    if (file.Status != modelevals::kUntracked) {
      tracked.push_back(file.Path);
      continue;
    }
    // The diff below does not show untracked files, so their part is written by hand: a new test
    // file `t/a.py` holding "x" gives "+++ b/t/a.py" and "+x".
    patch += fmt::format("+++ b/{}\n", file.Path);
    for (const std::string& line : Lines(ReadUntrackedRedacted(worktree, file.Path))) {
      patch += fmt::format("+{}\n", line);
    }
  }
  // Without any path git would diff the whole tree, not just the tests.
  if (!tracked.empty()) {
    patch +=
        GitOut(ctx, worktree, gitops::WithPaths({"diff", "-U0", "-M", merge_base}, tracked)).value_or("");
  }
  // Redaction comes before the cut, which could otherwise leave a piece of a secret too short to
  // be recognised.
  return CapBytes(vault::Redact(patch).Text, kMaxTestPatchBytes);
}

}  // namespace

std::optional<modelevals::DiffFacts> CollectDiff(const Context& ctx, std::string_view worktree,
                                                 std::string_view base) {
  if (base.empty() || !os::IsDir(worktree)) return std::nullopt;
  // One limit of 20 seconds covers all git calls below together, those of TestPatch included.
  const CancelScope limited = ctx.WithTimeout(kDiffTimeout);
  // The untracked files need no merge base, so git lists them beside the diff.
  std::vector<std::string> untracked;
  std::string merge_base;
  std::optional<std::string> listing;
  // The two steps write different variables and so need no lock. The diff stays in the second
  // step, as it needs the merge base.
  Beside([&] { untracked = UntrackedNames(limited, worktree); },
         [&] {
           merge_base = Trim(GitOut(limited, worktree, {"merge-base", base, "HEAD"}).value_or(""));
           if (!merge_base.empty())
             listing = GitOut(limited, worktree, {"diff", "--raw", "--numstat", "-M", merge_base});
         });
  if (merge_base.empty() || !listing) return std::nullopt;

  modelevals::DiffFacts diff;
  diff.Files = WithUntracked(worktree, modelevals::ParseRawNumstat(*listing), untracked);
  // Needs the merged list, or untracked test files would be missing from the patch.
  diff.TestPatch = TestPatch(limited, worktree, merge_base, diff.Files);
  return diff;
}

std::function<bool(std::string_view path)> ExistsIn(std::string_view folder) {
  if (!os::IsDir(folder)) return nullptr;
  // The closure owns a copy of the folder's name, since the view may be gone when it is called.
  // For a missing folder the function is empty, and calling it would throw, so callers test it
  // first.
  return [folder = std::string(folder)](std::string_view name) {
    return !path::IsLocal(name) || os::Exists(path::Join(folder, name));
  };
}

std::optional<modelevals::ToolFacts> ToolStreamFacts(std::string_view vendor,
                                                     const vendors::AgentResult& result, Time start) {
  // This stream comes with the result itself. The transcript below is looked up by session id, and
  // `start` tells the parser from when on to read.
  if (vendor == catalog::kOpenAI) return modelevals::ParseCodexStream(result.RawOutput);
  if (vendor != catalog::kAnthropic) return std::nullopt;
  Result<os::File> transcript = vendors::OpenClaudeTranscript(result.SessionID);
  if (!transcript) return std::nullopt;
  os::LineReader lines(*transcript, vendors::kMaxTranscriptLine);
  return modelevals::ParseClaudeTranscript(lines, start);
}

modelevals::EvalFacts LightResultEvidence(std::string_view result_folder, std::string_view final_message) {
  modelevals::EvalFacts evidence{.FinalMessage = std::string(final_message)};
  const Result<std::vector<os::DirEntry>> entries = os::ReadDir(result_folder);
  // A folder that does not exist is known to hold 0 files. After another error the count stays
  // unset, so this test has to precede the return.
  if (entries.Is(os::kErrNotExist)) evidence.ResultFiles = 0;
  if (!entries) return evidence;

  // RESULT.md, notes.txt, .cache and a subfolder img count as 2 files.
  evidence.ResultFiles = std::ranges::count_if(
      *entries, [](const os::DirEntry& entry) { return !entry.IsDir() && !entry.Name.starts_with('.'); });
  // The run wrote the folder, and may have left a link or a pipe in the file's place.
  evidence.ResultMD = os::ReadFileBeneath(result_folder, "RESULT.md").Optional();
  return evidence;
}

}  // namespace qv::runner
