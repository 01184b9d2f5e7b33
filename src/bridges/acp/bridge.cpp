#include "bridges/acp/bridge.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "bridges/acp/connection.h"
#include "bridges/acp/turn.h"
#include "mcp/protocol/jsonrpc.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/proc/proc.h"

namespace qv::bridges::acp {
namespace {

// How long work in the background may still run once the editor has left.
constexpr Duration kBackgroundGrace = 30s;

Error AuthRequired() { return Refusal(kAuthRequired, std::string(kSetupMessage)); }

// A session works in the editor's folder, which the protocol gives as an absolute path. The root of the
// file system is no project, and a task filed from there would take the whole disk as its scope.
Status UsableFolder(std::string_view cwd) {
  std::string problem;
  if (cwd.empty()) {
    problem = "no session folder was given (cwd)";
  } else if (!path::IsAbs(cwd)) {
    problem = fmt::format("the session folder {} is not an absolute path", Quoted(cwd));
  } else if (!os::Exists(cwd)) {
    problem = fmt::format("the session folder {} does not exist", Quoted(cwd));
  } else if (!os::IsDir(cwd)) {
    problem = fmt::format("the session folder {} is not a folder", Quoted(cwd));
  } else if (const std::string clean = path::Clean(cwd); path::Dir(clean) == clean) {
    problem = fmt::format("the session folder {} is the root of the file system, not a project", Quoted(cwd));
  }
  if (problem.empty()) return {};
  return Refusal(jsonrpc::kInvalidParams, "Invalid params", json::Object{{"error", problem}});
}

}  // namespace

bool Terminal(std::string_view state) {
  return state == "failed" || state == "completed" || state == "canceled" || state == "rejected";
}

Result<std::string> Git::Run(const Context& ctx, std::string_view folder,
                             const std::vector<std::string>& args) const {
  CancelScope limited = ctx.WithTimeout(120s);
  proc::Argv argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::RunOptions options{.WorkDir = std::string(folder)};
  if (!Env.empty() || CLocale) {
    proc::Env env = Env.empty() ? proc::Env::Current() : proc::Env::FromEntries(Env);
    if (CLocale) {
      env.Set("LC_ALL", "C");
      env.Set("LANGUAGE", "C");
    }
    options.Env = std::move(env);
  }
  std::string merged;
  options.OnOutput = [&merged](std::string_view, std::string_view bytes) { merged.append(bytes); };
  options.KeepLast = 0;
  const auto ran = TRY(proc::Run(limited, argv, options));
  std::string text(Trim(merged));
  if (ran.ExitCode != 0) return Error(std::move(text)).WithKind(kErrGitFailed);
  return text;
}

std::string Git::Toplevel(const Context& ctx, std::string_view folder) const {
  if (folder.empty()) return {};
  auto top = Run(ctx, folder, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) return {};
  return os::kWindows ? ReplaceAll(*top, "/", "\\") : *top;
}

std::string Git::OriginURL(const Context& ctx, std::string_view folder) const {
  if (folder.empty()) return {};
  return Run(ctx, folder, {"remote", "get-url", "origin"}).value_or("");
}

std::string StripUserinfo(std::string_view address) {
  auto parsed = url::Parse(address);
  if (!parsed || parsed->Scheme.empty() || !parsed->User) return std::string(address);
  parsed->User.reset();
  return parsed->String();
}

std::string PartsText(const json::Value& parts) {
  std::vector<std::string> texts;
  for (const json::Value& part : parts.Items()) {
    if (part["kind"].String() == "text" && !IsBlank(part["text"].String()))
      texts.push_back(part["text"].String());
  }
  return Join(texts, "\n\n");
}

std::string RelativeURI(std::string_view uri, std::string_view toplevel) {
  if (toplevel.empty()) return std::string(uri);
  std::string file_path;
  auto parsed = url::Parse(uri);
  if (parsed && parsed->Scheme == "file") {
    file_path = parsed->Path;
    if (os::kWindows) {
      file_path = ReplaceAll(file_path, "/", "\\");
      if (file_path.size() > 2 && (file_path[0] == '/' || file_path[0] == '\\') && file_path[2] == ':') {
        file_path.erase(0, 1);
      }
    }
  } else if (parsed && !parsed->Scheme.empty()) {
    return std::string(uri);
  } else {
    file_path = std::string(uri);
  }
  auto relative = path::Rel(toplevel, file_path);
  if (!relative || *relative == ".." || relative->starts_with(std::string("..") + path::Separator())) {
    return std::string(uri);
  }
  return ReplaceAll(*relative, "\\", "/");
}

std::string PromptText(const json::Value& blocks, std::string_view toplevel) {
  std::vector<std::string> pieces;
  for (const json::Value& block : blocks.Items()) {
    const std::string& type = block["type"].String();
    if (type == "text" && !IsBlank(block["text"].String())) {
      pieces.push_back(block["text"].String());
    } else if (type == "resource_link") {
      pieces.push_back("Referenced file: " + RelativeURI(block["uri"].String(), toplevel));
    }
  }
  return Join(pieces, "\n\n");
}

Bridge::Bridge(std::string version, std::string config_path, Lookup env, logging::Logger log,
               std::optional<httpx::Client> http, Git git)
    : version_(std::move(version)),
      config_path_(std::move(config_path)),
      env_(std::move(env)),
      log_(std::move(log)),
      http_(std::move(http)),
      git_(std::move(git)),
      alive_(Context::Background().WithCancel()) {}

Bridge::~Bridge() {
  // What runs here is mostly the wait for the name of a task that the editor cancelled before the instance
  // named it, so that the task can be cancelled there too.
  const CancelScope grace = Context::Background().WithTimeout(kBackgroundGrace);
  if (!background_.Wait(grace)) {
    log_.Warn("background work given up at exit; a task cancelled before the instance named it may run on",
              {{"running", static_cast<int64_t>(background_.Running())}});
  }
  alive_.Cancel();
  background_.Join();
}

Status Bridge::Background(std::move_only_function<void(const Context& ctx)> work) {
  return background_.TrySpawn([this, work = std::move(work)]() mutable {
    logging::RunGuarded(log_, "acp background work", [&] { work(alive_); });
  });
}

void Bridge::SetEditor(std::shared_ptr<Editor> editor) {
  std::lock_guard lock(mutex_);
  editor_ = std::move(editor);
}

std::shared_ptr<Editor> Bridge::CurrentEditor() const {
  std::lock_guard lock(mutex_);
  return editor_;
}

std::shared_ptr<Session> Bridge::Find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

Result<Config> Bridge::RequireConfig() const {
  auto config = LoadConfig(config_path_, env_);
  if (!config || !config->Complete()) return AuthRequired();
  return config;
}

Result<json::Value> Bridge::Handle(const Context& ctx, std::string_view method, const json::Value& params,
                                   uint64_t arrival) {
  if (method == "initialize") return Initialize(params);
  if (method == "authenticate") {
    TRY(RequireConfig());
    return json::Value(json::Object{});
  }
  if (method == "session/new") return NewSession(ctx, params);
  if (method == "session/prompt") return Prompt(ctx, params, arrival);
  // The session methods that the agent does not offer (logout, session/close, session/delete, session/list,
  // session/resume, session/set_config_option, session/set_mode) are refused as any other unknown method is.
  return Refusal(jsonrpc::kMethodNotFound, "Method not found", json::Object{{"method", method}});
}

std::function<void()> Bridge::Notify(const Context& ctx, std::string_view method, const json::Value& params,
                                     uint64_t arrival) {
  if (method != "session/cancel") return {};
  return Cancel(ctx, params["sessionId"].String(), arrival);
}

Result<json::Value> Bridge::Initialize(const json::Value& params) const {
  json::Object setup{{"id", "quorvantelisk-setup"},
                     {"name", "Connect to Quorvantelisk"},
                     {"description", "Enter your instance URL and an ACP peer token"}};
  // The terminal method is offered only to an editor that can run one.
  if (params["clientCapabilities"]["auth"]["terminal"].Bool()) {
    setup.Set("type", "terminal");
    setup.Set("args", json::Array{"--setup"});
  }
  return json::Value(json::Object{
      {"protocolVersion", 1},
      {"agentCapabilities", json::Object{}},
      {"authMethods", json::Array{std::move(setup)}},
      {"agentInfo",
       json::Object{{"name", "quorvantelisk"}, {"title", "Quorvantelisk"}, {"version", version_}}}});
}

Result<json::Value> Bridge::NewSession(const Context& ctx, const json::Value& params) {
  TRY(UsableFolder(params["cwd"].String()));
  TRY(RequireConfig());
  auto session = std::make_shared<Session>();
  session->ID = "acp-" + NewID();
  session->Cwd = params["cwd"].String();
  session->Toplevel = git_.Toplevel(ctx, session->Cwd);
  session->Remote = StripUserinfo(git_.OriginURL(ctx, session->Toplevel));
  {
    std::lock_guard lock(mutex_);
    sessions_.emplace(session->ID, session);
  }
  log_.Info("session created", {{"session", session->ID},
                                {"in_git_repo", !session->Toplevel.empty()},
                                {"mcp_servers_ignored", params["mcpServers"].Items().size()}});
  return json::Value(json::Object{{"sessionId", session->ID}});
}

Result<json::Value> Bridge::Prompt(const Context& ctx, const json::Value& params, uint64_t arrival) {
  const std::shared_ptr<Session> session = Find(params["sessionId"].String());
  if (!session)
    return Refusal(jsonrpc::kInvalidParams, "Invalid params", json::Object{{"error", "unknown session"}});
  const Config config = TRY(RequireConfig());
  auto scope = std::make_shared<CancelScope>(ctx.WithCancel());
  bool cancelled_already = false;
  uint64_t number = 0;
  {
    auto work = session->Work.Lock();
    work->Cancel = [scope] { scope->Cancel(); };
    number = ++work->Prompt;
    // The editor's cancel was read after this prompt, but handled before its turn began here.
    cancelled_already = arrival != 0 && work->CancelledAt > arrival;
  }
  if (cancelled_already) scope->Cancel();
  Turn turn(*this, *session, number, CurrentEditor(), GatewayClient(config.InstanceURL, config.Token, http_),
            *scope);
  auto stop = turn.Run(PromptText(params["prompt"], session->Toplevel));
  // A task that the instance named only after the editor's cancel is cancelled there. The answer does not
  // wait for that: the editor's next prompt starts a task of its own.
  if (const std::string task_id = turn.NamedAfterCancel(); !task_id.empty()) {
    if (!Background(
            [this, session, task_id](const Context& alive) { CancelOnInstance(alive, *session, task_id); }))
      CancelOnInstance(ctx, *session, task_id);
  }
  std::string reason;
  if (scope->Done()) {
    reason = "cancelled";
  } else if (!stop) {
    turn.Say(Describe(stop.error(), config.Token));
    reason = "end_turn";
  } else {
    reason = stop->empty() ? "end_turn" : *stop;
  }
  scope->Cancel();
  return json::Value(json::Object{{"stopReason", reason}});
}

std::function<void()> Bridge::Cancel(const Context& ctx, std::string_view session_id, uint64_t arrival) {
  const std::shared_ptr<Session> session = Find(session_id);
  if (!session) return {};
  std::function<void()> cancel;
  std::string task_id;
  {
    auto work = session->Work.Lock();
    cancel = work->Cancel;
    work->CancelledAt = std::max(work->CancelledAt, arrival);
    // Marked before the turn ends, so that the editor's next prompt, which may follow the turn's answer at
    // once, finds the task given up.
    if (work->Live()) {
      task_id = work->ID;
      work->Cancelling = task_id;
    } else {
      work->StoppedUnnamed = work->Prompt;
    }
  }
  if (cancel) cancel();
  if (task_id.empty()) return {};
  return [this, ctx, session, task_id] { CancelOnInstance(ctx, *session, task_id); };
}

void Bridge::CancelOnInstance(const Context& ctx, Session& session, const std::string& task_id) const {
  const auto settle = [&](bool ended) {
    auto work = session.Work.Lock();
    if (work->Cancelling == task_id) work->Cancelling.clear();
    if (ended && work->ID == task_id) {
      work->State = "canceled";
      work->PlanPending = false;
    }
  };
  auto config = LoadConfig(config_path_, env_);
  if (!config || !config->Complete()) return settle(false);
  const GatewayClient client(config->InstanceURL, config->Token, http_);
  CancelScope limited = ctx.Detached().WithTimeout(15s);
  const Status cancelled = client.Call(limited, "tasks/cancel", json::Object{{"id", task_id}});
  const auto* rpc = cancelled ? nullptr : cancelled.error().As<RpcError>();
  if (!cancelled && !(rpc != nullptr && rpc->Code == -32002)) {
    log_.Warn("tasks/cancel failed", {{"error", Redact(cancelled.error().Message(), config->Token)}});
    // The task goes on on the instance, and the session may steer it again.
    return settle(false);
  }
  settle(true);
}

}  // namespace qv::bridges::acp
