/*
 * Carries out the frame's built-in commands for a page. FrameCommand strips the command's prefix,
 * compares the rest with the known names, reads the arguments and calls the matching App method.
 * Each branch settles the call with Resolve or Reject, and a bad argument returns early so that it
 * is not settled twice. Commands that belong to an optional service check that it is enabled
 * before they read any argument.
 */
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/url.h"
#include "desktop/frame/app.h"
#include "desktop/frame/log.h"

// The frame's own commands, which the script interface calls; the grants have let them through.
namespace qv::frame {
namespace {

// A page may hand the system's handler only web and mail addresses: a path or a file address would have
// it open, and perhaps run, whatever lies there.
Status CheckPageAddress(std::string_view address) {
  // Text that does not parse is refused like a foreign scheme such as "file:", and so is a mailto
  // address with nothing after the colon.
  const auto parsed = url::Parse(address);
  if (parsed && ((parsed->IsHttp()) || (parsed->Scheme == "mailto" && !parsed->Opaque.empty()))) return {};
  return Errorf("shell.open refuses {}: only http, https and mailto addresses may be opened", address);
}

// A missing payload becomes the JSON text "null", so Emit and EmitTo are handed JSON text in
// either case.
std::string Payload(const json::Value& args) {
  const json::Value* payload = args.Find("payload");
  return payload == nullptr ? "null" : json::Encode(*payload);
}

}  // namespace

void App::FrameCommand(const Invocation& call) {
  // The prefix is cut by length and not compared, so callers must pass only commands that start
  // with it; substr throws for a shorter one.
  const std::string_view name = std::string_view(call.Command()).substr(kFrameCommandPrefix.size());
  const auto off = [&](std::string_view service) {
    call.Reject(fmt::format("the {} service is not enabled", service));
  };
  // Success resolves with an empty JSON value, as these commands have no result of their own.
  const auto answer = [&](const Status& status) {
    if (status) {
      call.Resolve(json::Value());
    } else {
      call.Reject(status.error().Message());
    }
  };
  if (name == "event.listen") {
    auto event = call.Text("event");
    if (!event) return call.Reject(event.error().Message());
    if (!IsEventName(*event)) return call.Reject(fmt::format("invalid event name {}", *event));
    call.Resolve(json::Value(AddPageListener(call.Window(), *event)));
  } else if (name == "event.unlisten") {
    const json::Value* id = call.Args().Find("id");
    // This asks whether `id` holds an integer, not whether it is nonzero, so an id of 0 is
    // accepted.
    if (id == nullptr || !id->AsInt())
      return call.Reject("invalid args for command frame|event.unlisten: id");
    RemovePageListener(call.Window(), *id->AsInt());
    call.Resolve(json::Value());
  } else if (name == "event.emit") {
    auto event = call.Text("event");
    if (!event) return call.Reject(event.error().Message());
    answer(Emit(*event, Payload(call.Args())));
  } else if (name == "event.emit_to") {
    auto target = call.Text("target");
    auto event = call.Text("event");
    // When both arguments are bad, the page is told about the target only.
    if (!target) return call.Reject(target.error().Message());
    if (!event) return call.Reject(event.error().Message());
    answer(EmitTo(*target, *event, Payload(call.Args())));
  } else if (name == "app.name") {
    call.Resolve(json::Value(config_.ProductName));
  } else if (name == "app.version") {
    call.Resolve(json::Value(config_.Version));
  } else if (name == "app.identifier") {
    call.Resolve(json::Value(config_.Identifier));
  } else if (name == "log") {
    auto message = call.Text("message");
    if (!message) return call.Reject(message.error().Message());
    const auto level = call.OptionalText("level");
    // The first test is for a failed read, the second for an absent argument; both end as "info".
    // An unknown level such as "debug" is logged as kInfo too.
    const std::string chosen = level && *level ? **level : "info";
    Log(chosen == "error"  ? LogLevel::kError
        : chosen == "warn" ? LogLevel::kWarn
                           : LogLevel::kInfo,
        "webview", *message);
    call.Resolve(json::Value());
  } else if (name == "notification") {
    if (!services_.Notification) return off("notification");
    auto title = call.Text("title");
    if (!title) return call.Reject(title.error().Message());
    const auto body = call.OptionalText("body");
    answer(body_->Notify({.Title = *title, .Body = body && *body ? **body : ""}));
  } else if (name == "dialog.message") {
    if (!services_.Dialog) return off("dialog");
    auto message = call.Text("message");
    if (!message) return call.Reject(message.error().Message());
    const auto title = call.OptionalText("title");
    const auto kind = call.OptionalText("kind");
    const auto buttons = call.OptionalText("buttons");
    // The product name stands in only for a title that is absent or unreadable.
    const std::string heading = title && *title ? **title : config_.ProductName;
    MessageDialog dialog = InformDialog(heading, *message);
    if (buttons && *buttons == "yes_no") dialog = AskDialog(heading, *message);
    if (buttons && *buttons == "ok_cancel") dialog = ConfirmDialog(heading, *message);
    // Kind is set after the buttons, because AskDialog and ConfirmDialog replace the whole dialog
    // and would put it back to kInfo.
    if (kind && *kind == "warning") dialog.Kind = DialogKind::kWarning;
    if (kind && *kind == "error") dialog.Kind = DialogKind::kError;
    // The callback holds its own copy of the call, since the user may answer long after this
    // method has returned.
    ShowDialog(std::move(dialog), [call](bool confirmed) { call.Resolve(json::Value(confirmed)); });
  } else if (name == "process.exit") {
    if (!services_.Process) return off("process");
    const json::Value* code = call.Args().Find("code");
    // The page gets its answer before the exit begins. A code that is missing or not an integer
    // exits with 0.
    call.Resolve(json::Value());
    Exit(code != nullptr && code->AsInt() ? static_cast<int>(*code->AsInt()) : 0);
  } else if (name == "process.restart") {
    if (!services_.Process) return off("process");
    call.Resolve(json::Value());
    RequestRestart();
  } else if (name == "shell.open") {
    if (!services_.Shell) return off("shell");
    auto address = call.Text("address");
    if (!address) return call.Reject(address.error().Message());
    // The address is checked before OpenAddress, so a refused one never reaches the system's
    // handler.
    if (Status safe = CheckPageAddress(*address); !safe) return call.Reject(safe.error().Message());
    answer(OpenAddress(*address));
  } else {
    call.Reject(fmt::format("command {} not found", call.Command()));
  }
}

}  // namespace qv::frame
