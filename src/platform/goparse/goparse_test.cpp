/*
 * Checks Parse against small Go sources, comparing offsets with what source.find gives and cutting
 * slices out of the source to show where a range ends.
 */
#include "platform/goparse/goparse.h"

#include <gtest/gtest.h>

namespace qv::goparse {
namespace {

// Parse also returns nothing when the grammar is refused, so without this check the syntax error
// test could pass for the wrong reason.
TEST(GoParseTest, TheRuntimeAcceptsTheGrammar) { EXPECT_TRUE(GrammarLoads()); }

TEST(GoParseTest, ReadsDeclarationsWithTheirDocCommentsAndReceivers) {
  const std::string_view source =
      "package store\n"
      "\n"
      "import \"fmt\"\n"
      "\n"
      "// Repo keeps things.\n"
      "// It is safe for concurrent use.\n"
      "type Repo[T any] struct{ items []T }\n"
      "\n"
      "var x = 1 // not a doc comment\n"
      "func (r *Repo[T]) Get() T { return r.items[0] }\n"
      "\n"
      "type (\n"
      "\t// A is first.\n"
      "\tA int\n"
      "\tB = string\n"
      ")\n";
  const auto decls = Parse(source);
  ASSERT_TRUE(decls);
  // The import, Repo, x, Get and the type group; the package clause is not counted.
  ASSERT_EQ(decls->size(), 5U);
  const Decl& repo = (*decls)[1];
  EXPECT_EQ(repo.Kind, DeclKind::kType);
  EXPECT_EQ(repo.Doc, source.find("// Repo"));
  EXPECT_EQ(repo.Start, source.find("type Repo"));
  ASSERT_EQ(repo.Types.size(), 1U);
  EXPECT_EQ(repo.Types[0].Name, "Repo");

  const Decl& get = (*decls)[3];
  EXPECT_EQ(get.Kind, DeclKind::kMethod);
  EXPECT_EQ(get.Name, "Get");
  EXPECT_EQ(get.Receiver, "Repo");
  EXPECT_FALSE(get.Doc) << "a comment after code on its line documents nothing";
  EXPECT_EQ(source.substr(get.Start, get.End - get.Start), "func (r *Repo[T]) Get() T { return r.items[0] }");

  const Decl& group = (*decls)[4];
  EXPECT_TRUE(group.Grouped);
  ASSERT_EQ(group.Types.size(), 2U);
  EXPECT_EQ(group.Types[0].Doc, source.find("// A is first."));
  // NameStart to End spans the name and its type, without the doc comment or the line break.
  EXPECT_EQ(source.substr(group.Types[0].NameStart, group.Types[0].End - group.Types[0].NameStart), "A int");
  EXPECT_EQ(group.Types[1].Name, "B");
  // The walk back from B meets the spec of A before any comment.
  EXPECT_FALSE(group.Types[1].Doc);
}

TEST(GoParseTest, ADocCommentEndsOnTheLineAboveAndHasNoBlankLine) {
  const std::string_view source =
      "package p\n"
      "\n"
      "// Detached.\n"
      "\n"
      "// F does it.\n"
      "/* in two\n"
      "   lines */\n"
      "func F() {}\n"
      "\n"
      "// Far.\n"
      "\n"
      "func G() {}\n";
  const auto decls = Parse(source);
  ASSERT_TRUE(decls);
  ASSERT_EQ(decls->size(), 2U);
  // Counting rows from 0, F is on row 7 and the block comment ends on row 6. The line comment on
  // row 4 touches the block's start on row 5, but "Detached." on row 2 leaves a gap.
  EXPECT_EQ((*decls)[0].Doc, source.find("// F does it."));
  EXPECT_FALSE((*decls)[1].Doc);
}

TEST(GoParseTest, SyntaxErrorsGiveNothing) {
  // Not all of these are broken syntax: the second lacks a package clause, the third has a
  // statement at the top level, and the last is empty.
  for (const std::string_view source : {"package p\nfunc F( {\n", "func F() {}\n", "package p\nx := 1\n",
                                        "package p\nfunc F() { return }}\n", ""}) {
    EXPECT_FALSE(Parse(source)) << source;
  }
}

}  // namespace
}  // namespace qv::goparse
