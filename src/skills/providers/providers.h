#pragma once

#include <memory>

#include "skills/library/provider.h"

// The kinds of library that are fetched from elsewhere into SkillLibrariesDir.
namespace qv::skills {

// "git": a clone that stays at one confirmed commit. It is a Differ.
std::shared_ptr<SkillSourceProvider> NewGitProvider();

// "archive": one skill in a zip at an address, pinned by its sha256. It is a Differ and a Rollbacker.
std::shared_ptr<SkillSourceProvider> NewArchiveProvider();

// "index": a catalogue whose entries are installed and pinned one by one. It is a Cataloguer, a Differ and a
// Rollbacker.
std::shared_ptr<SkillSourceProvider> NewIndexProvider();

// "remote": a catalogue of prompt-only skills, whose instructions are fetched for each run. It is a
// Cataloguer.
std::shared_ptr<SkillSourceProvider> NewRemoteProvider();

// Puts all four into the registry. Call it at start-up, before anything looks for a skill.
void RegisterFetchedLibraryKinds();

}  // namespace qv::skills
