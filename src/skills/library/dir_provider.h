#pragma once

#include <memory>

#include "skills/library/provider.h"

namespace qv::skills {

// The kind "dir": a folder on this host that is read in place and never written or deleted.
std::shared_ptr<SkillSourceProvider> NewDirProvider();

}  // namespace qv::skills
