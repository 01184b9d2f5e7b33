/*
 * Pins where the values of a called skill's parameters come from, from raw JSON to the bound list.
 * The first tests work on values in memory. The last one stores the setting in a test database and
 * loads it again after each change, with the log captured to tell an accepted setting from a
 * rejected one.
 */
#include "skills/lookup/params.h"

#include <utility>

#include "support/database.h"
#include "support/log_capture.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(ParamsTest, TaskThenOperatorThenSkill) {
  // One parameter for each outcome: `a` has two sources, `b` and `c` fall past a blank value to
  // the next source, `d` is required and so refuses its own default, and `e` has none.
  const Skill skill{.Params = {{"a"}, {"b"}, {"c", "", false, "own"}, {"d", "", true, "unused"}, {"e"}}};
  const ParamBinding binding = BindParamsWith(
      skill, {{"A", " task "}, {"b", " "}, {"B", "hidden"}, {"x", "1"}, {"Z", "2"}, {"blank", " "}},
      {{"a", "loses"}, {"B", "operator"}, {"c", " "}});
  EXPECT_THAT(Transform(binding.Bound, &SkillParam::Default), ElementsAre("task", "operator", "own", "", ""));
  EXPECT_THAT(binding.Sources,
              ElementsAre(Pair("a", "task"), Pair("b", "operator_default"), Pair("c", "skill_default")));
  EXPECT_THAT(binding.Missing, ElementsAre("d"));
  // Names sort by byte, so `Z` precedes `x`. The undeclared `blank` is dropped for its blank
  // value.
  EXPECT_THAT(Transform(binding.Undeclared, &SkillParam::Name), ElementsAre("Z", "x"));
}

TEST(ParamsTest, TaskValuesBecomeText) {
  EXPECT_THAT(DecodeParamValues(R"({"a":3.0,"b":true,"c":null,"d":[1, "x"],"e":"t"})"),
              ElementsAre(Pair("a", "3"), Pair("b", "true"), Pair("d", R"([1,"x"])"), Pair("e", "t")));
  EXPECT_THAT(DecodeParamValues("[1]"), IsEmpty());
}

TEST(ParamsTest, RefusesMalformedDefaults) {
  // The second case is valid JSON, but the text inside it is parsed in turn and fails there.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "not JSON: "},
      {R"("{")", "not JSON: "},
      {"[]", "must be an object keyed by skill name"},
      {R"({"s":1})", R"("s" must be an object of parameter → value)"},
      {R"({"s":{"p":1}})", R"("s"."p" must be a string)"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_THAT(ParseSkillParamDefaults(text), test::FailsWith(::testing::StartsWith(error)));
  }
  for (const char* none : {"", " null ", R"(" ")"}) EXPECT_OK(ParseSkillParamDefaults(none));
}

TEST(ParamsTest, QualifiedDefaultsWinAndABadSettingIsOnlyLogged) {
  const test::Database db;
  const test::LogCapture log;
  const auto load = [&] {
    return LoadSkillParamDefaults(Context::Background(), &db.Pool()).For({.Name = "s"});
  };
  EXPECT_THAT(load(), IsEmpty());
  // The key " S " still matches `s`. The qualified entry replaces `p` and brings its own spelling
  // `P`, the blank `r` goes, and `x:s` belongs to another library.
  db.SetSetting(kParamDefaultsSetting,
                R"({" S ":{"p":"1","q":"2","r":" "},"local:s":{"P":"3"},"x:s":{"q":"4"}})");
  EXPECT_THAT(load(), ElementsAre(Pair("P", "3"), Pair("q", "2")));
  EXPECT_THAT(log.Text(), IsEmpty());

  db.SetSetting(kParamDefaultsSetting, 7);
  EXPECT_THAT(load(), IsEmpty());
  EXPECT_TRUE(log.Contains("ignoring invalid skill parameter defaults setting"));
}

}  // namespace
}  // namespace qv::skills
