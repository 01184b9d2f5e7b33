#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::httpapi {

// An optional method and a path, as in "GET /tasks/{key}/files/{name...}". `{key}` matches one segment that
// is not empty; `{name...}` or a final slash matches all the rest. GET also matches HEAD.
class Pattern {
 public:
  // Throws std::invalid_argument for a malformed text.
  explicit Pattern(std::string_view text);

  const std::string& Text() const { return text_; }

  // `path` is what PathSegments gives.
  bool Matches(std::string_view method, std::span<const std::string> path) const;

  // The names and values of the wildcards, for a path that matches.
  std::vector<std::pair<std::string, std::string>> Values(std::span<const std::string> path) const;

  // For two patterns that match one request: the first segment in which they differ decides, then the method.
  bool MoreSpecificThan(const Pattern& other) const;

  bool MatchesSameAs(const Pattern& other) const;

 private:
  // From the most specific to the least.
  enum class Kind { kLiteral, kOne, kRest };

  struct Segment {
    Kind Matches;
    std::string Text;  // The literal, or the wildcard's name.
  };

  static Segment ParseSegment(std::string_view text, bool last);
  int MethodBreadth() const;

  std::string text_;
  std::string method_;
  std::vector<Segment> segments_;
};

// The segments of a path as it was sent, each percent-decoded.
std::vector<std::string> PathSegments(std::string_view raw_path);

}  // namespace qv::httpapi
