/*
 * Runs the corpus file rules against real files in a temporary folder: how a name is classified,
 * which paths the walk returns, and what moves the revision. Classification is tested on names
 * alone, while the walk and revision tests first build a small tree. The revision test then edits
 * that tree step by step and compares each result with the first one, so the order of its writes
 * matters.
 */
#include "knowledge/corpus/files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/fs.h"
#include "os/system.h"
#include "support/temp_dir.h"

namespace qv::corpus {
namespace {

TEST(FilesTest, KindsAndLanguagesFollowTheNameAlone) {
  EXPECT_EQ(NormKind("Docs"), "doc");
  // Two letters are not yet the prefix "doc", so the kind falls back to "code".
  EXPECT_EQ(NormKind("do"), "code");
  EXPECT_EQ(NormKind(""), "code");
  struct Case {
    std::string Name, Kind, Language;
  };
  for (const Case& c : std::vector<Case>{{"a/b.TSX", "code", "typescript"},
                                         {"main.go", "code", "go"},
                                         {"x.md", "code", ""},
                                         {"README", "doc", "text"},
                                         {"readme", "doc", "text"},
                                         {"LICENSE.mit", "doc", "text"},
                                         {"LICENSE.MIT", "doc", ""},
                                         {"CLAUDE.md", "doc", "markdown"},
                                         {"notes.txt", "doc", "text"},
                                         {"main.go", "doc", ""}}) {
    EXPECT_EQ(ClassifyFile(c.Name, c.Kind), c.Language) << c.Name << " " << c.Kind;
  }
}

TEST(FilesTest, TheWalkSkipsToolingHiddenFoldersLinksEmptyFilesAndForeignNames) {
  const test::TempDir root;
  for (const char* path : {"b.go", "a/c.go", ".github/w.yml", ".vscode/s.json.yml", ".cache/x.go",
                           "node_modules/m.js", "big.go"}) {
    // For "b.go" rfind gives npos, and npos + 1 wraps to 0, so the folder part is empty and the
    // root itself is passed.
    ASSERT_TRUE(os::MkdirAll(root.Path(std::string(path).substr(0, std::string(path).rfind('/') + 1))));
    ASSERT_TRUE(os::WriteFile(root.Path(path), "x"));
  }
  ASSERT_TRUE(os::WriteFile(root.Path("empty.go"), ""));
  // 400001 bytes, one more than the limit, replace the single byte that the loop wrote.
  ASSERT_TRUE(os::WriteFile(root.Path("big.go"), std::string(kMaxFileBytes + 1, 'x')));
  ASSERT_TRUE(os::Symlink(root.Path("b.go"), root.Path("link.go")));
  // A name that is not UTF-8 could not be stored or searched as a path. Windows keeps no such names.
  if (!os::kWindows) {
    // 0xE9 opens a three-byte UTF-8 sequence, and the "." after it cannot continue one.
    ASSERT_TRUE(os::WriteFile(root.Path("caf\xe9.go"), "x"));
  }
  std::vector<std::string> rels;
  const std::vector<File> files = WalkFiles(root.Path(), "code").value();
  for (const File& file : files) rels.push_back(file.Rel);
  // The order is by bytes: "." sorts before "a", which puts .github first.
  EXPECT_EQ(rels, (std::vector<std::string>{".github/w.yml", "a/c.go", "b.go"}));
}

TEST(FilesTest, TheRevisionChangesWithIndexableFilesOnly) {
  const test::TempDir root;
  const Context ctx = Context::Background();
  EXPECT_EQ(*SourceRevision(ctx, root.Path(), "code"), "sha256:" + crypto::Sha256Hex(""));
  ASSERT_TRUE(os::WriteFile(root.Path("a.go"), "package a\n"));
  // The length is given because a string made from the bare literal would end at the NUL.
  ASSERT_TRUE(os::WriteFile(root.Path("nul.go"), std::string("a\0b", 3)));
  ASSERT_TRUE(os::MkdirAll(root.Path(".git")));
  const std::string first = *SourceRevision(ctx, root.Path(), "code");

  ASSERT_TRUE(os::WriteFile(root.Path("nul.go"), std::string("c\0d", 3)));
  ASSERT_TRUE(os::WriteFile(root.Path(".git/x.go"), "package x\n"));
  EXPECT_EQ(*SourceRevision(ctx, root.Path(), "code"), first);
  ASSERT_TRUE(os::WriteFile(root.Path("a.go"), "package b\n"));
  EXPECT_NE(*SourceRevision(ctx, root.Path(), "code"), first);
}

}  // namespace
}  // namespace qv::corpus
