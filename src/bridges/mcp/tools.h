#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/url.h"
#include "bridges/mcp/bridge.h"
#include "mcp/server/schema.h"
#include "mcp/server/server.h"

// The tools of quorvantelisk-mcp. All 42 are registered at every start; what one does in remote or Ask-panel
// mode is decided when it is called.
namespace qv::bridges::mcp {

inline constexpr std::string_view kServerName = "quorvantelisk";
inline constexpr std::string_view kServerVersion = "2.0.0";

// The server with every tool, agent tools first. `bridge` must outlive it.
qv::mcp::Server BuildServer(Bridge& bridge);

void RegisterTools(qv::mcp::Server& server, Bridge& bridge);
void RegisterOperatorTools(qv::mcp::Server& server, Bridge& bridge);

// The task tools, which RegisterTools places at their positions.
void RegisterTaskOptions(qv::mcp::Server& server, Bridge& bridge);
void RegisterTaskTools(qv::mcp::Server& server, Bridge& bridge);

// The end of every description of a tool that only proposes inside the Ask Agent panel.
inline constexpr std::string_view kAskPanelParagraph =
    "\n\nInside the Ask Agent panel this does NOT execute: it shows the user a confirmation card (Run / Edit "
    "/ "
    "Reject). After calling it STOP and end your turn — you will be resumed with the outcome.";

enum class Hint { kReadOnly, kWrite, kWriteIdempotent, kDestructive };

struct NoArgs {
  static void Fields(auto&, auto&&) {}
};

// The arguments of a tool that names one task.
struct TaskKeyArgs {
  std::string TaskKey;
  static void Fields(auto& self, auto&& field) { field("task_key", self.TaskKey); }
};

// The worker's path of a task's route: "/internal/tasks/<key><suffix>".
inline std::string TaskPath(std::string_view key, std::string_view suffix = {}) {
  return "/internal/tasks/" + url::PathEscape(key) + std::string(suffix);
}

// Adds a tool whose arguments are read into an `Args`; `handler` takes (const Call&, const Args&).
template <class Args, class Handler>
void AddTool(qv::mcp::Server& server, std::string_view name, Hint hint, std::string description,
             std::initializer_list<std::string_view> required, Handler handler) {
  qv::mcp::ToolAnnotations hints;
  switch (hint) {
    case Hint::kReadOnly:
      hints.ReadOnlyHint = true;
      break;
    case Hint::kWrite:
      hints.DestructiveHint = false;
      break;
    case Hint::kWriteIdempotent:
      hints.DestructiveHint = false;
      hints.IdempotentHint = true;
      break;
    case Hint::kDestructive:
      hints.DestructiveHint = true;
      break;
  }
  qv::mcp::Tool tool{.Name = std::string(name),
                     .Description = std::move(description),
                     .InputSchema = qv::mcp::InputSchema<Args>(required),
                     .Annotations = hints};
  server.AddTool(std::move(tool),
                 [handler = std::move(handler)](const Call& call, const json::Value& arguments) {
                   auto args = json::Convert<Args>(arguments);
                   if (!args) return ErrText("invalid arguments: " + args.error().Message());
                   return handler(call, *args);
                 });
}

// A text argument that is given and not empty.
inline bool Given(const std::optional<std::string>& text) { return text && !text->empty(); }

// Sets `key` to an optional argument when it is given: a text only when it is not empty.
inline void SetGiven(json::Object& fields, std::string_view key, const std::optional<std::string>& value) {
  if (Given(value)) fields.Set(key, *value);
}
template <class T>
void SetGiven(json::Object& fields, std::string_view key, const std::optional<T>& value) {
  if (value) fields.Set(key, *value);
}
inline void SetGiven(url::Values& query, std::string_view key, const std::optional<std::string>& value) {
  if (Given(value)) query.Set(key, *value);
}
inline void SetGiven(url::Values& query, std::string_view key, const std::optional<int64_t>& value) {
  if (value) query.Set(key, std::to_string(*value));
}

// "%s is not available to remote peers".
ToolResult RefuseRemote(std::string_view tool);

}  // namespace qv::bridges::mcp
