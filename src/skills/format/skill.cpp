/*
 * Writes a Skill out as SKILL.md text and answers questions about a loaded one. Render emits the
 * keys in a fixed order, leaves out empty optional fields, and must stay in step with ParseSkill,
 * which reads the text back. Entries without a field of their own come last, in the order they are
 * stored. The other functions derive values and leave the record as it is.
 */
#include "skills/format/skill.h"

#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "skills/format/frontmatter.h"
#include "skills/format/scalar.h"

namespace qv::skills {
namespace {

// The line of a scalar that is left out when empty.
std::string OptionalLine(std::string_view key, std::string_view value) {
  return value.empty() ? "" : fmt::format("{}: {}\n", key, YAMLScalar(value));
}

std::string RenderParam(const SkillParam& param) {
  return fmt::format(
      "  - name: {}\n{}{}{}", YAMLScalar(param.Name), OptionalLine("    description", param.Description),
      param.Required ? "    required: true\n" : "", OptionalLine("    default", param.Default));
}

std::string RenderMeta(const SkillMeta& meta) {
  // Raw is YAML already, so it goes out as it is; quoting it again would change its meaning.
  std::string text = meta.Raw.empty() ? meta.Key + ":\n" : fmt::format("{}: {}\n", meta.Key, meta.Raw);
  // A key that looks like a list item would join the list above it, which a comment ends.
  if (IsSeqItem(text)) text.insert(0, "#\n");
  if (!meta.Block.empty()) text += meta.Block + "\n";
  return text;
}

}  // namespace

std::string Skill::Render() const {
  std::string text = fmt::format("---\nname: {}\ndescription: {}\n", YAMLName(Name), YAMLScalar(Description));
  text += OptionalLine("domain", Domain);
  // ParseSkill fills in the same default, so an empty version and "1" render alike.
  text += OptionalLine("version", Or(Version, "1"));
  // "a" and "#b" join to "a, #b". That holds " #", so YAMLScalar quotes it; bare, it would be cut
  // to "a," as if a comment followed.
  text += OptionalLine("vendors", Join(Vendors, ", "));
  if (Git) text += "git: true\n";
  if (UserInvoked) text += "disable-model-invocation: true\n";
  text += OptionalLine("argument-hint", ArgumentHint);
  text += OptionalLine("license", License);
  text += OptionalLine("compatibility", Compatibility);
  if (!AllowedTools.empty()) text += "allowed-tools:\n";
  for (const std::string& tool : AllowedTools) text += fmt::format("  - {}\n", YAMLScalar(tool));
  if (!Params.empty()) text += "parameters:\n";
  for (const SkillParam& param : Params) text += RenderParam(param);
  for (const SkillMeta& meta : Extra) text += RenderMeta(meta);
  text += fmt::format("---\n\n{}\n", Trim(Body));
  return text;
}

std::string Skill::Dir() const { return Path.empty() ? "" : path::Dir(Path); }

bool Skill::SupportsVendor(std::string_view vendor) const {
  // Only the argument is trimmed and lowered; the entries of Vendors are compared as stored.
  return Vendors.empty() || Contains(Vendors, TrimLower(vendor));
}

std::string Skill::Metadata() const {
  for (const SkillMeta& meta : Extra) {
    if (EqualFold(meta.Key, "metadata")) return Trim(meta.Raw + "\n" + meta.Block);
  }
  return {};
}

std::string Skill::Summary() const { return OneLine(FirstNonBlank(Description, ShortDescription)); }

std::vector<SkillParam> DecodeSkillParams(std::string_view json_text) {
  return json::Decode<std::vector<SkillParam>>(json_text).value_or(std::vector<SkillParam>());
}

std::vector<std::string> SkillRequires(const Skill& skill) {
  // A name has at most 64 characters, and a second such part may follow a colon. The quotes around
  // it need not match.
  static const Regex kCall(
      R"((?i)skill tool with ["`']([a-z0-9][a-z0-9._-]{0,63}(?::[a-z0-9][a-z0-9._-]{0,63})?)["`'])");
  std::vector<std::string> names;
  for (const SkillMeta& meta : skill.Extra) {
    if (!EqualFold(meta.Key, "requires")) continue;
    AppendAll(names, ParseYAMLList({.Raw = meta.Raw, .Block = meta.Block, .Value = ParseScalar(meta.Raw)}));
  }
  for (const RegexMatch& call : kCall.FindAll(skill.Body)) names.push_back(call.Str(1));

  // Lowering comes before the other steps so that B and b count as one name.
  names = Transform(names, TrimLower);
  std::erase_if(names, [&](const std::string& name) { return name.empty() || name == skill.Name; });
  return Unique(std::move(names));
}

std::string OneLine(std::string_view text) { return Trim(ReplaceEach(text, {{"\r\n", " "}, {"\n", " "}})); }

}  // namespace qv::skills
