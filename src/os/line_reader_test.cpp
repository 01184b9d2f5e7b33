/*
 * Runs LineReader over text served in small portions and over a real file, checking lines, limits
 * and offsets. ReadLines turns a whole run into a list that the tests compare.
 */
#include "os/line_reader.h"

#include <algorithm>
#include <string>
#include <vector>

#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::os {
namespace {

using test::Must;
using testing::ElementsAre;

// The lines of `text` when it arrives `step` bytes at a time, with "!" for one that is too long.
std::vector<std::string> ReadLines(std::string_view text, size_t step, size_t max_line) {
  LineReader reader(
      [&](std::span<char> buffer) -> Result<size_t> {
        const size_t count = text.copy(buffer.data(), std::min(step, buffer.size()));
        // Once the text is used up, the copy yields 0, which the reader takes for the end.
        text.remove_prefix(count);
        return count;
      },
      max_line);
  std::vector<std::string> lines;
  for (;;) {
    const auto line = reader.Next();
    // Success without a value is the end; an empty line does hold a value.
    if (line && !*line) return lines;
    lines.emplace_back(line.Is(kErrLineTooLong) ? "!" : *Must(line));
  }
}

TEST(LineReaderTest, SplitsAlikeHoweverTheBytesArrive) {
  for (const size_t step : {1, 3, 1000}) {
    EXPECT_THAT(ReadLines("", step, 4), ElementsAre());
    // With a step of 1, "\r" and "\n" arrive in separate reads. A "\r" within a line stays.
    EXPECT_THAT(ReadLines("a\r\n\nb\rc\nlast", step, 4), ElementsAre("a", "", "b\rc", "last"));
    EXPECT_THAT(ReadLines("1234\n12345\nok\n123456789", step, 4), ElementsAre("1234", "!", "ok", "!"));
  }
}

TEST(LineReaderTest, TracksOffsetsPastALineLargerThanItsBuffer) {
  const test::TempDir dir;
  File file = Must(File::Open(dir.Write("log", "a\r\n" + std::string(1'000'000, 'x') + "\nhalf")));
  LineReader reader(file);

  EXPECT_EQ(Must(reader.Next()), "a");
  EXPECT_EQ(reader.Offset(), 3);
  EXPECT_EQ(Must(reader.Next())->size(), 1'000'000U);
  EXPECT_TRUE(reader.Terminated());
  EXPECT_EQ(Must(reader.Next()), "half");
  EXPECT_FALSE(reader.Terminated());
  // 3 bytes, then 1,000,001 with the line feed, then 4 for "half".
  EXPECT_EQ(reader.Offset(), 1'000'008);
}

}  // namespace
}  // namespace qv::os
