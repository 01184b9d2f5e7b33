/*
 * Turns a skill and its stored state into one JSON object, and builds the 400 answers for a
 * malformed name or a refused scan. Descriptions, hints, the body and other free texts pass
 * through the redactor on their way out, while names, versions and paths go in as they are.
 */
#include "api/skills/wire.h"

#include "base/collections.h"
#include "base/text.h"
#include "skills/bundle/files.h"
#include "skills/format/name.h"
#include "skills/library/source.h"
#include "vault/redactor.h"

namespace qv::api::skills {
namespace {

std::string Shown(std::string_view text) { return vault::Redact(text).Text; }

SkillParam ShownParam(const SkillParam& param) {
  return {param.Name, Shown(param.Description), param.Required, Shown(param.Default)};
}

}  // namespace

json::Object SkillJSON(const Skill& skill, const SkillState& state) {
  // A skill without a source counts as local, so the qualified name has a prefix in either case:
  // "lint" becomes kLocalLibrary + ":lint" and is not read-only.
  const std::string source = Or(skill.Source, kLocalLibrary);
  // Gathered once, so that the file list and the fingerprint below describe the same bundle.
  const Bundle bundle = BundleFiles(skill);
  // A prompt-only skill has its body left empty and prompt_only set, which tells a withheld body
  // from a blank one. The hash is empty for a skill with no path.
  return {{"id", state.ID},
          {"name", skill.Name},
          {"description", Shown(skill.Description)},
          {"domain", skill.Domain},
          {"version", skill.Version},
          {"enabled", state.Enabled},
          {"vendors", skill.Vendors},
          {"parameters", Transform(skill.Params, ShownParam)},
          {"git", skill.Git},
          {"user_invoked", skill.UserInvoked},
          {"body", skill.PromptOnly ? "" : Shown(skill.Body)},
          {"argument_hint", Shown(skill.ArgumentHint)},
          {"display_name", skill.DisplayName},
          {"short_description", Shown(skill.ShortDescription)},
          {"allowed_tools", Transform(skill.AllowedTools, Shown)},
          {"source", source},
          {"qualified_name", source + ":" + skill.Name},
          {"rel_path", skill.RelPath},
          {"read_only", source != kLocalLibrary},
          {"license", Or(skill.License, FindOr(skill.Origin, "license"))},
          {"compatibility", Shown(skill.Compatibility)},
          {"metadata", Shown(skill.Metadata())},
          {"prompt_only", skill.PromptOnly},
          {"store_on_disk", !skill.PromptOnly},
          {"origin", skill.Origin},
          {"files", SupportFiles(bundle)},
          {"sha256", skill.Path.empty() ? "" : Fingerprint(skill, bundle)},
          {"scan_status", state.ScanStatus},
          {"scan_report", state.Scan},
          {"eval_pass_rate", state.EvalPassRate},
          {"eval_run_at", state.EvalRunAt}};
}

// The check runs on the trimmed, lower-case form, and callers must go on with that returned form,
// not the raw path value.
Result<std::string> PlainName(const Request& request) {
  std::string name = TrimLower(request.PathValue("name"));
  if (!IsValidSkillName(name)) return DetailErr(400, "invalid skill name");
  return name;
}

Error ScanRefusal(std::string_view detail, const ScanReport& scan) {
  return httpapi::Refuse(WriteJSON(400, {{"detail", detail}, {"scan", scan}}));
}

}  // namespace qv::api::skills
