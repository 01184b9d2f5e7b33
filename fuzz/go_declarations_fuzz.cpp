// The input is a Go source file, which the corpus cuts along its top-level declarations.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "context/repomap/symbols.h"
#include "fuzz/harness.h"
#include "knowledge/corpus/chunk.h"
#include "platform/goparse/goparse.h"

namespace qv::fuzz {
namespace {

// Checks that declarations come in source order without overlap, with a doc comment counted as
// part of its declaration. Text for which Parse gives no result is skipped, so bad Go is no
// failure.
void CheckDeclarations(std::string_view source) {
  const std::optional<std::vector<goparse::Decl>> decls = goparse::Parse(source);
  if (!decls) return;
  // End of the previous declaration. A start below it, doc comment included, would mean that two
  // declarations share bytes: after one that ends at 40, the next may start at 40 but not at 39.
  size_t after = 0;
  for (const goparse::Decl& decl : *decls) {
    const size_t start = decl.Doc.value_or(decl.Start);
    Require(start >= after && start <= decl.Start && decl.Start < decl.End && decl.End <= source.size());
    for (const goparse::TypeSpec& type : decl.Types) {
      const size_t from = type.Doc.value_or(type.NameStart);
      Require(from <= type.NameStart && type.NameStart < type.End && type.End <= decl.End);
      Require(source.substr(type.NameStart).starts_with(type.Name) && !type.Name.empty());
    }
    // Only functions and methods must carry a name here; other kinds go without this check.
    if (decl.Kind == goparse::DeclKind::kFunc || decl.Kind == goparse::DeclKind::kMethod) {
      Require(!decl.Name.empty() && source.substr(decl.Start, decl.End - decl.Start).contains(decl.Name));
    }
    after = decl.End;
  }
}

// Spans cover the text in order, and chunks are the text's own bytes within them.
void CheckChunks(std::string_view text, std::string_view language) {
  const std::vector<corpus::Span> spans = corpus::Spans(text, language);
  size_t covered = 0;
  for (const corpus::Span& span : spans) {
    // No gap and no overlap: spans 0-10 and 10-25 pass for 25 bytes of text, 0-10 and 11-25 do
    // not. An empty span is let through only for empty text.
    Require(span.Start == covered && (span.Start < span.End || text.empty()));
    covered = span.End;
  }
  Require(covered == text.size());

  const bool is_utf8 = utf8::IsValid(text);
  int64_t last_end = 0;
  for (const corpus::Chunk& chunk : corpus::ChunkSpans("pkg/file.go", "code", language, text, spans)) {
    const corpus::Evidence& at = chunk.Evidence;
    Require(0 <= at.ParentStart && at.ParentStart <= at.StartByte && at.StartByte < at.EndByte &&
            at.EndByte <= at.ParentEnd && at.ParentEnd <= static_cast<int64_t>(text.size()));
    // Unlike spans, chunks may leave bytes out between them, but may not overlap or go back.
    Require(at.StartByte >= last_end && chunk.Content.size() <= corpus::kMaxChunkBytes);
    RequireEqual(chunk.Content, text.substr(at.StartByte, at.EndByte - at.StartByte));
    Require(at.ContentHash == corpus::Hash(chunk.Content) && at.StartLine <= at.EndLine);
    // A cut inside a multi-byte character would make a chunk of valid text invalid.
    Require(!is_utf8 || utf8::IsValid(chunk.Content));
    last_end = at.EndByte;
  }
}

}  // namespace

void Run(std::string_view input) {
  CheckDeclarations(input);
  CheckChunks(input, "go");
  CheckChunks(input, "markdown");
  if (const repomap::Language* go = repomap::LanguageOf("file.go")) {
    Require(repomap::ExtractSymbols(*go, input).size() <= 30);
  }
}

}  // namespace qv::fuzz
