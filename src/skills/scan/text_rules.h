#pragma once

#include <string_view>
#include <vector>

#include "skills/scan/report.h"

namespace qv::skills {

// Whether the file lies in a "scripts" folder or has a script's extension.
bool IsScriptFile(std::string_view file);

bool IsMarkdownFile(std::string_view file);

// What the rules find in the valid UTF-8 text of one file. Each rule reports its first match only.
std::vector<ScanFinding> ScanText(std::string_view file, std::string_view text);

}  // namespace qv::skills
