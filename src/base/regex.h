// Regular expressions in RE2 syntax. Matching takes linear time and constant stack on any input.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"

namespace qv {

// One match and its groups; group 0 is the whole match. It refers to the searched text, and keeps that
// text alive if it was a temporary string.
class RegexMatch {
 public:
  // The text of a group; empty when the group took no part in the match.
  std::string_view operator[](size_t group) const;
  std::string Str(size_t group = 0) const { return std::string((*this)[group]); }

  bool Has(size_t group) const { return group < spans_.size() && spans_[group].Begin != kAbsent; }

  // Byte offsets in the searched text; npos for a group that took no part.
  size_t Begin(size_t group = 0) const { return spans_.at(group).Begin; }
  size_t End(size_t group = 0) const { return spans_.at(group).End; }

  // The number of groups, group 0 included.
  size_t size() const { return spans_.size(); }

 private:
  friend class Regex;

  static constexpr size_t kAbsent = std::string_view::npos;
  struct Span {
    size_t Begin = kAbsent;
    size_t End = kAbsent;
  };

  std::string_view text_;
  std::shared_ptr<const std::string> owner_;
  std::vector<Span> spans_;
};

// A compiled pattern: immutable, cheap to copy, safe to share between threads. A search looks anywhere
// in the text unless the pattern is anchored, and sees each invalid byte as one U+FFFD.
//
//   static const Regex kSetting(R"(^(\w+)=(.*)$)");
//   if (auto match = kSetting.Find(line)) Set((*match)[1], (*match)[2]);
class Regex {
 public:
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  // For patterns written in the source: a bad one is a bug, and throws.
  explicit Regex(std::string_view pattern);

  // For patterns that come from outside.
  static Result<Regex> Compile(std::string_view pattern);

  // A pattern that matches exactly `text`.
  static std::string QuoteMeta(std::string_view text);

  const std::string& Pattern() const;

  bool Matches(std::string_view text) const;

  // The leftmost match.
  std::optional<RegexMatch> Find(std::string_view text) const;

  // The leftmost match that `accept` agrees to.
  std::optional<RegexMatch> FindIf(std::string_view text,
                                   const std::function<bool(const RegexMatch&)>& accept) const;

  // Successive matches that do not overlap. An empty match directly after another match is skipped.
  std::vector<RegexMatch> FindAll(std::string_view text, size_t limit = kNoLimit) const;

  template <TemporaryString Text>
  std::optional<RegexMatch> Find(Text&& text) const {
    std::vector<RegexMatch> matches = FindAllOwning(std::forward<Text>(text), 1);
    if (matches.empty()) return std::nullopt;
    return std::move(matches.front());
  }
  template <TemporaryString Text>
  std::vector<RegexMatch> FindAll(Text&& text, size_t limit = kNoLimit) const {
    return FindAllOwning(std::forward<Text>(text), limit);
  }

  // Replaces every match. In `replacement`, $1 or ${1} stands for a group, ${name} for a named group
  // and $$ for a dollar sign; text from outside belongs in `ReplaceAllLiteral`.
  std::string ReplaceAll(std::string_view text, std::string_view replacement) const;
  std::string ReplaceAllLiteral(std::string_view text, std::string_view replacement) const;
  std::string ReplaceAllFunc(std::string_view text,
                             const std::function<std::string(const RegexMatch&)>& replace) const;

  // The pieces between the matches, empty ones included.
  std::vector<std::string> Split(std::string_view text) const;

 private:
  struct Program;

  explicit Regex(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

  // Calls `visit` with each match until it answers false.
  void ForEach(std::string_view text, const std::function<bool(const RegexMatch&)>& visit) const;
  std::vector<RegexMatch> FindAllOwning(std::string text, size_t limit) const;
  std::string Expand(std::string_view replacement, const RegexMatch& match) const;

  std::shared_ptr<const Program> program_;
};

}  // namespace qv
