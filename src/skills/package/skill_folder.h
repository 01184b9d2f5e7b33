#pragma once

#include <string_view>

#include "base/result.h"
#include "skills/scan/scan.h"

namespace qv::skills {

// Creates the folder complete or not at all. Fails with "<name> already exists", of kind os::kErrExist.
Status WriteSkillFolder(std::string_view destination, const FileSet& files);

}  // namespace qv::skills
