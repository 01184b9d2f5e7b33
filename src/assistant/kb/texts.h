#pragma once

#include <string_view>

// The fixed texts of the Ask assistant's prompts.
namespace qv::kb::texts {

extern const std::string_view kIntroduction;
extern const std::string_view kToolsBlock;
extern const std::string_view kNoToolsBlock;
extern const std::string_view kHandbookMissing;

// A setup walkthrough and an error fix, each with and without tools.
extern const std::string_view kSetupWithTools;
extern const std::string_view kSetupWithoutTools;
extern const std::string_view kFixWithTools;
extern const std::string_view kFixWithoutTools;

}  // namespace qv::kb::texts
