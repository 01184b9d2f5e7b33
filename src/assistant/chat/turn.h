#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/chat/mentions.h"
#include "assistant/chat/model.h"
#include "assistant/chat/sessions.h"
#include "assistant/kb/kb.h"
#include "backends/llm/llm.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// One Ask turn: the operator's message in, a stream of typed events out. It answers through an agent run
// with tools, through the system LLM's chat, or, when no model can be reached, without one.
namespace qv::chat {

// The chat request's `command` that makes a turn scan the deployment: the panel's "/setup".
inline constexpr std::string_view kSetupCommand = "setup";

// The error on a dashboard page that a "fix" turn is about.
struct AssistantErrorContext {
  std::string Message;
  std::string Detail;
  int64_t Status = 0;  // HTTP; 0 when there is none.
  std::string Method;
  std::string URL;
  std::string Kind;  // A database diagnostic's.
  std::string Code;
  std::string Source;  // "network" when no response came at all, "page" when the page failed to render.

  // Whether the cause is more likely the deployment than the one request.
  bool Infrastructural() const;
  // The error as a prompt section, its texts masked and bounded.
  std::string Markdown() const;

  static void Fields(auto& self, auto&& field) {
    field("message", self.Message);
    field("detail", self.Detail);
    field("status", self.Status);
    field("method", self.Method);
    field("url", self.URL);
    field("kind", self.Kind);
    field("code", self.Code);
    field("source", self.Source);
  }
};

struct AssistantChatRequest {
  std::string Message;
  std::string SessionID;
  std::optional<int64_t> RepoID;
  std::string Mode;  // "auto", "agent" or "chat".
  std::vector<llm::ChatMessage> History;
  std::optional<kb::PageContext> Page;
  std::string Model;
  std::string Command;  // "setup" or "fix".
  std::optional<AssistantErrorContext> Error;
  std::vector<AssistantMention> Mentions;

  static void Fields(auto& self, auto&& field) {
    field("message", self.Message);
    field("session_id", self.SessionID);
    field("repo_id", self.RepoID);
    field("mode", self.Mode);
    field("history", self.History);
    field("page", self.Page);
    field("model", self.Model);
    field("command", self.Command);
    field("error", self.Error);
    field("mentions", self.Mentions);
  }
};

// One turn of the agent engine.
struct AssistantAgentRequest {
  std::string SessionID;
  std::string CLISessionID;  // Empty on the session's first agent turn.
  std::string Vendor;
  std::string Model;
  std::string Mode;  // "api" or "max".
  std::string Message;
  std::string SystemPrompt;
  std::optional<int64_t> RepoID;
};

// Runs a turn with tools. It emits its own events, its "done" too, and returns the agent program's session
// for the next turn to resume.
class AssistantEngine {
 public:
  virtual ~AssistantEngine() = default;
  virtual Result<std::string> RunAgent(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                       const AssistantAgentRequest& request, const EmitFn& emit) const = 0;
};

// The agent programs whose structured stream can carry a turn.
bool StreamsAgent(std::string_view vendor);

// The deployment's setup scan, as Markdown with and without the offers of actions.
struct ScanText {
  std::string WithActions;
  std::string Plain;
};

struct TurnDeps {
  db::Pool* Pool = nullptr;
  logging::Logger Log;
  std::shared_ptr<const AssistantEngine> Engine;  // Empty when the build has none.
  std::function<ScanText(const Context& ctx)> Scan;
  Sessions* Store = &ProcessSessions();
  kb::Pack* Pack = nullptr;  // Null means the installation's.
};

// What a turn settled before streaming.
struct Turn {
  std::string SessionID;
  std::string CLISession;
  AssistantLLM Choice;
  std::string ModelNotice;
  std::string Engine;  // "agent" or "chat".
  std::string EngineNotice;
  bool Setup = false;
  std::optional<AssistantErrorContext> Fix;
  std::string SystemPrompt;
  std::string UserMessage;
  std::vector<llm::ChatMessage> Messages;
  std::optional<int64_t> RepoID;
};

// The model of the turn: the requested one when it is known for the vendor, else the chosen one with a
// notice.
std::pair<std::string, std::string> ResolveModel(std::string_view vendor, std::string_view requested,
                                                 std::string_view chosen);
// The engine label and its notice.
std::pair<std::string, std::string> ResolveEngine(std::string_view mode, std::string_view vendor,
                                                  bool engine_configured);

// Settles the turn; its lookups take at most 2 s.
Turn PrepareTurn(const Context& ctx, const TurnDeps& deps, const AssistantChatRequest& request);

// Streams the turn. `ctx` is the stream's.
void RunTurn(const Context& ctx, const TurnDeps& deps, Turn turn, const EmitFn& emit);

}  // namespace qv::chat
