/*
 * Parses references of the form <scope>/<NAME> and builds them from parts. ParseRef splits the
 * text, then checks name and scope, and returns an error for a bad one. The constructors format a
 * text and send it through the same checks, but throw. ResolutionOrder checks its parts itself and
 * assembles the candidates directly.
 */
#include "vault/ref.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/text.h"

namespace qv::vault {
namespace {

constexpr size_t kMaxRefSize = 256;

bool IsQualifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return ascii::IsAlnum(c) || c == '_' || c == '.' || c == '-';
  });
}

bool IsName(std::string_view text) {
  // A name may not start with a digit, dot or hyphen, though a qualifier may: "1KEY" fails here.
  return IsQualifier(text) && (ascii::IsLetter(text.front()) || text.front() == '_');
}

bool IsCanonicalID(std::string_view text) {
  const auto id = ParseInt(text);
  // Converting back rejects other spellings of a number, so "07" is refused and one id has one
  // reference.
  return id && *id > 0 && std::to_string(*id) == text;
}

Ref Assemble(std::string_view scope, std::string_view name) {
  // Splits "env:prod" into "env" and "prod"; "global" has no colon and leaves the qualifier empty.
  // Nothing is checked here.
  const auto parts = Cut(scope, ":");
  return {std::string(scope), std::string(parts.Before), std::string(parts.After), std::string(name)};
}

Status CheckScope(const Ref& ref) {
  if (ref.Kind == "global") {
    if (!ref.Qualifier.empty()) return Error("vault: scope 'global' takes no qualifier");
  } else if (IsOneOf(ref.Kind, {"env", "peer", "integration"})) {
    // Plain "env" fails here too, since a missing colon leaves the qualifier empty.
    if (!IsQualifier(ref.Qualifier)) {
      return Errorf("vault: scope {} needs a name after the colon", Quoted(ref.Kind));
    }
  } else if (IsOneOf(ref.Kind, {"repo", "worker", "skillsource"})) {
    if (!IsCanonicalID(ref.Qualifier)) {
      return Errorf("vault: scope {} needs a positive integer id", Quoted(ref.Kind));
    }
  } else {
    return Errorf("vault: unknown scope {}", Quoted(ref.Kind));
  }
  return {};
}

Ref MustParse(std::string_view text) {
  Result<Ref> ref = ParseRef(text);
  if (!ref) throw std::invalid_argument(ref.error().Message());
  return std::move(*ref);
}

}  // namespace

bool IsRefValue(std::string_view text) { return Trim(text).starts_with(kRefValuePrefix); }

Result<Ref> ParseRef(std::string_view text) {
  // Trimming comes first, or a leading space would hide the prefix.
  text = TrimPrefix(Trim(text), kRefValuePrefix);
  if (text.empty()) return Error("vault: empty ref");
  if (text.size() > kMaxRefSize) return Error("vault: ref too long");

  // A name cannot contain a slash, so any earlier one stays in the scope, where CheckScope rejects
  // it.
  const auto [scope, name, found] = CutLast(text, "/");
  if (!found) return Errorf("vault: ref {} has no scope — expected <scope>/<NAME>", Quoted(text));
  if (!IsName(name)) return Errorf("vault: invalid secret name {}", Quoted(name));
  Ref ref = Assemble(scope, name);
  TRY(CheckScope(ref));
  return ref;
}

Result<std::string> CanonicalRef(std::string_view text) { return TRY(ParseRef(text)).String(); }

Ref GlobalRef(std::string_view name) { return MustParse(fmt::format("global/{}", name)); }

Ref EnvRef(std::string_view environment, std::string_view name) {
  return MustParse(fmt::format("env:{}/{}", environment, name));
}

Ref RepoRef(int64_t repo_id, std::string_view name) {
  return MustParse(fmt::format("repo:{}/{}", repo_id, name));
}

Ref SkillSourceRef(int64_t source_id, std::string_view name) {
  return MustParse(fmt::format("skillsource:{}/{}", source_id, name));
}

std::vector<Ref> ResolutionOrder(std::string_view environment, int64_t repo_id, std::string_view name) {
  if (!IsName(name)) return {};
  // Not through the constructors: a name from outside may make a reference too long, which must not throw.
  std::vector<Ref> order;
  environment = Trim(environment);
  // An unusable environment or id is skipped, not reported. For "prod", 7 and "TOKEN" the order is
  // env:prod/TOKEN, repo:7/TOKEN, global/TOKEN; with a blank environment and id 0 only the last
  // remains.
  if (IsQualifier(environment)) order.push_back(Assemble(fmt::format("env:{}", environment), name));
  if (repo_id > 0) order.push_back(Assemble(fmt::format("repo:{}", repo_id), name));
  order.push_back(Assemble("global", name));
  return order;
}

}  // namespace qv::vault
