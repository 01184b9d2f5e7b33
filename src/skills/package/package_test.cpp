/*
 * Exercises taking skills in from uploads and zips, exporting them and duplicating them, against
 * real folders below a temporary config root. The helpers build file sets and zips in memory, and
 * each test then calls the package functions and looks at the message, the returned facts and what
 * lies on disk. Refusals are checked for their side effects too: a rejected archive must leave no
 * folder behind. Later calls in a test often lean on earlier ones, for instance on a name that the
 * first import took, so their order matters.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/archive/reader.h"
#include "platform/archive/writer.h"
#include "platform/config/testing.h"
#include "skills/bundle/files.h"
#include "skills/format/testing.h"
#include "skills/lookup/find.h"
#include "skills/lookup/local.h"
#include "skills/package/export.h"
#include "skills/package/import.h"
#include "skills/package/skill_zip.h"
#include "skills/package/testing.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::skills {
namespace {

using test::FailsWith;
using test::Must;
using test::SkillText;
using test::Zip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Claims that no name is in use, so a clash can only come from a skill that an earlier import left
// on disk.
bool NoneInUse(std::string_view) { return false; }

FileSet WithSkill(FileSet files) {
  files["SKILL.md"] = SkillText("tool");
  return files;
}

// `count` includes the SKILL.md: SkillOfFiles(51) makes 1.txt to 50.txt and adds SKILL.md as the
// 51st file.
FileSet SkillOfFiles(int count) {
  FileSet files;
  for (int i = 1; i < count; ++i) files[fmt::format("{}.txt", i)] = "x";
  return WithSkill(files);
}

// Uses the writer directly, because a FileSet maps names to contents and cannot express an entry
// that is a link.
std::string ZipWithLink() {
  std::string zip;
  archive::Writer writer(archive::Format::kZip, archive::ToString(zip));
  Must(writer.Add({.Name = "SKILL.md"}, SkillText("tool")));
  Must(writer.Add({.Name = "key", .Type = os::FileType::kSymlink, .LinkTarget = "/etc/passwd"}, ""));
  Must(writer.Close());
  return zip;
}

class PackageTest : public ::testing::Test {
 protected:
  // Must stay above `root_`, which is initialised from it: members are initialised in the order of
  // their declaration.
  test::ScopedConfig config_;
  const test::TempDir& root_ = config_.Root();
};

TEST_F(PackageTest, HostileArchivesLeaveNothingBehind) {
  const std::string one_skill =
      "the archive must hold exactly one SKILL.md, at its root or inside one folder";
  const std::string text = SkillText("tool");
  // Each archive is paired with the start of its error. The "bomb" is exactly one byte too long:
  // together with SKILL.md it comes to 10485761 bytes. The "ab" case shows that the skill folder
  // is matched as "a/", with its slash, and not as a bare prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "not a readable zip: "},
      {Zip(WithSkill({{"../out", "x"}})), R"(unsafe path "../out" in the archive)"},
      {Zip(WithSkill({{"/etc/x", "x"}})), R"(unsafe path "/etc/x" in the archive)"},
      {ZipWithLink(), "the archive contains a symlink (key)"},
      {Zip(SkillOfFiles(51)), "the archive has more than 50 files"},
      {Zip(WithSkill({{"bomb", std::string(kMaxArchiveBytes - text.size() + 1, 'a')}})),
       "the archive unpacks to more than 10485760 bytes"},
      {Zip(WithSkill({{"docs/in", test::SkillZip("x")}})), "docs/in is itself an archive"},
      {Zip({{"a/SKILL.md", text}, {"b/SKILL.md", text}}), one_skill},
      {Zip({{"a/b/SKILL.md", text}}), one_skill},
      {Zip({{"a/SKILL.md", text}, {"ab", "x"}}), "ab is outside the skill folder"},
      {Zip(WithSkill({{"a/.git/config", "x"}})), "a/.git/config: hidden files are not part of a skill"},
  };
  // Made up front, so that the listing at the end has a folder to read even though every import
  // fails.
  root_.Mkdir("skills");
  for (const auto& [zip, message] : cases) {
    EXPECT_THAT(ImportSkill("a.zip", zip), FailsWith(StartsWith(message)));
    const Result<InstalledArchive> installed = InstallArchive(zip, root_.Path("skills"));
    ASSERT_THAT(installed, FailsWith(StartsWith(message)));
    EXPECT_TRUE(installed.error().As<ScanReport>()->Blocked());
  }
  // Each of these paths is acceptable by itself, so ReadSkillZip lets them pass. The clash, with
  // "a" as both a file and a folder, shows only on writing, and the listing below then proves that
  // the half-written folder is gone.
  EXPECT_FALSE(ImportSkill("a.zip", Zip(WithSkill({{"a", "file"}, {"a/b", "below it"}}))));
  EXPECT_THAT(Must(os::ReadDir(root_.Path("skills"))), IsEmpty());

  // Both limits are inclusive: 50 files pass where 51 failed, and so does a total of exactly
  // kMaxArchiveBytes.
  EXPECT_OK(ReadSkillZip(Zip(SkillOfFiles(50))));
  EXPECT_OK(ReadSkillZip(Zip(WithSkill({{"fits", std::string(kMaxArchiveBytes - text.size(), 'a')}}))));
}

TEST_F(PackageTest, ImportsAFolderWithoutLitterOrManifest) {
  // The file name has a Windows path and an extension in mixed case, and neither may matter. The
  // folder "x" is stripped, and the skill's name comes from its SKILL.md, with "Tool" becoming
  // "tool".
  const ImportedSkill imported = Must(ImportSkill("C:\\up\\A.Skill", Zip({{"x/SKILL.md", SkillText("Tool")},
                                                                          {"x/scripts/run", "true"},
                                                                          {"x/skill.json", "{}"},
                                                                          {"x/.DS_Store", ""},
                                                                          {"__MACOSX/x", ""}})));
  EXPECT_EQ(imported.Path, root_.Path("skills/tool/SKILL.md"));
  // Of the five entries only scripts/run counts: SKILL.md is not a support file, and the manifest,
  // .DS_Store and __MACOSX are dropped.
  EXPECT_EQ(imported.Files, 1);
  EXPECT_THAT(SupportFiles(LoadSkill("tool").value()), ElementsAre("scripts/run"));
  // The owner's execute bit comes from the "scripts/" prefix, since the file has no extension to
  // go by. Windows has no such bits to check.
  if (!os::kWindows) {
    EXPECT_NE(Must(os::Permissions(root_.Path("skills/tool/scripts/run"))) & 0100, 0U);
  }
  // Without a predicate for names in use, a clash is an error instead of a reason to pick a
  // numbered name.
  EXPECT_THAT(ImportSkill("a.md", SkillText("tool")), FailsWith("tool already exists"));
}

TEST_F(PackageTest, FindsAValidFreeName) {
  // This text names no skill, so the name is derived from the file's: "dir/Notes.MD" gives
  // "notes".
  EXPECT_EQ(Must(ImportSkill("dir/Notes.MD", "Do it.")).Name, "notes");
  EXPECT_EQ(Must(ImportSkill("SKILL.md", "Do it.")).Name, "skill");
  EXPECT_FALSE(Must(ImportSkill("a.md", SkillText("My Tool"), NoneInUse)).Renamed);
  const ImportedSkill second = Must(ImportSkill("a.md", SkillText("My Tool"), NoneInUse));
  // Numbering starts at 2, as the first import holds the plain name. The display name keeps the
  // original spelling.
  EXPECT_EQ(second.Name, "my-tool-2");
  EXPECT_TRUE(second.Renamed);
  EXPECT_EQ(LoadSkill("my-tool-2").value().DisplayName, "My Tool");
  // The predicate reports every name but one as taken, which drives the numbering to its end:
  // "-99" is still tried, "-100" is not.
  EXPECT_EQ(Must(ImportSkill("a.md", SkillText("x"), [](auto name) { return name != "x-99"; })).Name, "x-99");
  EXPECT_THAT(ImportSkill("a.md", SkillText("y"), [](auto name) { return name != "y-100"; }),
              FailsWith(R"(no free name for "y")"));
}

TEST_F(PackageTest, RefusesUploadsThatAreNoSafeSkill) {
  const test::ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value"}});
  // The secret sits in a support file, so the check has to cover more than SKILL.md.
  const Result<ImportedSkill> leaking = ImportSkill("a.zip", Zip(WithSkill({{"n.txt", "s3cr3t-value"}})));
  ASSERT_THAT(leaking, FailsWith("n.txt contains a value from the secrets store — refusing the import"));
  EXPECT_TRUE(leaking.error().As<ScanReport>()->Blocked());
  EXPECT_THAT(ImportSkill("a.md", SkillText("a", "", test::kHostileBody)),
              FailsWith(StartsWith("import refused — scan blocked")));
  // No skill called "presets" was created here, yet the name counts as taken.
  EXPECT_THAT(ImportSkill("a.md", SkillText("presets")), test::FailsAs(kErrSkillNameTaken));
  EXPECT_THAT(ImportSkill("a.tar", ""), FailsWith("upload a SKILL.md, .zip or .skill file"));
  // The skills folder is not even created when every upload is refused.
  EXPECT_FALSE(root_.Exists("skills"));
}

TEST_F(PackageTest, AnExportHasAManifestAndInstallsAsTheSameSkill) {
  test::WriteSkill(root_, "skills/deploy");
  root_.Write("skills/deploy/a.txt", "abc");
  const Skill skill = LoadSkill("deploy").value();
  const std::string zip = Must(ExportSkill(skill));

  archive::Reader reader = Must(archive::Reader::OpenZip(zip));
  std::vector<std::string> names;
  while (const auto entry = Must(reader.Next())) names.push_back(entry->Name);
  // Everything lies in one folder named after the skill, which is a layout that ReadSkillZip
  // accepts.
  EXPECT_THAT(names, ElementsAre("deploy/SKILL.md", "deploy/a.txt", "deploy/skill.json"));
  // ReadSkillZip strips the "deploy/" prefix but leaves the manifest in, so it can be looked up by
  // its bare name.
  const json::Value manifest = Must(json::Parse(Must(ReadSkillZip(zip))["skill.json"]));
  EXPECT_EQ(manifest["version"], "1");
  // The two files are SKILL.md and a.txt; the manifest does not list itself.
  EXPECT_EQ(manifest["files"].Items().size(), 2U);
  EXPECT_EQ(manifest["files"][1],
            json::Value(json::Object{{"path", "a.txt"}, {"sha256", crypto::Sha256Hex("abc")}, {"size", 3}}));
  // Installing the export somewhere else must give the same fingerprint as the manifest states.
  EXPECT_EQ(manifest["fingerprint"], Fingerprint(Must(InstallArchive(zip, root_.Path("elsewhere"))).Skill));
}

TEST_F(PackageTest, DuplicatesUnderANewName) {
  test::WriteSkill(root_, "skills/deploy", "license: MIT\n");
  root_.Write("skills/deploy/docs/a.txt", "abc");
  const Skill skill = LoadSkill("deploy").value();
  // The result is the path of the new SKILL.md. The lines below check that front matter and nested
  // files come along.
  EXPECT_THAT(DuplicateSkillToLocal(skill, "copy"), test::IsOkAnd(root_.Path("skills/copy/SKILL.md")));
  EXPECT_EQ(LoadSkill("copy").value().License, "MIT");
  EXPECT_EQ(root_.Read("skills/copy/docs/a.txt"), "abc");
  EXPECT_THAT(DuplicateSkillToLocal(skill, "copy"), FailsWith("copy already exists"));
  // This name would lead out of the skills folder, so it has to fail as a name before it is used
  // as a path.
  EXPECT_THAT(DuplicateSkillToLocal(skill, "../up"), FailsWith(R"(invalid skill name "../up")"));
  EXPECT_THAT(DuplicateSkillToLocal(skill, "presets"), test::FailsAs(kErrSkillNameTaken));
}

}  // namespace
}  // namespace qv::skills
