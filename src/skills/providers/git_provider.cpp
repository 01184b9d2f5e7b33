/*
 * Serves a library that is a clone of a git repository, checked out at a pinned commit. Sync
 * clones if needed, fetches the followed ref, puts the working tree at the pin and reports what
 * lies between the pin and the fetched tip; Update moves the tree to a chosen commit. Discover
 * reads the working tree, whereas IncomingFiles reads the fetched commit from git's objects and
 * leaves the tree alone. One lock covers each change of a checkout, together with the record of
 * which commit each folder was last given.
 */
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/sync.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/fetch/provider_state.h"
#include "skills/format/name.h"
#include "skills/library/discovery.h"
#include "skills/library/folders.h"
#include "skills/providers/git_checkout.h"
#include "skills/providers/providers.h"

namespace qv::skills {
namespace {

// Does nothing for a finished clone, so each sync can call it.
Status CloneIfMissing(const Context& ctx, std::string_view location, const std::string& checkout) {
  if (gitops::IsCheckoutRoot(checkout)) return {};
  TRY(os::MkdirAll(SkillLibrariesDir()));
  // Git refuses to clone into a folder that is not empty, so remains of an earlier attempt go
  // first.
  RemoveWithin(checkout).Ignore();
  // No files are checked out yet, since the caller picks the commit. The "--" keeps a location
  // that starts with a dash from being read as an option.
  const auto cloned = RunLibraryGit(ctx, "", {"clone", "--quiet", "--no-checkout", "--", location, checkout});
  if (cloned) return {};
  // A git that was killed leaves a ".git", which the next sync would take for a finished clone.
  RemoveWithin(checkout).Ignore();
  return cloned.error();
}

Result<std::string> Fetch(const Context& ctx, std::string_view checkout, std::string_view followed) {
  // A blank ref follows HEAD, which is the remote's default branch.
  const std::string ref = FirstNonBlank(followed, "HEAD");
  // Git would take such a ref for an option of its own.
  if (ref.starts_with('-')) return Errorf("invalid ref {}: a ref cannot start with '-'", Quoted(ref));
  TRY(RunLibraryGit(ctx, checkout, {"fetch", "--quiet", "--prune", "origin", ref}));
  return FetchedTip(ctx, checkout);
}

// A new skill shows by its SKILL.md; any other file belongs to the nearest skill of the working tree.
std::optional<std::string> SkillFolderOf(std::string_view checkout, std::string_view file) {
  std::string folder = path::kSlash.Dir(file);
  if (path::kSlash.Base(file) == kSkillFile) return folder;
  // For "a/docs/x.txt" this looks for a/docs/SKILL.md and then for a/SKILL.md. The tree is at the
  // pin by then, because Sync checks it out before it compares.
  for (; folder != "." && folder != "/"; folder = path::kSlash.Dir(folder)) {
    if (os::Exists(path::Join(checkout, path::FromSlash(folder), kSkillFile))) return folder;
  }
  return std::nullopt;
}

std::vector<std::string> ChangedSkillFolders(const Context& ctx, std::string_view checkout,
                                             std::string_view pin, std::string_view head) {
  // A failed diff counts as no changes: the list is only information and must not fail the sync.
  const std::string diff =
      RunLibraryGit(ctx, checkout, {"diff", "--name-only", "-z", pin, head}).value_or("");
  // A set, so that a skill with several changed files is named once.
  StringSet folders;
  for (const std::string& file : gitops::SplitNul(diff)) {
    if (const std::optional<std::string> folder = SkillFolderOf(checkout, file)) folders.insert(*folder);
  }
  return ToStrings(folders);
}

std::vector<std::string> IncomingCommits(const Context& ctx, std::string_view checkout, std::string_view pin,
                                         std::string_view head) {
  // The commits that can be reached from the head but not from the pin. If the remote went back to
  // an older commit, there are none, although the two differ.
  const std::string range = fmt::format("{}..{}", pin, head);
  return Lines(RunLibraryGit(ctx, checkout, {"log", "--oneline", "--max-count=50", range}).value_or(""));
}

// Who logs in, as an address says it: the text before an "@" that precedes the path.
std::optional<std::string_view> UserInformation(std::string_view after_scheme) {
  // Cutting at the first "/" keeps an "@" in the path out of it: "me@host/x" gives "me", while
  // "host/x@1" gives nothing.
  const auto [user, host, found] = CutLast(Cut(after_scheme, "/").Before, "@");
  return found ? std::optional(user) : std::nullopt;
}

class GitProvider final : public SkillSourceProvider, public Differ {
 public:
  std::string_view Kind() const override { return kKindGit; }
  SourceCaps Capabilities() const override { return {.Pinned = true, .Remote = true, .StoreOnDisk = true}; }

  Status ValidateLocation(std::string_view location, const json::Raw&) const override {
    location = Trim(location);
    bool has_credentials = false;
    if (const auto https = CutPrefix(location, "https://")) {
      // Over https any user part is refused, as a token may stand there alone.
      has_credentials = UserInformation(*https).has_value();
    } else if (const auto ssh = CutPrefix(location, "ssh://")) {
      // Over ssh a plain user such as "git" is normal, so only a part with a ":", and thus a
      // password, is refused.
      has_credentials = UserInformation(*ssh).value_or("").contains(':');
    } else if (!location.starts_with("git@")) {
      return Error("a git library needs an https:// or ssh URL");
    }
    if (has_credentials) return Error("remove the credentials from the URL — it is stored and logged");
    return {};
  }

  Result<SourceSyncStatus> Sync(const Context& ctx, const SkillSource& source) override {
    const Hold turn = TRY(lock_.Lock(ctx));
    const std::string checkout = source.Root();
    TRY(CloneIfMissing(ctx, source.Location, checkout));
    const std::string head = TRY(Fetch(ctx, checkout, source.Ref));
    // The caller may have read its row before an update that has moved the pin since.
    const std::string pin =
        source.PinnedSHA.empty() ? head : FindOr(checked_out_, checkout, source.PinnedSHA);
    // Runs on each sync, even when the pin has not moved. It fills the empty tree of a new clone
    // and puts back tracked files that were changed locally.
    TRY(CheckOut(ctx, checkout, pin));

    SourceSyncStatus status{.PinnedSHA = pin, .Head = head};
    // A library without a pin has just taken the head as its pin, so its first sync reports
    // nothing incoming.
    if (pin != head) {
      status.Incoming = IncomingCommits(ctx, checkout, pin, head);
      status.ChangedSkills = ChangedSkillFolders(ctx, checkout, pin, head);
    }
    return status;
  }

  Result<std::string> Update(const Context& ctx, const SkillSource& source,
                             std::string_view target) override {
    target = Trim(target);
    // The target becomes an argument of git, so one that looks like an option is refused.
    if (target.empty() || target.starts_with('-')) return Error("a commit sha is required");
    const Hold turn = TRY(lock_.Lock(ctx));
    const std::string checkout = source.Root();
    // The suffix makes git resolve a tag to the commit it points to, and fail for an object that
    // leads to no commit.
    const std::string revision = std::string(target) + "^{commit}";
    const std::string commit =
        Trim(RunLibraryGit(ctx, checkout, {"rev-parse", "--verify", "--quiet", revision}).value_or(""));
    // A failed lookup was turned into an empty string above, so an unknown commit ends here.
    if (commit.empty()) return Errorf("commit {} is not in the library — sync first", target);
    TRY(CheckOut(ctx, checkout, commit));
    // The full id that git resolved, and not the target as it was given, which may be a tag or a
    // short form.
    return commit;
  }

  Result<std::vector<Skill>> Discover(const Context&, const SkillSource& source, Bodies bodies) override {
    return WalkSkillRoot(source.Root(), bodies, source);
  }

  Status Remove(const Context& ctx, const SkillSource& source) override {
    // Without a git library of a valid name there is no folder to delete, and that counts as
    // success.
    if (source.Kind != kKindGit || !IsValidSkillName(source.Name)) return {};
    const Hold turn = TRY(lock_.Lock(ctx));
    // Otherwise a new library in the same folder would get the old commit as its pin, since Sync
    // prefers this record to the pin it is handed.
    checked_out_.erase(source.Root());
    return RemoveWithin(source.Root());
  }

  Result<FileSet> IncomingFiles(const Context& ctx, const SkillSource& source, const Skill& skill) override {
    const std::string checkout = source.Root();
    const Result<std::string> tip = FetchedTip(ctx, checkout);
    if (!tip) return Error("no fetched tip — sync first");
    const std::vector<TreeFile> tree = TRY(ListTree(ctx, checkout, *tip));
    // ReadCommittedSkill adds its own "/" to the folder, so slashes at the ends are trimmed here.
    // A path that trims to nothing means the top of the repository.
    return TRY(ReadCommittedSkill(ctx, checkout, tree, Trim(skill.RelPath, "/"))).Files;
  }

 private:
  // The caller must hold `lock_`.
  Status CheckOut(const Context& ctx, const std::string& checkout, const std::string& commit) {
    TRY(RunLibraryGit(
        ctx, checkout,
        {"-c", "advice.detachedHead=false", "checkout", "--quiet", "--force", "--detach", commit}));
    // Recorded only once git has succeeded, so the map never names a commit that was not checked
    // out.
    checked_out_[checkout] = commit;
    return {};
  }

  // Held for every change of any checkout. It also guards `checked_out_`.
  Mutex lock_;
  StringMap<std::string> checked_out_;  // The commit that this process last put into each folder.
};

}  // namespace

// The lock and the record of commits belong to the instance, so calls that touch the same
// checkouts must share one.
std::shared_ptr<SkillSourceProvider> NewGitProvider() { return std::make_shared<GitProvider>(); }

}  // namespace qv::skills
