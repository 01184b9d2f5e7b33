/*
 * Checks path cleaning, type sniffing and the test for binary data, mostly by tables of inputs and
 * expected results. Each failure prints the input or path of its row.
 */
#include "artifacts/store/content.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::artifacts::store {
namespace {

TEST(CleanLogicalPathTest, KeepsRelativePathsAndRefusesThoseThatLeadOut) {
  // An empty result means refused. The rows pair near cases: "/../x" is rooted and stays inside as
  // "x", while "../x" leads out.
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"  docs\\plan.md ", "docs/plan.md"},
      {"/a//b/", "a/b"},
      {"a/./b/../c", "a/c"},
      {"\\dir\\file.txt", "dir/file.txt"},
      {"/x", "x"},
      {"a/../../b", ""},
      {"..", ""},
      {"../x", ""},
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"/..", ""},
      {"/../x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLogicalPath(c.In), c.Out) << c.In;
}

TEST(SniffContentTypeTest, TheExtensionDecidesForTextFormatsAndTheBytesForTheRest) {
  // The first row gives PNG bytes to a ".MD" name, and the name wins. Rows with NUL bytes pass an
  // explicit length, without which the string would end at the first NUL. "coloured" and "mixed"
  // differ in one control byte: 0x1B passes as text, 0x1C does not.
  const struct {
    std::string Path;
    std::string Data;
    std::string Type;
  } cases[] = {
      {"notes.MD", "\x89PNG\r\n\x1a\n", "text/markdown; charset=utf-8"},
      {"a/b.log", "", "text/plain; charset=utf-8"},
      {"t.csv", "a,b", "text/csv; charset=utf-8"},
      {"x.JSON", "{}", "application/json"},
      {"c.yml", "", "application/yaml"},
      {"p.mbox", "", "text/x-diff; charset=utf-8"},
      {"README", "plain words\n", "text/plain; charset=utf-8"},
      {"shot.bin", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
      {"photo", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"doc", "%PDF-1.7", "application/pdf"},
      {"page", "  <!doctype html><p>hi", "text/html; charset=utf-8"},
      {"page2", "<p>", "text/html; charset=utf-8"},
      {"feed", "<?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"bundle", std::string("PK\x03\x04\0\0", 6), "application/zip"},
      {"blob", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"coloured", "text then \x1b[0m colour", "text/plain; charset=utf-8"},
      {"mixed", "text then \x1c", "application/octet-stream"},
      {"wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {"clip",
       std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp41isom",
                   24),
       "video/mp4"},
      {"utf8", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.Path, c.Data), c.Type) << c.Path;
}

TEST(SniffContentTypeTest, OnlyTheFirst512BytesAreSniffed) {
  // The letters fill the 512 bytes exactly, so the first control byte lies just past what is
  // sniffed.
  std::string text(512, 'a');
  text += std::string(10, '\x01');
  EXPECT_EQ(SniffContentType("long", text), "text/plain; charset=utf-8");
}

TEST(IsBinaryTest, NulOrInvalidUTF8MakesBinary) {
  EXPECT_FALSE(IsBinary(""));
  // Letters of more than one byte are still text.
  EXPECT_FALSE(IsBinary("grüße\n"));
  // The length of 3 keeps the NUL and the "b" after it; without it the string would be just "a".
  EXPECT_TRUE(IsBinary(std::string("a\0b", 3)));
  EXPECT_TRUE(IsBinary("\xff\xfe"));
}

}  // namespace
}  // namespace qv::artifacts::store
