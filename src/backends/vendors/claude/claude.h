#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backends/vendors/backend.h"
#include "base/result.h"
#include "os/file.h"

namespace qv::vendors {

// Claude Code. Its ParseOutput reads the single final record; who asks for StreamJSON reads the stream.
const Backend& ClaudeBackend();

// Claude Code refuses --dangerously-skip-permissions under root, and so cannot work unattended there.
inline constexpr std::string_view kClaudeRootRefusal =
    "Claude Code will not run unattended as root (it refuses --dangerously-skip-permissions)";
inline constexpr std::string_view kClaudeRootFix =
    "run the worker as an ordinary user, which `scripts/start` does when that user starts it";

// What to tell the operator when Claude Code's words `said` are its refusal to work for root; nothing when
// they are not.
std::optional<std::string> ExplainRootRefusal(std::string_view said);

// Whether `env` sends Claude Code to a Foundry deployment.
bool FoundryOn(const proc::Env& env);

// CLAUDE_CONFIG_DIR, else ".claude" in the home folder; nothing when that is unknown.
std::optional<std::string> ClaudeConfigDir();

// The file in which Claude Code logged the session; empty when there is none or the id is no plain name.
std::string ClaudeTranscriptPath(std::string_view session_id);
// That file, opened as OpenTranscript opens it.
Result<os::File> OpenClaudeTranscript(std::string_view session_id);
// No reader of that file takes a longer line.
inline constexpr size_t kMaxTranscriptLine = size_t{16} << 20;

}  // namespace qv::vendors
