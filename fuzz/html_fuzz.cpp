// The input is a fragment of HTML.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/html.h"
#include "base/utf8.h"
#include "fuzz/harness.h"
#include "platform/strutil/html_text.h"

namespace qv::fuzz {
namespace {

void CheckTokens(std::string_view input, html::Dialect dialect) {
  const bool is_utf8 = utf8::IsValid(input);
  html::Tokenizer tokenizer(input, dialect);
  size_t count = 0;
  while (const auto token = tokenizer.Next()) {
    // Every token must use up input, so N bytes give at most N tokens; a tokenizer that stood
    // still would trip this instead of looping for ever.
    Require(++count <= input.size());
    Require(!is_utf8 || utf8::IsValid(token->Data));
  }
}

void CheckEscaping(std::string_view text) {
  const std::string escaped = html::Escape(text);
  RequireEqual(html::Unescape(escaped), text);
  // Escaped text must hold no markup, so any other kind of token here means that Escape let some
  // through.
  html::Tokenizer tokenizer(escaped);
  while (const auto token = tokenizer.Next()) Require(token->Kind == html::TokenKind::kText);
}

}  // namespace

void Run(std::string_view input) {
  CheckTokens(input, html::Dialect::kHtml);
  CheckTokens(input, html::Dialect::kMaybePlainText);
  CheckEscaping(input);
  Require(!strutil::HTMLToText(input).contains("\n\n\n"));
}

}  // namespace qv::fuzz
