#include "base/path.h"

#include <string>

#include "support/matchers.h"

namespace qv::path {
namespace {

using test::FailsAs;
using test::IsOkAnd;

TEST(PathTest, TakesPathsApart) {
  const struct {
    Style Rules;
    std::string_view Path, Clean, Dir, Base;
    bool Absolute;
  } cases[] = {
      {kSlash, "", ".", ".", ".", false},
      {kSlash, "//", "/", "/", "/", true},
      {kSlash, "/../a/./b//", "/a/b", "/a/b", "b", true},
      {kSlash, "a/../../b", "../b", "..", "b", false},
      {kSlash, R"(C:\a)", R"(C:\a)", ".", R"(C:\a)", false},
      {kWindows, R"(C:/a\..\..\b)", R"(C:\b)", R"(C:\)", "b", true},
      {kWindows, R"(C:\)", R"(C:\)", R"(C:\)", R"(\)", true},
      {kWindows, "C:a", "C:a", "C:.", "a", false},
      {kWindows, "/a", R"(\a)", R"(\)", "a", false},
      {kWindows, "//host/share", R"(\\host\share)", R"(\\host\share)", R"(\)", true},
      {kWindows, R"(\\host\share\..\a)", R"(\\host\share\a)", R"(\\host\share\)", "a", true},
      {kWindows, R"(\\?\C:\..\a)", R"(\\?\C:\a)", R"(\\?\C:\)", "a", true},
      {kWindows, R"(\\?\UNC\h\s\..\a)", R"(\\?\UNC\h\s\a)", R"(\\?\UNC\h\s\)", "a", true},
      {kWindows, R"(a\..\c:\b)", R"(.\c:\b)", R"(.\c:)", "b", false},
      {kWindows, R"(\a\..\??\b)", R"(\.\??\b)", R"(\.\??)", "b", false},
  };
  for (const auto& [rules, path, clean, dir, base, absolute] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(rules.Clean(path), clean);
    EXPECT_EQ(rules.Clean(clean), clean);
    EXPECT_EQ(rules.Dir(path), dir);
    EXPECT_EQ(rules.Base(path), base);
    EXPECT_EQ(rules.IsAbs(path), absolute);
  }
  EXPECT_EQ(kSlash.Ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(kWindows.Ext(R"(a.d\b)"), "");
  EXPECT_EQ(kSlash.Stem("a/b.tar.gz"), "b.tar");
}

TEST(PathTest, JoinsWithoutMakingANewRoot) {
  EXPECT_EQ(kSlash.Join("", ""), "");
  EXPECT_EQ(kSlash.Join("", "a", std::string("/b"), "../c/"), "a/c");
  EXPECT_EQ(kWindows.Join("C:", "a"), "C:a");
  EXPECT_EQ(kWindows.Join(R"(C:\)", "a/b"), R"(C:\a\b)");
  EXPECT_EQ(kWindows.Join(R"(\)", R"(\host)", "share"), R"(\host\share)");
  EXPECT_EQ(kWindows.Join(R"(\\host\share)", "a"), R"(\\host\share\a)");
}

TEST(PathTest, RelatesPaths) {
  EXPECT_THAT(kSlash.Rel("/a/b", "/a/c/d"), IsOkAnd("../c/d"));
  EXPECT_THAT(kSlash.Rel("a/", "./a"), IsOkAnd("."));
  EXPECT_THAT(kWindows.Rel(R"(c:\Repo)", "C:/repo/Src/x"), IsOkAnd(R"(Src\x)"));
  EXPECT_THAT(kWindows.Rel(R"(\\h\s)", R"(\\h\s\a)"), IsOkAnd("a"));
  EXPECT_FALSE(kSlash.Rel("/a", "a"));
  EXPECT_FALSE(kSlash.Rel("..", "a"));
  EXPECT_FALSE(kWindows.Rel(R"(C:\a)", R"(D:\a)"));

  for (std::string_view inside : {"/a", "/a/b", "/a/..b", "/b/../a/"}) {
    EXPECT_TRUE(kSlash.IsWithin("/a", inside)) << inside;
  }
  for (std::string_view outside : {"/", "/ab", "/A/b", "/a/../b", "a/b"}) {
    EXPECT_FALSE(kSlash.IsWithin("/a", outside)) << outside;
  }
}

TEST(PathTest, LocalPathsCannotLeaveTheirFolder) {
  for (std::string_view local : {".", "a/../b", "..a", "console", "com10"}) {
    EXPECT_TRUE(kSlash.IsLocal(local) && kWindows.IsLocal(local)) << local;
  }
  for (std::string_view escaping : {"", "/a", "..", "a/../../a"}) {
    EXPECT_FALSE(kSlash.IsLocal(escaping) || kWindows.IsLocal(escaping)) << escaping;
  }
  for (std::string_view on_windows : {R"(..\a)", R"(\a)", "C:a", "a:stream", "a/NUL", "com1.txt", "con .x"}) {
    EXPECT_TRUE(kSlash.IsLocal(on_windows)) << on_windows;
    EXPECT_FALSE(kWindows.IsLocal(on_windows)) << on_windows;
  }
}

TEST(PathTest, MatchesGlobs) {
  const struct {
    std::string_view Pattern, Name;
    bool Matches;
  } cases[] = {
      {"*.c", "a.b.c", true},      {"*.c", "a/b.c", false}, {"*/*.c", "a/b.c", true}, {"a*", "a", true},
      {"a*b*c", "abxbxcx", false}, {"a?c", "aéc", true},    {"a?c", "a/c", false},    {"[α-ω]", "λ", true},
      {"[^a-c]", "b", false},      {R"(\*)", "*", true},    {R"([\]])", "]", true},   {"", "a", false},
  };
  for (const auto& [pattern, name, matches] : cases) {
    EXPECT_THAT(kSlash.Match(pattern, name), IsOkAnd(matches)) << pattern << " " << name;
  }
  EXPECT_THAT(kWindows.Match(R"(a\*)", R"(a\b)"), IsOkAnd(true));
  for (std::string_view bad : {"x[", "[]", "[a", "[a-]", "[^", "a\\"}) {
    EXPECT_THAT(kSlash.Match(bad, "a"), FailsAs(kErrBadPattern)) << bad;
  }
}

}  // namespace
}  // namespace qv::path
