#include "skills/library/provider.h"

#include <utility>

#include "base/collections.h"
#include "base/guarded.h"
#include "base/text.h"
#include "skills/library/dir_provider.h"

namespace qv::skills {
namespace {

using Providers = StringMap<std::shared_ptr<SkillSourceProvider>>;

Guarded<Providers>& ProviderRegistry() {
  static Guarded<Providers> providers(Providers{{std::string(kKindDir), NewDirProvider()}});
  return providers;
}

}  // namespace

void RegisterSkillSourceProvider(std::shared_ptr<SkillSourceProvider> provider) {
  std::string kind(provider->Kind());
  ProviderRegistry().Lock()->insert_or_assign(std::move(kind), std::move(provider));
}

std::shared_ptr<SkillSourceProvider> ProviderFor(std::string_view kind) {
  return FindOr(*ProviderRegistry().Lock(), kind);
}

SourceCaps CapabilitiesOf(std::string_view kind) {
  const std::shared_ptr<SkillSourceProvider> provider = ProviderFor(kind);
  return provider ? provider->Capabilities() : SourceCaps();
}

std::vector<std::string> SkillSourceKinds() { return Keys(*ProviderRegistry().Lock()); }

Status ValidSkillSourceConfig(std::string_view kind, std::string_view location, const json::Raw& config) {
  const std::shared_ptr<SkillSourceProvider> provider = ProviderFor(kind);
  if (!provider) return Errorf("kind must be one of {}", Join(SkillSourceKinds(), ", "));
  return provider->ValidateLocation(Trim(location), config);
}

}  // namespace qv::skills
