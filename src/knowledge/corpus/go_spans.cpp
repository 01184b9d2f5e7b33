/*
 * Cuts Go source into consecutive spans along its top-level declarations, naming functions,
 * methods and single types. A cursor marks the end of the last span; whatever lies between it and
 * the next declaration becomes an unnamed span, so no text is lost.
 */
#include <utility>

#include "knowledge/corpus/chunk.h"
#include "platform/goparse/goparse.h"

namespace qv::corpus {
namespace {

// Adds the text before `span` as a span of its own, then the span.
void Add(std::vector<Span>& spans, size_t& cursor, Span span) {
  if (cursor < span.Start) spans.push_back({.Start = cursor, .End = span.Start});
  cursor = span.End;
  spans.push_back(std::move(span));
}

}  // namespace

std::vector<Span> GoSpans(std::string_view text) {
  const std::optional<std::vector<goparse::Decl>> decls = goparse::Parse(text);
  // Source that does not parse stays one unnamed span.
  if (!decls) return {{.Start = 0, .End = text.size()}};
  std::vector<Span> spans;
  size_t cursor = 0;
  for (const goparse::Decl& decl : *decls) {
    // A group of several types gives one span for each; "type (" falls into an unnamed gap.
    if (decl.Kind == goparse::DeclKind::kType && decl.Grouped && decl.Types.size() >= 2) {
      for (const goparse::TypeSpec& type : decl.Types) {
        Add(spans, cursor,
            {.Start = type.Doc.value_or(type.NameStart), .End = type.End, .Symbol = type.Name});
      }
      continue;
    }
    Span span{.Start = decl.Doc.value_or(decl.Start), .End = decl.End};
    if (decl.Kind == goparse::DeclKind::kFunc) {
      span.Symbol = decl.Name;
    } else if (decl.Kind == goparse::DeclKind::kMethod) {
      // A method Run on Server becomes "Server.Run" with parent "Server".
      span.Symbol = decl.Receiver + "." + decl.Name;
      span.Parent = decl.Receiver;
    } else if (decl.Kind == goparse::DeclKind::kType && decl.Specs == 1) {
      span.Symbol = decl.Types.front().Name;
    }
    Add(spans, cursor, std::move(span));
  }
  if (cursor < text.size()) spans.push_back({.Start = cursor, .End = text.size()});
  return spans;
}

}  // namespace qv::corpus
