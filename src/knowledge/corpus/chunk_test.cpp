/*
 * Checks the cutting rules and the ids through ChunkFile, with small sources whose expected
 * pieces, sizes and line numbers can be worked out by hand. The Go cases cover declarations, a
 * file that does not parse and a declaration longer than one window; the others cover long lines,
 * Markdown blocks and ids that survive an edit.
 */
#include "knowledge/corpus/chunk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace qv::corpus {
namespace {

std::vector<std::string> Texts(const std::vector<Chunk>& chunks) {
  std::vector<std::string> texts;
  for (const Chunk& chunk : chunks) texts.push_back(chunk.Content);
  return texts;
}

TEST(ChunkTest, GoFilesAreCutAlongTheirDeclarations) {
  const std::string source =
      "package store\n"
      "\n"
      "// Store keeps things.\n"
      "type Store struct{}\n"
      "\n"
      "func (s *Store) Put() {}\n"
      "\n"
      "type (\n"
      "\tA int\n"
      "\tB string\n"
      ")\n";
  const std::vector<Chunk> chunks = ChunkFile("pkg/store.go", "code", "go", source);
  // White space between declarations, such as that between the fields A and B of the group, forms
  // spans of its own and yields no chunk. A doc comment stays with its declaration.
  EXPECT_EQ(Texts(chunks), (std::vector<std::string>{
                               "package store\n\n", "// Store keeps things.\ntype Store struct{}",
                               "func (s *Store) Put() {}", "\n\ntype (\n\t", "A int", "B string", "\n)\n"}));
  const Evidence& put = chunks[2].Evidence;
  // The length 8 keeps the NUL inside the literal: 4 bytes of kind, the separator and 3 bytes of
  // folder.
  EXPECT_EQ(put.SymbolID, Hash(Hash(std::string("code\0pkg", 8)) + '\0' + "Store.Put"));
  EXPECT_EQ(put.ParentSymbolID, chunks[1].Evidence.SymbolID) << "the parent of a method is its type";
  // The blank span before Put has no chunk, yet its line feeds still count.
  EXPECT_EQ(put.StartLine, 6);
  EXPECT_EQ(put.EndLine, 6);

  // Symbols belong to the package folder, so the same method elsewhere in it has the same id.
  const std::vector<Chunk> other =
      ChunkFile("pkg/other.go", "code", "go", "package store\nfunc (s Store) Put() {}\n");
  // The receiver is a pointer in one file and a value in the other; both give "Store.Put".
  EXPECT_EQ(other[1].Evidence.SymbolID, put.SymbolID);
  EXPECT_NE(other[1].Evidence.DocumentID, put.DocumentID);
}

TEST(ChunkTest, AGoFileThatDoesNotParseIsCutBySizeAlone) {
  std::string source = "package p\n\nfunc F( {\n";
  for (int i = 0; i < 40; ++i) source += "\t// " + std::string(95, 'x') + "\n";
  const std::vector<Chunk> chunks = ChunkFile("p.go", "code", "go", source);
  ASSERT_EQ(chunks.size(), 3U);
  for (const Chunk& chunk : chunks) {
    EXPECT_TRUE(chunk.Evidence.SymbolID.empty());
    EXPECT_EQ(chunk.Evidence.ParentStart, 0);
    EXPECT_EQ(chunk.Evidence.ParentEnd, static_cast<int64_t>(source.size()));
    // This search also covers "parent_symbol_id", which contains the same text.
    EXPECT_EQ(json::Encode(chunk.Evidence).find("symbol_id"), std::string::npos);
  }
}

TEST(ChunkTest, ALongDeclarationIsCutAfterLineFeedsWithinItsBounds) {
  std::string body(4000, 'x');
  body.replace(0, 16, "func Long() { //");
  // Each line of 100 bytes starts as a comment and ends in a line feed, so the body still parses
  // as Go.
  for (size_t i = 100; i < 4000; i += 100) body.replace(i, 2, "//");
  for (size_t i = 99; i < 4000; i += 100) body[i] = '\n';
  body.replace(3998, 2, "\n}");
  const std::string source = "package p\n\n" + body + "\n";
  const std::vector<Chunk> chunks = ChunkFile("p.go", "code", "go", source);
  ASSERT_EQ(chunks.size(), 4U);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(chunks[i].Evidence.SymbolID, chunks[1].Evidence.SymbolID);
    // "package p" and two line feeds take 11 bytes, and the body runs 4000 bytes from there. The
    // line feed after it lies outside the span and makes no chunk.
    EXPECT_EQ(chunks[i].Evidence.ParentStart, 11);
    EXPECT_EQ(chunks[i].Evidence.ParentEnd, 4011);
  }
  EXPECT_EQ(chunks[1].Content.size(), 1500U);
  EXPECT_EQ(chunks[2].Content.size(), 1500U);
  EXPECT_EQ(chunks[3].Content.size(), 1000U);
}

TEST(ChunkTest, ALongLineIsCutOnCharacterBoundaries) {
  const std::string line = Repeat("é", 1500);  // 3000 bytes.
  const std::vector<Chunk> chunks = ChunkFile("a.py", "code", "python", line);
  ASSERT_EQ(chunks.size(), 2U);
  // Byte 1500 starts the 751st character, so the full window can be used.
  EXPECT_EQ(chunks[0].Content.size(), 1500U);
  EXPECT_EQ(chunks[0].Content + chunks[1].Content, line);

  const std::string odd = "x" + line;
  const std::vector<Chunk> shifted = ChunkFile("a.py", "code", "python", odd);
  // The extra byte shifts the characters to odd offsets. Byte 1500 is now the second half of one,
  // and the cut moves back to 1499.
  EXPECT_EQ(shifted[0].Content.size(), 1499U);
}

TEST(ChunkTest, DocumentsAreCutIntoBlocksOutsideFences) {
  const std::string text =
      "Title\n"
      "=====\n"
      "Intro.\n"
      "\n"
      "Same.\n"
      "\n"
      "Same.\n"
      "```sh\n"
      "# not a heading\n"
      "\n"
      "``\n"
      "```\n"
      "tail\n";
  const std::vector<Chunk> chunks = ChunkFile("README.md", "doc", "markdown", text);
  // The "#" line, the blank line and the shorter run "``" lie inside the fence and cut nothing.
  EXPECT_EQ(Texts(chunks), (std::vector<std::string>{"Title\n=====\nIntro.\n", "\nSame.\n", "\nSame.\n",
                                                     "```sh\n# not a heading\n\n``\n```\n", "tail\n"}));
  EXPECT_EQ(chunks[1].Evidence.ContentHash, chunks[2].Evidence.ContentHash);
  // Same text, same document: only the count of earlier equal chunks differs, 0 against 1.
  EXPECT_NE(chunks[1].Evidence.ChunkID, chunks[2].Evidence.ChunkID);
  EXPECT_EQ(chunks[3].Evidence.StartLine, 8);
  EXPECT_EQ(chunks[3].Evidence.EndLine, 12);
  EXPECT_TRUE(ChunkFile("notes.txt", "doc", "text", "\n\n  \n").empty());
}

TEST(ChunkTest, AnEditElsewhereKeepsTheIdsOfUnchangedChunks) {
  const std::vector<Chunk> before = ChunkFile("a.md", "doc", "markdown", "one\n\ntwo\n");
  const std::vector<Chunk> after = ChunkFile("a.md", "doc", "markdown", "zero\n\none\n\ntwo\n");
  ASSERT_EQ(after.size(), 3U);
  // Only the last block is compared. The first changes from "one\n" to "\none\n", since a blank
  // line belongs to the block after it, and so gets a new id.
  EXPECT_EQ(after[2].Evidence.ChunkID, before[1].Evidence.ChunkID);
  EXPECT_NE(after[2].Evidence.SourceRevision, before[1].Evidence.SourceRevision);
  // The block moves from byte 4 to byte 10.
  EXPECT_NE(after[2].Evidence.StartByte, before[1].Evidence.StartByte);
}

}  // namespace
}  // namespace qv::corpus
