// HTML at the level of tokens: no tree is built, and no input is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::html {

// Writes & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string Escape(std::string_view text);

// Decodes the named and numeric character references of the HTML standard; anything else stays.
std::string Unescape(std::string_view text);

enum class TokenKind { kText, kStartTag, kEndTag, kSelfClosingTag, kComment };

struct Token {
  TokenKind Kind = TokenKind::kText;
  // Text with its references decoded and its line ends as "\n", or a tag's name in lower case. Empty
  // for a comment; a doctype and a processing instruction count as comments.
  std::string Data;
  bool HasAttributes = false;  // Of a tag.
};

enum class Dialect {
  kHtml,
  // For input that may be plain text, such as a shell command. Only comments, doctypes, complete tags of
  // standard elements and references that end in ";" are markup; "<in.txt >" and "&copy=1" are text.
  kMaybePlainText,
};

// Splits a fragment as a browser does. The content of script, style, textarea and their like is one
// text token, and a tag that the input ends in is dropped. The input must outlive the tokenizer.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, Dialect dialect = Dialect::kHtml)
      : rest_(input), dialect_(dialect) {}

  // Nothing at the end of the input.
  std::optional<Token> Next();

  // Reads what follows the start tag just returned as markup, though that element holds text in HTML: inside
  // svg and math, a style, a title or a script holds elements.
  void ReadContentAsMarkup() { raw_element_.clear(); }

  // Whether what follows the start tag just returned is read as text.
  bool ReadsRawText() const { return !raw_element_.empty(); }

  // How much of the input is still to be read.
  size_t Left() const { return rest_.size(); }

 private:
  std::string_view Take(size_t size);
  Token ReadText();
  Token ReadRawText(std::string_view element);
  Token ReadComment();
  std::optional<Token> ReadTag();

  std::string_view rest_;
  Dialect dialect_;
  std::string raw_element_;  // Set between a start tag and content that holds no markup.
};

}  // namespace qv::html
