/*
 * Parses a route's text once into typed segments, then compares these by position with the decoded
 * segments of a request path. Values checks no lengths itself, so Matches has to accept a path
 * first. MoreSpecificThan ranks patterns that match the same request, and MatchesSameAs finds
 * patterns that differ at most in wildcard names.
 */
#include "platform/httpapi/pattern.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "base/text.h"
#include "base/url.h"

namespace qv::httpapi {

Pattern::Pattern(std::string_view text) : text_(text) {
  const auto [method, path, has_method] = Cut(text, " ");
  if (has_method) method_ = method;
  const std::optional<std::string_view> relative = CutPrefix(has_method ? path : text, "/");
  if (!relative) throw std::invalid_argument("route pattern without a path: " + text_);
  const std::vector<std::string_view> pieces = Split(*relative, "/");
  for (const std::string_view& piece : pieces) {
    // The address tells the last piece from an equal one before it, so the loop has to bind by
    // reference.
    segments_.push_back(ParseSegment(piece, &piece == &pieces.back()));
  }
}

Pattern::Segment Pattern::ParseSegment(std::string_view text, bool last) {
  // "/files/" splits into "files" and "", and the empty last piece becomes a nameless wildcard. An
  // empty piece elsewhere is refused.
  if (text.empty() && last) return {Kind::kRest, ""};
  if (!text.empty() && !ContainsAnyChar(text, "{}?")) return {Kind::kLiteral, std::string(text)};
  // The size check refuses "{}". A "..." name before the last segment falls through to the throw.
  if (text.size() > 2 && text.starts_with('{') && text.ends_with('}')) {
    const std::string_view name = text.substr(1, text.size() - 2);
    if (!name.ends_with("...")) return {Kind::kOne, std::string(name)};
    if (last) return {Kind::kRest, std::string(TrimSuffix(name, "..."))};
  }
  throw std::invalid_argument("bad segment in a route pattern: " + Quoted(text));
}

bool Pattern::Matches(std::string_view method, std::span<const std::string> path) const {
  if (!method_.empty() && method_ != method && !(method_ == "GET" && method == "HEAD")) return false;
  const bool takes_rest = segments_.back().Matches == Kind::kRest;
  // The rest needs a segment of its own, if only an empty one: "/files/" takes the path "/files/"
  // but not "/files".
  if (takes_rest ? path.size() < segments_.size() : path.size() != segments_.size()) return false;
  return std::ranges::equal(segments_, path.first(segments_.size()),
                            [](const Segment& segment, const std::string& text) {
                              if (segment.Matches == Kind::kLiteral) return segment.Text == text;
                              return segment.Matches == Kind::kRest || !text.empty();
                            });
}

std::vector<std::pair<std::string, std::string>> Pattern::Values(std::span<const std::string> path) const {
  std::vector<std::pair<std::string, std::string>> values;
  for (size_t i = 0; i < segments_.size(); ++i) {
    const auto& [kind, name] = segments_[i];
    if (kind == Kind::kOne) values.emplace_back(name, path[i]);
    if (kind == Kind::kRest) values.emplace_back(name, Join(path.subspan(i), "/"));
  }
  return values;
}

bool Pattern::MoreSpecificThan(const Pattern& other) const {
  // Comparing kinds is enough: where both patterns match one request, literals at the same
  // position are equal.
  const auto [mine, theirs] =
      std::ranges::mismatch(segments_, other.segments_, {}, &Segment::Matches, &Segment::Matches);
  if (mine != segments_.end() && theirs != other.segments_.end()) return mine->Matches < theirs->Matches;
  return MethodBreadth() < other.MethodBreadth();
}

bool Pattern::MatchesSameAs(const Pattern& other) const {
  return method_ == other.method_ &&
         std::ranges::equal(segments_, other.segments_, [](const Segment& a, const Segment& b) {
           return a.Matches == b.Matches && (a.Matches != Kind::kLiteral || a.Text == b.Text);
         });
}

int Pattern::MethodBreadth() const {
  // The lower number wins, so a HEAD request prefers "HEAD /x" (0) to "GET /x" (1) and that to
  // "/x" (2).
  if (method_.empty()) return 2;
  return method_ == "GET" ? 1 : 0;
}

std::vector<std::string> PathSegments(std::string_view raw_path) {
  std::vector<std::string> segments;
  for (const std::string_view raw : Split(TrimPrefix(raw_path, "/"), "/")) {
    // Decoding after the split keeps an escaped slash inside its segment: "/a%2Fb/c" gives "a/b"
    // and "c".
    segments.push_back(url::PathUnescape(raw).value_or(std::string(raw)));
  }
  return segments;
}

}  // namespace qv::httpapi
