/*
 * Builds small trees in a temporary folder and compares whole map or diagram texts, so that order
 * and spacing are pinned along with content. Language patterns come first, then ranking and
 * budget, then links and entries swapped during a build, and last the folder flowchart.
 */
#include "context/repomap/repomap.h"

#include <array>

#include <gmock/gmock.h>

#include "base/text.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/swapped_entry.h"
#include "support/temp_dir.h"

namespace qv::repomap {
namespace {

using test::Must;

// Its 39 bytes count against MaxChars in the budget cases below.
constexpr std::string_view kTitle = "REPO MAP (top files by symbol density):";

std::string Body(const Map& map) { return std::string(TrimPrefix(map.Text, kTitle)); }

// Order follows the pattern table, not the source: in a.PY the class comes first though f is
// declared before it. The indented inner drops out because that pattern starts at the line's first
// column, and the second f is a duplicate. In a.tsx, n is no symbol because no parenthesis follows
// its equals sign.
TEST(RepoMapTest, KnowsEachLanguage) {
  for (const auto& [file, source, symbols] : std::vector<std::array<std::string, 3>>{
           {"a.PY", "async def f():\n  def inner():\nclass A:\ndef f():", "class A, def f"},
           {"a.tsx", "export const $f: T = async (x) => 1\nconst n = 1\ntype T = 1", "type T, const $f"},
           {"a.mjs", "export default function* g() {}", "function g"},
           {"a.cs", "  public static partial class A {}\n  readonly struct S {}", "class A, struct S"},
           {"a.go", "type T struct{}\nfunc (t *T) M() {}", "func M, type T"},
           {"a.rs", "pub async fn f() {}\nimpl<T> fmt::Debug for S {}", "fn f, impl S"},
           {"a.java", "public final class A {}", "class A"},
           {"a.kt", "suspend fun <T> f()", "fun f"},
           {"a.rb", "  def self.ok?", "def ok?"},
           {"a.php", "  public static function f()", "function f"},
           {"a.sql", "create table if not exists \"s.t\" ()", "table s.t"},
           {"a.sh", "function f() {", "func f"}}) {
    const test::TempDir dir;
    dir.Write(file, source);
    EXPECT_EQ(Body(Build(dir.Path())), "\n  " + file + ": " + symbols);
  }
}

TEST(RepoMapTest, RanksFilesAndLeavesOutWhatIsNotSource) {
  const test::TempDir dir;
  EXPECT_EQ(Build(dir.Path("missing")).Text, "(repo map: no indexable files found)");
  std::string dense;
  // Forty declarations against a cap of 30 per file: the line shows 8 and counts the other 22, and
  // Symbols is 30.
  for (int i = 0; i < 40; ++i) dense += fmt::format("def f{}():\n", i);
  dir.Write("src/dense.py", dense);
  // Holds the same declarations, but with over 200,000 bytes it is listed without symbols.
  dir.Write("huge.py", dense + Repeat(" ", 200'000));
  for (const char* name : {"README.md", "notes.txt", ".github/a.sh", ".vs/a.cs", "node_modules/a.js"}) {
    dir.Write(name, "");
  }

  const Map map = Build(dir.Path());
  EXPECT_EQ(Body(map),
            "\n  src/dense.py: def f0, def f1, def f2, def f3, def f4, def f5, def f6, def f7, +22 more\n  "
            "README.md\n  huge.py\n  .github/a.sh");
  EXPECT_EQ(map.Symbols, 30);
  EXPECT_FALSE(map.Truncated);
  // The one file kept is not the densest, so MaxFiles ends the gathering before the ranking.
  EXPECT_EQ(Body(Build(dir.Path(), {.MaxFiles = 1})), "\n  .github/a.sh");
  EXPECT_EQ(Body(Build(dir.Path(), {.Subdir = "node_modules"})), "\n  node_modules/a.js");
  // The title and the README.md line take 39 + 12 = 51 bytes. Neither another line nor the note on
  // omitted files fits into 52.
  EXPECT_EQ(Body(Build(dir.Path(), {.MaxChars = 52})), "\n  README.md");
  // The line of src/dense.py needs 89 bytes, and 39 + 89 = 128 is over budget, yet the shorter
  // lines after it are still placed. They bring the text to 76 bytes, and the note's 45 to 121.
  EXPECT_EQ(Body(Build(dir.Path(), {.MaxChars = 125})),
            "\n  README.md\n  huge.py\n  .github/a.sh\n  ... 1 more files omitted (budget exceeded)");
}

// Their files are read side by side.
TEST(RepoMapTest, EachOfManyFilesKeepsItsOwnSymbols) {
  const test::TempDir dir;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    // Three digits make text order and number order agree, and the differing function numbers
    // would show a result filed under another file's name.
    const std::string name = fmt::format("m/f{:03}.py", i);
    dir.Write(name, fmt::format("def f{}():\n", i));
    expected += fmt::format("\n  {}: def f{}", name, i);
  }
  const Map map = Build(dir.Path(), {.MaxChars = 100'000});
  EXPECT_EQ(Body(map), expected);
  EXPECT_EQ(map.Symbols, 100);
}

TEST(RepoMapUnixTest, NothingLeadsOutOfTheWorktree) {
  const test::TempDir dir;
  const std::string tree = dir.Mkdir("tree");
  // The name tree2 begins with tree, so a bare comparison of path prefixes would take it for a
  // part of the worktree.
  Must(os::Symlink(dir.Write("tree2/secret.py", "def hidden():"), dir.Path("tree/link.py")));
  Must(os::Symlink(dir.Path("tree2"), dir.Path("tree/away")));

  EXPECT_EQ(SafeSubdir(tree, " src\\api\\ "), "src/api");
  for (const char* request : {"", "/src", "\\src", "..", "../tree2", "a/../../x", "away", "away/missing"}) {
    EXPECT_EQ(SafeSubdir(tree, request), "") << request;
    EXPECT_EQ(Body(Build(tree, {.Subdir = request})), "\n  link.py");
  }
}

// A folder asked for that a link within the worktree leads to is read where the link leads, through no
// further link, and shown by the name asked for.
TEST(RepoMapUnixTest, ASubdirReachedThroughALinkInTheWorktreeKeepsItsSymbols) {
  const test::TempDir dir;
  const std::string tree = dir.Mkdir("tree");
  dir.Write("tree/real/lib.py", "def own():\n");
  Must(os::Symlink(dir.Write("outside.py", "def outside():\n"), dir.Path("tree/real/away.py")));
  Must(os::Symlink("real", dir.Path("tree/sub")));
  EXPECT_EQ(SafeSubdir(tree, "sub"), "sub");
  EXPECT_EQ(Body(Build(tree, {.Subdir = "sub"})), "\n  sub/lib.py: def own\n  sub/away.py");
}

// The map is read in the operator's own checkout, where a run of a local repository's task works meanwhile
// and may swap a file for a link or a pipe between the walk's look at it and its opening.
TEST(RepoMapUnixTest, AFileSwappedForALinkOrAPipeIsNotRead) {
  const test::TempDir dir;
  const test::SwappedEntry swapped(
      dir.Path("lib.py"), {.File = "def own():\n", .Linked = "def linked():\n", .Piped = "def piped():\n"});
  int told = 0;
  int taken = 0;
  for (int look = 0; look < 2000; ++look) {
    const std::string body = Body(Build(dir.Path()));
    if (body.contains("def own")) ++told;
    if (body.contains("def linked") || body.contains("def piped")) ++taken;
  }
  EXPECT_EQ(taken, 0);
  // Without one successful read of the real file, the zero above would prove nothing.
  EXPECT_GT(told, 0);
}

TEST(DiagramTest, DrawsAtMost120Folders) {
  const test::TempDir dir;
  const Context ctx = Context::Background();
  for (const char* name : {"a(b)/é/file", "c/file", "build/file"}) dir.Write(name, "");
  // Numbers go depth first, so é is n2 before c is n3. The build folder is left out, and files are
  // not drawn.
  EXPECT_EQ(Must(BuildMermaid(ctx, dir.Path(), "\"r\"")).Mermaid,
            "flowchart LR\n  n0[\"#34;r#34;\"]\n  n1[\"a#40;b#41;\"]\n  n0 --> n1\n  n2[\"é\"]\n  n1 --> "
            "n2\n  n3[\"c\"]\n  n0 --> n3\n");
  // The root, a(b), é and c make 4 folders, so 117 more give 121, one over the limit. Each node
  // but the root has one edge, hence 119.
  for (int i = 0; i < 117; ++i) dir.Mkdir(std::to_string(i));
  EXPECT_EQ(json::Encode(Must(BuildMermaid(ctx, dir.Path(), "")).Stats),
            R"({"nodes":120,"edges":119,"truncated":true})");
  EXPECT_FALSE(BuildMermaid(ctx, dir.Path("missing"), ""));
}

}  // namespace
}  // namespace qv::repomap
