#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"

// XML as a stream of tokens. Nothing outside the document is loaded, and its own entities are not expanded.
namespace qv::xml {

enum class TokenKind { kStart, kEnd, kText };

struct Token {
  TokenKind Kind = TokenKind::kText;
  std::string_view Data;  // An element's name without its prefix, or decoded text. Valid during the call.
};

// An empty element is a start and an end. Fails for a document that is not well-formed, possibly after some
// of its tokens were visited.
Status Scan(std::string_view document, const std::function<void(const Token&)>& visit);

}  // namespace qv::xml
