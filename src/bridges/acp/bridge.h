#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "bridges/acp/config.h"
#include "bridges/acp/gateway.h"
#include "platform/logging/logger.h"

// The ACP agent of quorvantelisk-acp: the editor's sessions, each mapped to at most one live task.
namespace qv::bridges::acp {

inline constexpr int64_t kAuthRequired = -32000;
inline constexpr std::string_view kSetupMessage =
    "Run `quorvantelisk-acp --setup` to connect this editor to your Quorvantelisk instance.";

// The editor as the agent reaches it.
class Editor {
 public:
  virtual ~Editor() = default;
  virtual Result<json::Value> RequestPermission(const Context& ctx, const json::Value& request) = 0;
  virtual Status SessionUpdate(const Context& ctx, const json::Value& notification) = 0;
};

// A git command that ran and failed; the message is its output.
inline constexpr ErrorKind kErrGitFailed{"git failed"};

// Runs git with an environment of its own, or the adapter's when it is empty; output and errors combined and
// trimmed. `CLocale` makes git speak English, for output that is read.
struct Git {
  std::vector<std::string> Env;
  bool CLocale = false;

  Result<std::string> Run(const Context& ctx, std::string_view folder,
                          const std::vector<std::string>& args) const;
  std::string Toplevel(const Context& ctx, std::string_view folder) const;
  std::string OriginURL(const Context& ctx, std::string_view folder) const;
};

bool Terminal(std::string_view state);

struct Session {
  std::string ID;
  std::string Cwd;
  std::string Toplevel;  // With the system's separators; empty outside a git work tree.
  std::string Remote;

  struct Task {
    std::string ID;
    std::string Key;
    std::string ContextID;
    std::string State;
    bool PlanPending = false;
    std::string ShownInput;
    std::map<std::string, std::string> Tools;
    std::function<void()> Cancel;
    // The task that the editor cancelled while the instance has not yet confirmed it. It is no longer the
    // session's to steer, so a prompt that comes meanwhile starts a new task.
    std::string Cancelling;
    // The session's prompts are numbered from 1 as their turns begin; this is the latest one's, whose turn
    // `Cancel` ends.
    uint64_t Prompt = 0;
    // The prompt whose turn the editor cancelled before the instance named the task that the turn starts, or
    // 0. The instance may have made the task all the same, so it is cancelled there once its name comes,
    // however late. A prompt of its own, so that a stop of one prompt does not reach the task of another that
    // runs beside it.
    uint64_t StoppedUnnamed = 0;
    // The arrival of the editor's last session/cancel. A prompt that came before it, but whose turn had not
    // yet begun when it was read, is cancelled from the start.
    uint64_t CancelledAt = 0;

    bool Live() const { return !ID.empty() && !Terminal(State) && ID != Cancelling; }
  };
  Guarded<Task> Work;
};

class Bridge {
 public:
  Bridge(std::string version, std::string config_path, Lookup env, logging::Logger log,
         std::optional<httpx::Client> http = std::nullopt, Git git = {});
  // Gives the work still running in the background a little time to finish, then ends it.
  ~Bridge();

  void SetEditor(std::shared_ptr<Editor> editor);

  // One ACP request; the error of a refusal carries a RequestError.
  // `arrival` is the message's place among the editor's messages (Connection); 0 when it has none.
  Result<json::Value> Handle(const Context& ctx, std::string_view method, const json::Value& params,
                             uint64_t arrival = 0);
  // session/cancel ends the session's turn before it returns, and gives what is left to do, the cancel on
  // the instance, which may wait on the gateway; other notifications are ignored and give nothing.
  std::function<void()> Notify(const Context& ctx, std::string_view method, const json::Value& params,
                               uint64_t arrival = 0);

  const logging::Logger& Log() const { return log_; }
  const Git& GitRunner() const { return git_; }

  // Runs `work` on a thread of the bridge's, which outlives the request that starts it; its context ends
  // with the bridge. Fails with kErrNoThread when no thread can be started.
  Status Background(std::move_only_function<void(const Context& ctx)> work);
  const Context& Lifetime() const { return alive_; }

  // Asks the instance to cancel the session's task, within 15 s even once `ctx` has ended, and marks it
  // cancelled when the instance accepts or the task had ended; a failure is logged.
  void CancelOnInstance(const Context& ctx, Session& session, const std::string& task_id) const;

 private:
  Result<json::Value> Initialize(const json::Value& params) const;
  Result<Config> RequireConfig() const;
  Result<json::Value> NewSession(const Context& ctx, const json::Value& params);
  Result<json::Value> Prompt(const Context& ctx, const json::Value& params, uint64_t arrival);
  std::function<void()> Cancel(const Context& ctx, std::string_view session_id, uint64_t arrival);
  std::shared_ptr<Session> Find(std::string_view id) const;
  std::shared_ptr<Editor> CurrentEditor() const;

  std::string version_;
  std::string config_path_;
  Lookup env_;
  logging::Logger log_;
  std::optional<httpx::Client> http_;
  Git git_;
  mutable std::mutex mutex_;
  std::shared_ptr<Editor> editor_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  CancelScope alive_;
  ThreadGroup background_;
};

// The prompt as plain text: text blocks as they are, resource links as repository paths, the rest dropped.
std::string PromptText(const json::Value& blocks, std::string_view toplevel);
std::string RelativeURI(std::string_view uri, std::string_view toplevel);
// The texts of the A2A text parts that are not blank.
std::string PartsText(const json::Value& parts);
// The address without a user name or password.
std::string StripUserinfo(std::string_view address);

}  // namespace qv::bridges::acp
