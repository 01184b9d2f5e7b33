/*
 * Moves installed libraries and their skills between versions: sync, pin update, catalogue
 * install, rollback, catalogue listing and diff. Apart from Diff, which starts from a skill, each
 * handler loads the library from the path and then asks the provider of its kind to do the work.
 * The handlers that change files end in RecordAndRegister, which writes the pin held in the local
 * `source` to the library's row and then brings the skill rows in line. A new pin therefore has to
 * be in `source` before that call.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/redacted.h"
#include "api/skilllibraries/handlers.h"
#include "api/skilllibraries/skill_by_path.h"
#include "api/skilllibraries/source.h"
#include "base/text.h"
#include "skills/incoming/auto_update.h"
#include "skills/incoming/diff.h"
#include "skills/library/provider.h"
#include "skills/registry/registration.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::api::skilllibraries {
namespace {

using skills::SkillSource;

constexpr size_t kMaxVersionBodyBytes = 4096;

// The library's kind decides which field counts: an index library is moved by Name, the others by
// SHA. The other field is ignored.
struct UpdateBody {
  std::string SHA;
  std::string Name;

  static void Fields(auto& self, auto&& field) {
    field("sha", self.SHA);
    field("name", self.Name);
  }
};

struct NameBody {
  std::string Name;

  static void Fields(auto& self, auto&& field) { field("name", self.Name); }
};

// Empty when the body cannot be read, but a body too large is refused.
Result<std::string> NameFromBody(const Request& request) {
  // Trimmed, so a name of blanks counts as empty. Install refuses an empty name, while Rollback
  // hands it on to the provider.
  return std::string(Trim(TRY(httpapi::BindLenientJSON<NameBody>(request, kMaxVersionBodyBytes)).Name));
}

// An index library has a pin for each skill, which its provider keeps, and none in its row.
bool PinsEachSkill(const SkillSource& source) { return source.Kind == skills::kKindIndex; }

// A publisher has the library's credential and may repeat it, in a signed address for one. So all that can
// quote a publisher is redacted.
Reply WriteRedacted(int status, const json::Object& answer) {
  return WriteJSON(status, vault::RedactTexts(answer));
}

// Writes the outcome of a sync to the library's row. Without a `failure` the earlier error is
// overwritten, and the pin is whatever `source` holds at the time. The result is ignored, so a row
// that cannot be written does not fail the request.
void RecordSourceSync(const Context& ctx, db::Execer& db, const SkillSource& source,
                      std::string_view failure = {}) {
  db.Exec(FollowUp(ctx),
          "UPDATE skill_sources SET last_synced_at = NOW(), last_error = $2, pinned_sha = $3 WHERE id = $1",
          source.ID, failure, source.PinnedSHA)
      .Ignore();
}

// The files have changed by now, so the rows follow even if the client has left: a skill must not stay
// enabled on the scan of its earlier version. Returns how many skills are registered.
Result<int64_t> RecordAndRegister(const Deps& deps, const Context& ctx, const SkillSource& source) {
  // The library's row goes first, so its pin and time are written even when registering the skills
  // fails.
  RecordSourceSync(ctx, *deps.Pool, source);
  return skills::SyncSkillRows(FollowUp(ctx), deps.Pool, deps.Log);
}

// An unknown kind comes back as an error just like a failed sync, so Sync records both in the row
// and answers both with 502.
Result<skills::SourceSyncStatus> SyncWithProvider(const Context& ctx, const SkillSource& source) {
  const auto provider = skills::ProviderFor(source.Kind);
  if (!provider) return Errorf("unknown library kind {}", Quoted(source.Kind));
  return provider->Sync(ctx, source);
}

}  // namespace

Reply Sync(const Deps& deps, const Request& request) {
  SkillSource source = TRY(SourceFromPath(deps, request));
  const Context& ctx = request.Ctx;
  const Result<skills::SourceSyncStatus> status = SyncWithProvider(ctx, source);
  if (!status) {
    // Redacted before either use, since the same text goes into the row and into the answer.
    const std::string failure = vault::Redact(status.error().Message()).Text;
    // `source` still has the pin it was loaded with, so a failed sync writes the old pin back.
    RecordSourceSync(ctx, *deps.Pool, source, failure);
    return DetailErr(502, failure);
  }
  // A provider that reports no pin leaves the stored one alone, except for git, where the empty
  // pin is taken over. An archive library pinned to `abc` keeps `abc` after such a sync, while a
  // git library ends with none.
  if (!status->PinnedSHA.empty() || source.Kind == skills::kKindGit) source.PinnedSHA = status->PinnedSHA;

  skills::AutoUpdated updated;
  // Runs after the sync's pin is taken over, because the automatic update is given `source` as it
  // stands.
  if (source.AutoUpdate) updated = skills::AutoUpdateSource(ctx, source, *status);
  // Where one pin covers the whole library, the last update applied is the version now in place:
  // after `a` and then `b`, the pin is `b`.
  if (!updated.Applied.empty() && !PinsEachSkill(source)) source.PinnedSHA = updated.Applied.back();

  // Comes after the automatic update, so the rows describe the files that it left and not those of
  // the sync alone.
  const int64_t registered = TRY(RecordAndRegister(deps, ctx, source));
  return WriteRedacted(200, {{"source", StoredSourceJSON(ctx, *deps.Pool, source)},
                             {"status", *status},
                             {"registered", registered},
                             {"auto_applied", json::NullIfEmpty(updated.Applied)},
                             {"auto_held", json::NullIfEmpty(updated.Held)}});
}

// Moves a pin to the version the caller asks for. The provider acts first and the row follows, so
// a target that it refuses leaves the row as it was.
Reply Update(const Deps& deps, const Request& request) {
  SkillSource source = TRY(SourceFromPath(deps, request));
  const auto provider = skills::ProviderFor(source.Kind);
  if (!provider || !provider->Capabilities().Pinned) {
    return DetailErr(400, "only a pinned library (git, archive, index) has a pin to move");
  }
  const auto body =
      TRY(OrDetail(BindJSON<UpdateBody>(request, kMaxVersionBodyBytes), 400, "invalid JSON body"));
  // A reference into `body`, which has to live until the provider has returned. An empty field is
  // not refused here but passed on.
  const std::string& target = PinsEachSkill(source) ? body.Name : body.SHA;
  const std::string pin = TRY(OrRedacted(provider->Update(request.Ctx, source, target), 400));
  // For an index library the returned pin belongs to a single skill and must not land in the
  // library's row.
  if (!PinsEachSkill(source)) source.PinnedSHA = pin;
  TRY(RecordAndRegister(deps, request.Ctx, source));
  return WriteJSON(200, {{"source", StoredSourceJSON(request.Ctx, *deps.Pool, source)}});
}

// Puts one catalogue entry in place. The library's own pin does not move: `source` is const, and
// RecordAndRegister writes back the pin it was loaded with.
Reply Install(const Deps& deps, const Request& request) {
  const SkillSource source = TRY(SourceFromPath(deps, request));
  const auto cataloguer = skills::ProviderAs<skills::Cataloguer>(source.Kind);
  if (!cataloguer) return DetailErr(400, "only an index or remote library installs catalogue entries");
  const std::string name = TRY(NameFromBody(request));
  if (name.empty()) return DetailErr(400, "name the catalogue entry to install");

  const Result<skills::ScanReport> scan = cataloguer->Install(request.Ctx, source, name);
  // There is no ScanReport on this path, so the report shown is the one that ScanReportOf takes
  // from the error.
  if (!scan) {
    return WriteRedacted(400,
                         {{"detail", scan.error().Message()}, {"scan", skills::ScanReportOf(scan.error())}});
  }
  const int64_t registered = TRY(RecordAndRegister(deps, request.Ctx, source));
  return WriteJSON(200, {{"scan", *scan}, {"registered", registered}});
}

Reply Rollback(const Deps& deps, const Request& request) {
  SkillSource source = TRY(SourceFromPath(deps, request));
  const auto rollbacker = skills::ProviderAs<skills::Rollbacker>(source.Kind);
  if (!rollbacker) return DetailErr(400, "a {} library keeps no previous version", source.Kind);
  const std::string name = TRY(NameFromBody(request));
  const std::string pin = TRY(OrDetail(rollbacker->Rollback(request.Ctx, source, name), 400));
  // Only an archive library takes the returned pin into its row. For other kinds it is just shown
  // in the answer.
  if (source.Kind == skills::kKindArchive) source.PinnedSHA = pin;
  TRY(RecordAndRegister(deps, request.Ctx, source));
  return WriteJSON(200, {{"source", StoredSourceJSON(request.Ctx, *deps.Pool, source)}, {"pin", pin}});
}

Reply Catalog(const Deps& deps, const Request& request) {
  const SkillSource source = TRY(SourceFromPath(deps, request));
  const auto cataloguer = skills::ProviderAs<skills::Cataloguer>(source.Kind);
  if (!cataloguer) return DetailErr(400, "only an index or remote library has a catalogue");
  const std::vector<skills::CatalogEntry> entries =
      TRY(OrDetail(cataloguer->Catalog(request.Ctx, source, request.Query("q")), 409));
  return WriteRedacted(200, {{"source", SourceJSON(request.Ctx, source)}, {"entries", entries}});
}

// SkillByPath gives the skill together with its library, so no library id is needed. Nothing is
// stored.
Reply Diff(const Deps& deps, const Request& request) {
  const LocatedSkill found = TRY(SkillByPath(deps, request));
  const skills::SkillDiff diff =
      TRY(OrRedacted(skills::DiffSkill(request.Ctx, found.Source, found.Skill), 409));
  return WriteRedacted(200, {{"name", found.Skill.Name}, {"source", found.Source.Name}, {"diff", diff}});
}

}  // namespace qv::api::skilllibraries
