/*
 * Checks the reader and the writer of KEY=value files on real files in temporary directories.
 * Fixed texts cover parsing, rewriting and refusal, and threads and child processes writing at
 * once cover the locking. The last test runs a recipe from README.md in a shell and compares its
 * output with ParseText.
 */
#include "platform/envfile/envfile.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "os/env.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/source_path.h"
#include "support/temp_dir.h"

namespace qv::envfile {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using test::TempDir;
using testing::HasSubstr;
using testing::SizeIs;

TEST(EnvFileTest, ReadsEntriesAndIgnoresTheRest) {
  const TempDir dir;
  // C and D keep their quotes because they form no pair, and in E the hash and the backslash are
  // ordinary characters. "export H" and "I " are no valid keys, so their lines drop out.
  const std::string file = dir.Write(".env",
                                     "# A=comment\n\n"
                                     "  A=\"a b\"\r\nB= 'x' \nC=\"mixed'\nD=\"\nE=a # b=\\n\n_F1=\nG=1\nG=2\n"
                                     "export H=v\nlower=v\nI = v\n1J=v\n=v\nfree text");
  const Values expected{{"A", "a b"},       {"B", "x"},  {"C", "\"mixed'"}, {"D", "\""},
                        {"E", "a # b=\\n"}, {"_F1", ""}, {"G", "2"}};
  EXPECT_THAT(Parse(file), IsOkAnd(expected));
  EXPECT_THAT(Parse(dir.Path("missing")), IsOkAnd(Values()));
  // The directory exists but is no readable file, so this is an error and not an empty result.
  EXPECT_FALSE(Parse(dir.Path()));
}

TEST(EnvFileTest, RewritesOnlyTheUpdatedLines) {
  // No file and an empty file differ: a new file takes "x y" bare, while the empty one goes
  // through the update, which adds quotes and keeps its one blank line. In the third case both
  // entries of A change and lose their "\r", the other lines keep theirs, and the last line gains
  // its "\n".
  const struct {
    std::optional<std::string> Before;
    Values Updates;
    std::string After;
  } cases[] = {
      {std::nullopt, {{"B", "1"}, {"A", "x y"}}, "A=x y\nB=1\n"},
      {"", {{"B", "1"}, {"A", "x y"}}, "\nA=\"x y\"\nB=1\n"},
      {"  A=1\r\n #A=2\r\n B=2\r\nA=3", {{"A", ""}}, "A=\n #A=2\r\n B=2\r\nA=\n"},
      {"export A=v\nA = v\n\n", {{"A", "1"}}, "export A=v\nA = v\n\nA=1\n"},
      {"A=1\n", {{"A", "\"x y\""}, {"B", "x\ty"}, {"C", "'x y'"}}, "A=\"x y\"\nB=x\ty\nC=\"'x y'\"\n"},
  };
  for (const auto& each : cases) {
    const TempDir dir;
    if (each.Before) dir.Write(".env", *each.Before, os::kPrivateFile);
    ASSERT_OK(Write(dir.Path(".env"), each.Updates));
    EXPECT_EQ(dir.Read(".env"), each.After);
    EXPECT_THAT(os::Permissions(dir.Path(".env")), IsOkAnd(os::kPrivateFile));
  }
}

TEST(EnvFileTest, RefusesTheWholeUpdateThatWouldWriteOtherLines) {
  const TempDir dir;
  const std::string file = dir.Write(".env", "A=1\n");
  // The valid A=2 travels with each bad entry, so the A=1 found at the end shows that no update
  // was written in part.
  for (const char* value : {"x\nC=1", "x\r"}) {
    EXPECT_THAT(Write(file, {{"A", "2"}, {"BAD", value}}), FailsWith(HasSubstr("BAD")));
  }
  // "B=1" as a key would be read back as B with the value "1=x", and "B\nC" would spread over two
  // lines.
  for (const char* key : {"B\nC", "B\n", "B=1", "b", "1B", ""}) {
    EXPECT_THAT(Write(file, {{"A", "2"}, {key, "x"}}), FailsWith(HasSubstr("invalid key")));
  }
  EXPECT_EQ(dir.Read(".env"), "A=1\n");
}

TEST(EnvFileTest, ProcessesAndThreadsRewritingAtOnceLoseNoUpdate) {
  constexpr int kPairs = 4;
  constexpr int kKeysEach = 20;
  const TempDir dir;
  const std::string file = dir.Path(".env");

  std::vector<std::jthread> writers;
  for (int pair = 0; pair < kPairs; ++pair) {
    // The pair number is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([&, pair] {
      // A child process shares no memory with the threads, so the lock has to hold between
      // processes as well.
      proc::Argv argv{test::ProgramPath("env_writer"), file};
      for (int i = 0; i < kKeysEach; ++i) argv.push_back(fmt::format("PROCESS_{}_{}", pair, i));
      EXPECT_THAT(proc::Run(Context::Background(), argv),
                  IsOkAnd(testing::Field(&proc::Output::ExitCode, 0)));
    });
    writers.emplace_back([&, pair] {
      for (int i = 0; i < kKeysEach; ++i) {
        EXPECT_OK(Write(file, {{fmt::format("THREAD_{}_{}", pair, i), "1"}}));
      }
    });
  }
  // Destroying a jthread joins it, so all writers are done before the file is read.
  writers.clear();
  // Every key is distinct: 2 * 4 * 20 = 160. A writer that replaced the file from stale content
  // would leave fewer.
  EXPECT_THAT(Must(Parse(file)), SizeIs(2 * kPairs * kKeysEach));
}

// The README's first task reads the token and the ports in a POSIX shell. Its lines, taken from the README,
// read each setting as this reader does: from files that a user wrote and from one that this system wrote.
TEST(EnvFileReadmeUnixTest, TheFirstTaskRecipeReadsTheSettingsAsTheProgramsDo) {
  const std::string readme = Must(os::ReadFile(test::SourcePath("README.md")));
  const size_t begin = readme.find("\nsetting() {");
  const size_t end = readme.find("\npost() {\n", begin);
  ASSERT_NE(begin, std::string::npos) << "the README lost its setting() recipe";
  ASSERT_NE(end, std::string::npos);
  // Starts after the newline that begin points at and keeps the one at end, so the printf appended
  // below starts on a line of its own.
  const std::string recipe = readme.substr(begin + 1, end - begin);
  const TempDir written;
  Must(Write(written.Path(".env"), {{"INTERNAL_API_TOKEN", "a token with blanks"}, {"WEB_PORT", "4200"}}));
  // The fourth text ends with an empty WEB_PORT, which overrides the 1 before it and so leads to
  // the default port.
  const std::vector<std::string> files = {
      "INTERNAL_API_TOKEN=ab=cd\nWEB_PORT=4200\nWORKER_PORT=9000\n",
      "INTERNAL_API_TOKEN=\"quoted\"\nWEB_PORT='4200'\nWORKER_PORT=\" 9000 \"\n",
      "  INTERNAL_API_TOKEN= 'x y' \r\nWEB_PORT = 1\nWEB_PORT=4200\r\n# WORKER_PORT=1\nWORKER_PORT_2=1\n",
      "INTERNAL_API_TOKEN=\"'nested'\"\nWEB_PORT=1\nWEB_PORT=\nWORKER_PORT=\"9000\n",
      "",
      written.Read(".env"),
  };
  for (const std::string& content : files) {
    const TempDir dir;
    dir.Write("state/.env", content);
    const proc::Output read =
        Must(proc::Run(Context::Background(),
                       {test::SystemTool("sh"), "-c", recipe + R"(printf '%s\n' "$token" "$web" "$worker")"},
                       {.WorkDir = dir.Path(), .Env = proc::Env{{"PATH", os::Getenv("PATH")}}}));
    const Values values = ParseText(content);
    // An empty value counts as an absent one: "WEB_PORT=" yields 3200.
    const auto value = [&](const std::string& key, std::string_view fallback) {
      const auto found = values.find(key);
      return found == values.end() || found->second.empty() ? std::string(fallback) : found->second;
    };
    EXPECT_EQ(read.Stdout,
              fmt::format("{}\nhttp://127.0.0.1:{}\nhttp://127.0.0.1:{}\n", value("INTERNAL_API_TOKEN", ""),
                          value("WEB_PORT", "3200"), value("WORKER_PORT", "8000")))
        << content << read.Stderr;
  }
  // The comparison above would also pass if both readers erred alike; these two lines pin the
  // values themselves.
  EXPECT_EQ(ParseText(files[2]).at("INTERNAL_API_TOKEN"), "x y");
  EXPECT_EQ(ParseText(written.Read(".env")).at("INTERNAL_API_TOKEN"), "a token with blanks");
}

}  // namespace
}  // namespace qv::envfile
