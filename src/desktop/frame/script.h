#pragma once

#include <string>
#include <string_view>

// The script interface that the frame injects into every page, in a script world of its own:
// window.__QUORVANTELISK__ with core.invoke, event.listen, event.emit, event.emitTo, dialog.message,
// dialog.ask, dialog.confirm, log, notification, process.exit, process.restart and shell.open. Calls
// travel as {"id", "command", "args"} through `post(text)`, and the frame answers by calling
// window.__QUORVANTELISK__.__answer(id, ok, value) and delivers events by
// window.__QUORVANTELISK__.__event(listener, event, payload).
namespace qv::frame {

// The interface's source; `post` is the expression that sends one text to the frame.
std::string ScriptInterface(std::string_view post);

}  // namespace qv::frame
