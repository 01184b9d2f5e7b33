/*
 * Turns a Markdown document into the headings, code blocks, word count and front matter that a
 * contract is checked against. The text is first reduced to plain line feeds, then the front
 * matter is split off, and the rest is walked once, line by line. A code block is consumed whole
 * when its opener is met, so nothing inside it can pass for a heading. Diagram lines are views
 * into the Text of the same result and must not be used once that text is gone or changed.
 */
#include "workflows/artifactgate/document.h"

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::artifactgate {
namespace {

// Characters that alone make no word: heading hashes, list dashes, table rules and the like.
constexpr std::string_view kMarks = "#-*|>_`:=~";

bool IsMark(char c) { return kMarks.find(c) != std::string_view::npos; }

// Counts the words of `line` that hold something besides marks. Words are split at Unicode white space.
int64_t CountWords(std::string_view line) {
  int64_t words = 0;
  bool in_word = false;
  bool counted = false;
  size_t i = 0;
  while (i < line.size()) {
    const auto byte = static_cast<unsigned char>(line[i]);
    bool space = false;
    size_t size = 1;
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= '\t' && byte <= '\r');
    } else {
      const utf8::Decoded decoded = utf8::Decode(line.substr(i));
      size = decoded.Size;
      space = utf8::IsSpace(decoded.Rune);
    }
    if (space) {
      in_word = false;
    } else {
      if (!in_word) counted = false;
      in_word = true;
      // A word counts at its first character that is no mark, and only once: --a-- adds one at the
      // a, while --- adds nothing. Bytes outside ASCII are never marks.
      if (!counted && !(byte < 0x80 && IsMark(static_cast<char>(byte)))) {
        counted = true;
        ++words;
      }
    }
    i += size;
  }
  return words;
}

// The opening marker of a code block and its language, or nothing.
std::optional<std::pair<std::string, std::string>> FenceOpener(std::string_view line) {
  const std::string_view head = TrimLeft(line);
  if (!head.starts_with("```") && !head.starts_with("~~~")) return std::nullopt;
  // The whole run of backticks or tildes is captured, because its length decides what may close
  // the block. Only the first token after it is the language, so cpp title gives cpp.
  static const Regex kOpener(R"(^\s*(```+|~~~+)\s*([A-Za-z0-9_+-]*))");
  const auto match = kOpener.Find(line);
  if (!match) return std::nullopt;
  return std::pair{match->Str(1), ToLower((*match)[2])};
}

std::optional<std::string> Heading(std::string_view line) {
  if (!line.starts_with("##")) return std::nullopt;
  // The lazy group leaves closing hashes and blanks out of the title: ## approach ## gives
  // approach. Case is kept.
  static const Regex kHeading(R"(^##\s+(.+?)\s*#*\s*$)");
  const auto match = kHeading.Find(line);
  if (!match) return std::nullopt;
  return match->Str(1);
}

// Splits off the front matter and returns the body.
std::string_view SplitFrontMatter(ParsedDoc& doc) {
  const std::string_view text = doc.Text;
  if (!text.starts_with("---\n")) return text;
  const std::string_view rest = text.substr(4);
  const auto body_after = [](std::string_view tail) {
    return tail.starts_with('\n') ? tail.substr(1) : tail;
  };
  // The line feed before these dashes went with the opening line, so the search below would miss
  // an empty front matter.
  if (rest.starts_with("---")) {
    doc.FrontMatterPresent = true;
    return body_after(rest.substr(3));
  }
  const size_t close = rest.find("\n---");
  // The whole text, opening dashes included, becomes the body, and FrontMatterPresent stays false.
  if (close == std::string_view::npos) {
    doc.FrontMatterUnclosed = true;
    return text;
  }
  doc.FrontMatter = ParseYaml(rest.substr(0, close));
  doc.FrontMatterPresent = true;
  // Skips the line feed and three dashes. Whatever else stands on the closing line begins the
  // body.
  return body_after(rest.substr(close + 4));
}

}  // namespace

ParsedDoc ParseDoc(std::string_view document) {
  ParsedDoc doc;
  // Must be set before the body is taken, since every view below points into it.
  doc.Text = ReplaceAll(document, "\r\n", "\n");
  std::string_view body = SplitFrontMatter(doc);

  const auto next_line = [&body]() {
    const size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    return line;
  };
  bool more = true;
  while (more) {
    // Asked before the line is taken, so a last line without a line feed is still handled, and an
    // empty document gives one empty line.
    more = body.find('\n') != std::string_view::npos;
    const std::string_view line = next_line();
    if (auto opener = FenceOpener(line)) {
      Fence fence{.Lang = std::move(opener->second)};
      const bool diagram = fence.Lang == "mermaid";
      while (more) {
        more = body.find('\n') != std::string_view::npos;
        const std::string_view inner = next_line();
        // A prefix is enough, so a longer run of the same character closes the block too, but a
        // shorter one does not.
        if (Trim(inner).starts_with(opener->first)) break;
        ++fence.LineCount;
        if (diagram) {
          fence.Lines.push_back(inner);
        } else {
          doc.Words += CountWords(inner);
        }
      }
      doc.Fences.push_back(std::move(fence));
      continue;
    }
    if (auto heading = Heading(line)) doc.Headings.push_back(std::move(*heading));
    doc.Words += CountWords(line);
  }
  return doc;
}

ParsedDoc ParseFrontMatter(std::string_view document) {
  ParsedDoc doc;
  doc.Text = ReplaceAll(document, "\r\n", "\n");
  SplitFrontMatter(doc);
  return doc;
}

std::string FirstWord(const Fence& fence) {
  bool seen_line = false;
  bool in_block = false;
  for (std::string_view line : fence.Lines) {
    const std::vector<std::string_view> words = Fields(line);
    if (words.empty()) continue;
    const std::string_view first = words.front();
    // Dashes open the diagram's front matter only as its first line that is not blank; once
    // inside, the next dashes close it.
    if (first == "---" && (in_block || !seen_line)) {
      in_block = !in_block;
      seen_line = true;
      continue;
    }
    seen_line = true;
    if (in_block || first.starts_with("%%")) continue;
    return std::string(first);
  }
  return "";
}

}  // namespace qv::artifactgate
