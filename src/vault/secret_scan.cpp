#include "vault/secret_scan.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/secretshape/secretshape.h"

namespace qv::vault {
namespace {

using secretshape::Rule;

constexpr std::string_view kPrivateKey = "private_key";
constexpr size_t kMaxExcerpt = 60;

std::string Placeholder(const Rule& rule) { return fmt::format("[REDACTED:{}]", rule.Kind); }

// How much of what follows a key's BEGIN marker belongs to the key: all up to the END marker, or else the
// headers and Base64 lines, whose line breaks may be JSON escapes and whose last may be cut short.
size_t KeyBodySize(std::string_view marker, std::string_view after) {
  const std::string end_marker = ReplaceFirst(marker, "BEGIN", "END");
  if (const size_t end = after.find(end_marker); end != std::string_view::npos) {
    return end + end_marker.size();
  }

  static const Regex kBody = [] {
    const std::string line_break = R"((?:[ \t]*(?:\r?\n|(?:\\r)?\\n)[ \t]*))";
    const std::string headers =
        "(?:" + line_break + "(?:Proc-Type|DEK-Info): [A-Z0-9,-]+)+" + line_break + "?";
    const std::string line = line_break + "[A-Za-z0-9+/=]";
    const std::string line_end = R"([ \t]*(?:[\r\n"]|\\[rn]|$))";
    return Regex("^((?:" + headers + ")?(?:" + line + "+)*)(?:(" + line + "{20,})|" + line_end + ")");
  }();
  const auto body = kBody.Find(after);
  return body ? body->End(body->Has(2) ? 2 : 1) : 0;
}

// The credentials of one shape, each as the range to replace.
std::vector<Match> FindShape(const Rule& rule, std::string_view text) {
  const std::vector<RegexMatch> found = rule.Pattern.FindAll(text);
  std::vector<Match> matches;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!rule.Accepts(found[i])) continue;
    Match match{found[i].Begin(rule.Group), found[i].End(rule.Group), Placeholder(rule), 1};
    if (rule.Kind == kPrivateKey) {
      const size_t next = i + 1 < found.size() ? found[i + 1].Begin() : text.size();
      match.End += KeyBodySize(found[i][0], text.substr(match.End, next - match.End));
    }
    matches.push_back(std::move(match));
  }
  return matches;
}

// A stored private key makes its BEGIN line a known value, and every other key of its type has that line too.
// Once the line is replaced the rule cannot find such a key, so these have to go first.
std::vector<Match> FindKeysLosingTheirMarker(std::string_view text, const KnownValues& known) {
  static const Regex kOnlyPlaceholders(R"(^(?:\[[^\]]*\](?:\s|\\[rn])*)*$)");
  std::vector<Match> keys =
      FindShape(*std::ranges::find(secretshape::Rules(), kPrivateKey, &Rule::Kind), text);
  std::erase_if(keys, [&](const Match& key) {
    const std::string left = known(text.substr(key.Begin, key.End - key.Begin)).Text;
    return left.starts_with("-----BEGIN ") || kOnlyPlaceholders.Matches(left);
  });
  return keys;
}

std::string MaskedMatch(const Rule& rule, const RegexMatch& match) {
  const std::string_view whole = match[0];
  const std::string excerpt =
      fmt::format("{}{}{}", whole.substr(0, match.Begin(rule.Group) - match.Begin()), Placeholder(rule),
                  whole.substr(match.End(rule.Group) - match.Begin()));
  return utf8::Count(excerpt) > kMaxExcerpt ? Cap(excerpt, kMaxExcerpt - 3) + "..." : excerpt;
}

}  // namespace

RedactedSecrets RedactSecrets(std::string_view text) {
  return RedactSecretsWith(text, [](std::string_view part) { return Redact(part); });
}

RedactedSecrets RedactSecretsWith(std::string_view text, const KnownValues& known) {
  Redacted keys = ReplaceMatches(text, FindKeysLosingTheirMarker(text, known));
  RedactedSecrets result{.Text = std::move(keys.Text)};
  const auto record = [&result](std::string_view layer, int64_t count) {
    if (count > 0 && !Contains(result.Hits, layer)) result.Hits.emplace_back(layer);
    result.Count += count;
  };
  const auto apply = [&](std::string_view layer, Redacted redacted) {
    if (redacted.Count > 0) result.Text = std::move(redacted.Text);
    record(layer, redacted.Count);
  };

  apply("vault", known(result.Text));
  for (const Rule& rule : secretshape::Rules()) {
    if (rule.Kind == kPrivateKey) record(rule.Kind, keys.Count);
    const std::vector<Match> matches = FindShape(rule, result.Text);
    if (!matches.empty()) apply(rule.Kind, ReplaceMatches(result.Text, matches));
  }
  return result;
}

std::vector<SecretFinding> ScanSecrets(std::string_view text) {
  std::vector<SecretFinding> findings;
  if (!FindMatches(text).empty()) {
    findings.push_back({"vault_secret", "(a stored vault secret appears in the diff)"});
  }
  for (const Rule& rule : secretshape::Rules()) {
    if (const auto match = rule.FirstMatch(text)) {
      findings.push_back({std::string(rule.Kind), MaskedMatch(rule, *match)});
    }
  }
  return findings;
}

}  // namespace qv::vault
