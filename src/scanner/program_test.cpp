/*
 * Runs the built program as a child process and checks what its caller sees: standard output to
 * the byte, standard error and the exit code. Start passes a command and a request, and runs in
 * the fixture's temporary directory, so requests name files by relative paths. A scan exits with 0
 * even when some of its files could not be read, a rejected request gives 1 and an unknown command
 * 2.
 */
#include <string>
#include <utility>

#include "base/json.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "scanner/file_scanner.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv::scanner {
namespace {

class ScannerProgramTest : public testing::Test {
 protected:
  // A nonzero exit code does not fail Must here: it comes back in the Output for the test to
  // check.
  proc::Output Start(std::string command, std::string input = {}) const {
    return test::Must(proc::Run(Context::Background(), {test::ProgramPath("quorvantelisk-sessions"), command},
                                {.WorkDir = dir_.Path(), .Stdin = std::move(input)}));
  }

  test::TempDir dir_;
};

TEST_F(ScannerProgramTest, AnswersInRequestOrderAndABadFileSpoilsNoOther) {
  // The second line starts at 3 and has 8 bytes without "\r\n"; the third starts at 3 + 10 = 13
  // and has kBlockSize - 16 + 6 bytes. Its needle starts at kBlockSize - 3, so "NEE" lies in the
  // first kBlockSize bytes of the file and "DLE" beyond them.
  dir_.Write("é.log", "no\nA Needle\r\n" + std::string(kBlockSize - 16, 'x') + "NEEDLE");
  dir_.Mkdir("folder");
  // One request mixes an unknown key, file records in both forms, and the largest 64-bit number as
  // both an id and a deadline. In the array form the id comes before the path.
  const proc::Output run =
      Start("scan", R"({"other": [null], "needle": "needle", "deadline_ms": 18446744073709551615,
      "files": [{"path": "missing", "id": 9}, [18446744073709551615, "é.log"], [1, "folder"]]})");
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Stderr, "");
  // The wording of this error is the system's own, so it is taken from the answer and only its
  // code is fixed.
  const std::string missing = test::Must(json::Parse(run.Stdout))["files"][0]["error"].String();
  EXPECT_THAT(missing, testing::EndsWith(" (os error 2)"));
  EXPECT_EQ(run.Stdout,
            R"({"files":[{"id":9,"skipped_head":false,"candidates":[],"candidate_overflow":false,"error":")" +
                missing + R"("},{"id":18446744073709551615,"skipped_head":false,"candidates":[[3,8],[13,)" +
                std::to_string(kBlockSize - 10) +
                "]],"
                R"("candidate_overflow":false,"error":null},{"id":1,"skipped_head":false,"candidates":[],)"
                R"("candidate_overflow":false,"error":"is a directory"}],"deadline_hit":false})"
                "\n");
}

class ScannerProgramUnixTest : public ScannerProgramTest {};

// What an agent may leave where its sessions lie: the scan neither follows a link nor waits for a pipe's
// writer, and says why it read neither.
TEST_F(ScannerProgramUnixTest, ALinkOrAPipeIsNotScanned) {
  dir_.Write("secret.log", "needle\n");
  test::Must(os::Symlink(dir_.Path("secret.log"), dir_.Path("link.log")));
  ASSERT_EQ(test::Must(proc::Run(Context::Background(), {"mkfifo", dir_.Path("pipe.log")})).ExitCode, 0);
  // Opening a pipe for reading can block until a writer comes; the timeout ends such a run instead
  // of letting the test hang.
  const CancelScope limit = Context::Background().WithTimeout(60s);
  const proc::Output run = test::Must(proc::Run(
      limit, {test::ProgramPath("quorvantelisk-sessions"), "scan"},
      {.WorkDir = dir_.Path(), .Stdin = R"({"needle": "needle", "files": [{"id": 1, "path": "link.log"},
                     {"id": 2, "path": "pipe.log"}, {"id": 3, "path": "secret.log"}]})"}));
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  const json::Value answer = test::Must(json::Parse(run.Stdout));
  for (size_t at = 0; at < 2; ++at) {
    EXPECT_EQ(answer["files"][at]["candidates"].Items().size(), 0U) << at;
    EXPECT_THAT(answer["files"][at]["error"].String(), testing::HasSubstr("not a regular file")) << at;
  }
  // The link's target is found under its own name, so the link's empty result is not for want of a
  // match.
  EXPECT_EQ(answer["files"][2]["candidates"].Items().size(), 1U);
}

TEST_F(ScannerProgramTest, PassedDeadlineOpensNothing) {
  // The array gives the needle, max_file_bytes, max_line_bytes, deadline_ms,
  // max_candidates_per_file and the files. A deadline of 0 ms has passed before the first file,
  // and the null error for a path that does not exist shows that it was not opened.
  EXPECT_EQ(
      Start("scan", R"(["x", 1, 1, 0, 1, [[4, "missing"]]])").Stdout,
      R"({"files":[{"id":4,"skipped_head":false,"candidates":[],"candidate_overflow":false,"error":null}],)"
      R"("deadline_hit":true})"
      "\n");
}

TEST_F(ScannerProgramTest, BadRequestGivesOneLineAndExitCodeOne) {
  // Columns count the bytes read on the line. A missing field is reported after its whole record:
  // the record without `path` ends at byte 31, inside the outer object. A duplicate is reported
  // after its second value, here at byte 26.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of JSON input at line 1 column 0"},
      {"{\n ?\n}", "invalid character '?' looking for beginning of object key string at line 2 column 1"},
      {R"({"Needle":"x","files":[]})", "missing field `needle` at line 1 column 25"},
      {R"({"needle":"x","files":[{"id":1}]})", "missing field `path` at line 1 column 31"},
      {R"({"needle":"x","needle":"y"})", "duplicate field `needle` at line 1 column 26"},
      {R"({"needle":null})", "invalid type: expected a string at line 1 column 14"},
      {R"({"deadline_ms":-1})", "invalid value: expected an unsigned 64-bit integer at line 1 column 17"},
      {R"({"deadline_ms":1e3})", "invalid value: expected an unsigned 64-bit integer at line 1 column 18"},
      {R"(["x"])", "invalid length 1, expected 6 elements at line 1 column 5"},
      {R"({"needle":"","files":[]}1)", "invalid character '1' after top-level value at line 1 column 24"},
  };
  for (const auto& [request, reason] : cases) {
    const proc::Output run = Start("scan", request);
    EXPECT_EQ(run.ExitCode, 1) << request;
    EXPECT_EQ(run.Stdout, "");
    EXPECT_EQ(run.Stderr, fmt::format("[Sessions] scan failed: request: {}\n", reason));
  }
}

TEST_F(ScannerProgramTest, OtherCommandsGetVersionOrUsage) {
  EXPECT_EQ(Start("--version").Stdout, "quorvantelisk-sessions 0.1.0\n");
  // Commands are matched with their case, so "Scan" is not "scan".
  const proc::Output run = Start("Scan");
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_EQ(run.Stderr, "usage: quorvantelisk-sessions scan < request.json\n");
}

}  // namespace
}  // namespace qv::scanner
