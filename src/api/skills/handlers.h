#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "base/json.h"
#include "skills/format/skill.h"
#include "skills/registry/rows.h"
#include "skills/scan/report.h"

namespace qv::api::skills {

using namespace qv::skills;

inline constexpr size_t kSmallBody = 64 << 10;

// The skill as the dashboard and the agents' tools see it, with its body and free texts redacted.
json::Object SkillJSON(const Skill& skill, const SkillState& state = {});

// The path value {name} as a plain skill name, or a 400.
Result<std::string> PlainName(const Request& request);

// A 400 that shows the scan behind it.
Error ScanRefusal(std::string_view detail, const ScanReport& scan);

// One completion by the system LLM of the operator's choice.
Result<std::string> AskSystemLLM(const Context& ctx, const Deps& deps, std::string_view prompt,
                                 int64_t max_tokens, int64_t timeout_seconds);

Reply List(const Deps& deps, const Request& request);
Reply Read(const Deps& deps, const Request& request);
Reply Stats(const Deps& deps, const Request& request);

Reply Upsert(const Deps& deps, const Request& request);
Reply Delete(const Deps& deps, const Request& request);
Reply Sync(const Deps& deps, const Request& request);
Reply SetEnabled(const Deps& deps, const Request& request);

Reply Export(const Deps& deps, const Request& request);
Reply Duplicate(const Deps& deps, const Request& request);
Reply Import(const Deps& deps, const Request& request);

Reply CheckPublish(const Deps& deps, const Request& request);
Reply Eval(const Deps& deps, const Request& request);

Reply Suggest(const Deps& deps, const Request& request);
Reply Dismiss(const Deps& deps, const Request& request);
Reply Draft(const Deps& deps, const Request& request);

}  // namespace qv::api::skills
