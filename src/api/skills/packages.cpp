/*
 * Moves whole skills in and out: Export answers a zip, Duplicate copies a skill into the local
 * library, and Import unpacks an upload there. The two that write go in the same order, files
 * first and then the row with a scan and a provenance. That row carries over where the skill came
 * from, which a later sync could not tell from the files.
 */
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/skills/handlers.h"
#include "api/skills/wire.h"
#include "base/text.h"
#include "platform/httpapi/multipart.h"
#include "skills/format/name.h"
#include "skills/library/source.h"
#include "skills/lookup/find.h"
#include "skills/package/export.h"
#include "skills/package/import.h"
#include "skills/registry/registration.h"
#include "skills/scan/scan.h"

namespace qv::api::skills {
namespace {

// The largest archive, and room for the form around it.
constexpr size_t kMaxUpload = size_t{11} << 20;

struct DuplicateBody {
  std::string Name;

  static void Fields(auto& self, auto&& field) { field("name", self.Name); }
};

Result<Skill> RequireSkill(const Context& ctx, const SkillSources& sources, std::string_view name) {
  return OrDetail(FindSkill(ctx, sources, name), 404, fmt::format("skill {} not found", Quoted(name)));
}

// Stops Export and Duplicate before they read a folder for a skill whose source allows no copy.
Status RequireFiles(const Skill& skill) {
  if (!skill.PromptOnly) return {};
  return DetailErr(409, "{} is prompt-only — its source does not allow keeping a copy", Quoted(skill.Name));
}

// Goes from the cheap refusals to the costly one, so the folder is scanned only when nothing else
// stands in the way.
Status CheckDuplicable(const Skill& skill, std::string_view target) {
  // Refuses both ways: a copy of the gate under another name, and another skill under the gate's
  // name.
  if (skill.Name == kTaskVerifySkill || target == kTaskVerifySkill) {
    // Built by hand because it carries a hint beside the detail.
    return httpapi::Refuse(WriteJSON(
        409, {{"detail", fmt::format("{} is the built-in verification gate and cannot be duplicated",
                                     Quoted(kTaskVerifySkill))},
              {"hint",
               "choose /task-verify in a coding task's Run action on completion list, or its switch on Task "
               "Detail"}}));
  }
  // Only a local skill blocks the target. A preset `plain` can be copied to a local `plain` once,
  // and the second attempt gets 409.
  if (LoadSkill(target)) return DetailErr(409, "a local skill named {} already exists", Quoted(target));
  TRY(RequireFiles(skill));
  const ScanReport scan = ScanSkillFolder(skill, ScanMode::kOrdinary);
  if (scan.Blocked()) return ScanRefusal("duplicate refused — " + scan.Summary(), scan);
  return {};
}

// Copying must not launder a skill that is untrusted or was switched off.
Provenance ProvenanceOfCopy(const Deps& deps, const Context& ctx, const SkillSources& sources,
                            const Skill& original) {
  const SkillSource* source = FindSource(sources, original.Source);
  // A source that is not in the list does not count as untrusted by itself, and without a database
  // there is no switch to ask. Either reason alone is enough to hold the copy.
  const bool held = (source != nullptr && source->Untrusted()) ||
                    (deps.Pool != nullptr && IsSkillDisabled(ctx, *deps.Pool, original.Name));
  return held ? Provenance::kUntrusted : Provenance::kTrusted;
}

Result<httpapi::FormPart> UploadedFile(const Request& request) {
  std::vector<httpapi::FormPart> parts = TRY(OrDetail(httpapi::ReadMultipartForm(request, kMaxUpload), 400,
                                                      "upload one file as multipart field `file` (≤10 MB)"));
  for (httpapi::FormPart& part : parts) {
    // A field called `file` but sent without a filename is passed over, and the first part that
    // has both wins.
    if (part.Name == "file" && !part.Filename.empty()) return std::move(part);
  }
  return DetailErr(400, "multipart field `file` is missing");
}

}  // namespace

Reply Export(const Deps& deps, const Request& request) {
  const std::string name = TRY(PlainName(request));
  const Skill skill = TRY(RequireSkill(request.Ctx, LoadSkillSources(request.Ctx, deps.Pool), name));
  TRY(RequireFiles(skill));
  Result<std::string> zip = ExportSkill(skill);
  // A secret in the files is a conflict that the user can resolve, so it gets 409. Other errors
  // leave through the TRY below, which also moves the archive out of `zip`.
  if (zip.Is(kErrHoldsSecret)) return DetailErr(409, "{}", zip.error());
  httpapi::Response response = httpapi::WriteBytes(200, "application/zip", TRY(std::move(zip)));
  // Uses the normalised name, so a request for `Foo_Bar` downloads `foo_bar.zip`.
  response.Headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}.zip\"", name));
  // GET and POST share this handler, and only the POST, which needs the token, leaves a record. A
  // failed record does not cost the client the archive.
  if (request.Method == "POST" && deps.Pool != nullptr) RecordExport(request.Ctx, *deps.Pool, skill).Ignore();
  return response;
}

Reply Duplicate(const Deps& deps, const Request& request) {
  const std::string name = TRY(PlainName(request));
  // A name cut short by the limit must not become a copy under the path's name.
  const DuplicateBody body = TRY(httpapi::BindLenientJSON<DuplicateBody>(request, kSmallBody));
  // Without a name in the body the copy keeps the name of the original.
  const std::string target = Or(TrimLower(body.Name), name);
  if (!IsValidSkillName(target)) return DetailErr(400, "invalid skill name");

  const SkillSources sources = LoadSkillSources(request.Ctx, deps.Pool);
  const Skill skill = TRY(RequireSkill(request.Ctx, sources, name));
  TRY(CheckDuplicable(skill, target));
  // Has to be read before the row is written: a copy with the original's name takes over its row,
  // and with it the switch that is looked at here.
  const Provenance provenance = ProvenanceOfCopy(deps, request.Ctx, sources, skill);

  TRY(OrDetail(DuplicateSkillToLocal(skill, target), 400));
  // The copy is read back and scanned from its own files, so the row describes what is now on
  // disk.
  if (const std::optional<Skill> copy = LoadSkill(target)) {
    // Detached, because a later sync would register the copy as the operator's own, and enabled.
    TRY(UpsertScannedSkillRow(request.Ctx.Detached(), deps.Pool, deps.Log,
                              ScanSkillFolder(*copy, ScanMode::kOrdinary), *copy, provenance));
  }
  return List(deps, request);
}

Reply Import(const Deps& deps, const Request& request) {
  const httpapi::FormPart file = TRY(UploadedFile(request));
  // A shadowed skill shares its name with one that is found.
  const Discovered found = DiscoverAll(request.Ctx, deps.Pool);
  // The callback says which names are in use, so an upload with a taken name is renamed instead of
  // replacing a skill.
  const Result<ImportedSkill> imported = ImportSkill(
      file.Filename, file.Content, [&](std::string_view name) { return found.Find(name) != nullptr; });
  // Goes through ScanRefusal for every kind of failure. For an upload that is no archive, the
  // report is simply empty.
  if (!imported) return ScanRefusal(imported.error().Message(), ScanReportOf(imported.error()));

  // Untrusted whatever the scan says. The scan made during the import is used again, so the folder
  // is not read a second time for it.
  if (const std::optional<Skill> skill = LoadSkill(imported->Name)) {
    // Detached for the same reason as a copy's registration.
    TRY(UpsertScannedSkillRow(request.Ctx.Detached(), deps.Pool, deps.Log, imported->Scan, *skill,
                              Provenance::kUntrusted)
            .Wrap("skill imported to {} but not registered", imported->Path));
  }
  return WriteJSON(200, {{"imported", *imported}});
}

}  // namespace qv::api::skills
