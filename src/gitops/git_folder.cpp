#include "gitops/git_folder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/bounded_cache.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gitops/config_sources.h"
#include "gitops/git.h"
#include "gitops/hardening.h"
#include "gitops/repository_folders.h"
#include "gitops/run_boundary/git_records.h"
#include "gitops/run_boundary/run_boundary.h"
#include "gitops/run_boundary/special_entries.h"
#include "gitops/run_records.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

constexpr size_t kMaxFileSize = size_t{16} << 20;
// A file too large to keep is listed at its path, which the agent's leavings may turn into a pipe meanwhile.
constexpr Duration kListTimeout = 30s;

// A file as it was: its bytes and permissions, or the target of a link. A file whose bytes could not be read
// (too large, or not readable by the worker) is not Read, and its Content says nothing.
struct Kept {
  os::FileType Type = os::FileType::kOther;
  std::string Content;
  os::Mode Perm = 0;
  bool Read = true;

  bool Unread() const { return Type == os::FileType::kRegular && !Read; }

  bool operator==(const Kept&) const = default;
};

using Files = std::map<std::string, Kept>;  // By the path below the folder, "/"-separated.

// The file `name` below `folder`. Its bytes are read through no link and never from a pipe, so that one put
// in its place after it was looked at, by a run still under way in another worktree, is neither followed nor
// waited on; such a file is kept unread. `listed` is its type as a listing of its folder just told it, which
// is as recent as a look of its own.
std::optional<Kept> Keep(const std::string& folder, std::string_view name,
                         std::optional<os::FileType> listed = std::nullopt) {
  const std::string path = path::Join(folder, name);
  // A listing that could not look at the entry says kOther; only a look of its own tells whether it is there.
  if (listed == os::FileType::kOther) listed.reset();
  const bool from_listing = listed.has_value();
  if (!listed) {
    const auto info = os::Lstat(path);
    if (!info) return std::nullopt;
    listed = info->Type;
  }
  if (*listed == os::FileType::kSymlink) {
    auto target = os::ReadLink(path);
    return Kept{os::FileType::kSymlink, target ? std::move(*target) : std::string(), 0};
  }
  if (*listed != os::FileType::kRegular) return Kept{*listed, "", 0};
  auto content = os::ReadFileBeneath(folder, name, kMaxFileSize);
  // One that went after the listing is not there, as a look of its own would have found.
  if (from_listing && !content && content.error().Is(os::kErrNotExist)) return std::nullopt;
  return Kept{os::FileType::kRegular, content ? std::move(*content) : std::string(),
              os::Permissions(path).value_or(os::kPublicFile), content.has_value()};
}

// Of the git folders `below` a common folder (see GitFoldersBelow), the one that `name` lies in, the
// innermost; empty for a name of the common folder itself.
std::string_view GitFolderOf(std::string_view name, const std::vector<std::string>& below) {
  std::string_view found;
  for (const std::string& folder : below) {
    if (name.size() > folder.size() && name.starts_with(folder) && name[folder.size()] == '/' &&
        folder.size() > found.size()) {
      found = folder;
    }
  }
  return found;
}

// What a file that a record names is, below the git folder that it lies in.
GitFile FileOf(std::string_view name, const std::vector<std::string>& below) {
  const std::string_view folder = GitFolderOf(name, below);
  return GitFileOf(folder.empty() ? name : name.substr(folder.size() + 1));
}

// A file that is undone whole, not setting by setting as a configuration is.
bool IsWhole(std::string_view name, const std::vector<std::string>& below) {
  const GitFile file = FileOf(name, below);
  return file == GitFile::kProgram || file == GitFile::kRecord;
}

// A common git folder, a worktree's own git folder, or the checkout that a ".git" file links to its own.
enum class Kind { kCommon, kOwn, kCheckout };

// A git folder below a common one is a submodule's, with a set-up of its own, or a worktree's record.
Kind KindBelow(std::string_view folder) { return IsSubmoduleGitFolder(folder) ? Kind::kCommon : Kind::kOwn; }

// Whether Read, for a folder of `kind` with the git folders `below` it, keeps a file of `name`: so that a
// record read back names no other.
bool KeptName(Kind kind, std::string_view name, const std::vector<std::string>& below) {
  if (kind == Kind::kCheckout) return name == kDotGit;
  if (const std::string_view folder = GitFolderOf(name, below); kind == Kind::kCommon && !folder.empty())
    return KeptName(KindBelow(folder), name.substr(folder.size() + 1), {});
  switch (GitFileOf(name)) {
    case GitFile::kSettings:
      return true;
    case GitFile::kRecord:
      // Those of a common folder's objects and history are read there alone.
      return kind == Kind::kCommon ? name != kDotGit
                                   : std::ranges::find(kRecordFiles, name) != std::end(kRecordFiles);
    case GitFile::kProgram:
      return kind == Kind::kCommon;
    case GitFile::kWork:
      break;
  }
  return false;
}

bool IsInHooks(std::string_view name) {
  return name == kHooks ||
         (name.starts_with(kHooks) && name.size() > kHooks.size() && name[kHooks.size()] == '/');
}

// A file named as git names its samples, "*.sample", right in the hooks folder, by its name below the git
// folder. Git runs a hook by its event's name alone, and no event's name ends so.
bool IsSample(std::string_view name, const Kept& kept) {
  const std::optional<std::string_view> below = CutPrefix(name, "hooks/");
  return kept.Type == os::FileType::kRegular && below && below->ends_with(".sample") &&
         below->find('/') == std::string_view::npos;
}

// Everything in a git folder's hooks folder. A hooks folder that is a link is kept as the link: what it
// leads to lies outside the git folder, and is not undone.
void ReadHooks(const std::string& folder, Files& files) {
  const std::string hooks = path::Join(folder, "hooks");
  if (const auto info = os::Lstat(hooks); info && !info->IsDir()) {
    if (auto kept = Keep(folder, kHooks)) files.emplace("hooks", std::move(*kept));
    return;
  }
  os::Walk(
      hooks,
      [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
        if (auto kept = Keep(folder, fmt::format("{}/{}", kHooks, entry.Relative), entry.Type))
          files.emplace("hooks/" + entry.Relative, std::move(*kept));
        return os::WalkStep::kContinue;
      },
      os::Unreadable::kSkip)
      .Ignore();
}

// Whether the git folder `name` below the common folder `folder` is one still, reached through no link.
bool StillBelow(const std::string& folder, const std::string& name) {
  const Status plain = TakeOutOnTheWay(folder, path::Join(name, "HEAD"), [](const std::string& at) -> Status {
    return Errorf("{} is no folder", Quoted(at));
  });
  return plain && os::Lstat(path::Join(folder, name, "HEAD"));
}

// The configuration files that git reads in a git folder, the records that say where the repository lies,
// its attributes and its hooks. Of a checkout, only its ".git" file. Of a common folder, also those of each
// git folder `below` it that is one still, each by its name there: what the run began with, so that neither
// a record that the operator adds meanwhile nor one that goes is taken for the run's.
Files Read(const std::string& folder, Kind kind, const std::vector<std::string>& below = {}) {
  Files files;
  if (kind == Kind::kCheckout) {
    if (auto kept = Keep(folder, kDotGit)) files.emplace(kDotGit, std::move(*kept));
    return files;
  }
  for (const std::string_view name : kSettingFiles) {
    if (auto kept = Keep(folder, name)) files.emplace(name, std::move(*kept));
  }
  for (const std::string_view name : kRecordFiles) {
    if (auto kept = Keep(folder, name)) files.emplace(name, std::move(*kept));
  }
  if (kind != Kind::kCommon) return files;
  for (const std::string_view name : {kAttributes, kGrafts}) {
    if (auto kept = Keep(folder, name)) files.emplace(name, std::move(*kept));
  }
  // An objects folder that is a link lies elsewhere, and what it holds is not the git folder's to put back.
  if (const auto objects = os::Lstat(path::Join(folder, "objects")); objects && objects->IsDir()) {
    for (const std::string_view name : kAlternates) {
      if (auto kept = Keep(folder, name)) files.emplace(name, std::move(*kept));
    }
  }
  ReadHooks(folder, files);
  for (const std::string& name : below) {
    if (!StillBelow(folder, name)) continue;
    for (auto& [kept_name, kept] : Read(path::Join(folder, name), KindBelow(name)))
      files.emplace(name + "/" + kept_name, std::move(kept));
  }
  return files;
}

using SettingList = Result<std::set<std::string>>;

// A listing that git did not finish, or ended on a line that it could not read, says nothing of the file.
SettingList ListedSettings(const GitResult& listed) {
  if (!listed.OK()) return listed.Failure();
  std::set<std::string> settings;
  for (std::string& entry : SplitNul(listed.Stdout)) settings.insert(std::move(entry));
  return settings;
}

// The settings of a configuration file, as git reads them: each its key, a line feed and its value, since a
// key's subsection may hold "=".
SettingList Settings(const Context& ctx, std::string_view file) {
  return ListedSettings(RunGit(ctx, {"config", "--file", Verbatim(file), "--no-includes", "-z", "--list"}));
}

// What git read of each configuration file's content lately, by the content's digest: a repository's
// configuration is read before each run in it, and is the same run after run. A content past the limit is
// read each time.
constexpr size_t kMaxContentRead = size_t{64} << 10;

BoundedCache<std::set<std::string>>& ContentsRead() {
  static BoundedCache<std::set<std::string>> read(64);
  return read;
}

// The same of a file's content as it was read. With "--no-includes" git reads nothing but the content, so
// the same bytes give the same settings.
SettingList SettingsOfContent(const Context& ctx, const std::string& content) {
  if (content.empty()) return std::set<std::string>();
  const bool keeps = content.size() <= kMaxContentRead;
  const std::string digest = keeps ? crypto::Sha256(content) : std::string();
  if (keeps) {
    if (auto settings = ContentsRead().Find(digest)) return std::move(*settings);
  }
  SettingList settings = ListedSettings(
      RunGit(ctx, {"config", "--file", "-", "--no-includes", "-z", "--list"}, {.Stdin = content}));
  if (keeps && settings) ContentsRead().Keep(digest, *settings);
  return settings;
}

Status Put(const std::string& path, const Kept& kept) {
  if (os::Lstat(path)) TRY(os::RemoveAll(path));
  if (kept.Type == os::FileType::kSymlink) return os::Symlink(kept.Content, path);
  if (kept.Type == os::FileType::kDirectory) return os::MkdirAll(path);
  TRY(os::MkdirAll(path::Dir(path)));
  return os::WriteFile(path, kept.Content, kept.Perm);
}

}  // namespace

struct GitFolderWatch::Record {
  std::string Folder;
  Kind Role = Kind::kOwn;
  // Of a common folder, the git folders below it as the run began (see GitFoldersBelow), whose files Before
  // holds beside the folder's own.
  std::vector<std::string> Below;
  Files Before;
  // Those of each configuration file that is a link, or a file whose bytes could not be kept, read when it
  // was kept. A kept file's are read from its kept content, and only once it has changed.
  std::map<std::string, SettingList> Settings;
  // Of a common folder, the settings of its configuration files whose bytes were kept: the operator's.
  std::set<std::string> Noted;
  // What of the folder git would follow or wait on, below it all, worktree records, refs, reflogs, objects
  // and index included: the operator's. Unset for a record kept by a worker that did not note it.
  std::optional<SpecialEntries> Special;
  // Its HEAD and refs as files, to put back what a link in their place took with it.
  RefFiles Refs;
};

namespace {

struct Shared {
  int Users = 0;
  std::shared_ptr<const GitFolderWatch::Record> Record;
  // The record is being made, without the lock, by the first of its users; the others wait for it.
  bool Making = false;
};

Guarded<std::map<std::string, Shared>>& Watched() {
  static Guarded<std::map<std::string, Shared>> watched;
  return watched;
}

std::condition_variable_any& RecordMade() {
  static std::condition_variable_any made;
  return made;
}

// The special entries noted of each common folder while a run there is under way, apart from Watched, which
// every hardened git command asks.
using LiveNotes = std::map<std::string, std::shared_ptr<const SpecialEntries>, std::less<>>;

Guarded<LiveNotes>& Live() {
  static Guarded<LiveNotes> live;
  return live;
}

// The last record of each common folder, which outlives its runs: the worker's git calls that follow a run,
// its commit among them, take the operator's set-up from it.
struct NotedRepository {
  std::shared_ptr<const GitFolderWatch::Record> Record;
  bool Sandboxed = false;  // One of the runs that shared the record had its agent in a sandbox.
};

Guarded<std::map<std::string, NotedRepository, std::less<>>>& Noted() {
  static Guarded<std::map<std::string, NotedRepository, std::less<>>> noted;
  return noted;
}

std::set<std::string> OperatorsSettings(const Context& ctx, const Files& files) {
  std::set<std::string> noted;
  for (const std::string_view name : kSettingFiles) {
    const auto kept = files.find(std::string(name));
    if (kept == files.end() || kept->second.Type != os::FileType::kRegular || !kept->second.Read) continue;
    if (auto settings = SettingsOfContent(ctx, kept->second.Content)) noted.merge(*settings);
  }
  return noted;
}

// The record of `folder`. Its files and their settings, the walk below it and its refs are read side by
// side: none of them writes. `common`, for a worktree's own folder, is the folder that it shares, whose
// record holds its entries and refs when it lies below.
std::shared_ptr<const GitFolderWatch::Record> MakeRecord(const Context& ctx, const std::string& folder,
                                                         Kind kind, std::string_view common) {
  auto record = std::make_shared<GitFolderWatch::Record>();
  record->Folder = folder;
  record->Role = kind;
  const auto read = [&] {
    if (kind == Kind::kCommon) record->Below = GitFoldersBelow(folder);
    record->Before = Read(folder, kind, record->Below);
    for (const auto& [name, kept] : record->Before) {
      if (!IsWhole(name, record->Below) && (kept.Type == os::FileType::kSymlink || kept.Unread()))
        record->Settings.emplace(name, Settings(ctx, path::Join(folder, name)));
    }
    if (kind == Kind::kCommon) record->Noted = OperatorsSettings(ctx, record->Before);
  };
  if (kind == Kind::kCommon || (kind == Kind::kOwn && !path::IsWithin(common, folder))) {
    Beside([&] { record->Special = FindSpecialEntriesBeside(folder); },
           [&] { record->Refs = NoteRefFiles(folder); }, read);
  } else {
    read();
  }
  return record;
}

// The record of `folder` that the runs under way there share, made now where there is none. It is made
// without the lock, so that neither the Begins of other folders nor the worker's git elsewhere wait for it;
// another Begin of the same folder waits, and shares it.
std::shared_ptr<const GitFolderWatch::Record> Share(const Context& ctx, const std::string& folder, Kind kind,
                                                    bool sandboxed, std::string_view common = {}) {
  auto watched = Watched().Lock();
  RecordMade().wait(watched, [&] {
    const auto found = watched->find(folder);
    return found == watched->end() || !found->second.Making;
  });
  // It stays in the map while this Begin counts among its users.
  Shared& shared = (*watched)[folder];
  if (shared.Users > 0 && shared.Record && kind == Kind::kCommon && sandboxed) {
    auto noted = Noted().Lock();
    if (auto found = noted->find(folder); found != noted->end() && found->second.Record == shared.Record)
      found->second.Sandboxed = true;
  }
  if (shared.Users++ > 0 && shared.Record) return shared.Record;
  shared.Making = true;
  watched.unlock();
  // Where the record could not be made, the next Begin makes it.
  ScopeExit unmade([&] {
    if (!watched.owns_lock()) watched.lock();
    shared.Making = false;
    if (--shared.Users == 0) watched->erase(folder);
    watched.unlock();
    RecordMade().notify_all();
  });
  std::shared_ptr<const GitFolderWatch::Record> record = MakeRecord(ctx, folder, kind, common);
  watched.lock();
  if (record->Special)
    Live().Lock()->insert_or_assign(folder, std::make_shared<const SpecialEntries>(*record->Special));
  if (kind == Kind::kCommon) Noted().Lock()->insert_or_assign(folder, NotedRepository{record, sandboxed});
  shared.Record = record;
  shared.Making = false;
  unmade.Dismiss();
  watched.unlock();
  RecordMade().notify_all();
  return record;
}

// A record as a file keeps it: the bytes in hexadecimal, since JSON holds only text.
struct StoredFile {
  std::string Name;
  int Type = 0;
  std::string Content;
  int64_t Perm = 0;
  bool Read = true;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("type", self.Type);
    field("content", self.Content);
    field("perm", self.Perm);
    field("read", self.Read);
  }
};

struct StoredSettings {
  std::string Name;
  std::vector<std::string> Settings;
  std::string Error;  // Why they could not be listed; then Settings says nothing.

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("settings", self.Settings);
    field("error", self.Error, json::kOmitEmpty);
  }
};

struct StoredEntry {
  std::string Name;
  int Type = 0;
  std::string Target;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("type", self.Type);
    field("target", self.Target, json::kOmitEmpty);
  }
};

struct StoredFolder {
  std::string Folder;
  std::string Kind;  // "common", "own" or "checkout".
  std::vector<std::string> Below;
  std::vector<StoredFile> Files;
  std::vector<StoredSettings> Settings;
  std::optional<std::vector<StoredEntry>> Special;
  std::map<std::string, std::string> Refs;  // In hexadecimal.

  static void Fields(auto& self, auto&& field) {
    field("folder", self.Folder);
    field("kind", self.Kind);
    field("below", self.Below, json::kOmitEmpty);
    field("files", self.Files);
    field("settings", self.Settings);
    field("special", self.Special, json::kOmitEmpty);
    field("refs", self.Refs, json::kOmitEmpty);
  }
};

struct StoredRun {
  std::string Task;
  std::vector<StoredFolder> Folders;

  static void Fields(auto& self, auto&& field) {
    field("task", self.Task);
    field("folders", self.Folders);
  }
};

constexpr std::pair<Kind, std::string_view> kKindNames[] = {
    {Kind::kCommon, "common"}, {Kind::kOwn, "own"}, {Kind::kCheckout, "checkout"}};

StoredFolder Store(const GitFolderWatch::Record& record) {
  StoredFolder stored{record.Folder, {}, record.Below, {}, {}, std::nullopt, {}};
  for (const auto& [name, held] : record.Refs) stored.Refs.emplace(name, HexEncode(held));
  for (const auto& [kind, name] : kKindNames) {
    if (kind == record.Role) stored.Kind = name;
  }
  for (const auto& [name, kept] : record.Before) {
    stored.Files.push_back({name, static_cast<int>(kept.Type), HexEncode(kept.Content),
                            static_cast<int64_t>(kept.Perm), kept.Read});
  }
  for (const auto& [name, settings] : record.Settings) {
    StoredSettings listed{name, {}, settings ? "" : settings.error().Message()};
    if (settings) listed.Settings.assign(settings->begin(), settings->end());
    stored.Settings.push_back(std::move(listed));
  }
  if (record.Special) {
    stored.Special.emplace();
    for (const auto& [name, entry] : *record.Special)
      stored.Special->push_back({name, static_cast<int>(entry.Type), entry.Target});
  }
  return stored;
}

// A name below the git folder, as a record names what it keeps there.
bool NamesBelow(std::string_view name) {
  return !name.empty() && path::Clean(name) == name && !path::IsAbs(name) && !name.starts_with("..");
}

Result<GitFolderWatch::Record> Restore(const StoredFolder& stored) {
  const auto* named = std::ranges::find(kKindNames, stored.Kind, &std::pair<Kind, std::string_view>::second);
  if (named == std::end(kKindNames)) return Errorf("the record names no kind of folder");
  const Kind kind = named->first;
  // What a record names is written back at the next start, so it must name a git folder, or a checkout.
  if (!path::IsAbs(stored.Folder) || !os::IsDir(stored.Folder) ||
      (kind != Kind::kCheckout && !os::Exists(path::Join(stored.Folder, "HEAD")))) {
    return Errorf("{} is no git folder", Quoted(stored.Folder));
  }
  GitFolderWatch::Record record{stored.Folder, kind, {}, {}, {}};
  for (const std::string& below : stored.Below) {
    // Undone only while it is a git folder there (see StillBelow), so one that went since is left.
    if (kind != Kind::kCommon || !NamesBelow(below) ||
        (!IsWorktreeRecord(below) && !IsSubmoduleGitFolder(below)))
      return Errorf("the record names {}, which is no git folder below it", Quoted(below));
    record.Below.push_back(below);
  }
  for (const StoredFile& file : stored.Files) {
    if (!NamesBelow(file.Name) || !KeptName(kind, file.Name, record.Below) || file.Type < 0 ||
        file.Type > static_cast<int>(os::FileType::kOther)) {
      return Errorf("the record names {}, which is no file that it keeps", Quoted(file.Name));
    }
    record.Before.emplace(file.Name, Kept{static_cast<os::FileType>(file.Type), TRY(HexDecode(file.Content)),
                                          static_cast<os::Mode>(file.Perm), file.Read});
  }
  for (const StoredSettings& listed : stored.Settings) {
    record.Settings.emplace(
        listed.Name, listed.Error.empty()
                         ? SettingList(std::set<std::string>(listed.Settings.begin(), listed.Settings.end()))
                         : SettingList(Error(listed.Error)));
  }
  if (stored.Special) {
    record.Special.emplace();
    for (const StoredEntry& entry : *stored.Special) {
      if (!NamesBelow(entry.Name) || (entry.Type != static_cast<int>(os::FileType::kSymlink) &&
                                      entry.Type != static_cast<int>(os::FileType::kOther))) {
        return Errorf("the record names {}, which is no entry that it keeps", Quoted(entry.Name));
      }
      record.Special->emplace(entry.Name,
                              SpecialEntry{entry.Name, static_cast<os::FileType>(entry.Type), entry.Target});
    }
  }
  for (const auto& [name, held] : stored.Refs) {
    if (!NamesBelow(name)) return Errorf("the record names {}, which is no ref that it keeps", Quoted(name));
    record.Refs.emplace(name, TRY(HexDecode(held)));
  }
  return record;
}

// Whether `folder`, a real path when it was noted, is still a folder reached through no link: one that the
// agent replaced by a link to another repository's would have that repository's files taken for its own.
bool StillTheFolder(const std::string& folder) {
  const auto info = os::Lstat(folder);
  const auto real = os::RealPath(folder);
  return info && info->IsDir() && real && *real == path::Clean(folder);
}

// Takes out each link on the way from the git folder to its file `name`, such as an "info" folder turned
// into a link: what it leads to lies outside the git folder, and nothing is put back, or removed, through it.
void UnlinkOnTheWay(const std::string& folder, std::string_view name, std::vector<std::string>& undone) {
  TakeOutOnTheWay(folder, name, [&](const std::string& at) -> Status {
    undone.push_back(at);
    if (const Status removed = os::RemoveAll(at); !removed)
      undone.push_back(fmt::format("{} (could not be undone: {})", at, removed.error().Message()));
    return {};
  }).Ignore();
}

// The git folders whose index, or the shared index that it is split from, the undo took out, each with the
// common folder that it shares, or nothing for git to find it.
using IndexFolders = std::map<std::string, std::optional<std::string>>;

void NoteIndexes(const GitFolderWatch::Record& record, const std::vector<SpecialEntry>& removed,
                 IndexFolders& indexes) {
  for (const SpecialEntry& entry : removed) {
    const std::string name = path::Base(entry.Name);
    if (!IsIndexFile(name)) continue;
    const std::string below = path::Dir(entry.Name);
    const std::string git_dir = path::Join(record.Folder, below);
    if (!os::Exists(path::Join(git_dir, "HEAD"))) continue;
    // A worktree's own folder shares the common one; a nested repository's folder is one of its own.
    const bool shares = record.Role == Kind::kCommon && (below == "." || IsWorktreeRecord(below));
    indexes.emplace(git_dir, shares ? std::optional<std::string>(record.Folder) : std::nullopt);
  }
}

// Each of those loses its index too, and reads it again from HEAD, so that the checkout tracks what its
// commit tracks: without, git would refuse every command, or take each tracked file that is ignored for one
// that was deleted. Made once every record is put back, so that git finds the repository that was noted.
void ReadIndexesAgain(const IndexFolders& indexes, std::vector<std::string>& undone) {
  for (const auto& [git_dir, common] : indexes) {
    const std::string index = path::Join(git_dir, "index");
    if (const Status removed = os::RemoveAll(index); !removed) {
      undone.push_back(fmt::format("{} (could not be read again: {})", index, removed.error().Message()));
      continue;
    }
    // The worker's own environment may name another index, as it does in a git hook.
    proc::Env env = GitEnvironment();
    env.Set("GIT_DIR", git_dir);
    if (common) env.Set("GIT_COMMON_DIR", *common);
    const GitResult read =
        RunGit(Context::Background().WithTimeout(kListTimeout), {"read-tree", "HEAD"}, {.Env = env});
    undone.push_back(read.OK() ? fmt::format("{} (read again from HEAD)", index)
                               : fmt::format("{} (could not be read again: {})", index, read.Message()));
  }
}

// Whether the index of a worktree's own git folder names a file's object that the repository lacks. A
// sandboxed run stages in a store of its own, which only the worker's taking back after the run gives the
// repository, so one that ended with its worker leaves such an index, and git refuses every commit of the
// worktree while it stands. False where git cannot tell: the commit says so then.
bool IndexNamesMissingObjects(const std::string& git_dir, const std::optional<std::string>& common) {
  if (const auto index = os::Lstat(path::Join(git_dir, "index")); !index || !index->IsRegular()) return false;
  proc::Env env = GitEnvironment();
  env.Set("GIT_DIR", git_dir);
  if (common) env.Set("GIT_COMMON_DIR", *common);
  const Context ctx = Context::Background().WithTimeout(kListTimeout);
  const GitResult listed = RunGit(ctx, {"ls-files", "--stage", "-z"}, {.Env = env});
  if (!listed.OK()) return false;
  std::string ids;
  for (const std::string_view entry : Split(listed.Stdout, std::string_view("\0", 1))) {
    // "<mode> <id> <stage>\t<name>"; a submodule's commit lies in the submodule's store.
    const auto [mode, rest, found] = Cut(entry, " ");
    if (!found || mode == "160000") continue;
    ids += Cut(rest, " ").Before;
    ids += '\n';
  }
  if (ids.empty()) return false;
  const GitResult checked = RunGit(ctx, {"cat-file", "--batch-check"}, {.Env = env, .Stdin = ids});
  return checked.OK() && std::ranges::any_of(SplitTrimmed(checked.Stdout, "\n"), [](std::string_view line) {
           return line.ends_with(" missing");
         });
}

// Undoes what was done to one git folder since `record` was made, and says what that was.
void UndoRecord(const GitFolderWatch::Record& record, std::vector<std::string>& undone,
                IndexFolders& indexes) {
  const Context ctx = Context::Background();
  if (!StillTheFolder(record.Folder)) {
    undone.push_back(fmt::format(
        "{} (not undone: it is no longer the folder that the run began with, and may lead elsewhere)",
        record.Folder));
    return;
  }
  const Files now = Read(record.Folder, record.Role, record.Below);
  const auto undo = [&](const std::string& name, const Kept* before) {
    const std::string path = path::Join(record.Folder, name);
    // The operator's bytes are not at hand: written back, the file would be emptied. Nothing is written, so
    // nothing on the way is taken out either.
    if (before != nullptr && before->Unread() && IsWhole(name, record.Below)) {
      undone.push_back(fmt::format("{} (not undone: it could not be read before the agent ran)", path));
      return;
    }
    UnlinkOnTheWay(record.Folder, name, undone);
    const auto found = now.find(name);
    const Kept* current = found != now.end() ? &found->second : nullptr;
    if (IsWhole(name, record.Below)) {
      undone.push_back(path);
    } else {
      // What the file says that it did not say before. Only a file whose bytes were read is listed, from
      // those bytes: what git would open at the path may be a pipe, or a link to one, that never ends.
      SettingList said = std::set<std::string>();
      if (const auto was = record.Settings.find(name); was != record.Settings.end()) {
        said = was->second;
      } else if (before != nullptr && before->Type == os::FileType::kRegular) {
        said = SettingsOfContent(ctx, before->Content);
      }
      SettingList says = std::set<std::string>();
      const bool file = current == nullptr || current->Type == os::FileType::kRegular;
      if (current != nullptr && file) {
        says = current->Read ? SettingsOfContent(ctx, current->Content)
                             : Settings(ctx.WithTimeout(kListTimeout), path);
      }
      if (before != nullptr && before->Unread()) {
        // The operator's bytes are not at hand, so the file stays as it is.
        if (current == nullptr || !said || !file || !says ||
            std::ranges::any_of(*says,
                                [&](const std::string& setting) { return !said->contains(setting); })) {
          undone.push_back(fmt::format("{} (not undone: it could not be read before the agent ran)", path));
        }
        return;
      }
      if (!said) {
        undone.push_back(
            fmt::format("{} (settings before could not be listed: {})", path, said.error().Message()));
      } else if (!file) {
        undone.push_back(path);
      } else if (!says) {
        undone.push_back(fmt::format("{} (settings could not be listed: {})", path, says.error().Message()));
      } else {
        for (const std::string& setting : *says) {
          if (!said->contains(setting)) {
            undone.push_back(fmt::format("{}: {}", path, Cut(setting, "\n").Before));
          }
        }
      }
    }
    const Status put = before != nullptr ? Put(path, *before) : os::RemoveAll(path);
    if (!put) undone.push_back(fmt::format("{} (could not be undone: {})", path, put.error().Message()));
  };
  for (const auto& [name, kept] : now) {
    if (!record.Before.contains(name)) undo(name, nullptr);
  }
  for (const auto& [name, kept] : record.Before) {
    // A git folder below that has gone since went with its worktree or its submodule, not by the run.
    if (const std::string_view below = GitFolderOf(name, record.Below);
        !below.empty() && !StillBelow(record.Folder, std::string(below))) {
      continue;
    }
    const auto found = now.find(name);
    if (found == now.end() || found->second != kept || kept.Unread()) undo(name, &kept);
  }
  // Last, so that a file put back above as it was noted, a link among them, counts as the operator's.
  if (record.Special) {
    const std::vector<SpecialEntry> planted = Unnoted(*record.Special, FindSpecialEntries(record.Folder));
    AppendAll(undone, RemoveUnnoted(record.Folder, *record.Special, planted));
    AppendAll(undone, PutBackRefFiles(record.Folder, record.Refs, planted));
    NoteIndexes(record, planted, indexes);
  }
}

void Sorted(std::vector<std::string>& undone) {
  std::ranges::sort(undone);
  undone.erase(std::unique(undone.begin(), undone.end()), undone.end());
}

constexpr std::string_view kRecordPattern = "run-*.json";

// The hooks that git would run of `files`: executable files of the hooks folder, its samples apart.
void AddHooks(const Files& files, std::set<std::string>& hooks) {
  for (const auto& [name, kept] : files) {
    if (name.starts_with("hooks/") && kept.Type == os::FileType::kRegular && (kept.Perm & 0111) != 0 &&
        !name.ends_with(".sample")) {
      hooks.insert(name.substr(std::string_view("hooks/").size()));
    }
  }
}

}  // namespace

GitFolderWatch GitFolderWatch::Begin(const Context& ctx, std::span<const std::string> checkouts,
                                     const KeepRecord& keep, bool sandboxed) {
  GitFolderWatch watch;
  std::set<std::string> seen;
  for (const std::string& checkout : checkouts) {
    if (checkout.empty() || !IsCheckoutRoot(checkout)) continue;
    std::vector<std::string> folders;
    if (Result<RepositoryFolders> found = FindRepositoryFolders(ctx, checkout, GitEnvironment()))
      folders = {std::move(found->Common), std::move(found->Own)};
    for (size_t i = 0; i < folders.size(); ++i) {
      if (seen.insert(folders[i]).second)
        watch.records_.push_back(
            Share(ctx, folders[i], i == 0 ? Kind::kCommon : Kind::kOwn, sandboxed, folders.front()));
    }
    // A worktree's ".git" is a file that names its git folder.
    if (const auto link = os::Lstat(path::Join(checkout, kDotGit));
        folders.size() == 2 && link && link->IsRegular()) {
      if (auto real = os::RealPath(checkout); real && seen.insert(*real).second)
        watch.records_.push_back(Share(ctx, *real, Kind::kCheckout, sandboxed));
    }
  }
  if (keep.Folder.empty() || watch.records_.empty()) return watch;
  StoredRun run{keep.TaskKey, {}};
  for (const auto& record : watch.records_) run.Folders.push_back(Store(*record));
  auto kept = KeepRunRecord(keep.Folder, kRecordPattern, json::Encode(run));
  if (kept) {
    watch.kept_ = std::move(*kept);
  } else {
    watch.keep_error_ =
        kept.error().Wrap("could not keep the record of the git folders in {}", Quoted(keep.Folder));
  }
  return watch;
}

GitFolderWatch::~GitFolderWatch() {
  if (kept_) {
    const std::string kept = kept_->Path();
    kept_->Close().Ignore();
    kept_.reset();
    // A record that was not undone stays for the next start.
    if (undone_) os::Remove(kept).Ignore();
  }
  if (records_.empty()) return;
  auto watched = Watched().Lock();
  for (const auto& record : records_) {
    const auto found = watched->find(record->Folder);
    if (found != watched->end() && --found->second.Users == 0) {
      watched->erase(found);
      Live().Lock()->erase(record->Folder);
    }
  }
}

std::vector<std::string> GitFolderWatch::Undo() const {
  std::vector<std::string> undone;
  IndexFolders indexes;
  for (const auto& record : records_) UndoRecord(*record, undone, indexes);
  ReadIndexesAgain(indexes, undone);
  Sorted(undone);
  undone_ = true;
  return undone;
}

std::vector<std::string> GitFolderWatch::OperatorsHooks() const {
  std::set<std::string> hooks;
  for (const auto& record : records_) {
    if (record->Role == Kind::kCommon) AddHooks(record->Before, hooks);
  }
  return {hooks.begin(), hooks.end()};
}

std::vector<std::string> GitFolderWatch::OperatorsProgramKeys() const {
  std::set<std::string> keys;
  for (const auto& record : records_) {
    if (record->Role != Kind::kCommon) continue;
    for (std::string& key : ProgramKeysOf(record->Noted)) keys.insert(std::move(key));
  }
  return {keys.begin(), keys.end()};
}

std::vector<UndoneOfEndedRun> GitFolderWatch::UndoEndedRuns(std::string_view folder) {
  std::vector<UndoneOfEndedRun> ended;
  ForEachEndedRunRecord(folder, kRecordPattern, [&](os::File& file) {
    const std::string path = file.Path();
    UndoneOfEndedRun run;
    const auto stored = [&]() -> Result<StoredRun> { return json::Decode<StoredRun>(TRY(file.ReadAll())); }();
    if (!stored) {
      run.Undone.push_back(fmt::format("{} (could not be read: {})", path, stored.error().Message()));
    } else {
      run.TaskKey = stored->Task;
      IndexFolders indexes;
      std::vector<GitFolderWatch::Record> restored;
      for (const StoredFolder& kept : stored->Folders) {
        if (auto record = Restore(kept)) {
          UndoRecord(*record, run.Undone, indexes);
          restored.push_back(std::move(*record));
        } else {
          run.Undone.push_back(fmt::format("{} (not undone: {})", kept.Folder, record.error().Message()));
        }
      }
      // Once the records say again where each worktree's repository lies.
      for (const GitFolderWatch::Record& own : restored) {
        if (own.Role != Kind::kOwn || !StillTheFolder(own.Folder)) continue;
        std::optional<std::string> common;
        for (const GitFolderWatch::Record& shared : restored) {
          if (shared.Role == Kind::kCommon && path::IsWithin(shared.Folder, own.Folder))
            common = shared.Folder;
        }
        if (IndexNamesMissingObjects(own.Folder, common)) indexes.emplace(own.Folder, common);
      }
      ReadIndexesAgain(indexes, run.Undone);
      Sorted(run.Undone);
    }
    file.Close().Ignore();
    if (const Status removed = os::Remove(path); !removed)
      run.Undone.push_back(fmt::format("{} (could not be removed: {})", path, removed.error().Message()));
    ended.push_back(std::move(run));
  });
  return ended;
}

std::optional<OperatorsSetup> NotedOperatorsSetup(std::string_view common) {
  const auto real = os::RealPath(common);
  if (!real) return std::nullopt;
  std::shared_ptr<const GitFolderWatch::Record> record;
  {
    const auto noted = Noted().Lock();
    const auto found = noted->find(*real);
    if (found == noted->end() || found->second.Sandboxed) return std::nullopt;
    record = found->second.Record;
  }
  OperatorsSetup setup{record->Noted, ""};
  // The hooks run only while their folder is a folder and holds what it held, so that none that the run
  // added or changed ever does.
  Files before;
  for (const auto& [name, kept] : record->Before) {
    if (IsInHooks(name)) before.emplace(name, kept);
  }
  // A folder that held nothing but samples, or that could not be listed, runs no hook whatever the run did
  // there: git never runs a sample, and nothing of the operator's leads to one. Such a folder is not read
  // again at every command.
  if (std::ranges::all_of(before, [](const auto& entry) { return IsSample(entry.first, entry.second); }))
    return setup;
  Files now;
  ReadHooks(record->Folder, now);
  if (!now.contains("hooks") && now == before) setup.Hooks = path::Join(record->Folder, "hooks");
  return setup;
}

std::optional<std::set<std::string>> NotedSettings(std::string_view common) {
  const auto real = os::RealPath(common);
  if (!real) return std::nullopt;
  // Once every run there has ended, what its agent wrote is undone, and what stands is the operator's, also
  // what the operator set since. A record still being made is that of a run yet to begin.
  {
    const auto watched = Watched().Lock();
    const auto found = watched->find(*real);
    if (found == watched->end() || !found->second.Record) return std::nullopt;
  }
  const auto noted = Noted().Lock();
  const auto found = noted->find(*real);
  if (found == noted->end()) return std::nullopt;
  return found->second.Record->Noted;
}

std::vector<std::string> HooksLeftOut(std::string_view common) {
  if (const auto setup = NotedOperatorsSetup(common); setup && !setup->Hooks.empty()) return {};
  Files files;
  ReadHooks(std::string(common), files);
  std::set<std::string> hooks;
  AddHooks(files, hooks);
  return {hooks.begin(), hooks.end()};
}

namespace {

// The folders that a command in `folder` works in, as far as files tell without git: those that the
// environment names, else the folder and its ".git", and the git folders that a worktree's ".git" names.
constexpr size_t kMaxGitPointer = 4096;

std::vector<std::string> CommandGitFolders(std::string_view folder, const proc::Env& env) {
  std::vector<std::string> folders;
  for (const std::string_view named : {"GIT_DIR", "GIT_COMMON_DIR"}) {
    if (env.Has(named)) folders.push_back(env.Get(named));
  }
  if (!folders.empty() || folder.empty() || !path::IsAbs(folder)) return folders;
  folders.push_back(path::Clean(folder));
  if (auto real = os::RealPath(folder); real && *real != folders.front()) folders.push_back(std::move(*real));
  const std::string dot_git = path::Join(folder, kDotGit);
  if (const auto info = os::Lstat(dot_git); info && info->IsRegular()) {
    if (const auto sources = ConfigSources::Look(folder, env)) {
      folders.push_back(sources->GitDir());
      folders.push_back(sources->CommonDir());
    } else if (const auto pointer = os::ReadFileBeneath(folder, kDotGit, kMaxGitPointer)) {
      // One that git cannot use either, such as a git folder whose HEAD is a pipe, which git would open.
      if (const auto named = CutPrefix(Trim(*pointer), "gitdir: ")) {
        const std::string named_dir(Trim(*named));
        folders.push_back(path::IsAbs(named_dir) ? path::Clean(named_dir) : path::Join(folder, named_dir));
      }
    }
  } else {
    folders.push_back(dot_git);
  }
  return folders;
}

}  // namespace

Status RefusePlantedEntries(std::string_view folder, const proc::Env& env) {
  std::vector<std::pair<std::string, std::shared_ptr<const SpecialEntries>>> noted;
  if (Live().Lock()->empty()) return {};
  const std::vector<std::string> folders = CommandGitFolders(folder, env);
  {
    const auto live = Live().Lock();
    for (const auto& [watched, entries] : *live) {
      if (std::ranges::any_of(folders, [&](const std::string& at) { return path::IsWithin(watched, at); }))
        noted.emplace_back(watched, entries);
    }
  }
  std::vector<std::string> planted;
  for (const auto& [watched, entries] : noted) {
    for (const SpecialEntry& entry : Unnoted(*entries, FindSpecialEntries(watched)))
      planted.push_back(Describe(watched, entry));
  }
  if (planted.empty()) return {};
  Sorted(planted);
  return Errorf(
      "refusing to run git in {}: a run under way made what git would follow or wait on below the "
      "repository's git folder: {}",
      Quoted(folder), Join(planted, ", "));
}

Status RefuseIndexNotAFile(std::string_view folder, const proc::Env& env) {
  std::vector<std::string> found;
  std::vector<std::string> heads;
  std::set<std::string> seen;
  for (const std::string& git_dir : CommandGitFolders(folder, env)) {
    if (!seen.insert(git_dir).second) continue;
    const auto head = os::Lstat(path::Join(git_dir, "HEAD"));
    if (!head) continue;
    // Git opens it to tell a git folder, a link apart, which it reads as a link.
    if (!head->IsRegular() && head->Type != os::FileType::kSymlink)
      heads.push_back(path::Join(git_dir, "HEAD"));
    const auto entries = os::ReadDir(git_dir);
    if (!entries) continue;
    for (const os::DirEntry& entry : *entries) {
      if (IsIndexFile(entry.Name) && !entry.IsRegular()) found.push_back(path::Join(git_dir, entry.Name));
    }
  }
  if (!heads.empty()) {
    Sorted(heads);
    return Errorf(
        "refusing to run git in {}: its HEAD is no plain file or link, and git would wait on it: {}",
        Quoted(folder), Join(heads, ", "));
  }
  if (found.empty()) return {};
  Sorted(found);
  return Errorf(
      "refusing to run git in {}: the index is no plain file, and git would wait on it or follow it: {}",
      Quoted(folder), Join(found, ", "));
}

}  // namespace qv::gitops
