#pragma once

#include <string>
#include <string_view>

#include "assistant/actions/store.h"
#include "assistant/chat/sessions.h"
#include "base/context.h"
#include "base/result.h"

// The run_script cards: the installation's allow-listed maintenance scripts, run for the operator.
namespace qv::actions {

// Whether the script of `key` may run as things stand. The backup is refused while no passphrase is set, as
// its archive would hold the settings file with every key and token in it, unprotected.
Status ScriptMayRun(std::string_view key);

// Runs the script of an approved card and streams its output. What the script prints is masked, on the
// stream and in the result, for the vault's values and for the worker's own secrets, which a script can read
// from the state folder.
Result<std::string> ExecScript(const Context& ctx, const Action& action, const chat::EmitFn& emit);

}  // namespace qv::actions
