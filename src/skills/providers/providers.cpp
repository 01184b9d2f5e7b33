/*
 * Registers the four fetched library kinds, after which a provider is found by its kind.
 */
#include "skills/providers/providers.h"

namespace qv::skills {

void RegisterFetchedLibraryKinds() {
  RegisterSkillSourceProvider(NewGitProvider());
  RegisterSkillSourceProvider(NewArchiveProvider());
  RegisterSkillSourceProvider(NewIndexProvider());
  RegisterSkillSourceProvider(NewRemoteProvider());
}

}  // namespace qv::skills
