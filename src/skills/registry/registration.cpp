/*
 * Brings the table of skills in line with what the libraries offer. A sync loads the sources,
 * discovers their skills, scans each one that has a folder and upserts it by name. All writes go
 * through UpsertScannedSkillRow, which settles whether a new row starts enabled; for an existing
 * row the SQL decides, from the values stored at that moment. A failed write still tries to record
 * the scan, so a bad result can disable a skill whose new text was not stored.
 */
#include "skills/registry/registration.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "skills/library/source.h"
#include "skills/lookup/skills_index.h"
#include "skills/scan/scan.h"

namespace qv::skills {
namespace {

// `enabled` is decided against the row as the statement finds it, so no race can turn a skill back on.
constexpr std::string_view kUpsert = R"(
    INSERT INTO skills (name, description, path, body, domain, version, vendors, parameters, git,
                        user_invoked, argument_hint, meta, source_id, rel_path, enabled, origin, scan_status,
                        scan_report, store_on_disk, updated_at)
    VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb, $9, $10, $11, $12::jsonb, NULLIF($13::int, 0), $14, $15,
            $16::jsonb, $17, $18::jsonb, $19, now())
    ON CONFLICT (name) DO UPDATE SET
      description = EXCLUDED.description, path = EXCLUDED.path, body = EXCLUDED.body,
      domain = EXCLUDED.domain, version = EXCLUDED.version, vendors = EXCLUDED.vendors,
      parameters = EXCLUDED.parameters, git = EXCLUDED.git, user_invoked = EXCLUDED.user_invoked,
      argument_hint = EXCLUDED.argument_hint, source_id = EXCLUDED.source_id, rel_path = EXCLUDED.rel_path,
      origin = EXCLUDED.origin, scan_status = EXCLUDED.scan_status, scan_report = EXCLUDED.scan_report,
      store_on_disk = EXCLUDED.store_on_disk,
      meta = EXCLUDED.meta ||
             jsonb_strip_nulls(jsonb_build_object('last_export_version', skills.meta->'last_export_version')),
      enabled = skills.enabled AND EXCLUDED.scan_status <> 'blocked' AND
                NOT ($20::boolean AND EXCLUDED.scan_status = 'warn' AND
                     skills.scan_status IS DISTINCT FROM 'warn'),
      updated_at = now())";

// Runs read a skill from its folder, so a text too long for its column must not keep the scan off the row.
constexpr std::string_view kRecordScan = R"(
    UPDATE skills SET scan_status = $2::text, scan_report = $3::jsonb,
      enabled = enabled AND $2::text <> 'blocked' AND
                NOT ($4::boolean AND $2::text = 'warn' AND scan_status IS DISTINCT FROM 'warn'),
      updated_at = now()
    WHERE name = $1)";

// On conflict these keys replace the stored meta, and only last_export_version is carried over
// from the old row. Another key that is kept in meta would be lost at the next registration unless
// kUpsert preserves it too.
json::Object MetaOf(const Skill& skill) {
  return {{"display_name", skill.DisplayName},
          {"short_description", skill.ShortDescription},
          {"allowed_tools", skill.AllowedTools},
          {"extra", skill.Extra},
          {"license", skill.License},
          {"compatibility", skill.Compatibility}};
}

void LogFindings(const logging::Logger& log, const Skill& skill, const ScanReport& scan) {
  const auto count = [&](std::string_view severity) -> int64_t {
    return std::ranges::count(scan.Findings, severity, &ScanFinding::Severity);
  };
  log.Info("skill_scanned", {{"skill", skill.Name},
                             {"source", skill.Source},
                             {"status", scan.Status},
                             {"warn", count(kScanWarn)},
                             {"blocked", count(kScanBlocked)},
                             {"rules", Join(scan.Rules(), ",")}});
}

Status Register(const Context& ctx, db::Execer* db, const logging::Logger& log, const Skill& skill,
                const SkillSources& sources) {
  const SkillSource* found = FindSource(sources, skill.Source);
  const SkillSource source = found != nullptr ? *found : SkillSource();
  // A prompt-only skill has no folder to scan. Its empty report is stored as unknown by
  // UpsertScannedSkillRow.
  ScanReport scan = skill.PromptOnly ? ScanReport() : ScanSkillFolder(skill, source.ScanPolicy());
  return UpsertScannedSkillRow(ctx, db, log, std::move(scan), skill,
                               source.Untrusted() ? Provenance::kUntrusted : Provenance::kTrusted);
}

}  // namespace

Discovered DiscoverAll(const Context& ctx, db::Execer* db) {
  return DiscoverSkillsFrom(ctx, LoadSkillSources(ctx, db), Bodies::kKeep);
}

Result<int64_t> SyncSkillRows(const Context& ctx, db::Execer* db, const logging::Logger& log) {
  // One listing serves discovery and trust, so that a skill is never judged without its library.
  const SkillSources sources = LoadSkillSources(ctx, db);
  // Ends a cancelled sync before the index is written or a row is touched.
  TRY(ctx.Check());
  Discovered found = DiscoverSkillsFrom(ctx, sources, Bodies::kKeep);
  // A rewritten index is itself a skill, so the first listing is out of date and is taken again. A
  // failed write counts as no change and does not stop the sync.
  if (WriteSkillsIndex(found.Skills).value_or(false)) found = DiscoverSkillsFrom(ctx, sources, Bodies::kKeep);

  std::optional<Error> first_failure;
  for (const Skill& skill : found.Skills) {
    const Status stored = Register(ctx, db, log, skill, sources);
    if (stored) continue;
    // Later failures are dropped; the loop goes on so that the remaining skills are still stored.
    if (!first_failure) {
      first_failure = stored.error().Wrap("could not register skill {}", Quoted(skill.Name));
    }
    // Once the context is done, the remaining writes would fail too.
    if (ctx.Done()) break;
  }
  if (first_failure) return *first_failure;
  // Counts the discovered skills, so the number is the same with a null `db`, when no row is
  // written.
  return std::ssize(found.Skills);
}

Status UpsertScannedSkillRow(const Context& ctx, db::Execer* db, const logging::Logger& log, ScanReport scan,
                             const Skill& skill, Provenance provenance) {
  if (db == nullptr) return {};
  if (scan.Status.empty()) scan.Status = kScanUnknown;
  const bool untrusted = provenance == Provenance::kUntrusted;
  // Applies to a new row only. An existing untrusted row that goes from ok to warn is disabled,
  // but one that already had warn keeps its setting, so a skill enabled in spite of its warning
  // stays enabled. A blocked scan disables either kind.
  const bool starts_enabled = !scan.Blocked() && !(untrusted && scan.Warned());
  const std::string_view body = skill.PromptOnly ? std::string_view() : skill.Body;
  // The arguments match $1 to $20 by position, so a new column means changing both lists together.
  // A SourceID of 0 is stored as NULL.
  const Result<int64_t> stored = db->Exec(
      ctx, kUpsert, skill.Name, skill.Description, skill.Path, body, NilIfEmpty(skill.Domain), skill.Version,
      Join(skill.Vendors, ","), json::Encode(skill.Params), skill.Git, skill.UserInvoked, skill.ArgumentHint,
      json::Encode(MetaOf(skill)), skill.SourceID, skill.RelPath, starts_enabled, json::Encode(skill.Origin),
      scan.Status, json::Encode(scan), !skill.PromptOnly, untrusted);
  if (!stored) {
    // Sends only the name and the scan, so a value that the full statement could not store is not
    // in the way. A skill without a row is not added. The result is ignored because the first
    // error is the one to report.
    db->Exec(ctx, kRecordScan, skill.Name, scan.Status, json::Encode(scan), untrusted).Ignore();
    return stored.error();
  }
  // Reached only after a successful write; an ok or unknown scan leaves no log entry.
  if (scan.Status != kScanOK && scan.Status != kScanUnknown) LogFindings(log, skill, scan);
  return {};
}

// As the skill is trusted, a warning is recorded but does not disable it; a block does.
Status UpsertSkillRow(const Context& ctx, db::Execer* db, const logging::Logger& log, const Skill& skill) {
  return UpsertScannedSkillRow(ctx, db, log, ScanSkillFolder(skill, ScanMode::kOrdinary), skill,
                               Provenance::kTrusted);
}

void SyncSkillsOnBoot(const Context& ctx, db::Execer* db, const logging::Logger& log) {
  if (db == nullptr) return;
  if (const Result<int64_t> count = SyncSkillRows(ctx, db, log)) {
    log.Info("skills registered", {{"count", *count}});
  } else {
    // The error goes no further than the log, so startup continues. One skill that failed is
    // enough to get here, even if the others were stored.
    log.Warn("skill sync at startup failed", {{"err", count.error()}});
  }
}

}  // namespace qv::skills
