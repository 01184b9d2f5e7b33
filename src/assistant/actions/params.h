#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace qv::db {
class Execer;
}

// The actions that the Ask agent may propose, their parameters and their checks.
namespace qv::actions {

using Params = json::Object;

// A parameter as text: null is empty, a text is trimmed, anything else is printed and trimmed.
std::string Pstr(const json::Value& value);

// The parameter `key` when it is a text, as given; otherwise empty.
std::string TextParam(const Params& params, std::string_view key);

// A parameter as a whole number, and whether it was given. A text that is not a number gives -1, so that it
// fails every positivity or range test instead of counting as absent; a fraction is truncated.
struct Number {
  int64_t Value = 0;
  bool Present = false;
};
Number Num(const json::Value& value);

// The trimmed text in double quotes, cut to 60 characters with "…".
std::string ShortQuoted(std::string_view text);

// A vendor's id for one of its usual names ("claude", "codex", ...), lower-cased.
std::string FanOutVendor(std::string_view text);

// The kinds the worker performs, in byte order, and the risk of each: "low", "medium" or "high".
std::span<const std::string_view> Kinds();
std::optional<std::string_view> Risk(std::string_view kind);

// The parameters of a kind that the operator may change on approval, and that are forwarded. Nothing for an
// unknown kind.
std::optional<std::span<const std::string_view>> EditableParams(std::string_view kind);

// Whether the kind with these parameters may be proposed, approved or run. The error is worded for the agent
// and the operator. A skill draft is checked against the libraries that the database lists, when there is
// one.
Status ValidateAction(const Context& ctx, db::Execer* db, std::string_view kind, const Params& params);

}  // namespace qv::actions
