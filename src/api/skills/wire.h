#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "base/json.h"
#include "skills/format/skill.h"
#include "skills/registry/rows.h"
#include "skills/scan/report.h"

// How the group reads its requests, and shows skills and refusals.
namespace qv::api::skills {

using namespace qv::skills;

inline constexpr size_t kSmallBody = 64 << 10;

// The skill as the dashboard and the agents' tools see it, with its body and free texts redacted.
json::Object SkillJSON(const Skill& skill, const SkillState& state = {});

// The path value {name} as a plain skill name, or a 400.
Result<std::string> PlainName(const Request& request);

// A 400 that shows the scan behind it.
Error ScanRefusal(std::string_view detail, const ScanReport& scan);

}  // namespace qv::api::skills
