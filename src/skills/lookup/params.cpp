#include "skills/lookup/params.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "skills/library/source.h"

namespace qv::skills {
namespace {

// Of names that differ only in case the lower-case one wins, else the first.
ParamValues FoldValues(const ParamValues& values) {
  ParamValues folded;
  for (const auto& [name, value] : values) {
    const std::string lower = ToLower(name);
    if (lower == name || !values.contains(lower)) folded.emplace(lower, value);
  }
  return folded;
}

std::vector<SkillParam> UndeclaredValues(const Skill& skill, const ParamValues& task_values) {
  const std::vector<std::string> declared =
      Transform(skill.Params, [](const SkillParam& param) { return ToLower(param.Name); });
  std::vector<SkillParam> undeclared;
  for (const auto& [name, value] : task_values) {
    if (IsBlank(value) || Contains(declared, ToLower(name))) continue;
    undeclared.push_back({.Name = name, .Default = std::string(Trim(value))});
  }
  return undeclared;
}

Result<json::Value> ParseSetting(std::string_view text) { return json::Parse(text).Wrap("not JSON"); }

Result<SkillParamDefaults> ReadDefaults(const json::Value& setting) {
  if (!setting.IsObject()) return Error("must be an object keyed by skill name");
  SkillParamDefaults defaults;
  for (const auto& [skill, params] : setting.Members()) {
    if (!params.IsObject()) return Errorf("{} must be an object of parameter → value", Quoted(skill));
    ParamValues& values = defaults.BySkill[TrimLower(skill)];
    for (const auto& [name, value] : params.Members()) {
      if (!value.IsString()) return Errorf("{}.{} must be a string", Quoted(skill), Quoted(name));
      if (!IsBlank(value.String())) values[name] = value.String();
    }
  }
  return defaults;
}

}  // namespace

ParamValues DecodeParamValues(std::string_view json_text) {
  const json::Value object = json::Parse(json_text).value_or(json::Value());
  ParamValues values;
  for (const auto& [name, value] : object.Members()) {
    if (!value.IsNull()) values[name] = value.IsString() ? value.String() : json::Encode(value);
  }
  return values;
}

ParamBinding BindParamsWith(const Skill& skill, const ParamValues& task_values,
                            const ParamValues& operator_defaults) {
  const ParamValues folded_task = FoldValues(task_values);
  const ParamValues folded_defaults = FoldValues(operator_defaults);

  ParamBinding binding{.Undeclared = UndeclaredValues(skill, task_values)};
  for (SkillParam param : skill.Params) {
    const std::string lower = ToLower(param.Name);
    const std::string from_task = Trim(FindOr(task_values, param.Name, FindOr(folded_task, lower)));
    const std::string from_operator = Trim(FindOr(folded_defaults, lower));
    param.Default = FirstNonEmpty(from_task, from_operator, param.Required ? "" : param.Default);
    if (!param.Default.empty()) {
      binding.Sources[param.Name] = !from_task.empty()       ? "task"
                                    : !from_operator.empty() ? "operator_default"
                                                             : "skill_default";
    } else if (param.Required) {
      binding.Missing.push_back(param.Name);
    }
    binding.Bound.push_back(std::move(param));
  }
  return binding;
}

ParamValues SkillParamDefaults::For(const Skill& skill) const {
  const std::string plain = ToLower(skill.Name);
  const std::string qualified = ToLower(Or(skill.Source, kLocalLibrary)) + ":" + plain;
  ParamValues values;
  for (const std::string& key : {plain, qualified}) {
    for (const auto& entry : FindOr(BySkill, key)) {
      std::erase_if(values, [&](const auto& earlier) { return EqualFold(earlier.first, entry.first); });
      values.insert(entry);
    }
  }
  return values;
}

Result<SkillParamDefaults> ParseSkillParamDefaults(std::string_view json_text) {
  if (IsOneOf(Trim(json_text), {"", "null"})) return SkillParamDefaults{};
  const json::Value setting = TRY(ParseSetting(json_text));
  if (!setting.IsString()) return ReadDefaults(setting);
  if (IsBlank(setting.String())) return SkillParamDefaults{};
  return ReadDefaults(TRY(ParseSetting(setting.String())));
}

SkillParamDefaults LoadSkillParamDefaults(const Context& ctx, db::Execer* db, const logging::Logger& log) {
  if (db == nullptr) return {};
  const auto stored =
      db->QueryOne<json::Raw>(ctx, "SELECT value FROM settings WHERE key = $1", kParamDefaultsSetting);
  if (!stored) {
    if (!stored.Is(db::kErrNoRows)) {
      log.Warn("could not read skill parameter defaults", {{"err", stored.error()}});
    }
    return {};
  }
  Result<SkillParamDefaults> defaults = ParseSkillParamDefaults(stored->Text);
  if (!defaults) {
    log.Warn("ignoring invalid skill parameter defaults setting — skills use their own defaults",
             {{"setting", kParamDefaultsSetting}, {"err", defaults.error()}});
    return {};
  }
  return *std::move(defaults);
}

}  // namespace qv::skills
