/*
 * Turns a file's text into chunks with hashed ids. Spans picks the boundaries by language;
 * ChunkSpans then cuts each span into windows, drops the blank ones and records hashes, lines and
 * byte ranges. The ids build on one another: kind and path give the document id, which goes into
 * the chunk ids and, outside Go, into the symbol ids. ChunkSpans needs spans in ascending order
 * without overlap, because it counts lines in one forward pass.
 */
#include "knowledge/corpus/chunk.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::corpus {
namespace {

// The length is explicit because a view built from the literal alone would stop at the NUL and be
// empty.
constexpr std::string_view kNul("\0", 1);

std::string JoinWithNul(std::initializer_list<std::string_view> parts) {
  std::string joined;
  // A flag instead of joined.empty(): an empty first part must still be followed by its separator,
  // or ("", "a") would join to the same bytes as ("a").
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) joined += kNul;
    joined += part;
    first = false;
  }
  return joined;
}

// Go symbols belong to their package folder, others to their file.
std::string SymbolBase(std::string_view kind, std::string_view path, std::string_view language,
                       std::string_view document_id) {
  if (language != "go") return std::string(document_id);
  const size_t slash = path.rfind('/');
  // "pkg/store.go" hashes the folder "pkg", while "store.go" has no slash and hashes ".".
  return Hash(JoinWithNul({kind, slash == std::string_view::npos ? "." : path.substr(0, slash)}));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool Blank(std::string_view text) { return std::ranges::all_of(text, IsSpace); }

// False for an empty text; otherwise a blank line would count as an underline and turn the line
// above it into a heading.
bool OnlyOf(std::string_view text, char c) {
  return !text.empty() && text.find_first_not_of(c) == std::string_view::npos;
}

// The lines of a text, each with its line feed.
std::vector<std::string_view> SourceLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

std::vector<Span> BlockSpans(std::string_view text) {
  std::vector<Span> spans;
  const std::vector<std::string_view> lines = SourceLines(text);
  size_t open = 0;
  size_t offset = 0;
  std::string fence;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = Trim(lines[i]);
    const bool underlined = i + 1 < lines.size() && [&] {
      const std::string_view next = Trim(lines[i + 1]);
      return OnlyOf(next, '=') || OnlyOf(next, '-');
    }();
    const bool heading = t.starts_with('#') || (!t.empty() && underlined);
    char fence_char = 0;
    if (t.starts_with("```")) {
      fence_char = '`';
    } else if (t.starts_with("~~~")) {
      fence_char = '~';
    }
    // A blank line, heading or opening fence begins the next block and belongs to it: "a\n\nb\n"
    // gives "a\n" and "\nb\n". Inside a fence none of them cuts. The test open < offset prevents
    // an empty span at the start of the text or right after a closed fence.
    if (fence.empty() && (t.empty() || heading || fence_char != 0) && open < offset) {
      spans.push_back({.Start = open, .End = offset});
      open = offset;
    }
    bool closed = false;
    if (fence_char != 0) {
      if (!fence.empty()) {
        // The closing run must stand alone and be at least as long as the opening one: after
        // "```", a line "``" changes nothing and "````" closes.
        if (t.starts_with(fence) && OnlyOf(t, fence[0])) {
          fence.clear();
          closed = true;
        }
      } else {
        // Only the run of fence characters is kept, so "```sh" is remembered as "```".
        fence = std::string(t.substr(0, t.find_first_not_of(fence_char)));
      }
    }
    offset += lines[i].size();
    // Checked after offset has moved on, so the closing line still belongs to the fenced block.
    if (closed) {
      spans.push_back({.Start = open, .End = offset});
      open = offset;
    }
  }
  // The last block, which is also where a fence that is never closed ends up.
  if (open < text.size()) spans.push_back({.Start = open, .End = text.size()});
  return spans;
}

}  // namespace

std::string Hash(std::string_view bytes) { return "sha256:" + crypto::Sha256Hex(bytes); }

std::string DocumentID(std::string_view kind, std::string_view path) {
  return Hash(JoinWithNul({kind, path}));
}

std::vector<Span> Spans(std::string_view text, std::string_view language) {
  if (language == "go") return GoSpans(text);
  if (language == "markdown" || language == "text") return BlockSpans(text);
  return {{.Start = 0, .End = text.size()}};
}

std::vector<Chunk> ChunkSpans(std::string_view path, std::string_view kind, std::string_view language,
                              std::string_view text, const std::vector<Span>& spans) {
  const std::string document_id = DocumentID(kind, path);
  const std::string base = SymbolBase(kind, path, language, document_id);
  const std::string revision = Hash(text);
  std::map<std::string, int64_t> seen;
  std::vector<Chunk> chunks;
  // Line numbers are counted forwards once, since windows only move forwards.
  size_t counted = 0;
  int64_t line = 1;
  const auto line_at = [&](size_t offset) {
    line += std::count(text.begin() + counted, text.begin() + offset, '\n');
    counted = offset;
    return line;
  };
  for (const Span& span : spans) {
    size_t j = span.Start;
    while (j < span.End) {
      size_t pos = std::min(j + kMaxChunkBytes, span.End);
      if (pos < span.End) {
        // The window does not reach the end of the span, so it is shortened to end just after its
        // last line feed. Without one it backs up to the start of a character.
        const size_t feed = text.substr(j, pos - j).rfind('\n');
        if (feed != std::string_view::npos) {
          pos = j + feed + 1;
        } else {
          while (pos > j && utf8::IsContinuation(text[pos])) --pos;
        }
      }
      // A window of continuation bytes alone cannot be cut on a boundary; it is taken whole.
      if (pos == j) pos = std::min(j + kMaxChunkBytes, span.End);
      const std::string_view content = text.substr(j, pos - j);
      if (!Blank(content)) {
        Chunk chunk{.Content = std::string(content)};
        Evidence& evidence = chunk.Evidence;
        evidence.Path = std::string(path);
        evidence.Kind = std::string(kind);
        evidence.Language = std::string(language);
        evidence.DocumentID = document_id;
        evidence.SourceRevision = revision;
        evidence.ContentHash = Hash(content);
        const std::string key = JoinWithNul({document_id, kChunkPolicy, span.Symbol, evidence.ContentHash});
        // Equal pieces under one symbol share a key, so their order of appearance, 0, 1 and so on,
        // keeps their ids apart.
        evidence.ChunkID = Hash(JoinWithNul({key, std::to_string(seen[key]++)}));
        if (!span.Symbol.empty()) evidence.SymbolID = Hash(JoinWithNul({base, span.Symbol}));
        // Uses the same base as SymbolID, so it equals the id that the parent's own chunk carries.
        if (!span.Parent.empty()) evidence.ParentSymbolID = Hash(JoinWithNul({base, span.Parent}));
        evidence.StartLine = line_at(j);
        // The last byte, not pos: a closing line feed counts to the line it ends, and the next
        // call picks it up from there.
        evidence.EndLine = line_at(pos - 1);
        evidence.StartByte = static_cast<int64_t>(j);
        evidence.EndByte = static_cast<int64_t>(pos);
        evidence.ParentStart = static_cast<int64_t>(span.Start);
        evidence.ParentEnd = static_cast<int64_t>(span.End);
        chunks.push_back(std::move(chunk));
      }
      j = pos;
    }
  }
  return chunks;
}

}  // namespace qv::corpus
