/*
 * Serves a library whose catalogue lists many skills, each installed and pinned on its own. Sync
 * refreshes the catalogue and compares it with the pins to report updates, but installs nothing.
 * Install downloads an archive, checks it against the catalogue's sha256 and passes it to
 * InstallIndexEntry; Update takes the same path. Discover starts from the pins, so installed
 * skills stay visible when the catalogue can't be read. Code here that rewrites the pins takes
 * LockProviderState before loading them and holds it until they are written.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/fetch/fetch.h"
#include "skills/fetch/provider_state.h"
#include "skills/library/discovery.h"
#include "skills/package/skill_zip.h"
#include "skills/providers/catalog.h"
#include "skills/providers/index_store.h"
#include "skills/providers/providers.h"

namespace qv::skills {
namespace {

Error NotInCatalogue(std::string_view name) { return Errorf("{} is not in the catalogue", Quoted(name)); }

// A slug comes first, so that an update installs the very entry that was scanned under it.
Result<CatalogEntry> FindBySlugOrName(const SkillIndex& index, std::string_view name) {
  if (const CatalogEntry* listed = FindSlug(index, name)) return *listed;
  const auto named = std::ranges::find(index, name, [](const auto& listed) { return listed.Entry.Name; });
  if (named == index.end()) return NotInCatalogue(name);
  return *named;
}

// The form of the catalogue's hash is checked before the download, so an entry without a usable
// one costs no request. The hash is taken over the very bytes that are returned, so a caller can
// unpack them without fetching again.
Result<std::string> DownloadVerified(const Context& ctx, const SkillSource& source, const IndexEntry& entry) {
  if (!IsSHA256(entry.SHA256)) {
    return Errorf("{} has no valid sha256 in the catalogue — refusing to install it", Quoted(entry.Name));
  }
  std::string zip = TRY(FetchSourceURL(ctx, entry.ArchiveURL, kMaxArchiveBytes, source));
  if (const std::string sha = crypto::Sha256Hex(zip); sha != entry.SHA256) {
    return Errorf("{}: the archive's sha256 is {}, not the catalogue's {} — refusing it", Quoted(entry.Name),
                  sha, entry.SHA256);
  }
  return zip;
}

// An update is judged by the hash alone: version 3 published again with other bytes counts as one,
// while a new version label on the same bytes does not. Entries without a pin are left as they
// came.
void MarkInstalled(SkillIndex& index, const IndexPins& pins) {
  for (CatalogEntry& listed : index) {
    if (const IndexPin* pin = FindOrNull(pins.Skills, listed.Slug)) {
      listed.Installed = pin->Current.Version;
      listed.Update = pin->Current.SHA256 != listed.Entry.SHA256;
    }
  }
}

class IndexProvider final : public SkillSourceProvider, public Cataloguer, public Differ, public Rollbacker {
 public:
  std::string_view Kind() const override { return kKindIndex; }

  SourceCaps Capabilities() const override {
    return {.Pinned = true, .NeedsCredential = true, .Remote = true, .StoreOnDisk = true, .Catalog = true};
  }

  Status ValidateLocation(std::string_view location, const json::Raw&) const override {
    return ValidFetchURL(location);
  }

  Result<SourceSyncStatus> Sync(const Context& ctx, const SkillSource& source) override {
    // The catalogue is brought up to date before this lock is taken, so waiting for the server
    // doesn't block others that need the lock.
    SkillIndex index = TRY(SyncCatalog(ctx, source));
    const Hold turn = TRY(LockProviderState(ctx));
    MarkInstalled(index, TRY(LoadIndexPins(source)));
    SourceSyncStatus status;
    for (const auto& [entry, slug, installed, update] : index) {
      // MarkInstalled sets this only for pinned entries, so a listed skill that was not installed
      // is not reported.
      if (!update) continue;
      status.Updates.push_back({slug, installed, entry.Version, entry.SHA256});
      status.Incoming.push_back(fmt::format("{} {} → {}", slug, installed, entry.Version));
      status.ChangedSkills.push_back(slug);
    }
    return status;
  }

  Result<SkillIndex> Catalog(const Context&, const SkillSource& source, std::string_view query) override {
    SkillIndex found = TRY(SearchCatalog(source, query));
    MarkInstalled(found, TRY(LoadIndexPins(source)));
    return found;
  }

  Result<ScanReport> Install(const Context& ctx, const SkillSource& source, std::string_view name) override {
    const SkillIndex index = TRY(ReadCatalog(source));
    const CatalogEntry listed = TRY(FindBySlugOrName(index, name));
    const std::string zip = TRY(DownloadVerified(ctx, source, listed.Entry));
    // Taken only after the download. InstallIndexEntry loads the pins itself under this lock, so
    // it sees what others changed while the archive was being fetched.
    const Hold turn = TRY(LockProviderState(ctx));
    return InstallIndexEntry(source, listed, zip);
  }

  Result<std::string> Update(const Context& ctx, const SkillSource& source, std::string_view name) override {
    name = Trim(name);
    if (name.empty()) return Error("name the skill to update");
    TRY(Install(ctx, source, name));
    // The skill is already installed here, so unreadable pins are no error. Pins are keyed by
    // slug: "tool" gives "tool@2", but an entry found by its name "Data Tools" has no pin under
    // that key and gives just the name.
    const IndexPins pins = LoadIndexPins(source).value_or(IndexPins());
    const IndexPin* pin = FindOrNull(pins.Skills, name);
    return pin != nullptr ? fmt::format("{}@{}", name, pin->Current.Version) : std::string(name);
  }

  Result<std::string> Rollback(const Context& ctx, const SkillSource& source,
                               std::string_view slug) override {
    const Hold turn = TRY(LockProviderState(ctx));
    IndexPins pins = TRY(LoadIndexPins(source));
    IndexPin* pin = FindOrNull(pins.Skills, slug);
    if (pin == nullptr || !pin->Previous) {
      return Errorf("{} has no previous version to roll back to", Quoted(slug));
    }
    // Checked before the swap, so that a rollback without files leaves the pins as they were.
    if (!os::IsDir(PinDir(source, slug, *pin->Previous))) {
      return Errorf("{}: the previous version's files are gone", Quoted(slug));
    }
    // No files move. The version being left becomes Previous, so a second rollback undoes the
    // first: from 2 with 1 behind it, one call gives 1 and the next gives 2.
    std::swap(pin->Current, *pin->Previous);
    TRY(WriteProviderState(source.Root(), pins));
    return fmt::format("{}@{}", slug, pin->Current.Version);
  }

  Result<std::vector<Skill>> Discover(const Context&, const SkillSource& source, Bodies bodies) override {
    const IndexPins pins = TRY(LoadIndexPins(source));
    // A catalogue that can't be read counts as empty, because it must not hide skills that are
    // installed.
    const SkillIndex index = ReadCatalog(source).value_or(SkillIndex());
    std::vector<Skill> skills;
    for (const auto& [slug, pin] : pins.Skills) {
      const CatalogEntry* listed = FindSlug(index, slug);
      IndexEntry entry = listed != nullptr ? listed->Entry : IndexEntry{.Name = slug};
      // The catalogue may already list a newer version, while Origin has to describe the files on
      // disk, so the pin's version and hash replace the listed ones.
      entry.Version = pin.Current.Version;
      entry.SHA256 = pin.Current.SHA256;
      for (Skill& skill : WalkSkillRoot(PinDir(source, slug, pin.Current), bodies, source)) {
        skill.Origin = OriginOf(entry);
        skills.push_back(std::move(skill));
      }
    }
    return skills;
  }

  Status Remove(const Context&, const SkillSource& source) override { return RemoveWithin(source.Root()); }

  Result<FileSet> IncomingFiles(const Context& ctx, const SkillSource& source, const Skill& skill) override {
    const Result<SkillIndex> index = ReadCatalog(source);
    if (!index) return Error("the catalogue has not been fetched — sync first");
    // An installed skill carries its slug as its name, so looking up the slug is enough. The
    // archive stays in memory and nothing installed is touched.
    const CatalogEntry* listed = FindSlug(*index, skill.Name);
    if (listed == nullptr) return NotInCatalogue(skill.Name);
    const std::string zip = TRY(FetchSourceURL(ctx, listed->Entry.ArchiveURL, kMaxArchiveBytes, source));
    if (crypto::Sha256Hex(zip) != listed->Entry.SHA256) {
      return Error("the catalogue's archive does not match its sha256");
    }
    return ReadSkillZip(zip);
  }
};

}  // namespace

std::shared_ptr<SkillSourceProvider> NewIndexProvider() { return std::make_shared<IndexProvider>(); }

}  // namespace qv::skills
