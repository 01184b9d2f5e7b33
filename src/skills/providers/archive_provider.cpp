/*
 * Serves a library that is one zip at a URL, pinned by its sha256. Sync downloads the zip,
 * installs it when no current version is on disk and it matches the pin, and otherwise holds a
 * differing one back; Update makes the held one current, and Rollback swaps back to the version
 * before. Each version has its own folder, named by its hash, and the stored pins say which one
 * Discover reads. Sync, Update and Rollback read and write the pins under the provider state lock.
 */
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/fetch/fetch.h"
#include "skills/fetch/provider_state.h"
#include "skills/library/discovery.h"
#include "skills/package/import.h"
#include "skills/package/names.h"
#include "skills/package/skill_zip.h"
#include "skills/providers/providers.h"

namespace qv::skills {
namespace {

constexpr std::string_view kIncomingFile = "incoming.zip";
// The first 16 of the 64 hex characters name a version's folder.
constexpr size_t kFolderNameSize = 16;

// Each is the sha256 of an archive.
struct ArchivePins {
  // Empty until the first install.
  std::string Current;
  std::string Previous;  // What a rollback returns to.
  std::string Incoming;  // Held back in kIncomingFile.

  static void Fields(auto& self, auto&& field) {
    field("current", self.Current);
    field("previous", self.Previous, json::kOmitEmpty);
    field("incoming", self.Incoming, json::kOmitEmpty);
  }
};

Result<ArchivePins> ReadPins(const SkillSource& source) {
  return ReadProviderState<ArchivePins>(source.Root());
}

// In lower case, because it is compared as plain text with what Sha256Hex returns.
std::string ConfiguredSHA(const SkillSource& source) { return ToLower(source.ConfigString("sha256")); }

std::string IncomingPath(const SkillSource& source) { return path::Join(source.Root(), kIncomingFile); }

// Where that version is unpacked; empty for no version.
std::string ArchiveDir(const SkillSource& source, std::string_view sha) {
  // The empty path is no directory, so callers can treat "no version" and "folder missing" alike
  // with one IsDir check.
  return sha.size() < kFolderNameSize ? "" : path::Join(source.Root(), sha.substr(0, kFolderNameSize));
}

// Whatever an earlier unpacking of the same hash left is removed first, so the folder holds this
// archive's files alone.
Status UnpackInto(const SkillSource& source, std::string_view zip, std::string_view sha) {
  const std::string folder = ArchiveDir(source, sha);
  TRY(RemoveWithin(folder));
  TRY(InstallArchive(zip, folder));
  return {};
}

// The name of the skill in an archive, if it can be read.
std::vector<std::string> SkillNamesIn(std::string_view zip) {
  // An unreadable archive gives an empty list, not an error, so Sync can still report the new
  // version.
  const Result<FileSet> files = ReadSkillZip(zip);
  if (!files) return {};
  Skill skill = ParseSkill(FindOr(*files, kSkillFile));
  NormaliseImportedName(skill);
  return {skill.Name};
}

class ArchiveProvider final : public SkillSourceProvider, public Differ, public Rollbacker {
 public:
  std::string_view Kind() const override { return kKindArchive; }

  SourceCaps Capabilities() const override {
    return {.Pinned = true, .NeedsCredential = true, .Remote = true, .StoreOnDisk = true};
  }

  Status ValidateLocation(std::string_view location, const json::Raw& config) const override {
    TRY(ValidFetchURL(location));
    // The query and fragment are cut off first: "a.zip?v=2" passes, while "get?file=a.zip" does
    // not.
    const std::string address = ToLower(location.substr(0, location.find_first_of("?#")));
    if (!address.ends_with(".zip") && !address.ends_with(".skill")) {
      return Error("an archive library needs a .zip or .skill URL");
    }
    if (!IsSHA256(ConfiguredSHA({.Config = config}))) {
      return Error("an archive library needs the archive's sha256 (64 hex characters)");
    }
    return {};
  }

  Result<SourceSyncStatus> Sync(const Context& ctx, const SkillSource& source) override {
    // Downloaded before the lock is taken, so a slow transfer does not hold up other work on the
    // state. The pins are read after it, under the lock.
    const std::string zip = TRY(FetchSourceURL(ctx, source.Location, kMaxArchiveBytes, source));
    const std::string sha = crypto::Sha256Hex(zip);
    const Hold turn = TRY(LockProviderState(ctx));
    ArchivePins pins = TRY(ReadPins(source));

    SourceSyncStatus status{.Head = sha};
    // True on the first sync, and also when the unpacked folder has been lost.
    if (!os::IsDir(ArchiveDir(source, pins.Current))) {
      // The configured hash counts only until there is a stored pin. After an update to a newer
      // version, a lost folder can therefore be restored only from that version's archive.
      pins.Current = Or(pins.Current, ConfiguredSHA(source));
      if (sha != pins.Current) {
        return Errorf("the archive's sha256 is {}, not the pinned {} — refusing to install it", sha,
                      pins.Current);
      }
      TRY(UnpackInto(source, zip, sha));
      if (pins.Incoming == sha) pins.Incoming.clear();
    } else if (sha == pins.Current) {
      // The URL serves the installed version again, so one held earlier is no longer on offer.
      pins.Incoming.clear();
    } else {
      // The file goes first, then the pins. If the pins cannot be written, Update finds that the
      // file's hash differs from the one on record and asks for a new sync.
      TRY(WriteLibraryFile(source.Root(), kIncomingFile, zip));
      pins.Incoming = sha;
      status.Incoming = {sha};
      status.ChangedSkills = SkillNamesIn(zip);
    }
    status.PinnedSHA = pins.Current;
    TRY(WriteProviderState(source.Root(), pins));
    return status;
  }

  // An empty target means whatever is held.
  Result<std::string> Update(const Context& ctx, const SkillSource& source,
                             std::string_view target) override {
    const Hold turn = TRY(LockProviderState(ctx));
    const ArchivePins old = TRY(ReadPins(source));
    const std::string wanted = TrimLower(target);
    // A given target must be the full hash of the held archive, in any case; it cannot pick
    // another version.
    if (old.Incoming.empty() || (!wanted.empty() && wanted != old.Incoming)) {
      return Errorf("no incoming archive {} — sync first", wanted);
    }
    const Result<std::string> zip = os::ReadFile(IncomingPath(source));
    // Hashed again, because the file has been lying on disk since the sync and must still be what
    // the pins describe.
    if (!zip || crypto::Sha256Hex(*zip) != old.Incoming) {
      return Error("the incoming archive is gone or changed — sync again");
    }
    TRY(UnpackInto(source, *zip, old.Incoming));

    // A rollback may have made the held version current already; the way back is then kept.
    const ArchivePins pins{.Current = old.Incoming,
                           .Previous = old.Current == old.Incoming ? old.Previous : old.Current};
    // The new pins leave Incoming empty. They are stored before anything is deleted, so a failure
    // here leaves the old version's folder and the held file in place.
    TRY(WriteProviderState(source.Root(), pins));
    // Only a version that neither pin names any more loses its folder. With A as previous, B as
    // current and C arriving, the pins become C and B, and A is deleted.
    if (!IsOneOf(old.Previous, {pins.Current, pins.Previous})) {
      RemoveWithin(ArchiveDir(source, old.Previous)).Ignore();
    }
    os::Remove(IncomingPath(source)).Ignore();
    return pins.Current;
  }

  Result<std::string> Rollback(const Context& ctx, const SkillSource& source, std::string_view) override {
    const Hold turn = TRY(LockProviderState(ctx));
    ArchivePins pins = TRY(ReadPins(source));
    // Covers both a library that was never updated and one whose previous folder is gone.
    if (!os::IsDir(ArchiveDir(source, pins.Previous))) {
      return Error("there is no previous version to roll back to");
    }
    // A swap, so a second rollback returns to the version that the first one left. No files move;
    // only the pins change.
    std::swap(pins.Current, pins.Previous);
    TRY(WriteProviderState(source.Root(), pins));
    return pins.Current;
  }

  Result<std::vector<Skill>> Discover(const Context&, const SkillSource& source, Bodies bodies) override {
    const ArchivePins pins = TRY(ReadPins(source));
    std::vector<Skill> skills = WalkSkillRoot(ArchiveDir(source, pins.Current), bodies, source);
    for (Skill& skill : skills) {
      // Replaces the whole Origin. The hash is that of the version the skill was read from, and
      // the URL is stored in its redacted form.
      skill.Origin = {{"sha256", pins.Current}, {"url", RedactURL(source.Location)}};
      if (!skill.License.empty()) skill.Origin["license"] = skill.License;
    }
    return skills;
  }

  // The unpacked versions and the held zip all lie below the root, so they go with it.
  Status Remove(const Context&, const SkillSource& source) override { return RemoveWithin(source.Root()); }

  Result<FileSet> IncomingFiles(const Context&, const SkillSource& source, const Skill&) override {
    const ArchivePins pins = TRY(ReadPins(source));
    if (pins.Incoming.empty()) return Error("no incoming version — sync first");
    const Result<std::string> zip = os::ReadFile(IncomingPath(source));
    if (!zip) return Error("the incoming archive is gone — sync again");
    // The held zip was only stored, not unpacked, so it passes through all the checks of an
    // archive here. The skill argument is not needed, as an archive holds just one.
    return ReadSkillZip(*zip);
  }
};

}  // namespace

std::shared_ptr<SkillSourceProvider> NewArchiveProvider() { return std::make_shared<ArchiveProvider>(); }

}  // namespace qv::skills
