/*
 * Checks FileScanner against a plain scan written here, which holds the whole content in memory.
 * Two of the tests write content to a temporary directory, scan it with each search that
 * os::ProbeSearches() returns, and compare both results as JSON. The third has no model to compare
 * with, since its file grows during the scan, and works out the spans by arithmetic instead.
 * Random content comes from fixed seeds, so a failing round can be repeated.
 */
#include "scanner/file_scanner.h"

#include <random>
#include <string>
#include <thread>

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "os/fs.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::scanner {
namespace {

// The rules at their plainest: the whole file in memory, one line at a time.
FileScan ScanLineByLine(std::string_view content, std::string_view needle, const Limits& limits) {
  FileScan scan{.SkippedHead = content.size() > limits.MaxFileBytes};
  size_t start = scan.SkippedHead ? content.size() - limits.MaxFileBytes : 0;
  // `drop` holds for the first line only. After a skipped head the cut may fall inside a line, so
  // that line is left out, even when the cut happens to fall just after a line break.
  for (bool drop = scan.SkippedHead; start < content.size(); drop = false) {
    const size_t offset = start;
    // On a last line without a line break, find gives npos, and npos - start still exceeds what is
    // left, so substr takes the rest.
    std::string_view line = content.substr(start, content.find('\n', start) - start);
    start += line.size() + 1;
    // The length is checked before the carriage return goes, so "\r" counts towards MaxLineBytes
    // but not towards the size of a candidate.
    if (drop || line.size() > limits.MaxLineBytes) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!ascii::ToLower(line).contains(ascii::ToLower(needle))) continue;
    // Only a match beyond the limit sets the flag: with a limit of 2, two matching lines are no
    // overflow and a third is. With a limit of 0 the first match sets it.
    if (scan.Candidates.size() == limits.MaxCandidatesPerFile) {
      scan.CandidateOverflow = true;
      break;
    }
    scan.Candidates.push_back({offset, line.size()});
  }
  return scan;
}

TEST(FileScannerTest, AgreesWithALineByLineScanOnRandomInput) {
  std::mt19937 random(20260302);
  const auto below = [&](size_t limit) { return random() % limit; };
  const auto text = [&](size_t size, size_t line_length) {
    // "@" and "`", like the two high bytes, differ only in the bit that tells a letter's case.
    constexpr std::string_view kBytes = "aAaAbBbB@`\xC3\xE3\r";
    // All bytes start as line breaks, and about one in `line_length` stays one.
    std::string bytes(size, '\n');
    for (char& byte : bytes) {
      if (below(line_length) != 0) byte = kBytes[below(kBytes.size())];
    }
    return bytes;
  };

  const test::TempDir dir;
  size_t candidates = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::string content = text(below(900), 2 + below(120));
    // The needle may be empty, which matches every line kept, or hold a line break, which matches
    // none.
    const std::string needle = text(below(6), 30);
    const Limits limits{
        .MaxFileBytes = below(1500), .MaxLineBytes = below(200), .MaxCandidatesPerFile = below(12)};
    const FileScan expected = ScanLineByLine(content, needle, limits);
    candidates += expected.Candidates.size();
    const FileRef file{.Path = dir.Write("log", content)};
    for (const os::ProbeSearch search : os::ProbeSearches()) {
      const Searcher searcher(needle, search);
      // Blocks of 1 to 300 bytes make lines and needles cross from one block into the next.
      FileScanner scanner(searcher, limits, 1 + below(300));
      ASSERT_EQ(json::Encode(scanner.ScanFile(Context::Background(), file).Scan), json::Encode(expected))
          << "round " << round << ", needle " << Quoted(needle) << ", file " << Quoted(content);
    }
  }
  // Guards against rounds that agree only because nothing was found.
  EXPECT_GT(candidates, 1000u);
}

// Long lines over few letters, with the needle planted where a block or the file begins or ends.
TEST(FileScannerTest, FindsANeedleAtTheEdgesOfBlocksAndOfTheFile) {
  std::mt19937 random(20261230);
  const auto line = [&](size_t size) {
    constexpr std::string_view kLetters = "aeinorstAEINORST ";
    std::string text(size, ' ');
    for (char& byte : text) byte = kLetters[random() % kLetters.size()];
    return text + '\n';
  };
  const auto lines = [&](size_t size) {
    std::string text;
    while (text.size() + 3001 < size) text += line(100 + random() % 2900);
    // A line adds at most 100 + 2899 + 1 = 3000 bytes, so the loop leaves at least 2, and this
    // last line brings the text to exactly `size`. The edge cases below rely on that.
    return text + line(size - text.size() - 1);
  };
  const std::string planted = "Senior STATIONS";
  const size_t edge = kBlockSize;
  // With lines(edge - 3), "Sen" ends the first kBlockSize bytes and the rest follows; with
  // lines(edge - planted.size()) the planted text ends exactly there.
  const std::string files[] = {
      planted + lines(200'000),
      planted + '\n' + lines(200'000),
      lines(200'000) + planted,
      lines(200'000) + planted + "\r\n",
      lines(edge - 3) + planted + lines(1000),
      lines(edge - planted.size()) + planted + lines(1000),
      lines(edge - planted.size() - 1) + planted + lines(1000),
      lines(edge - 1).append(planted) + '\n' + lines(1000),
      lines(edge) + planted + lines(1000),
      lines(edge - planted.size() - 1) + planted + '\n' + lines(1000),
      lines(3 * edge + 7) + "a " + planted + " b" + lines(edge) + planted,
      std::string(planted),
  };
  const test::TempDir dir;
  for (const std::string& content : files) {
    const FileRef file{.Path = dir.Write("log", content)};
    // The last needle is one byte longer than the planted text, so it cannot match where a line
    // break or the end of the file follows.
    for (const std::string_view needle : {"senior stations", "s", "ns", "Senior STATIONSs"}) {
      const FileScan expected = ScanLineByLine(content, needle, {});
      for (const os::ProbeSearch search : os::ProbeSearches()) {
        const Searcher searcher(needle, search);
        FileScanner scanner(searcher, {});
        ASSERT_EQ(json::Encode(scanner.ScanFile(Context::Background(), file).Scan), json::Encode(expected))
            << "needle " << Quoted(needle) << " in a file of " << content.size() << " bytes, planted at "
            << content.find(planted);
      }
    }
  }
}

TEST(FileScannerTest, GrowingFileGivesExactSpansOfWhatWasRead) {
  const test::TempDir dir;
  const FileRef file{.Path = dir.Write("log", Repeat("a needle\n", 1000))};
  // Declared after `dir` and `file`, so the thread is joined before either is destroyed.
  const std::jthread appender([&] {
    for (int i = 0; i < 500; ++i) EXPECT_OK(os::AppendFile(file.Path, "a needle\n"));
  });
  const Searcher searcher("needle");
  const FileScan scan = FileScanner(searcher, {}, 64).ScanFile(Context::Background(), file).Scan;
  EXPECT_EQ(scan.Error, std::nullopt);
  // The first 1000 lines are there before the scan; how many of the appended ones it sees is a
  // matter of timing.
  ASSERT_GE(scan.Candidates.size(), 1000u);
  // Each line takes 9 bytes with its line break, so the third candidate must be {18, 8}.
  for (size_t i = 0; i < scan.Candidates.size(); ++i) ASSERT_EQ(scan.Candidates[i], (Candidate{9 * i, 8}));
}

}  // namespace
}  // namespace qv::scanner
