#include "api/skilllibraries/source.h"

#include <cstdint>
#include <string>

#include "base/text.h"
#include "skills/library/discovery.h"
#include "skills/library/provider.h"

namespace qv::api::skilllibraries {

// Long enough to wait for another library's clone, or to scan every skill.
CancelScope FollowUp(const Context& ctx) { return ctx.Detached().WithTimeout(10min); }

Status RequireDatabase(const Deps& deps) {
  if (deps.Pool == nullptr) return DetailErr(503, "skill libraries need the database");
  return {};
}

Result<skills::SkillSource> SourceFromPath(const Deps& deps, const Request& request) {
  TRY(RequireDatabase(deps));
  const int64_t id =
      TRY(OrDetail(request.PathID("id"), 400, "invalid library id (the built-in local library has no row)"));
  Result<skills::SkillSource> source = skills::GetSkillSource(request.Ctx, *deps.Pool, id);
  if (source.Is(db::kErrNoRows)) return DetailErr(404, "library not found");
  return source;
}

json::Object SourceJSON(const Context& ctx, const skills::SkillSource& source) {
  skills::SourceCaps capabilities = skills::CapabilitiesOf(source.Kind);
  if (source.Builtin && source.Name == skills::kLocalLibrary) capabilities.Writable = true;
  json::Object config;
  if (const std::string sha = source.ConfigString("sha256"); !sha.empty()) config.Set("sha256", sha);
  return {{"id", source.ID},
          {"name", source.Name},
          {"kind", source.Kind},
          {"location", source.Location},
          {"ref", source.Ref},
          {"pinned_sha", source.PinnedSHA},
          {"exclude", source.Exclude},
          {"enabled", source.Enabled},
          {"priority", source.Priority},
          {"builtin", source.Builtin},
          {"last_synced_at", source.LastSyncedAt},
          {"last_error", source.LastError},
          {"skill_count", skills::DiscoverSkillsFrom(ctx, {source}, skills::Bodies::kDrop).Skills.size()},
          {"capabilities", capabilities},
          {"config", config},
          {"has_credential", !IsBlank(source.CredentialRef)},
          {"trust", Or(source.Trust, skills::kUnverified)},
          {"auto_update", source.AutoUpdate}};
}

json::Object StoredSourceJSON(const Context& ctx, db::Execer& db, const skills::SkillSource& source) {
  return SourceJSON(ctx, skills::GetSkillSource(ctx, db, source.ID).value_or(source));
}

}  // namespace qv::api::skilllibraries
