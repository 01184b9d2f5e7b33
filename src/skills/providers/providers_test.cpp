/*
 * Tests the four fetched library kinds through the registry, against git repositories and
 * published documents that the tests create. LibraryFixture holds one library's row and wraps the
 * provider's calls, and each derived fixture sets the kind and location. The wrappers don't write
 * results back to the row, so a test that syncs or updates goes on with the old row and whatever
 * the calls left on disk. The steps inside a test therefore depend on their order.
 */
#include "skills/providers/providers.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "skills/bundle/files.h"
#include "skills/format/testing.h"
#include "skills/incoming/auto_update.h"
#include "skills/library/discovery.h"
#include "skills/package/testing.h"
#include "skills/providers/catalog.h"
#include "skills/providers/testing.h"
#include "support/git_repo.h"
#include "support/matchers.h"

namespace qv::skills {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using test::SkillText;
using test::SkillZip;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

class LibraryFixture : public ::testing::Test {
 protected:
  explicit LibraryFixture(std::string_view kind)
      : source_{.ID = 7, .Name = "lib", .Kind = std::string(kind)} {
    // Runs for each test, so registering the same kinds again has to be accepted.
    RegisterFetchedLibraryKinds();
  }

  SkillSourceProvider& Provider() const { return *ProviderFor(source_.Kind); }
  Result<SourceSyncStatus> Sync() const { return Provider().Sync(ctx_, source_); }
  Result<std::string> Update(std::string_view to) const { return Provider().Update(ctx_, source_, to); }
  // Sync finds what is on offer, then AutoUpdateSource sorts it into what was applied and what was
  // held back.
  AutoUpdated SyncAndApply() const { return AutoUpdateSource(ctx_, source_, Must(Sync())); }

  // An archive library has one skill and needs no name; an index library needs the slug.
  Result<std::string> Rollback(std::string_view name = {}) const {
    return ProviderAs<Rollbacker>(source_.Kind)->Rollback(ctx_, source_, name);
  }

  // Bodies are kept because SkillBodies reads them from the result.
  std::vector<Skill> Skills() const { return DiscoverWith(ctx_, source_, Bodies::kKeep); }
  std::vector<std::string> SkillBodies() const { return Transform(Skills(), &Skill::Body); }
  std::string PathOf(std::string_view name) const { return path::Join(source_.Root(), name); }

  // Without a folder this lists the library's root, which shows the state files and versions that
  // a step left behind.
  std::vector<std::string> Listing(std::string_view folder = {}) const {
    return Transform(Must(os::ReadDir(PathOf(folder))), &os::DirEntry::Name);
  }

  const Context ctx_ = Context::Background();
  test::ScopedConfig config_{{"SKILL_SOURCES_ALLOW_PRIVATE", "true"}};
  test::SkillPublisher publisher_;
  SkillSource source_;
};

TEST(LibraryLocationTest, EachKindChecksItsOwn) {
  RegisterFetchedLibraryKinds();
  const std::string credentials = "remove the credentials from the URL — it is stored and logged";
  const std::string scheme = "a git library needs an https:// or ssh URL";
  const std::string extension = "an archive library needs a .zip or .skill URL";
  // The hash is in capitals, so the archive cases that pass also show that either case is
  // accepted.
  const json::Raw pinned{R"({"sha256": ")" + Repeat("A", 64) + R"("})"};
  // An empty Refusal means that the location is accepted. A user name alone is allowed over ssh
  // but not over https, and a password is refused over ssh too, while an "@" in the path is no
  // credential. The extension is read from the path, not the query: Skill.ZIP?a=b passes and
  // a.tar.gz?a.zip does not.
  const struct {
    std::string Kind, Location, Refusal;
  } cases[] = {{"git", "https://h.test/a@b.git", ""},
               {"git", "ssh://git@h.test:22/a", ""},
               {"git", "git@h.test:a.git", ""},
               {"git", "https://me@h.test/a", credentials},
               {"git", "ssh://me:pw@h.test/a", credentials},
               {"git", "HTTPS://h.test/a", scheme},
               {"git", "/srv/repo", scheme},
               {"archive", "https://h.test/Skill.ZIP?a=b", ""},
               {"archive", "https://h.test/a.tar.gz?a.zip", extension},
               {"archive", "https://h.test/a.zip/", extension},
               {"index", "http://h.test/a", "the URL must be https://"},
               {"remote", "http://h.test/a", "the URL must be https://"}};
  for (const auto& [kind, location, refusal] : cases) {
    const Status valid = ValidSkillSourceConfig(kind, location, pinned);
    EXPECT_EQ(valid ? "" : valid.error().Message(), refusal) << location;
  }
  // The location is fine here; only the missing hash makes the configuration invalid.
  EXPECT_THAT(ValidSkillSourceConfig("archive", "https://h.test/a.skill", {}),
              FailsWith("an archive library needs the archive's sha256 (64 hex characters)"));
}

class GitLibraryUnixTest : public LibraryFixture {
 protected:
  GitLibraryUnixTest() : LibraryFixture(kKindGit) {
    source_.Location = upstream_.Path();
    // The row has no pin yet, so the first sync takes the upstream's tip. Storing it gives the
    // tests a confirmed commit to start from.
    source_.PinnedSHA = Must(Sync()).PinnedSHA;
  }

  // Initialised before the constructor's body runs, which needs its path.
  test::GitRepo upstream_ =
      test::GitRepo::Create({{"a/SKILL.md", SkillText("a", "", "one")}, {"b/SKILL.md", SkillText("b")}});
};

TEST_F(GitLibraryUnixTest, StaysAtItsPinUntilUpdated) {
  EXPECT_EQ(source_.PinnedSHA, upstream_.Rev());
  // Git by default escapes such a name in its output, yet it has to come back unchanged from
  // IncomingFiles below. README.md lies outside the skills and must not show up as a changed one.
  upstream_.Commit({{"b/docs/é \"x\".txt", "x"}, {"README.md", "x"}}, "first");
  const std::string head =
      upstream_.Commit({{"a/SKILL.md", SkillText("a", "", "two")}, {"c/SKILL.md", SkillText("c")}}, "second");
  // The commit exists upstream but has not been fetched, and Update does not fetch it.
  EXPECT_THAT(Update(head), FailsWith("commit " + head + " is not in the library — sync first"));

  const SourceSyncStatus status = Must(Sync());
  EXPECT_EQ(status.PinnedSHA, source_.PinnedSHA);
  EXPECT_EQ(status.Head, head);
  // Newest first.
  EXPECT_THAT(status.Incoming, ElementsAre(EndsWith("second"), EndsWith("first")));
  EXPECT_THAT(status.ChangedSkills, ElementsAre("a", "b", "c"));
  // The sync alone changes nothing that is served: a still has its old body and the new skill c is
  // absent.
  EXPECT_THAT(SkillBodies(), ElementsAre("one", "Do it."));
  EXPECT_THAT(Keys(Must(ProviderAs<Differ>(kKindGit)->IncomingFiles(ctx_, source_, Skills()[1]))),
              ElementsAre("SKILL.md", "docs/é \"x\".txt"));

  // Ten characters are enough to name the commit, and the full sha comes back.
  EXPECT_THAT(Update(head.substr(0, 10)), IsOkAnd(head));
  // source_ still holds the first commit as its pin, because the test did not store what Update
  // returned.
  EXPECT_EQ(Must(Sync()).PinnedSHA, head) << "a stale row must not undo the update";
  EXPECT_EQ(SkillBodies().at(0), "two");
}

TEST_F(GitLibraryUnixTest, RefusesOptionsAndReportsGit) {
  EXPECT_THAT(Update(" -f"), FailsWith("a commit sha is required"));
  // Git reads an argument that starts with "-" as an option, and this is one that git fetch knows,
  // so the ref has to be refused before git sees it.
  source_.Ref = "--upload-pack=x";
  EXPECT_THAT(Sync(), FailsWith(R"(invalid ref "--upload-pack=x": a ref cannot start with '-')"));
  source_.Ref = "missing";
  // A well-formed ref that doesn't exist gets as far as git, whose own message is passed on.
  EXPECT_THAT(Sync(), FailsWith(StartsWith("git fetch: exit status 128: fatal: ")));
}

TEST_F(GitLibraryUnixTest, NeverWorksOnARepositoryAroundIt) {
  // Git searches the parent folders when the current one has no repository. Once the library's
  // .git is removed, a command run there would find this one instead.
  const test::GitRepo around = test::GitRepo::Init(config_.Root().Path());
  ASSERT_OK(os::RemoveAll(PathOf(".git")));
  const std::string commit = around.Commit({{"mine.txt", "x"}});
  // The commit does exist in the surrounding repository, so finding it would show that git had
  // gone up to the parent.
  EXPECT_THAT(Update(commit), FailsWith(EndsWith("sync first")));
  EXPECT_EQ(around.CurrentBranch(), "main");
  // The next sync works again, and nothing is incoming because the upstream has not moved.
  EXPECT_THAT(Must(Sync()).Incoming, IsEmpty());
}

TEST_F(GitLibraryUnixTest, AutoUpdateTakesAWholeCleanTipOrNothing) {
  upstream_.Commit({{"a/SKILL.md", SkillText("a", "", "two")}, {"b/é.md", std::string(test::kSuspectBody)}});
  // The change to a is clean, but a git library moves as one commit, so the suspect file in b
  // holds back both.
  EXPECT_THAT(SyncAndApply().Held, ElementsAre(StartsWith("b: scan warn")));
  EXPECT_EQ(SkillBodies().at(0), "one");

  test::GitRepo::Files many{{"b/é.md", "fine"}};
  // Together with SKILL.md and é.md these make 201 files in b. One is left out of the scan, and
  // that is enough to hold the update.
  for (int i = 0; i < 199; ++i) many["b/" + std::to_string(i)] = "x";
  upstream_.Commit(many);
  EXPECT_THAT(SyncAndApply().Held, ElementsAre(StartsWith("b: not every file could be scanned (1 left out")));

  // Brings b down to 200 files, all of which can be scanned. The removal is already staged, so the
  // commit below needs no files of its own.
  upstream_.Git({"rm", "-q", "b/0"});
  const std::string head = upstream_.Commit({});
  EXPECT_THAT(SyncAndApply().Applied, ElementsAre(head));
  EXPECT_EQ(SkillBodies().at(0), "two");
}

TEST_F(GitLibraryUnixTest, AutoUpdateIsFooledByNoFileNameOrSize) {
  // The second name reads like a git revision range. Its content still has to reach the scan.
  upstream_.Commit({{"a/x", "fine"}, {"a/x..HEAD", std::string(test::kHostileBody)}});
  EXPECT_THAT(SyncAndApply().Held, ElementsAre(StartsWith("a: scan blocked")));

  // Too large to be scanned, so the update is held instead of passing unread.
  upstream_.Commit({{"a/x..HEAD", std::string(2 * kMaxSkillBytes, 'x')}});
  EXPECT_THAT(SyncAndApply().Held, ElementsAre(StartsWith("a: not every file could be scanned (1 left out")));
}

class ArchiveLibraryTest : public LibraryFixture {
 protected:
  ArchiveLibraryTest() : LibraryFixture(kKindArchive) {
    // The query is there to show that it is used for the download but left out of the skill's
    // Origin.
    source_.Location = publisher_.ArchiveURL() + "?key=k";
    // The hash is configured in capitals, while messages and Origin are expected to show it in
    // lower case.
    source_.Config = {json::Encode(json::Object{{"sha256", ToUpper(first_)}})};
  }

  // Replaces what the one address serves and returns the new archive's sha256.
  std::string Publish(std::string_view body) { return publisher_.PublishArchive(SkillZip("tool", body)); }

  // Initialised before the constructor's body, which needs this hash for the configuration.
  const std::string first_ = Publish("one");
};

TEST_F(ArchiveLibraryTest, InstallsOnlyWhatIsPinned) {
  const std::string other = Publish("other");
  const auto refused = FailsWith("the archive's sha256 is " + other + ", not the pinned " + first_ +
                                 " — refusing to install it");
  EXPECT_THAT(Sync(), refused);
  // A refused first archive must not leave even an empty library folder.
  EXPECT_FALSE(os::Exists(source_.Root()));

  Publish("one");
  ASSERT_OK(Sync());
  EXPECT_EQ(Skills().at(0).Origin,
            (StringMap<std::string>{{"sha256", first_}, {"url", publisher_.ArchiveURL()}}));
  // Losing the stored pins is no disaster, since the sync arrives at the configured hash again.
  ASSERT_OK(os::Remove(PathOf("pins.json")));
  EXPECT_EQ(Must(Sync()).PinnedSHA, first_);

  // A version's folder is named after the first 16 characters of its hash. With it gone the
  // archive must be fetched again, and the address now serves another one, so the pin still
  // decides.
  ASSERT_OK(os::RemoveAll(PathOf(first_.substr(0, 16))));
  Publish("other");
  EXPECT_THAT(Sync(), refused);
}

TEST_F(ArchiveLibraryTest, HoldsANewVersionAndKeepsOneEarlier) {
  ASSERT_OK(Sync());
  EXPECT_THAT(Rollback(), FailsWith("there is no previous version to roll back to"));
  const std::string second = Publish("two");
  const SourceSyncStatus status = Must(Sync());
  EXPECT_EQ(status.PinnedSHA, first_);
  EXPECT_THAT(status.Incoming, ElementsAre(second));
  EXPECT_THAT(status.ChangedSkills, ElementsAre("tool"));
  EXPECT_THAT(SkillBodies(), ElementsAre("one"));

  // The given hash is lower-cased before it is looked up, as the message shows.
  EXPECT_THAT(Update("ABC"), FailsWith("no incoming archive abc — sync first"));
  // The stored archive is checked again on update, so a file changed since the sync is not
  // installed. The sync after this fetches it afresh.
  ASSERT_OK(os::WriteFile(PathOf("incoming.zip"), SkillZip("tool", "swapped")));
  EXPECT_THAT(Update(""), FailsWith("the incoming archive is gone or changed — sync again"));
  ASSERT_OK(Sync());
  EXPECT_THAT(Update(""), IsOkAnd(second));

  const std::string third = Publish("three");
  EXPECT_THAT(SyncAndApply().Applied, ElementsAre(third));
  // Three versions have been installed by now. The first one's folder is gone, and so is the
  // incoming archive.
  EXPECT_THAT(Listing(), UnorderedElementsAre(second.substr(0, 16), third.substr(0, 16), "pins.json"));
  EXPECT_THAT(Rollback(), IsOkAnd(second));
  EXPECT_THAT(SkillBodies(), ElementsAre("two"));
  ASSERT_OK(Sync());
  EXPECT_THAT(Rollback(), IsOkAnd(third));
  // The third version is already current here. Updating to it again must not push out the earlier
  // one, so the last rollback still reaches the second.
  EXPECT_THAT(Update(third), IsOkAnd(third));
  EXPECT_THAT(Rollback(), IsOkAnd(second));
}

TEST_F(ArchiveLibraryTest, ABlockedVersionIsNeitherAppliedNorInstalled) {
  ASSERT_OK(Sync());
  Publish(test::kHostileBody);
  EXPECT_THAT(SyncAndApply().Held, ElementsAre(StartsWith("archive: scan blocked")));
  // Asking for the update by hand doesn't get past a blocked scan either.
  EXPECT_THAT(Update(""), FailsWith(StartsWith("refused: scan blocked")));
  EXPECT_THAT(SkillBodies(), ElementsAre("one"));
}

TEST(SkillIndexTest, ChecksTheDocumentAndHandsOutSlugs) {
  const auto parse = [](std::string_view entries) {
    return ParseSkillIndex(R"({"format": "skill-index/v1", "skills": [)" + std::string(entries) + "]}");
  };
  // The second name also becomes pdf, which is taken, so it gets pdf-2. That takes the slug the
  // third entry would have had, which becomes pdf-2-2. Nothing in "!" can be used, so it falls
  // back to "skill".
  const SkillIndex index =
      Must(parse(R"({"name": "pdf"}, {"name": " PDF "}, {"name": "pdf-2"}, {"name": "!"})"));
  EXPECT_THAT(Transform(index, &CatalogEntry::Slug), ElementsAre("pdf", "pdf-2", "pdf-2-2", "skill"));
  // An entry that gives no version gets "1".
  EXPECT_EQ(index[0].Entry.Version, "1");
  // Entries are counted from 0, and a name of blanks counts as none.
  EXPECT_THAT(parse(R"({"name": "a"}, {"name": " "})"), FailsWith("entry 1 has no name"));
  EXPECT_THAT(parse("1"), FailsWith(StartsWith("not a skill index: ")));
  EXPECT_THAT(ParseSkillIndex("{}"), FailsWith(R"(unsupported index format "" (want "skill-index/v1"))"));
}

class IndexLibraryTest : public LibraryFixture {
 protected:
  IndexLibraryTest() : LibraryFixture(kKindIndex) { source_.Location = publisher_.IndexURL(); }

  json::Value Entry(std::string_view name, std::string_view version, std::string_view body) {
    // The skill inside each archive is called "packed", whatever the entry is called, so the tests
    // can tell which of the two names wins.
    return publisher_.Entry(name, version, SkillZip("packed", body));
  }

  void Offer(const json::Array& entries) {
    publisher_.PublishIndex(entries);
    Must(Sync());
  }

  void InstallTool(std::string_view version, std::string_view body) {
    Offer({Entry("tool", version, body)});
    Must(Update("tool"));
  }

  Result<ScanReport> Install(std::string_view name) const {
    return ProviderAs<Cataloguer>(kKindIndex)->Install(ctx_, source_, name);
  }
};

TEST_F(IndexLibraryTest, InstallsAnEntryUnderItsSlug) {
  EXPECT_THAT(Install("x"), test::FailsAs(kErrNoCatalog));
  json::Value entry = Entry("Data Tools", "2", "one");
  entry.Set("display_name", "Data");
  Offer({entry});
  // Syncing only brings in the catalogue; nothing is installed until it is asked for.
  EXPECT_THAT(Skills(), IsEmpty());
  // The slug is data-tools, so the entry is found by its name. No pin has that name as its key,
  // and the answer therefore has no version.
  EXPECT_THAT(Update("Data Tools"), IsOkAnd("Data Tools"));
  const Skill skill = Skills().at(0);
  EXPECT_EQ(skill.Path, PathOf("installed/data-tools@2/data-tools/SKILL.md"));
  EXPECT_EQ(skill.Name, "data-tools");
  EXPECT_EQ(skill.DisplayName, "Data");
  EXPECT_EQ(skill.Origin.at("remote_id"), "Data Tools");

  // With the entry withdrawn the installed skill remains. Its remote_id falls back to the slug,
  // while version and hash come from the pin.
  Offer({});
  EXPECT_EQ(Skills().at(0).Origin,
            (StringMap<std::string>{
                {"remote_id", "data-tools"}, {"version", "2"}, {"sha256", entry["sha256"].String()}}));
}

TEST_F(IndexLibraryTest, RefusesWhatItCannotVerify) {
  json::Value unpinned = Entry("unpinned", "1", "one");
  // One digit short, so it is refused for its form. The next entry's hash has the right length but
  // belongs to no such archive, so it fails only after the download.
  unpinned.Set("sha256", Repeat("a", 63));
  json::Value swapped = Entry("swapped", "1", "one");
  swapped.Set("sha256", Repeat("a", 64));
  Offer({unpinned, swapped, Entry("hostile", "1", test::kHostileBody)});
  EXPECT_THAT(Install("x"), FailsWith(R"("x" is not in the catalogue)"));
  EXPECT_THAT(Install("unpinned"), FailsWith(StartsWith(R"("unpinned" has no valid sha256)")));
  EXPECT_THAT(Install("swapped"), FailsWith(EndsWith(Repeat("a", 64) + " — refusing it")));
  EXPECT_THAT(Install("hostile"), FailsWith(StartsWith("refused: scan blocked")));
  // The failed installs leave no pins, no staging folder and no installed folder.
  EXPECT_THAT(Listing(), ElementsAre("catalog.json"));

  // A document that can't be used must not replace the stored catalogue, which the search below
  // still reads. The query is trimmed and matched without regard to case.
  publisher_.Server().On("GET /index.json", 200, "{}");
  EXPECT_FALSE(Sync());
  EXPECT_THAT(Must(SearchCatalog(source_, " SWAP ")), ::testing::SizeIs(1));
}

TEST_F(IndexLibraryTest, ARollbackFindsTheEarlierFilesWhateverTheVersionsAreCalled) {
  const std::string lengthy = Repeat("9", 60);
  // Most pairs aim at a clash of folders: the same version twice, versions that differ only in
  // case, one that looks like the staging folder, and one so long that a suffix is cut off.
  for (const auto& [before, after] :
       StringMap<std::string>{{"1", "2"}, {"3", "3"}, {"V4", "v4"}, {"5.stage", "5"}, {lengthy, lengthy}}) {
    InstallTool(before, "old");
    InstallTool(after, "new");
    EXPECT_THAT(SkillBodies(), ElementsAre("new"));
    // The library is shared by all the pairs, so this also shows that the folders of earlier pairs
    // were cleared away.
    EXPECT_EQ(Listing("installed").size(), 2U);
    EXPECT_THAT(Rollback("tool"), IsOkAnd("tool@" + before));
    EXPECT_THAT(SkillBodies(), ElementsAre("old")) << before;
    // The second rollback returns to where the first one started.
    EXPECT_THAT(Rollback("tool"), IsOkAnd("tool@" + after));
  }
  // The pins survive and still name a previous version, but its folder no longer exists.
  ASSERT_OK(os::RemoveAll(PathOf("installed")));
  EXPECT_THAT(Rollback("tool"), FailsWith(R"("tool": the previous version's files are gone)"));
  EXPECT_THAT(Rollback("x"), FailsWith(R"("x" has no previous version to roll back to)"));
}

TEST_F(IndexLibraryTest, AutoUpdateDecidesSkillBySkill) {
  Offer({Entry("a", "1", "one"), Entry("b", "1", "one"), Entry("c", "1", "one")});
  for (const char* name : {"a", "b", "c"}) ASSERT_OK(Install(name));
  // Published without a sync, so that SyncAndApply is the first to see the new versions.
  publisher_.PublishIndex({Entry("a", "2", "two"), Entry("b", "2", test::kSuspectBody),
                           Entry("c", "2", "two"), Entry("d", "1", "x")});
  const AutoUpdated updated = SyncAndApply();
  // Unlike in a git library, the suspect b does not hold back a and c. The new entry d was never
  // installed, so it is in neither list.
  EXPECT_THAT(updated.Applied, ElementsAre("a@2", "c@2"));
  EXPECT_THAT(updated.Held, ElementsAre(StartsWith("b: scan warn")));
  EXPECT_THAT(SkillBodies(), ElementsAre("two", "one", "two"));
  // What was held is offered again by the next sync.
  EXPECT_THAT(Must(Sync()).Incoming, ElementsAre("b 1 → 2"));
}

class RemoteLibraryTest : public LibraryFixture {
 protected:
  RemoteLibraryTest() : LibraryFixture(kKindRemote) {
    source_.Location = publisher_.IndexURL();
    publisher_.PublishIndex(
        {json::Object{
             {"name", "Lint It"}, {"description", "Lints"}, {"body_url", publisher_.Server().URL("/b")}},
         json::Object{{"name", "bodiless"}}});
    Must(Sync());
  }

  // Changes what the server answers before asking for the body, so each call shows that the text
  // is fetched anew.
  Result<std::string> BodyOf(std::string_view served) {
    publisher_.Server().On("GET /b", 200, std::string(served));
    return Provider().Body(ctx_, source_, Skills().at(0));
  }
};

TEST_F(RemoteLibraryTest, OffersTheEntriesThatHaveABody) {
  // The entry without a body_url can't be run and is left out here, though the catalogue below
  // lists both.
  ASSERT_EQ(Skills().size(), 1U);
  const Skill skill = Skills()[0];
  EXPECT_EQ(skill.Name, "lint-it");
  EXPECT_EQ(skill.DisplayName, "Lint It");
  EXPECT_TRUE(skill.PromptOnly);
  EXPECT_THAT(Transform(Must(ProviderAs<Cataloguer>(kKindRemote)->Catalog(ctx_, source_, "")),
                        &CatalogEntry::Installed),
              ElementsAre("1", "1"));
  // The skill was discovered earlier, but its entry has now been withdrawn, so its body can no
  // longer be had.
  publisher_.PublishIndex({});
  ASSERT_OK(Sync());
  EXPECT_THAT(Provider().Body(ctx_, source_, skill), FailsWith(R"("lint-it" is no longer in library "lib")"));
}

TEST_F(RemoteLibraryTest, ScansEachBodyAsItIsFetched) {
  EXPECT_THAT(BodyOf(" Plain.\n"), IsOkAnd("Plain."));
  // The served text may be a whole skill document; only its body is returned.
  EXPECT_THAT(BodyOf(SkillText("other", "", "Framed.")), IsOkAnd("Framed."));
  EXPECT_THAT(BodyOf(test::kSuspectBody),
              FailsWith(StartsWith(R"(the body of "lint-it" was refused: scan warn)")));
  // Trust lets a body through that the scan merely warns about. One that it blocks is refused all
  // the same.
  source_.Trust = kTrusted;
  EXPECT_OK(BodyOf(test::kSuspectBody));
  EXPECT_THAT(BodyOf(test::kHostileBody), FailsWith(::testing::HasSubstr("was refused: scan blocked")));
}

}  // namespace
}  // namespace qv::skills
