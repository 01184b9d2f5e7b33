/*
 * Cuts HTML into tokens and converts between plain text and character references. The tokenizer
 * keeps the unread input as a view and takes each token off its front; Next looks at the first
 * characters to choose between text, tag and comment. Besides that view, the state carried from
 * one token to the next is the name of a raw element: ReadTag sets it, and the following call of
 * Next takes the content up to the matching end tag before it looks for markup again. The dialect
 * decides what counts as markup and which references are decoded.
 */
#include "base/html.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::html {
namespace {

constexpr size_t kNowhere = std::string_view::npos;
constexpr std::string_view kSpaces = " \t\n\f\r";
constexpr std::string_view kNameEnds = " \t\n\f\r/>";

struct Entity {
  std::string_view Name;
  std::string_view Text;
};

// FindEntity halves this table in its search, so the included rows must be sorted by Name in byte
// order. A name that ends in ";" includes it.
constexpr Entity kEntities[] = {
#include "base/html_entities.inc"
};
constexpr size_t kLongestNameWithoutSemicolon = 6;

// The numbers 0x80 to 0x9F are read as Windows-1252.
constexpr std::u32string_view kWindows1252 = U"€\x81‚ƒ„…†‡ˆ‰Š‹Œ\x8DŽ\x8F\x90‘’“”•–—˜™š›œ\x9DžŸ";
// ReadNumeric indexes the string with 0x00 to 0x1F, so it needs exactly one character for each
// number.
static_assert(kWindows1252.size() == 0x20);

// Size counts the characters after the "&" that Text replaces.
struct Reference {
  std::string Text;
  size_t Size = 0;
};

size_t LeadingCount(std::string_view text, bool (*in_class)(char)) {
  return static_cast<size_t>(std::ranges::find_if_not(text, in_class) - text.begin());
}

// `text` begins at the "#".
std::optional<Reference> ReadNumeric(std::string_view text) {
  const bool hex = text.starts_with("#x") || text.starts_with("#X");
  const size_t begin = hex ? 2 : 1;
  const size_t digits = LeadingCount(text.substr(begin), hex ? ascii::IsHexDigit : ascii::IsDigit);
  // "&#" and "&#x;" hold no digits and stay as they are.
  if (digits == 0) return std::nullopt;

  // A number that ParseUint cannot read counts as 0, so it ends up as the replacement character
  // just as "&#0;" does.
  const uint64_t code = ParseUint(text.substr(begin, digits), hex ? 16 : 10).value_or(0);
  char32_t rune = code == 0 || code > 0x10FFFF ? utf8::kReplacement : static_cast<char32_t>(code);
  // "&#150;" is 0x96, so it takes the character at index 0x16, an en dash.
  if (rune >= 0x80 && rune <= 0x9F) rune = kWindows1252[rune - 0x80];
  const size_t end = begin + digits;
  // The semicolon is optional: "#65;" has size 4, while "#66c" has size 3 and leaves the "c" as
  // text.
  return Reference{utf8::Encode(rune), text.substr(end).starts_with(';') ? end + 1 : end};
}

std::optional<Reference> FindEntity(std::string_view name) {
  const Entity* entity = std::ranges::lower_bound(kEntities, name, {}, &Entity::Name);
  if (entity == std::end(kEntities) || entity->Name != name) return std::nullopt;
  return Reference{std::string(entity->Text), name.size()};
}

// The longest name wins: "&notin;" is one sign, and "&notit;" is the sign for "not" before "it;".
std::optional<Reference> ReadNamed(std::string_view text) {
  const size_t letters = LeadingCount(text, ascii::IsAlnum);
  // One character beyond the letters takes in the ";" if there is one. For "notit;" this lookup
  // fails, and the loop below tries "notit" and "noti" before it finds "not".
  std::optional<Reference> found = FindEntity(text.substr(0, letters + 1));
  for (size_t size = std::min(letters, kLongestNameWithoutSemicolon); !found && size > 0; --size) {
    found = FindEntity(text.substr(0, size));
  }
  return found;
}

std::string NormalizeLineEnds(std::string_view text) {
  return ReplaceEach(text, {{"\r\n", "\n"}, {"\r", "\n"}});
}

bool IsStandardElement(std::string_view name) {
  static const std::vector<std::string_view> kElements = Fields(
      "a abbr acronym address area article aside audio b base bdi bdo big blockquote body br button canvas "
      "caption center cite code col colgroup data datalist dd del details dfn dialog div dl dt em embed "
      "fieldset figcaption figure font footer form h1 h2 h3 h4 h5 h6 head header hgroup hr html i iframe img "
      "input ins kbd label legend li link main map mark math menu meta meter nav noscript object ol optgroup "
      "option output p param picture pre progress q rp rt ruby s samp script search section select slot "
      "small source span strike strong style sub summary sup svg table tbody td template textarea tfoot th "
      "thead time title tr track tt u ul var video wbr");
  return Contains(kElements, ascii::ToLower(name));
}

// `text` begins with "<".
bool StartsStandardMarkup(std::string_view text) {
  if (text.starts_with("<!--") || StartsWithFold(text, "<!doctype")) return true;
  const std::string_view tag = TrimPrefix(text.substr(1), "/");
  const std::string_view name = tag.substr(0, LeadingCount(tag, ascii::IsAlnum));
  const std::string_view after = tag.substr(name.size());
  // The name has to end like that of a tag: in "<in.txt >" the letters stop at ".", so it is text,
  // and so is a name that the input ends in.
  const bool name_ends = after.starts_with('>') || after.starts_with("/>") ||
                         (!after.empty() && kSpaces.contains(after.front()));
  return name_ends && IsStandardElement(name);
}

// A "<" before anything else is plain text, as in "a < b".
bool StartsMarkup(std::string_view text, Dialect dialect) {
  // StartsTag reads the second character, and after "</" the third, without a check of its own.
  // These size conditions make sure that they exist.
  if (text.size() < 2 || text[0] != '<') return false;
  if (dialect == Dialect::kMaybePlainText) return StartsStandardMarkup(text);
  return ascii::IsLetter(text[1]) || text[1] == '!' || text[1] == '?' || (text[1] == '/' && text.size() > 2);
}

// `markup` must have passed StartsMarkup. "</>" passes it but is no tag, so Next reads it as a
// comment.
bool StartsTag(std::string_view markup) {
  return ascii::IsLetter(markup[1]) || (markup[1] == '/' && ascii::IsLetter(markup[2]));
}

bool HoldsRawText(std::string_view element) {
  return IsOneOf(element, {"iframe", "noembed", "noframes", "noscript", "plaintext", "script", "style",
                           "textarea", "title", "xmp"});
}

// The position of the end tag of `element`, which must be in lower case because only the text is
// folded. The name has to be followed by a space, "/" or ">", so "</scriptx>" does not end a
// script.
size_t FindEndTag(std::string_view text, std::string_view element) {
  for (size_t at = text.find("</"); at != kNowhere; at = text.find("</", at + 2)) {
    const size_t name_end = at + 2 + element.size();
    if (name_end < text.size() && kNameEnds.contains(text[name_end]) &&
        ascii::ToLower(text.substr(at + 2, element.size())) == element) {
      return at;
    }
  }
  return kNowhere;
}

// The size of the attribute that `tag` begins with; npos when the input ends inside it.
size_t AttributeSize(std::string_view tag) {
  // The search starts at 1, so the size is at least 1 and the loop in ReadTag always advances.
  // Without a "=" the attribute ends where the next thing in the tag begins.
  size_t at = tag.find_first_not_of(kSpaces, tag.find_first_of(" \t\n\f\r/>=", 1));
  if (at == kNowhere || tag[at] != '=') return at;
  at = tag.find_first_not_of(kSpaces, at + 1);
  if (at == kNowhere) return at;
  // A "/" does not end an unquoted value: in "href=/x/>" the value is "/x/", and the tag is not
  // self-closing.
  if (tag[at] != '"' && tag[at] != '\'') return tag.find_first_of(" \t\n\f\r>", at);
  const size_t closing_quote = tag.find(tag[at], at + 1);
  return closing_quote == kNowhere ? kNowhere : closing_quote + 1;
}

// The size of a comment that begins with "<!--". Its dashes may serve twice, as in "<!-->".
size_t CommentSize(std::string_view text) {
  // The search starts at the opening dashes, so "<!-->" matches at 2 and has size 5. "!>" closes
  // only after dashes of its own, from 4 on. An unclosed comment takes all that is left.
  for (size_t at = text.find("--", 2); at != kNowhere; at = text.find("--", at + 1)) {
    const std::string_view after = text.substr(at + 2);
    if (after.starts_with('>')) return at + 3;
    if (at >= 4 && after.starts_with("!>")) return at + 4;
  }
  return text.size();
}

// `text` begins after the "&".
std::optional<Reference> ReadReference(std::string_view text, Dialect dialect) {
  std::optional<Reference> reference = text.starts_with('#') ? ReadNumeric(text) : ReadNamed(text);
  if (reference && dialect == Dialect::kMaybePlainText && text[reference->Size - 1] != ';') {
    return std::nullopt;
  }
  return reference;
}

std::string DecodeReferences(std::string_view text, Dialect dialect) {
  std::string decoded;
  while (true) {
    const auto [plain, rest, found] = Cut(text, "&");
    decoded += plain;
    if (!found) return decoded;
    // An "&" that begins no reference is kept, and reading goes on right behind it. Decoded text
    // is not looked at again, so "&amp;lt;" gives "&lt;".
    const Reference reference = ReadReference(rest, dialect).value_or(Reference{"&", 0});
    decoded += reference.Text;
    text = rest.substr(reference.Size);
  }
}

}  // namespace

std::string Escape(std::string_view text) {
  return ReplaceEach(text, {{"&", "&amp;"}, {"'", "&#39;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&#34;"}});
}

std::string Unescape(std::string_view text) { return DecodeReferences(text, Dialect::kHtml); }

std::optional<Token> Tokenizer::Next() {
  if (!raw_element_.empty()) {
    // The name is cleared before the content is read, so the next call goes on with the end tag.
    // Empty content, as in "<style></style>", gives no token, and the end tag is read at once.
    Token content = ReadRawText(std::exchange(raw_element_, {}));
    if (!content.Data.empty()) return content;
  }
  if (rest_.empty()) return std::nullopt;
  if (!StartsMarkup(rest_, dialect_)) return ReadText();
  return StartsTag(rest_) ? ReadTag() : ReadComment();
}

// Cuts up to `size` characters off the input. A size past the end, npos included, takes all that
// is left, which the callers use when a search finds nothing.
std::string_view Tokenizer::Take(size_t size) {
  const std::string_view taken = rest_.substr(0, size);
  rest_.remove_prefix(taken.size());
  return taken;
}

Token Tokenizer::ReadText() {
  size_t end = rest_.find('<');
  while (end != kNowhere && !StartsMarkup(rest_.substr(end), dialect_)) end = rest_.find('<', end + 1);
  // Line ends come first: a carriage return written as "&#13;" is decoded afterwards and stays.
  return {TokenKind::kText, DecodeReferences(NormalizeLineEnds(Take(end)), dialect_)};
}

Token Tokenizer::ReadRawText(std::string_view element) {
  const std::string text =
      NormalizeLineEnds(Take(element == "plaintext" ? kNowhere : FindEndTag(rest_, element)));
  // Of the raw elements, only textarea and title have their references decoded; in a script
  // "&amp;" stays as written.
  return {TokenKind::kText, IsOneOf(element, {"textarea", "title"}) ? Unescape(text) : text};
}

Token Tokenizer::ReadComment() {
  // Anything but "<!--" ends at the first ">". Without one the size is one too large, which Take
  // allows.
  Take(rest_.starts_with("<!--") ? CommentSize(rest_) : Cut(rest_, ">").Before.size() + 1);
  return {TokenKind::kComment, {}};
}

std::optional<Token> Tokenizer::ReadTag() {
  const std::string_view from_tag = rest_;
  const bool closing = rest_[1] == '/';
  Take(closing ? 2 : 1);
  std::string name = ascii::ToLower(Take(rest_.find_first_of(kNameEnds)));

  bool self_closing = false;
  bool has_attributes = false;
  while (!rest_.empty() && rest_.front() != '>') {
    // Set anew for each piece, so it holds only if the "/" comes directly before the ">": true for
    // "<hr />", false for "<hr / >".
    self_closing = rest_.front() == '/';
    const bool attribute = !kNameEnds.contains(rest_.front());
    has_attributes = has_attributes || attribute;
    Take(attribute ? AttributeSize(rest_) : 1);
  }
  // No ">" is left, so the input ended inside the tag. The rest is empty by now, and further calls
  // return nothing as well.
  if (Take(1).empty()) {
    if (dialect_ == Dialect::kHtml) return std::nullopt;
    return Token{TokenKind::kText, DecodeReferences(NormalizeLineEnds(from_tag), dialect_)};
  }

  if (closing) return Token{TokenKind::kEndTag, std::move(name), has_attributes};
  // This holds for "<script/>" too: the slash does not keep what follows from being read as text.
  if (HoldsRawText(name)) raw_element_ = name;
  return Token{self_closing ? TokenKind::kSelfClosingTag : TokenKind::kStartTag, std::move(name),
               has_attributes};
}

}  // namespace qv::html
