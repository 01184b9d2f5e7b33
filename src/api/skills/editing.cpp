/*
 * Creates, changes, deletes and switches local skills. The files come first and the rows follow:
 * Upsert scans, saves and then registers, and Delete removes the files before the row.
 * FindEditable stands before both, which keeps the skills of other libraries read-only. Both also
 * work without a database, whereas SetEnabled needs one.
 */
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/skilllibraries/source.h"
#include "api/skills/handlers.h"
#include "api/skills/wire.h"
#include "base/collections.h"
#include "base/text.h"
#include "skills/authoring/save_draft.h"
#include "skills/format/name.h"
#include "skills/library/source.h"
#include "skills/lookup/find.h"
#include "skills/lookup/local.h"
#include "skills/registry/registration.h"

namespace qv::api::skills {
namespace {

// Holds for the whole JSON body, so a skill text of exactly 1 MiB is already refused because of
// the JSON around it.
constexpr size_t kMaxSkillBody = 1 << 20;

// The fields of a skill that a request can carry.
struct UpsertBody {
  Skill Sent;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Sent.Name);
    field("description", self.Sent.Description);
    field("domain", self.Sent.Domain);
    field("version", self.Sent.Version);
    field("vendors", self.Sent.Vendors);
    field("parameters", self.Sent.Params);
    field("git", self.Sent.Git);
    field("user_invoked", self.Sent.UserInvoked);
    field("argument_hint", self.Sent.ArgumentHint);
    field("body", self.Sent.Body);
  }
};

struct EnabledBody {
  std::vector<std::string> Names;
  // A request that sends only names therefore switches them off.
  bool Enabled = false;

  static void Fields(auto& self, auto&& field) {
    field("names", self.Names);
    field("enabled", self.Enabled);
  }
};

Result<Skill> SkillFromBody(const Request& request) {
  Skill skill = TRY(OrDetail(BindJSON<UpsertBody>(request, kMaxSkillBody), 400, "invalid JSON body")).Sent;
  // Normalised before the check, so ` Review-PR ` passes as `review-pr`.
  skill.Name = TrimLower(skill.Name);
  if (!IsValidSkillName(skill.Name)) {
    return DetailErr(400, "invalid skill name: use lowercase letters, digits, '.', '_' or '-' (max 64)");
  }
  if (IsBlank(skill.Body)) return DetailErr(400, "a skill needs a body — the instructions the agent follows");

  for (std::string* text : {&skill.Description, &skill.Domain, &skill.Version, &skill.ArgumentHint}) {
    *text = Trim(std::move(*text));
  }
  // Trimming turns blank vendors into empty ones, which the next line drops: ` OpenAI ` and a
  // blank leave just `openai`.
  skill.Vendors = Transform(skill.Vendors, TrimLower);
  std::erase(skill.Vendors, "");
  for (SkillParam& param : skill.Params) param.Name = Trim(std::move(param.Name));
  std::erase_if(skill.Params, [](const SkillParam& param) { return param.Name.empty(); });
  // Set here and not read from the request, so a client cannot write into another library. RelPath
  // is the place of a new skill; KeepUnsentFields replaces it for an existing one and so has to
  // run later.
  skill.Source = kLocalLibrary;
  skill.RelPath = skill.Name;
  return skill;
}

// Carries over what UpsertBody has no field for, since an edit would otherwise wipe it from the
// file. A new stored field has to be added here or there. RelPath is kept so that a skill in
// `team/review-pr` is not written to `review-pr` as a second copy.
void KeepUnsentFields(const Skill& existing, Skill& skill) {
  skill.Extra = existing.Extra;
  skill.AllowedTools = existing.AllowedTools;
  skill.DisplayName = existing.DisplayName;
  skill.ShortDescription = existing.ShortDescription;
  skill.License = existing.License;
  skill.Compatibility = existing.Compatibility;
  skill.RelPath = existing.RelPath;
}

// The local skill of that name, if there is one. A name that another library holds is refused.
Result<std::optional<Skill>> FindEditable(const Deps& deps, const Context& ctx, std::string_view name) {
  std::optional<Skill> skill = FindSkill(ctx, LoadSkillSources(ctx, deps.Pool), name);
  if (!skill || skill->Source == kLocalLibrary) return skill;
  return DetailErr(409,
                   "skill {} comes from the {} library and is read-only — duplicate it to local to change it",
                   Quoted(name), Quoted(skill->Source));
}

}  // namespace

Reply Upsert(const Deps& deps, const Request& request) {
  Skill skill = TRY(SkillFromBody(request));
  const std::optional<Skill> existing = TRY(FindEditable(deps, request.Ctx, skill.Name));
  if (existing) KeepUnsentFields(*existing, skill);

  // Scanned before anything is written, so a blocked skill leaves no file behind.
  const ScanReport scan = ScanDraft(existing ? &*existing : nullptr, skill);
  if (scan.Blocked()) return ScanRefusal(scan.Summary(), scan);

  const Result<std::string> file = SaveSkill(skill);
  skill.Path = TRY(OrDetail(file, file.Is(kErrSkillNameTaken) ? 409 : 400));
  // Set after the save, so the default reaches the row but not the call that writes the file.
  if (skill.Version.empty()) skill.Version = "1";
  // The file stays when this fails, which is why the error names its path.
  TRY(UpsertSkillRow(request.Ctx, deps.Pool, deps.Log, skill)
          .Wrap("skill written to {} but not registered", skill.Path));
  return List(deps, request);
}

Reply Delete(const Deps& deps, const Request& request) {
  const std::string name = TRY(PlainName(request));
  // Called only for its refusal. Finding no skill is no reason to stop, as a row can outlive its
  // files.
  TRY(FindEditable(deps, request.Ctx, name));

  const Status removed = DeleteSkillFiles(name);
  // Missing files are not an error yet, because there may still be a row. Any other failure ends
  // here and leaves the row in place.
  if (!removed.Is(kErrSkillNotFound)) TRY(removed);
  const bool had_row = deps.Pool != nullptr && TRY(DeleteSkillRow(request.Ctx, *deps.Pool, name));
  // Removing either the files or the row is a success; 404 needs both to be missing.
  if (!removed && !had_row) return DetailErr(404, "no local skill named {}", Quoted(name));
  return List(deps, request);
}

Reply Sync(const Deps& deps, const Request& request) {
  TRY(SyncSkillRows(request.Ctx, deps.Pool, deps.Log));
  return List(deps, request);
}

Reply SetEnabled(const Deps& deps, const Request& request) {
  TRY(skilllibraries::RequireDatabase(deps));
  const EnabledBody body = TRY(OrDetail(BindJSON<EnabledBody>(request, kSmallBody), 400,
                                        "send {{names: [...], enabled: true|false}}"));
  if (body.Names.empty()) return DetailErr(400, "send {names: [...], enabled: true|false}");

  std::vector<std::string> names = Transform(body.Names, TrimLower);
  // Invalid names are dropped without an error, so the list passed on can be shorter than the one
  // sent, or empty.
  std::erase_if(names, [](const std::string& name) { return !IsValidSkillName(name); });
  return WriteJSON(200, TRY(SetSkillsEnabled(request.Ctx, *deps.Pool, names, body.Enabled)));
}

}  // namespace qv::api::skills
