#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::vault {

// The name of a secret, "<scope>/<NAME>". A scope is global, env:<name>, peer:<name>, integration:<name>,
// repo:<id>, worker:<id> or skillsource:<id>.
struct Ref {
  std::string Scope;      // "env:prod"
  std::string Kind;       // "env"
  std::string Qualifier;  // "prod"
  std::string Name;

  // The canonical form, under which a secret is stored and sealed.
  std::string String() const { return Scope + "/" + Name; }
  std::string Environment() const { return Kind == "env" ? Qualifier : std::string(); }
};

// A column or a setting may hold this and a reference in place of a secret; see ResolveRefValue.
inline constexpr std::string_view kRefValuePrefix = "vault:";

bool IsRefValue(std::string_view text);

// Also takes surrounding white space and kRefValuePrefix.
Result<Ref> ParseRef(std::string_view text);
Result<std::string> CanonicalRef(std::string_view text);

// For fixed or validated names: an invalid reference is a bug, and throws.
Ref GlobalRef(std::string_view name);
Ref EnvRef(std::string_view environment, std::string_view name);
Ref RepoRef(int64_t repo_id, std::string_view name);
Ref SkillSourceRef(int64_t source_id, std::string_view name);

// Where a name is looked for, most specific first: the environment if valid, the repository if its id is
// positive, then global. Empty for an invalid name.
std::vector<Ref> ResolutionOrder(std::string_view environment, int64_t repo_id, std::string_view name);

}  // namespace qv::vault
