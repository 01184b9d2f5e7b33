// The input is a reference to a secret.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/harness.h"
#include "vault/ref.h"

namespace qv::fuzz {
namespace {

constexpr size_t kMaxRefSize = 256;

void CheckCanonical(const vault::Ref& ref) {
  const std::string text = ref.String();
  Require(CountOf(text, "/") == 1 && std::ranges::all_of(text, [](char c) { return c > ' ' && c <= '~'; }));
  RequireEqual(TrimSuffix(ref.Scope, ":"), ref.Qualifier.empty() ? ref.Kind : ref.Kind + ":" + ref.Qualifier);
  RequireEqual(vault::CanonicalRef(text).value(), text);
  RequireEqual(vault::CanonicalRef(std::string(vault::kRefValuePrefix) + text).value(), text);
}

}  // namespace

void Run(std::string_view input) {
  if (const auto ref = vault::ParseRef(input)) CheckCanonical(*ref);

  // Neither an environment nor a name can lead into another scope. Long ones may spell a reference that is
  // too long to be stored.
  const auto [environment, name, found] = Cut(input, "/");
  for (const vault::Ref& ref : vault::ResolutionOrder(environment, 7, name)) {
    if (ref.String().size() <= kMaxRefSize) CheckCanonical(ref);
    Require(ref.Kind == "env" || ref.Scope == "repo:7" || ref.Scope == "global");
  }
}

}  // namespace qv::fuzz
