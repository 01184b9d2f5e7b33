#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

// The tray's offer to point a console installation's dictation at this shell's speech-to-text service.
namespace qv::tray {

inline constexpr std::string_view kConsoleEnvDone =
    "Done. Restart the Quorvantelisk service (quorvantelisk restart) to apply.";

// The lines of `content` with every line of the three console dictation keys replaced by the local
// service's value (a key is matched after leading blanks and one "export "); keys without a line are
// appended in order. Every line ends in a bare line feed.
std::string ConsoleDictationEnvText(std::string_view content, uint16_t port);

// Rewrites the shared .env for the local service, under the lock that every writer of that file takes: the
// old file goes to ".env.bak" with its permissions, the new one replaces it atomically and keeps them.
// Fails with the text shown to the operator, "cannot write <path>: <reason>", and then leaves both files as
// they were; a file that exists but cannot be read changes nothing.
Status RewriteConsoleDictationEnv(const Context& ctx, const std::string& env_path, uint16_t port);

}  // namespace qv::tray
