#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// How a corpus file is cut into chunks, and the identity and location that each chunk carries. Chunks follow
// the file's structure (Go declarations, Markdown and text blocks, otherwise the whole file), are at most
// 1500 bytes and never overlap. A chunk id does not depend on where the chunk lies, so an edit elsewhere in
// a file leaves the ids of its unchanged chunks as they were.
namespace qv::corpus {

// Stored with every generation; a change of the rules needs a new name.
inline constexpr std::string_view kChunkPolicy = "boundaries-v1-byte3-500";

inline constexpr size_t kMaxChunkBytes = 1500;

// "sha256:" and the hex SHA-256 of the bytes.
std::string Hash(std::string_view bytes);

struct Evidence {
  std::string Path;
  std::string Kind;
  std::string Language;
  std::string ChunkID;
  std::string DocumentID;
  std::string SourceRevision;  // Hash of the whole file.
  std::string ContentHash;     // Hash of the chunk.
  std::string Policy{kChunkPolicy};
  std::string SymbolID;
  std::string ParentSymbolID;
  int64_t StartLine = 0;  // Lines count from 1, of the chunk's first and last byte.
  int64_t EndLine = 0;
  int64_t StartByte = 0;
  int64_t EndByte = 0;      // Exclusive.
  int64_t ParentStart = 0;  // The boundary span that holds the chunk.
  int64_t ParentEnd = 0;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("kind", self.Kind);
    field("language", self.Language);
    field("chunk_id", self.ChunkID);
    field("document_id", self.DocumentID);
    field("source_revision", self.SourceRevision);
    field("content_hash", self.ContentHash);
    field("chunk_policy", self.Policy);
    field("symbol_id", self.SymbolID, json::kOmitEmpty);
    field("parent_symbol_id", self.ParentSymbolID, json::kOmitEmpty);
    field("start_line", self.StartLine);
    field("end_line", self.EndLine);
    field("start_byte", self.StartByte);
    field("end_byte", self.EndByte);
    field("parent_start_byte", self.ParentStart);
    field("parent_end_byte", self.ParentEnd);
  }
};

// The identity of a file's text under its kind and path.
std::string DocumentID(std::string_view kind, std::string_view path);

// One boundary of a file: [Start, End) and the name declared there.
struct Span {
  size_t Start = 0;
  size_t End = 0;
  std::string Symbol;
  std::string Parent;  // The type of a method.
};

struct Chunk {
  corpus::Evidence Evidence;
  std::string Content;
};

// Spans that cover the text from its first to its last byte, in order.
std::vector<Span> Spans(std::string_view text, std::string_view language);

// The spans of a Go file along its top-level declarations; one span of the whole file when it does not
// parse.
std::vector<Span> GoSpans(std::string_view text);

// Cuts each span into windows of at most kMaxChunkBytes, after a line feed where there is one, never inside
// a character. Pieces of white space alone are no chunk.
std::vector<Chunk> ChunkSpans(std::string_view path, std::string_view kind, std::string_view language,
                              std::string_view text, const std::vector<Span>& spans);

inline std::vector<Chunk> ChunkFile(std::string_view path, std::string_view kind, std::string_view language,
                                    std::string_view text) {
  return ChunkSpans(path, kind, language, text, Spans(text, language));
}

}  // namespace qv::corpus
