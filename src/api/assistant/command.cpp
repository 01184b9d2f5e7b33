/*
 * Runs one slash command per request: the JSON body becomes a command and its arguments, the
 * commands library produces the reply, and that goes back with status 200. A body that cannot be
 * read or decoded ends in 422 before any command runs.
 */
#include <functional>
#include <string>

#include "api/assistant/backup_reply.h"
#include "api/assistant/routes.h"
#include "assistant/commands/commands.h"
#include "platform/httpx/body.h"

namespace qv::api::assistant {
namespace {

constexpr size_t kMaxCommandBody = 64 << 10;

struct CommandRequest {
  std::string Command;
  std::string Args;

  static void Fields(auto& self, auto&& field) {
    field("command", self.Command);
    field("args", self.Args);
  }
};

Reply Command(const Deps& deps, const Request& request) {
  // Only the first 64 KiB are read: a longer command is cut there and then does not parse.
  const Result<std::string> body = httpx::ReadUpTo(request.Body, kMaxCommandBody);
  if (!body) return DetailErr(422, "unreadable body");
  const Result<CommandRequest> command = json::Decode<CommandRequest>(*body);
  if (!command) return DetailErr(422, "invalid body");
  commands::CommandDeps command_deps{.Pool = deps.Pool, .Log = deps.Log, .Backup = BackupReply};
  if (deps.Caps.Usage) {
    // Without the usage capability the callback stays unset. The lambda holds its own copy of the
    // handle, and limits that are not a JSON object become nullopt.
    command_deps.Usage = [usage = deps.Caps.Usage](const Context& ctx,
                                                   std::string_view vendor) -> std::optional<json::Object> {
      const json::Value limits = usage->VendorUsageLimits(ctx, vendor);
      if (const json::Object* object = limits.AsObject()) return *object;
      return std::nullopt;
    };
  }
  return WriteJSON(200, commands::RunCommand(request.Ctx, command_deps, command->Command, command->Args));
}

}  // namespace

void RegisterCommand(Router& router, const Deps& deps) {
  // The bound handler keeps its own copy of deps, so it does not refer to the caller's object.
  router.Handle("POST /internal/assistant/command", Access::kToken, std::bind_front(Command, deps));
}

}  // namespace qv::api::assistant
