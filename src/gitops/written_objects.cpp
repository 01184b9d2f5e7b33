#include "gitops/written_objects.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/git.h"
#include "gitops/repository_folders.h"
#include "gitops/run_boundary/run_boundary.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using IDs = std::set<std::string, std::less<>>;

// Where a worktree keeps the refs that are its own; each worktree's HEAD is its own too.
constexpr std::string_view kPackSuffix = ".pack";
// What git keeps beside a pack.
constexpr std::string_view kPackCompanions[] = {".idx", ".rev", ".bitmap", ".mtimes"};
// Beside a pack that is to stay as it is: one that a fetch holds until it has updated its refs, and one that
// a partial clone's remote promised.
constexpr std::string_view kPackMarkers[] = {".keep", ".promisor"};

bool IsFanOutFolder(std::string_view name) {
  return name.size() == 2 && ascii::IsHexDigit(name[0]) && ascii::IsHexDigit(name[1]) &&
         !ascii::IsUpper(name[0]) && !ascii::IsUpper(name[1]);
}

std::string LoosePath(std::string_view dir, std::string_view id) {
  return path::Join(dir, id.substr(0, 2), id.substr(2));
}

std::string PackPath(std::string_view dir, std::string_view pack, std::string_view suffix = kPackSuffix) {
  std::string name(pack.substr(0, pack.size() - kPackSuffix.size()));
  return path::Join(dir, "pack", name + std::string(suffix));
}

// The first word of each line of git's output, where it is an object id.
IDs ListedIDs(std::string_view output) {
  IDs ids;
  for (const std::string_view line : Split(output, "\n")) {
    const std::string_view id = Split(Trim(line), " ").front();
    if (IsObjectID(id)) ids.emplace(id);
  }
  return ids;
}

// Git's own answer to what no ref, reflog, HEAD or index of any worktree reaches.
Result<IDs> UnreachableLoose(const Context& ctx, const Ops& ops, std::string_view checkout) {
  const GitResult pruned = ops.RunAt(ctx, checkout, {"prune", "--dry-run", "--expire=now"});
  if (!pruned.OK()) return Errorf("git prune --dry-run failed: {}", pruned.Message());
  return ListedIDs(pruned.Stdout);
}

Result<IDs> Reachable(const Context& ctx, const Ops& ops, std::string_view checkout) {
  const GitResult listed =
      ops.RunAt(ctx, checkout,
                {"rev-list", "--objects", "--no-object-names", "--all", "--reflog", "--indexed-objects"});
  if (!listed.OK()) return Errorf("git rev-list failed: {}", listed.Message());
  return ListedIDs(listed.Stdout);
}

Result<IDs> PackedIDs(const Context& ctx, const Ops& ops, std::string_view checkout, std::string_view dir,
                      std::string_view pack) {
  const GitResult shown =
      ops.RunAt(ctx, checkout, {"verify-pack", "-v", Verbatim(PackPath(dir, pack, ".idx"))});
  if (!shown.OK()) return Errorf("git verify-pack failed: {}", shown.Message());
  return ListedIDs(shown.Stdout);
}

// Writes a pack of `keep` beside the others before the old one goes, so that no reader ever misses one of
// them.
Status RepackWithout(const Context& ctx, const Ops& ops, std::string_view checkout, std::string_view dir,
                     std::string_view pack, const IDs& keep) {
  if (!keep.empty()) {
    const GitResult packed = RunGit(
        ctx, {"-C", Verbatim(checkout), "pack-objects", "-q", Verbatim(path::Join(dir, "pack", "pack"))},
        {.Env = ops.GitEnv(), .Stdin = Join(keep, "\n") + "\n"});
    if (!packed.OK()) return Errorf("git pack-objects failed: {}", packed.Message());
  }
  for (const std::string_view suffix : kPackCompanions) {
    const std::string companion = PackPath(dir, pack, suffix);
    if (os::Lstat(companion)) TRY(os::Remove(companion));
  }
  return os::Remove(PackPath(dir, pack));
}

// Whether other worktrees share the store, and with it the objects that their tasks are writing.
bool IsShared(const Context& ctx, const Ops& ops, std::string_view checkout) {
  const std::string common = ops.CommonDir(ctx, checkout);
  const Result<std::vector<os::DirEntry>> worktrees = os::ReadDir(path::Join(common, "worktrees"));
  return common.empty() || (worktrees && !worktrees->empty());
}

// Whether an object that nothing reaches now is the run's to remove.
class Removable {
 public:
  static Result<Removable> Of(const Context& ctx, const Ops& ops, std::string_view checkout,
                              const RunObjects& run) {
    Removable removable(run);
    if (IsShared(ctx, ops, checkout)) {
      removable.reached_ = TRY(ReachedSince(ctx, ops, checkout, run.Commits, run.Start));
    }
    return removable;
  }

  bool operator()(const std::string& id) const {
    return !run_.Before.Loose.contains(id) && (!reached_ || reached_->contains(id));
  }

 private:
  explicit Removable(const RunObjects& run) : run_(run) {}

  const RunObjects& run_;
  std::optional<IDs> reached_;
};

// The objects written into packs made since `Before` that nothing reaches any more.
Status RemoveFromNewPacks(const Context& ctx, const Ops& ops, std::string_view checkout,
                          const RunObjects& run, const Removable& removable) {
  std::optional<IDs> reachable;
  for (const std::string& pack : run.Now.Packs) {
    if (run.Before.Packs.contains(pack)) continue;
    for (const std::string_view marker : kPackMarkers) {
      if (os::Lstat(PackPath(run.Now.Dir, pack, marker))) {
        return Errorf("the pack {} that was made meanwhile is to stay as it is", pack);
      }
    }
    if (!reachable) reachable = TRY(Reachable(ctx, ops, checkout));
    IDs keep = TRY(PackedIDs(ctx, ops, checkout, run.Now.Dir, pack));
    const size_t all = keep.size();
    std::erase_if(keep, [&](const std::string& id) { return !reachable->contains(id) && removable(id); });
    if (keep.size() == all) continue;
    TRY(RepackWithout(ctx, ops, checkout, run.Now.Dir, pack, keep));
  }
  return {};
}

// A ref's name holds no blank, so each line is its object, its name and, for a symbolic ref, its target.
Result<std::map<std::string, RefTip, std::less<>>> ListRefs(const Context& ctx, const Ops& ops,
                                                            std::string_view checkout) {
  const GitResult listed =
      ops.RunAt(ctx, checkout, {"for-each-ref", "--format=%(objectname) %(refname) %(symref)"});
  if (!listed.OK()) return Errorf("could not list the refs: {}", listed.Message());
  std::map<std::string, RefTip, std::less<>> refs;
  for (const std::string_view line : Split(listed.Stdout, "\n")) {
    const std::vector<std::string_view> fields = Split(line, " ");
    if (fields.size() != 3 || !IsObjectID(fields[0])) continue;
    refs.emplace(fields[1], RefTip{.Object = std::string(fields[0]), .Target = std::string(fields[2])});
  }
  return refs;
}

// The refs that the other worktrees keep for themselves, as git names them from `checkout`. A loose ref holds
// an object id or "ref: " and the ref that it stands for; git never packs these.
void AddOtherWorktreesRefs(const std::vector<RefSpace>& spaces,
                           std::map<std::string, RefTip, std::less<>>& refs) {
  for (const RefSpace& space : spaces) {
    if (space.Prefix.empty()) continue;
    std::vector<std::string> names = {"HEAD"};
    for (const std::string_view kind : kWorktreeRefFolders) {
      const std::string folder = path::Join(space.Dir, kind);
      if (!os::IsDir(folder)) continue;
      // What cannot be read is not git's to read either.
      (void)os::Walk(
          folder,
          [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
            if (entry.IsRegular() && !entry.Name.ends_with(".lock")) {
              names.push_back(std::string(kind) + "/" + entry.Relative);
            }
            return os::WalkStep::kContinue;
          },
          os::Unreadable::kSkip);
    }
    for (const std::string& name : names) {
      const Result<std::string> held = os::ReadHeadBeneath(space.Dir, name, 1024);
      if (!held) continue;
      const std::string_view content = Trim(*held);
      RefTip tip;
      if (content.starts_with("ref: ")) {
        tip.Target = std::string(Trim(content.substr(5)));
      } else if (IsObjectID(content)) {
        tip.Object = std::string(content);
      } else {
        continue;
      }
      refs.emplace(space.Prefix + name, std::move(tip));
    }
  }
}

}  // namespace

std::vector<RefSpace> RefSpaces(const Context& ctx, const Ops& ops, std::string_view checkout) {
  const Result<RepositoryFolders> folders = FindRepositoryFolders(ctx, checkout, ops.GitEnv());
  if (!folders) return {};
  const std::string& common = folders->CommonNamed;
  const std::string& own = folders->Own;
  const auto same = [](std::string_view a, std::string_view b) {
    const Result<std::string> x = os::RealPath(a);
    const Result<std::string> y = os::RealPath(b);
    return x && y && *x == *y;
  };
  const bool own_is_main = same(own, common);
  std::vector<RefSpace> spaces;
  spaces.push_back({.Dir = common, .Prefix = own_is_main ? "" : "main-worktree/", .Shared = true});
  if (!own_is_main) spaces.push_back({.Dir = own, .Prefix = "", .Shared = false});
  const std::string linked = path::Join(common, "worktrees");
  if (const Result<std::vector<os::DirEntry>> entries = os::ReadDir(linked); entries) {
    for (const os::DirEntry& entry : *entries) {
      const std::string dir = path::Join(linked, entry.Name);
      if (!entry.IsDir() || (!own_is_main && same(dir, own))) continue;
      spaces.push_back({.Dir = dir, .Prefix = "worktrees/" + entry.Name + "/", .Shared = false});
    }
  }
  return spaces;
}

Result<ObjectStore> Ops::NoteObjects(const Context& ctx, std::string_view checkout) const {
  Result<std::string> found = FindObjectStore(ctx, checkout, GitEnv());
  if (!found) return Errorf("could not find the object store: {}", found.error().Message());
  ObjectStore store{.Dir = std::move(*found)};
  for (const os::DirEntry& folder : TRY(os::ReadDir(store.Dir))) {
    if (!folder.IsDir() || !IsFanOutFolder(folder.Name)) continue;
    for (const os::DirEntry& object : TRY(os::ReadDir(path::Join(store.Dir, folder.Name)))) {
      if (std::string id = folder.Name + object.Name; object.IsRegular() && IsObjectID(id)) {
        store.Loose.insert(std::move(id));
      }
    }
  }
  const std::string packs = path::Join(store.Dir, "pack");
  if (os::IsDir(packs)) {
    for (const os::DirEntry& pack : TRY(os::ReadDir(packs))) {
      if (pack.IsRegular() && pack.Name.ends_with(kPackSuffix)) store.Packs.insert(pack.Name);
    }
  }
  store.Refs = TRY(ListRefs(ctx, *this, checkout));
  AddOtherWorktreesRefs(RefSpaces(ctx, *this, checkout), store.Refs);
  return store;
}

Result<IDs> ReachedSince(const Context& ctx, const Ops& ops, std::string_view checkout, const IDs& tips,
                         std::string_view start) {
  Args args{"rev-list", "--objects", "--no-object-names"};
  for (const std::string& tip : tips) args.emplace_back(tip);
  args.emplace_back("--not");
  args.emplace_back(start);
  args.emplace_back("--");
  const GitResult listed = ops.RunAt(ctx, checkout, args);
  if (!listed.OK()) return Errorf("git rev-list failed: {}", listed.Message());
  return ListedIDs(listed.Stdout);
}

IDs WrittenSince(const ObjectStore& before, const ObjectStore& now) {
  IDs written;
  for (const std::string& id : now.Loose) {
    if (!before.Loose.contains(id)) written.insert(id);
  }
  return written;
}

std::string RemoveWrittenObjects(const Context& ctx, const Ops& ops, std::string_view checkout,
                                 const RunObjects& run) {
  if (run.Before.Dir != run.Now.Dir) return "the repository's object store has moved since the run began";
  for (const std::string& pack : run.Before.Packs) {
    if (!run.Now.Packs.contains(pack)) {
      return "git packed the repository anew while the run worked, so what the run wrote can no longer be "
             "told from what was there before";
    }
  }
  const Result<Removable> removable = Removable::Of(ctx, ops, checkout, run);
  if (!removable) return removable.error().Message();
  const Result<IDs> unreachable = UnreachableLoose(ctx, ops, checkout);
  if (!unreachable) return unreachable.error().Message();
  for (const std::string& id : *unreachable) {
    if (!(*removable)(id)) continue;
    if (const Status removed = os::Remove(LoosePath(run.Now.Dir, id));
        !removed && !removed.error().Is(os::kErrNotExist)) {
      return removed.error().Message();
    }
  }
  if (const Status repacked = RemoveFromNewPacks(ctx, ops, checkout, run, *removable); !repacked) {
    return repacked.error().Message();
  }
  return "";
}

}  // namespace qv::gitops
