#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "bridges/acp/bridge.h"
#include "bridges/acp/gateway.h"

// One session/prompt: start, steer or re-attach to the session's task, follow it and tell the editor.
namespace qv::bridges::acp {

inline constexpr size_t kMaxShownChars = 65536;

struct PlanEntry {
  std::string Content;
  std::string Priority = "medium";
  std::string Status = "pending";

  static void Fields(auto& self, auto&& field) {
    field("content", self.Content);
    field("priority", self.Priority);
    field("status", self.Status);
  }
};

std::vector<PlanEntry> PlanEntries(std::string_view plan);

// What the user reads for a failed turn.
std::string Describe(const Error& error, std::string_view token);

class Turn {
 public:
  // `number` is the prompt's among the session's (Session::Task::Prompt).
  Turn(Bridge& bridge, Session& session, uint64_t number, std::shared_ptr<Editor> editor,
       GatewayClient client, Context ctx);

  // The stop reason: "end_turn", "cancelled" or "refusal".
  Result<std::string> Run(std::string_view prompt);

  void Say(std::string_view text);
  void Update(json::Object update);
  Result<json::Value> Ask(const json::Value& request);
  const GatewayClient& Client() const { return client_; }
  const Context& Ctx() const { return ctx_; }
  Session& Owner() { return session_; }
  const Bridge& Agent() const { return bridge_; }
  std::string TaskName();
  // The task that the instance named only after the editor cancelled this turn: it is still to be cancelled
  // there.
  const std::string& NamedAfterCancel() const { return named_after_cancel_; }

 private:
  struct Step {
    std::string Stop;
    bool Done = false;
  };

  Result<std::string> Start(json::Object message);
  Result<std::string> Follow(std::unique_ptr<EventStream> stream);
  Result<Step> Consume(EventStream& stream);
  Result<json::Raw> Next(EventStream& stream);
  Step Cancelled();
  // Whether the editor stopped this turn before the instance named its task. Under the session's lock.
  bool StoppedUnnamed(const Session::Task& work) const { return work.StoppedUnnamed == number_; }
  void NoteName(const Result<json::Raw>& raw);
  void OnTask(const json::Value& event);
  Step OnStatus(const json::Value& status, std::string_view status_text, bool final);
  void Lifecycle(std::string_view state, std::string_view status_text);
  void SetTool(const std::string& id, std::string_view title, std::string_view status);
  void CloseOpen(std::string_view status);
  Step PlanGate(const json::Value& status, std::string_view plan);
  std::string Finish(const json::Value& status);
  json::Object RepoMeta() const;
  const json::Value* FirstArtifact(std::string_view name) const;

  Bridge& bridge_;
  Session& session_;
  uint64_t number_;
  std::shared_ptr<Editor> editor_;
  GatewayClient client_;
  Context ctx_;
  bool created_ = false;
  // What the new task's stream gave before the turn took it over, read before the stream's own.
  std::deque<Result<json::Raw>> opened_;
  std::string named_after_cancel_;
  std::vector<json::Value> artifacts_;
  std::string last_plan_;
};

// A2A message objects.
json::Object TextMessage(std::string_view text);

// Brings a finished task's patch into the editor's working tree, with the user's permission.
void DeliverPatch(Turn& turn, std::string_view task_key, std::string_view link);

// What a patch touches: every path it changes, in order of first appearance.
std::vector<std::string> TouchedFiles(std::string_view patch);
std::string Diffstat(std::string_view patch);
std::string SafeName(std::string_view text);

// Succeeds for a real folder, not a link, that this user owns and that is closed to others: the only kind a
// patch is saved in.
Status RequirePrivateFolder(std::string_view folder);

}  // namespace qv::bridges::acp
