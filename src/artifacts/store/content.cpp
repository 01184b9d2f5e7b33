/*
 * Cleans the logical paths of artifacts and decides what their bytes are. A content type comes
 * from the path's extension if the table knows it, and otherwise from the first bytes, tried in a
 * fixed order: HTML, XML, byte signatures, MP4, and last plain text or unknown. The functions keep
 * no state and do no input or output; the views they take have to live only for the call.
 */
#include "artifacts/store/content.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::artifacts::store {
namespace {

// The signatures, the tags and the search for control bytes all see no more than this many bytes.
constexpr size_t kSniffBytes = 512;

struct ExtensionType {
  std::string_view Extension;
  std::string_view Type;
};

// Extensions are in lower case and with their dot, since the caller lowers the path's extension
// before it compares.
constexpr auto kByExtension = std::to_array<ExtensionType>({
    {".md", "text/markdown; charset=utf-8"},
    {".markdown", "text/markdown; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".json", "application/json"},
    {".yml", "application/yaml"},
    {".yaml", "application/yaml"},
    {".diff", "text/x-diff; charset=utf-8"},
    {".patch", "text/x-diff; charset=utf-8"},
    {".mbox", "text/x-diff; charset=utf-8"},
});

// A byte pattern under a mask; an empty mask compares every byte whole.
struct Signature {
  // The mask, unless empty, has to be as long as the pattern. Where it is 0 the pattern has to be
  // 0 too, because the masked byte is compared with the pattern as it stands.
  std::string_view Pattern;
  std::string_view Mask;
  std::string_view Type;
  bool SkipWhitespace = false;
};

using namespace std::string_view_literals;

// The first match wins. The sv suffix keeps the NUL bytes, at which a plain C string would end. A
// literal is split where a letter such as the A of "AIFF" follows an escape, since \x would take
// it in as another hexadecimal digit.
constexpr auto kSignatures = std::to_array<Signature>({
    {"%PDF-"sv, ""sv, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"},
    {"OTTO"sv, ""sv, "font/otf"},
    {"ttcf"sv, ""sv, "font/collection"},
    {"wOFF"sv, ""sv, "font/woff"},
    {"wOF2"sv, ""sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"},
});

// The tags whose opening marks HTML, each followed by a blank or ">".
constexpr auto kHTMLTags = std::to_array<std::string_view>(
    {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
     "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"});

// The parameter is unsigned, so a byte from 0x80 up does not turn negative on the way in.
bool IsWhitespaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The control bytes that text never holds.
bool IsBinaryByte(unsigned char c) {
  // The gaps are deliberate values to let through: tab, line feed, form feed, carriage return and
  // 0x1B, the escape that starts terminal colours.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view SkipWhitespace(std::string_view data) {
  size_t at = 0;
  while (at < data.size() && IsWhitespaceByte(data[at])) ++at;
  // For data that is all blanks, at equals the size and the result is empty.
  return data.substr(at);
}

bool Matches(std::string_view data, const Signature& signature) {
  // The loop below reads a byte for each byte of the pattern, masked out or not, so shorter data
  // cannot match.
  if (data.size() < signature.Pattern.size()) return false;
  for (size_t i = 0; i < signature.Pattern.size(); ++i) {
    const auto mask = signature.Mask.empty() ? uint8_t{0xFF} : static_cast<uint8_t>(signature.Mask[i]);
    if ((static_cast<uint8_t>(data[i]) & mask) != static_cast<uint8_t>(signature.Pattern[i])) return false;
  }
  return true;
}

bool IsHTML(std::string_view data) {
  const std::string_view text = SkipWhitespace(data);
  return std::ranges::any_of(kHTMLTags, [&](std::string_view tag) {
    // A byte has to follow the tag: "<p>" is HTML, but "<p" at the end of the data is not.
    if (text.size() <= tag.size()) return false;
    if (!StartsWithFold(text, tag)) return false;
    // Keeps a short tag from matching a longer word: "<body>" begins with "<B", but the "o" after
    // it rules that tag out, and "<BODY" then matches.
    const char next = text[tag.size()];
    return next == ' ' || next == '>';
  });
}

// The ISO base media file format: a first box of type "ftyp" that names an "mp4" brand.
bool IsMP4(std::string_view data) {
  // Twelve bytes hold the box's size, its type and the first brand, four each.
  if (data.size() < 12) return false;
  // The step through uint8_t keeps a byte from 0x80 up from filling the higher bits with ones.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  // The size is big-endian: 00 00 00 18 gives 24.
  const uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // A box larger than the data is refused, which keeps the loop within bounds. As the caller cuts
  // the data to 512 bytes, a longer first box does not count as MP4.
  if (box > data.size() || box % 4 != 0 || box < 12 || data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each and are compared by their first three, so "mp41" and "mp42" both
  // match.
  for (size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // The minor version.
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

std::string SniffBytes(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffBytes));
  // HTML and XML come first and may follow blanks, while signatures have to start at the first
  // byte.
  if (IsHTML(data)) return "text/html; charset=utf-8";
  if (SkipWhitespace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Signature& signature : kSignatures) {
    if (Matches(data, signature)) return std::string(signature.Type);
  }
  if (IsMP4(data)) return "video/mp4";
  // Reached when nothing else matched. Empty data has no binary byte and so counts as text.
  if (std::ranges::none_of(data, [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace

std::string CleanLogicalPath(std::string_view path) {
  // Backslashes are turned before the cleaning, so that ".." is resolved between them as well.
  std::string cleaned = path::kSlash.Clean(ReplaceAll(Trim(path), "\\", "/"));
  // Cleaning a rooted path drops any ".." at its top, so "/../x" becomes "/x" and then "x". A
  // relative "a/../../b" becomes "../b" and is refused below.
  if (cleaned.starts_with('/')) cleaned.erase(0, 1);
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return {};
  return cleaned;
}

std::string SniffContentType(std::string_view logical_path, std::string_view data) {
  // A known extension settles the type without a look at the data, even if the bytes say
  // otherwise.
  const std::string extension = ToLower(path::kSlash.Ext(logical_path));
  for (const ExtensionType& known : kByExtension) {
    if (extension == known.Extension) return std::string(known.Type);
  }
  return SniffBytes(data);
}

bool IsBinary(std::string_view data) {
  // NUL is valid UTF-8 and needs its own search. The answer can differ from the sniffed type: the
  // bytes FF FE sniff as UTF-16 text but are not UTF-8, so they are binary here.
  return data.find('\0') != std::string_view::npos || !utf8::IsValid(data);
}

}  // namespace qv::artifacts::store
