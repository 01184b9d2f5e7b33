#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/regex.h"
#include "base/text.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/source_path.h"

// A new user follows the README word for word, so what it says of the machine, the scripts and the programs
// is held here against what they are.
namespace qv::app {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

std::string Readme() { return test::Must(os::ReadFile(test::SourcePath("README.md"))); }

// The text from the heading `title` to the next heading of its level, with its lines joined by blanks.
std::string Section(std::string_view title) {
  const std::string readme = Readme();
  const size_t begin = readme.find("\n## " + std::string(title) + "\n");
  if (begin == std::string::npos) return "";
  const size_t end = readme.find("\n## ", begin + 1);
  std::string text = readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  std::ranges::replace(text, '\n', ' ');
  return text;
}

// The lines of the README's shell examples.
std::vector<std::string> ShellLines() {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string_view line : Split(Readme(), "\n")) {
    if (line.starts_with("```")) {
      inside = line == "```sh";
    } else if (inside) {
      lines.emplace_back(line);
    }
  }
  return lines;
}

TEST(ReadmeTest, TheFirstRunSaysHowToGetTheSudoThatItsScriptsCall) {
  // What the scripts install goes through sudo for anyone but root, and a minimal Debian 12 has none.
  ASSERT_THAT(test::Must(os::ReadFile(test::SourcePath("scripts/lib/apt.sh"))), HasSubstr("sudo \"$@\""));
  EXPECT_THAT(Section("Run it"),
              AllOf(HasSubstr("`apt-get install sudo`"), HasSubstr("for the first run only")));
}

TEST(ReadmeTest, TheTestScriptsOwnBuildIsNamedWithWhatItCosts) {
  static const Regex kDefault(R"(preset=\$\{1:-(\w+)\})");
  const std::optional<RegexMatch> preset =
      kDefault.Find(test::Must(os::ReadFile(test::SourcePath("scripts/test"))));
  ASSERT_TRUE(preset) << "scripts/test no longer names its default preset so";
  const std::string run = Section("Run it");
  EXPECT_THAT(run, HasSubstr("`build/" + preset->Str(1) + "`"));
  EXPECT_THAT(run, AllOf(HasSubstr("1,500 steps"), HasSubstr("minutes")));
}

// The first task reads the ports and the token from state/.env: a later example that writes the default
// ports in their place sends the user elsewhere once .env has others.
TEST(ReadmeTest, NoExampleCallsTheWorkerOrTheStandInOnAPortOfItsOwn) {
  size_t calls = 0;
  for (const std::string& line : ShellLines()) {
    if (line.contains("/internal/") || line.contains("/api/")) ++calls;
    for (const std::string_view fixed :
         {"127.0.0.1:8000", "localhost:8000", "127.0.0.1:3200", "localhost:3200"}) {
      EXPECT_FALSE(line.contains(fixed)) << line;
    }
  }
  EXPECT_GT(calls, 4u) << "the examples were not read";
}

TEST(ReadmeTest, AskAgentsModelIsReachedAsItsBillingModeSays) {
  const std::string ask = Section("Ask Agent");
  EXPECT_THAT(
      ask, AllOf(HasSubstr("billing mode `max`"), HasSubstr("in `api`"), HasSubstr("`ANTHROPIC_BASE_URL`")));
}

TEST(ReadmeTest, PisLineNamesItsSetUpAndItsBillingMode) {
  std::string line;
  for (const std::string_view each : Split(Section("A first task with a real agent"), "- ")) {
    if (each.starts_with("Pi ")) line = std::string(each);
  }
  ASSERT_NE(line, "") << "the first task has no line for Pi";
  EXPECT_THAT(line, AllOf(HasSubstr("`agent_vendors`"), HasSubstr("`pi_endpoints`"), HasSubstr("pi import"),
                          HasSubstr(R"(`"claude_mode": "api"`)"), HasSubstr("(docs/configuration.md#")));
}

// A link into a document lands on one of its headings, as a Markdown viewer makes their anchors.
TEST(ReadmeTest, EveryLinkIntoTheDocumentsFindsItsHeading) {
  static const Regex kLink(R"(\]\(((?:docs/)?[\w./-]+\.md)(?:#([\w-]+))?\))");
  static const Regex kHeading(R"((?m)^#+ (.+)$)");
  size_t links = 0;
  for (const RegexMatch& link : kLink.FindAll(Readme())) {
    ++links;
    const Result<std::string> page = os::ReadFile(test::SourcePath(link.Str(1)));
    ASSERT_TRUE(page) << link.Str(0);
    if (!link.Has(2)) continue;
    std::vector<std::string> anchors;
    for (const RegexMatch& heading : kHeading.FindAll(*page)) {
      std::string anchor;
      for (const char c : ToLower(heading.Str(1))) {
        if (ascii::IsAlnum(c) || c == '-' || c == '_') anchor += c;
        if (c == ' ') anchor += '-';
      }
      anchors.push_back(anchor);
    }
    EXPECT_THAT(anchors, ::testing::Contains(link.Str(2))) << link.Str(0);
  }
  EXPECT_GT(links, 10u);
}

}  // namespace
}  // namespace qv::app
