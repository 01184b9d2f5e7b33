#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/skilllibraries/credentials.h"
#include "api/skilllibraries/handlers.h"
#include "api/skilllibraries/source.h"
#include "base/collections.h"
#include "base/text.h"
#include "skills/format/name.h"
#include "skills/library/folders.h"
#include "skills/library/provider.h"
#include "skills/providers/catalog.h"

namespace qv::api::skilllibraries {
namespace {

using skills::SkillSource;

constexpr size_t kMaxLibraryBodyBytes = 65'536;
constexpr int64_t kDefaultPriority = 100;

// What can be given to a new library and changed later. An absent field is left as it is.
struct Options {
  std::optional<std::string> Ref;
  std::optional<std::vector<std::string>> Exclude;
  std::optional<int64_t> Priority;
  std::optional<std::string> Trust;
  std::optional<bool> AutoUpdate;
  std::string Credential;

  static void Fields(auto& self, auto&& field) {
    field("ref", self.Ref);
    field("exclude", self.Exclude);
    field("priority", self.Priority);
    field("trust", self.Trust);
    field("auto_update", self.AutoUpdate);
    field("credential", self.Credential);
  }
};

struct CreateBody {
  std::string Name;
  std::string Kind;
  std::string Location;
  json::Value Config;
  Options Given;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("kind", self.Kind);
    field("location", self.Location);
    field("config", self.Config);
    Options::Fields(self.Given, field);
  }
};

struct ChangeBody {
  std::optional<bool> Enabled;
  bool ClearCredential = false;
  Options Given;

  static void Fields(auto& self, auto&& field) {
    field("enabled", self.Enabled);
    field("clear_credential", self.ClearCredential);
    Options::Fields(self.Given, field);
  }
};

std::vector<std::string> CleanExclude(const std::vector<std::string>& entries) {
  std::vector<std::string> cleaned;
  for (const std::string& entry : entries) {
    if (const std::string_view folder = skills::TrimExclusion(entry); !folder.empty()) {
      cleaned.emplace_back(folder);
    }
  }
  return cleaned;
}

Result<std::string> CleanTrust(std::string_view text) {
  std::string trust = Or(TrimLower(text), skills::kUnverified);
  if (!IsOneOf(trust, {skills::kUnverified, skills::kTrusted})) {
    return DetailErr(400, "trust must be 'unverified' or 'trusted'");
  }
  return trust;
}

// The configuration is shown on an open route, so only the one known member is kept.
Result<json::Raw> CleanSourceConfig(const json::Value& config) {
  if (!config.IsNull() && !config.IsObject()) return DetailErr(400, "config must be a JSON object");
  json::Object kept;
  if (const std::string sha = TrimLower(config["sha256"].String()); !sha.empty()) kept.Set("sha256", sha);
  return json::Raw{json::Encode(kept)};
}

Result<SkillSource> WithOptions(SkillSource source, const Options& options) {
  if (options.Exclude) source.Exclude = CleanExclude(*options.Exclude);
  if (options.Ref && Trim(*options.Ref) != source.Ref) {
    source.Ref = Trim(*options.Ref);
    source.PinnedSHA.clear();
  }
  if (options.Trust) source.Trust = TRY(CleanTrust(*options.Trust));
  source.Priority = options.Priority.value_or(source.Priority);
  source.AutoUpdate = options.AutoUpdate.value_or(source.AutoUpdate);
  return source;
}

Result<SkillSource> NewSource(const CreateBody& body) {
  SkillSource source{.Name = TrimLower(body.Name),
                     .Kind = TrimLower(body.Kind),
                     .Location = std::string(Trim(body.Location)),
                     .Exclude = {"deprecated"},
                     .Priority = kDefaultPriority,
                     .Trust = std::string(skills::kUnverified)};
  if (!skills::IsValidSkillName(source.Name) ||
      IsOneOf(source.Name, {skills::kLocalLibrary, skills::kPresetLibrary})) {
    return DetailErr(
        400,
        "invalid library name: lowercase letters, digits, '.', '_' or '-' (and not 'local' or 'preset')");
  }
  source.Config = TRY(CleanSourceConfig(body.Config));
  TRY(OrDetail(skills::ValidSkillSourceConfig(source.Kind, source.Location, source.Config), 400));
  return WithOptions(source, body.Given);
}

Result<int64_t> InsertRow(const Context& ctx, db::Execer& db, const SkillSource& source) {
  const std::optional<int64_t> id = TRY(db.QueryOptional<int64_t>(
      ctx,
      "INSERT INTO skill_sources (name, kind, location, ref, exclude, priority, config, trust, auto_update) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9) ON CONFLICT (name) DO NOTHING RETURNING id",
      source.Name, source.Kind, source.Location, source.Ref, source.Exclude, source.Priority, source.Config,
      source.Trust, source.AutoUpdate));
  if (!id) return DetailErr(409, "a library named {} already exists", Quoted(source.Name));
  return *id;
}

Result<int64_t> DeleteRow(const Context& ctx, db::Execer& db, int64_t id) {
  return db.Exec(ctx, "DELETE FROM skill_sources WHERE id = $1", id);
}

}  // namespace

Reply List(const Deps& deps, const Request& request) {
  const skills::SourceListing listing = skills::ListSkillSources(request.Ctx, deps.Pool);
  json::Array sources;
  for (const SkillSource& source : listing.Sources) sources.emplace_back(SourceJSON(request.Ctx, source));
  json::Object answer{{"sources", sources}, {"libraries_dir", skills::SkillLibrariesDir()}};
  if (listing.Err) answer.Set("error", listing.Err->Message());
  return WriteJSON(200, answer);
}

Reply ListKinds(const Request&) {
  json::Array kinds;
  for (const std::string& kind : skills::SkillSourceKinds()) {
    kinds.emplace_back(json::Object{{"kind", kind}, {"capabilities", skills::CapabilitiesOf(kind)}});
  }
  return WriteJSON(200, {{"kinds", kinds}, {"index_format", skills::kIndexFormat}});
}

Reply Create(const Deps& deps, const Request& request) {
  TRY(RequireDatabase(deps));
  const Context& ctx = request.Ctx;
  db::Pool& pool = *deps.Pool;
  const auto body =
      TRY(OrDetail(BindJSON<CreateBody>(request, kMaxLibraryBodyBytes), 400, "invalid JSON body"));
  SkillSource source = TRY(NewSource(body));
  source.ID = TRY(InsertRow(ctx, pool, source));
  if (!body.Given.Credential.empty()) {
    if (const Status stored = StoreSourceCredential(ctx, pool, source, body.Given.Credential); !stored) {
      DeleteRow(FollowUp(ctx), pool, source.ID).Ignore();
      return DetailErr(400, stored.error().Message());
    }
  }
  source = TRY(skills::GetSkillSource(ctx, pool, source.ID));
  return WriteJSON(200, {{"source", SourceJSON(ctx, source)}});
}

Reply Change(const Deps& deps, const Request& request) {
  SkillSource source = TRY(SourceFromPath(deps, request));
  const Context& ctx = request.Ctx;
  db::Pool& pool = *deps.Pool;
  const auto body =
      TRY(OrDetail(BindJSON<ChangeBody>(request, kMaxLibraryBodyBytes), 400, "invalid JSON body"));
  source = TRY(WithOptions(source, body.Given));
  source.Enabled = body.Enabled.value_or(source.Enabled);
  TRY(pool.Exec(ctx,
                "UPDATE skill_sources SET enabled = $2, exclude = $3, priority = $4, ref = $5, "
                "pinned_sha = $6, trust = $7, auto_update = $8 WHERE id = $1",
                source.ID, source.Enabled, source.Exclude, source.Priority, source.Ref, source.PinnedSHA,
                source.Trust, source.AutoUpdate));

  if (body.ClearCredential) {
    TRY(pool.Exec(ctx, "UPDATE skill_sources SET credential_ref = '' WHERE id = $1", source.ID));
    TRY(DeleteSourceCredential(ctx, source.ID));
  } else if (!body.Given.Credential.empty()) {
    TRY(OrDetail(StoreSourceCredential(ctx, pool, source, body.Given.Credential), 400));
  }
  return WriteJSON(200, {{"source", StoredSourceJSON(ctx, pool, source)}});
}

Reply Delete(const Deps& deps, const Request& request) {
  const SkillSource source = TRY(SourceFromPath(deps, request));
  TRY(DeleteRow(request.Ctx, *deps.Pool, source.ID));
  // No route reaches what is left behind now, and a new library of that name would inherit the files.
  const CancelScope ctx = FollowUp(request.Ctx);
  TRY(OrDetail(DeleteSourceCredential(ctx, source.ID), 500, "library removed, but {}"));
  if (const auto provider = skills::ProviderFor(source.Kind)) {
    TRY(OrDetail(provider->Remove(ctx, source), 500, "library removed, but its files were not: {}"));
  }
  return List(deps, request);
}

}  // namespace qv::api::skilllibraries
