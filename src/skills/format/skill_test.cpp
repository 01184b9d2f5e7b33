/*
 * Checks reading and rendering of skills against each other. One canonical text must come back
 * byte for byte, and two randomized tests, with a fixed seed, expect a record to be unchanged
 * after rendering and parsing. The other tests pin down defaults, loosely written parameters,
 * requirements and the merge with agents/openai.yaml, for which a skill folder is written to disk.
 */
#include "skills/format/skill.h"

#include <random>
#include <string>

#include "skills/format/testing.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The keys stand in the order in which Render writes them. The name is quoted because 1.5 looks
// like a number, while the version 2 stays bare. Owner keeps its quotes and note since it is held
// raw, and the --- in the body must not count as another end of the frontmatter.
constexpr std::string_view kCanonical = R"(---
name: "1.5"
description: "Does: things\nwell"
domain: docs
version: 2
vendors: anthropic, openai
git: true
disable-model-invocation: true
argument-hint: "[topic]"
license: MIT
compatibility: any
allowed-tools:
  - Read
  - Bash(a, b)
parameters:
  - name: topic
    description: What about
    required: true
    default: x
  - name: depth
Owner: 'me' # note
display-name: "Nice Name"
metadata:
  team: a

  tier: 1
---

Body
---
more
)";

TEST(SkillTest, CanonicalTextRoundTripsByteForByte) {
  const Skill skill = ParseSkill(kCanonical);
  EXPECT_EQ(skill.Render(), kCanonical);
  EXPECT_EQ(skill.Description, "Does: things\nwell");
  EXPECT_EQ(skill.DisplayName, "Nice Name");
  EXPECT_EQ(skill.Metadata(), "team: a\n\n  tier: 1");
  EXPECT_TRUE(skill.SupportsVendor(" OpenAI "));
  EXPECT_FALSE(skill.SupportsVendor("pi"));
  EXPECT_EQ(DecodeSkillParams(json::Encode(skill.Params)), skill.Params);
  // One element of the wrong type empties the whole list.
  EXPECT_THAT(DecodeSkillParams(R"([{"name":"a"},7])"), IsEmpty());
}

TEST(SkillTest, AnyTextInAnyFieldSurvivesRendering) {
  constexpr std::string_view kPieces[] = {"a", " ", "\n", "\r", "\t", ":", "#", "\"", "'",   "\\",
                                          "-", "|", ">",  "[",  ",",  "é", "1", "no", "---", "\u00A0"};
  std::mt19937 random(1);
  const auto text = [&] {
    std::string made;
    // Takes one to five pieces, so no text is empty: an empty parameter name would be dropped, and
    // an empty version would turn into 1.
    for (size_t n = 1 + random() % 5; n > 0; --n) made += kPieces[random() % std::size(kPieces)];
    return made;
  };
  for (int round = 0; round < 2000; ++round) {
    // The body is fixed and has no outer blanks, since Render trims it.
    const Skill skill{.Name = text(),
                      .Description = text(),
                      .Version = text(),
                      .Body = "x",
                      .Params = {{text(), text(), true, text()}, {text()}},
                      .AllowedTools = {text(), text()}};
    ASSERT_TRUE(ParseSkill(skill.Render()) == skill) << skill.Render();
  }
}

TEST(SkillTest, WhateverWasReadIsReadBackFromItsRendering) {
  constexpr std::string_view kPieces[] = {"\nvendors: ",
                                          "\nparameters:",
                                          "\nallowed-tools:",
                                          "\nown:",
                                          "\n- ",
                                          "\n  ",
                                          "\n",
                                          "name: ",
                                          "a",
                                          " ",
                                          ",",
                                          "#",
                                          "\"",
                                          "|",
                                          ":"};
  std::mt19937 random(1);
  for (int round = 0; round < 5000; ++round) {
    std::string text = "---";
    for (int n = 0; n < 12; ++n) text += kPieces[random() % std::size(kPieces)];
    // The text need not be well-formed. The first reading is the reference, and only its record
    // has to survive.
    const Skill skill = ParseSkill(text + "\n---\nx");
    ASSERT_TRUE(ParseSkill(skill.Render()) == skill) << text;
  }
  EXPECT_THAT(ParseSkill(ParseSkill("---\nvendors: 'a, #b'\n---").Render()).Vendors, ElementsAre("a", "#b"));
  // The line feed is written as an escape, so a vendor cannot add a git key of its own.
  EXPECT_FALSE(ParseSkill(Skill{.Vendors = {"a\ngit: true"}}.Render()).Git);
}

TEST(SkillTest, FillsInWhatIsMissing) {
  const Skill plain = ParseSkill(" Just text\r\n", "notes");
  EXPECT_EQ(plain.Body, " Just text\n");
  EXPECT_EQ(plain.Render(), "---\nname: notes\ndescription: \"\"\nversion: 1\n---\n\nJust text\n");

  // Keys match in any case and the last name wins. The empty version becomes 1; 2 is not truthy,
  // but a quoted 'On' is.
  const Skill skill =
      ParseSkill("---\nNAME: a\nName: b\nversion: ''\ngit: 2\ndisable-model-invocation: 'On'\n---");
  EXPECT_TRUE(skill == (Skill{.Name = "b", .Version = "1", .UserInvoked = true}));
}

TEST(SkillTest, ReadsLooselyWrittenParameters) {
  // Covers items without indent, a dash alone on its line, desc for description, and a value that
  // goes on over a line starting with a dash.
  const Skill skill = ParseSkill(R"(---
parameters:
- Name: a
  desc: >
    one
    two

  required: yes
-
  name: b
  default: long
    - value
  other: ignored
- description: nameless
---)");
  EXPECT_THAT(skill.Params,
              ElementsAre(SkillParam{"a", "one two", true}, SkillParam{"b", "", false, "long - value"}));
  EXPECT_THAT(ParseSkill("---\nparameters: [a, b]\n---").Params, IsEmpty());
}

TEST(SkillTest, RequirementsComeFromTheEntryThenTheBody) {
  // The skill's own name, me, drops out. The requires below metadata is part of that entry's
  // block, so it is not read, and the mismatched quotes around Lib:C still count.
  const Skill skill = ParseSkill(test::SkillText("me", "Requires: [B, me]\nmetadata:\n  requires: hidden\n",
                                                 "Call the Skill tool with `Lib:C', skill tool with \"b\"."));
  EXPECT_THAT(SkillRequires(skill), ElementsAre("b", "lib:c"));
}

TEST(SkillTest, DisagreementWithAgentsYAMLMakesItUserInvoked) {
  test::TempDir dir;
  const std::string file = test::WriteSkill(dir, "a", "display-name: Old\n");
  // The SKILL.md written above leaves UserInvoked false, so only implicit false disagrees with it.
  for (const bool implicit : {true, false}) {
    dir.Write("a/agents/openai.yaml", fmt::format("interface:\n  display_name: New\n  short_description: S\n"
                                                  "policy:\n  allow_implicit_invocation: {}\n",
                                                  implicit));
    const Skill skill = ReadSkill(file, Bodies::kDrop).value();
    EXPECT_EQ(skill.UserInvoked, !implicit);
    EXPECT_EQ(skill.InvocationConflict, !implicit);
    EXPECT_EQ(skill.DisplayName + skill.ShortDescription + skill.Body, "NewS");
  }
  EXPECT_FALSE(ReadSkill(dir.Path("none/SKILL.md"), Bodies::kKeep));
}

}  // namespace
}  // namespace qv::skills
