/*
 * Feeds literal git output to the parsers and compares the entries, including renames, quoted
 * names, binary files and malformed lines. A last test covers how loosely written paths find their
 * file.
 */
#include "modelevals/diff.h"

#include <gmock/gmock.h>

namespace qv::modelevals {
namespace {

using ::testing::ElementsAre;

TEST(DiffTest, JoinsGitsThreeListings) {
  // A count that is no number becomes 0, and the line with two fields is dropped.
  std::vector<DiffFile> files = ParseNumstat(
      "3\t1\tsrc/{a => b}/x.ts\n"
      "2\t0\ta.txt => b.txt\n"
      "1\t1\tsrc/{lib => }/y.ts\n"
      "-\t-\tlogo.png\n"
      "x\t4\told.ts\n"
      "5\tonly two\n"
      "1\t0\tplain.ts => \"caf\\303\\251.ts\"\n");
  // "src/b/x.ts" has no letter here and keeps 'M'; "unlisted.ts" has no counts and adds no entry.
  files = ApplyNameStatus(
      files, "D\told.ts\nR087\ta.txt\tb.txt\nA\tunlisted.ts\nR100\tplain.ts\t\"caf\\303\\251.ts\"\n");
  // The callback knows only the unquoted name, so a 7 shows that unquoting came first. The known,
  // blank and repeated lines add nothing.
  files = AddUntracked(files, "old.ts\n\"n\\303\\251w.ts\"\n\n\"n\\303\\251w.ts\"\n",
                       [](std::string_view path) { return path == "néw.ts" ? 7 : -1; });

  EXPECT_THAT(files, ElementsAre(DiffFile{"src/b/x.ts", 3, 1}, DiffFile{"b.txt", 2, 0, false, 'R'},
                                 DiffFile{"src/y.ts", 1, 1}, DiffFile{"logo.png", 0, 0, true},
                                 DiffFile{"old.ts", 0, 4, false, 'D'}, DiffFile{"café.ts", 1, 0, false, 'R'},
                                 DiffFile{"néw.ts", 7, 0, false, '?'}));
}

TEST(DiffTest, ReadsRawAndNumstatListingsFromOneDiff) {
  EXPECT_THAT(ParseRawNumstat(":100644 100644 7898192 0f7bc76 M\ta\n"
                              ":100644 100644 6178079 6178079 R100\tb\tc\n"
                              ":000000 100644 0000000 e69de29 A\t\"caf\\303\\251.ts\"\n"
                              "1\t0\ta\n"
                              "0\t0\tb => c\n"
                              "-\t-\t\"caf\\303\\251.ts\"\n"),
              ElementsAre(DiffFile{"a", 1, 0, false, 'M'}, DiffFile{"c", 0, 0, false, 'R'},
                          DiffFile{"café.ts", 0, 0, true, 'A'}));
}

TEST(DiffTest, AReferenceNamesAFileByWholeElements) {
  const DiffFacts diff{.Files = {{"src/webapp.ts"}}};
  for (const char* ref : {"src/webapp.ts", "webapp.ts", ".\\src\\webapp.ts:10:2", " ./webapp.ts#L4-L8 "}) {
    EXPECT_TRUE(diff.Has(ref)) << ref;
  }
  // Part of a file name, an empty reference and other letter case name nothing.
  for (const char* ref : {"app.ts", "ts", "", "Webapp.ts"}) EXPECT_FALSE(diff.Has(ref)) << ref;
}

}  // namespace
}  // namespace qv::modelevals
