#include "platform/strutil/html_text.h"

#include "base/collections.h"
#include "base/html.h"
#include "base/text.h"

namespace qv::strutil {
namespace {

bool EndsLine(const html::Token& tag) {
  if (IsOneOf(tag.Data, {"br", "li", "tr"})) return tag.Kind != html::TokenKind::kEndTag;
  return IsOneOf(tag.Data, {"p", "div", "pre", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol",
                            "table", "hr"});
}

std::string TidyLines(std::string_view text) {
  std::string tidy;
  bool after_blank = false;
  for (std::string_view line : Split(text, "\n")) {
    const bool blank = IsBlank(line);
    if (!blank) tidy.append(after_blank ? "\n\n" : "\n").append(TrimRight(line, " \t\r"));
    after_blank = blank;
  }
  return std::string(Trim(tidy));
}

}  // namespace

std::string HTMLToText(std::string_view fragment) {
  return TidyLines(StripMarkup(fragment, html::Dialect::kHtml, EndsLine));
}

std::string StripMarkup(std::string_view fragment, html::Dialect dialect,
                        bool (*ends_line)(const html::Token& tag)) {
  std::string text;
  html::Tokenizer tokenizer(fragment, dialect);
  while (const std::optional<html::Token> token = tokenizer.Next()) {
    if (token->Kind == html::TokenKind::kText) {
      text += token->Data;
    } else if (ends_line(*token)) {
      text += '\n';
    }
  }
  return text;
}

}  // namespace qv::strutil
