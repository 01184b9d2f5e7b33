#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/source_path.h"

// This system has no dashboard pages: a text that tells the user to open a page, fill in a form, tick a box
// or pick from a menu sends them where nothing is. It names the route, setting or command that does the job.
namespace qv::app {
namespace {

struct Text {
  std::string File;
  std::string Words;  // The text as one line, white space folded to single blanks.
};

std::string Folded(std::string_view text) {
  std::string folded;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!blank) {
      folded += c;
    } else if (!folded.empty() && folded.back() != ' ') {
      folded += ' ';
    }
  }
  return folded;
}

// The string literals of C++ or JavaScript source, without its comments. Literals that stand next to each
// other, or with a "+" between them, are one text; an escaped line end is a blank.
std::vector<std::string> Literals(std::string_view source, bool javascript) {
  std::vector<std::string> texts;
  std::string current;
  bool adjacent = false;  // Only blanks since the last literal ended.
  const auto end_text = [&] {
    if (!current.empty()) texts.push_back(Folded(current));
    current.clear();
    adjacent = false;
  };
  size_t at = 0;
  while (at < source.size()) {
    const char c = source[at];
    if (source.substr(at).starts_with("//")) {
      at = std::min(source.find('\n', at), source.size());
    } else if (source.substr(at).starts_with("/*")) {
      const size_t end = source.find("*/", at + 2);
      at = end == std::string_view::npos ? source.size() : end + 2;
    } else if (c == 'R' && source.substr(at).starts_with("R\"")) {
      const size_t open = source.find('(', at);
      const std::string close = ")" + std::string(source.substr(at + 2, open - at - 2)) + "\"";
      const size_t end = source.find(close, open);
      if (!adjacent) end_text();
      current += source.substr(open + 1, end - open - 1);
      adjacent = true;
      at = end + close.size();
    } else if (c == '\'' && !javascript) {
      // A character, or a digit separator, which follows a digit.
      const bool separator = at > 0 && ascii::IsAlnum(source[at - 1]);
      const size_t end = separator ? at : source.find('\'', at + (source[at + 1] == '\\' ? 3 : 2));
      at = std::min(end, source.size() - 1) + 1;
    } else if (c == '"' || (javascript && (c == '`' || c == '\''))) {
      if (!adjacent) end_text();
      size_t i = at + 1;
      for (; i < source.size() && source[i] != c; ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
          const char escaped = source[++i];
          current += escaped == 'n' || escaped == 't' ? ' ' : escaped;
        } else {
          current += source[i];
        }
      }
      adjacent = true;
      at = i + 1;
    } else {
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '+') adjacent = false;
      ++at;
    }
  }
  end_text();
  return texts;
}

bool IsSource(std::string_view name) {
  const bool code = name.ends_with(".cpp") || name.ends_with(".h") || name.ends_with(".js");
  return code && !name.ends_with("_test.cpp") && !name.starts_with("testing.");
}

// Everything a user may read: the programs' own texts, the stand-in's, the scripts' and the documents.
std::vector<Text> UserTexts() {
  std::vector<Text> texts;
  const auto walk = [&](std::string_view folder, auto&& take) {
    const std::string root = test::SourcePath(folder);
    test::Must(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
      if (entry.Name == "node_modules" || entry.Name == "test") return os::WalkStep::kSkipDir;
      if (entry.Type == os::FileType::kRegular)
        take(fmt::format("{}/{}", folder, entry.Relative), entry.Path);
      return os::WalkStep::kContinue;
    }));
  };
  const auto code = [&](const std::string& file, const std::string& path) {
    if (!IsSource(path::Base(file))) return;
    for (std::string& words : Literals(test::Must(os::ReadFile(path)), file.ends_with(".js"))) {
      texts.push_back({file, std::move(words)});
    }
  };
  for (const std::string_view folder : {"src", "cmd", "apps/web/lib"}) walk(folder, code);
  code("apps/web/server.js", test::SourcePath("apps/web/server.js"));
  walk("scripts", [&](const std::string& file, const std::string& path) {
    if (file.ends_with(".py") || file.ends_with(".supp")) return;
    std::string lines;
    for (const std::string_view line : Split(test::Must(os::ReadFile(path)), "\n")) {
      if (!Trim(line).starts_with('#')) lines += std::string(line) + "\n";
    }
    texts.push_back({file, Folded(lines)});
  });
  const auto page = [&](const std::string& file, const std::string& path) {
    if (file.ends_with(".md")) texts.push_back({file, Folded(test::Must(os::ReadFile(path)))});
  };
  walk("docs", page);
  for (const std::string_view file : {"README.md", "CONTRIBUTING.md"})
    page(std::string(file), test::SourcePath(file));
  return texts;
}

// What a text may name because this system, or the operating system it runs on, has it: the desktop
// program's start page and the worker's plain one, the operating system's settings and keys, and the pages of
// memory and of a code set.
bool Exists(std::string_view named) {
  static const Regex kHere(
      R"((?:^(?:the start page|A plain page|(?:System )?Settings → Privacy|Folders → Documents|press Ctrl-[A-Z]))"
      R"(|code page$| web page$| page (?:cache|map|faults?|table)$))");
  return kHere.Find(named).has_value();
}

// The ways a text names a page, a form, a menu or what is pressed or ticked on one.
const Regex& PageNames() {
  static const Regex kNames(
      R"((?:\bSettings ?(?:→|->) ?[\w&]+(?: [\w&]+)?)"
      R"(|\b[A-Z][\w&.-]*(?: [A-Z][\w&.-]*)* (?:page|form|tab|menu|screen|dialog)\b)"
      R"(|\b(?:[Tt]he|[Aa]n?|[Ii]ts|[Tt]hat|[Tt]his|[Ee]ach) (?:[\w']+ ){1,2}(?:page|form|tab|screen)\b)"
      R"((?: (?:cache|map|faults?|table)\b)?)"
      R"(|\b[A-Z][a-z]+ → [A-Z][\w-]*)"
      R"(|\b(?:press|click|tick|untick)(?:ed)? (?:on )?(?:\*\*|")?[A-Z][\w-]*)"
      R"(|\b(?:ticked|unticked)\b)"
      R"(|\bopen [A-Z]\w+ and\b)"
      R"(|\b(?:in|on) the dashboard(?:$|[^'\w]))"
      R"(|\bstart it from the dashboard\b|\bwith the "[^"]+" preset\b)"
      R"(|\bdashboard's own (?:fields|pages?|forms?)\b))");
  return kNames;
}

TEST(DirectionsTest, APageAFormOrAMenuIsNamedOnlyWhereThisSystemHasIt) {
  for (const std::string_view named :
       {"the Secrets page", "Settings → Vendors", "Settings → System LLM", "press Sync", "the New Task form",
        "Include skills was not ticked", "open Skills and press Sync", "Kelm → A2A peers",
        "the Quorvantelisk task page", "Open /inbox in the dashboard", "from the Start menu",
        "the dashboard's own fields", "a task's page", "the repository form",
        "a credential with the \"ACP editor\" preset"}) {
    const std::optional<RegexMatch> found = PageNames().Find(named);
    EXPECT_TRUE(found && !Exists(found->Str())) << named;
  }
  for (const std::string_view fine :
       {"the setting `agent_vendors`", "`POST /internal/skills/sync`", "the tray's menu", "the start page",
        "System Settings → Privacy & Security", "press Ctrl-D", "{} → {}", "a step → the next",
        "the page cache", "the system's code page", "its menu in the dashboard's language",
        "so that a web page cannot reach it"}) {
    const std::optional<RegexMatch> found = PageNames().Find(fine);
    EXPECT_TRUE(!found || Exists(found->Str())) << fine;
  }
}

TEST(DirectionsTest, NoTextSendsTheUserToAPageThatIsNotHere) {
  const std::vector<Text> texts = UserTexts();
  ASSERT_GT(texts.size(), 5000u) << "the sources were not read";
  for (const Text& text : texts) {
    for (const RegexMatch& found : PageNames().FindAll(text.Words)) {
      const size_t from = found.Begin() > 80 ? found.Begin() - 80 : 0;
      EXPECT_TRUE(Exists(found.Str()))
          << text.File << " names " << Quoted(found.Str()) << ", which this system does not have, in: …"
          << std::string_view(text.Words).substr(from, found.End() - from + 80);
    }
  }
}

TEST(DirectionsTest, LiteralsAreJoinedAsTheCompilerJoinsThem) {
  EXPECT_EQ(Literals("f(\"the Secrets \"\n   \"page\", '\"', '\\'', 1'000); // not \"this\"\n"
                     "/* nor \"this\" */ g(R\"x(raw \"one\")x\", \"two\")",
                     false),
            (std::vector<std::string>{"the Secrets page", "raw \"one\"", "two"}));
  EXPECT_EQ(Literals("a('it' + \"s\" +\n `here`, 'b') // c", true),
            (std::vector<std::string>{"itshere", "b"}));
}

}  // namespace
}  // namespace qv::app
