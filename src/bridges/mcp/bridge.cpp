/*
 * Sends the tools' requests to the worker or the dashboard and turns the answers into tool
 * results. RequestAt does the sending and words the failures; Direct and WebDirect choose the base
 * address and wrap what it returns, while Scoped first settles the repository through RepoID.
 * Outside remote mode the repository id is kept after the first successful lookup, under
 * repo_mutex_. Scope errors travel as ordinary errors until ErrJSON gives them their "not
 * authorized: " prefix.
 */
#include "bridges/mcp/bridge.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "os/env.h"
#include "platform/httpapi/server.h"
#include "platform/httpx/body.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"

namespace qv::bridges::mcp {
namespace {

constexpr std::string_view kNotFoundText =
    "memory endpoint not found — is the worker running with Kelm (services/kelm present)? For corpus lanes, "
    "the repo may not be indexed yet.";
constexpr std::string_view kForbiddenText =
    "memory write disabled on the worker (memory_allow_console_writes=false).";

// The function-local static is built on first use, once even when several calls race for it, and
// is then shared by all requests sent from here.
const httpx::Client& WorkerClient() {
  static const httpx::Client client(30s);
  return client;
}

// The text check catches a refused connection that carries neither of the two kinds. Other
// transport failures get the general "worker request failed" message instead of the advice to
// start the worker.
bool NetworkFailure(const Error& error) {
  return error.Is(httpx::kErrConnectFailed) || error.Is(httpx::kErrNoSuchHost) ||
         ContainsFold(error.Message(), "connection refused");
}

// The detail of an error answer: a non-empty text `detail`, else the body's first 200 characters.
std::string ErrorDetail(std::string_view body) {
  if (auto answer = json::Parse(body); answer && answer->IsObject()) {
    if (const std::string& detail = (*answer)["detail"].String(); !detail.empty()) return detail;
  }
  // Trimming comes first, so that leading blank space does not use up the 200 characters.
  return Cap(Trim(body), 200);
}

}  // namespace

Error ScopeError(std::string message) { return Error(std::move(message)).WithKind(kErrScope); }

// An empty list matches nothing, so a peer without repositories is refused whatever id it names.
bool PeerScope::MayUseRepo(int64_t id) const {
  return std::find(AllowedRepoIDs.begin(), AllowedRepoIDs.end(), id) != AllowedRepoIDs.end();
}

std::string DescribeRepos(const std::vector<int64_t>& ids, bool empty_as_text) {
  // Without the flag an empty list comes out as "[]".
  if (ids.empty() && empty_as_text) return "no repos";
  std::vector<std::string> texts;
  for (int64_t id : ids) texts.push_back(std::to_string(id));
  return "[" + Join(texts, " ") + "]";
}

ToolResult OkJSON(const json::Value& value) { return {.Text = json::Encode(value)}; }

// An error is a JSON object with one `error` member. Encoding it escapes quotes and line breaks in
// the message, so the text stays valid JSON.
ToolResult ErrText(std::string_view text) { return {.Text = json::Encode(json::Object{{"error", text}})}; }

ToolResult ErrJSON(const Error& error) {
  if (error.Is(kErrScope)) return ErrText("not authorized: " + error.Message());
  return ErrText(error.Message());
}

// An empty `toplevel` falls back to WorkingToplevel, so toplevel_ can be called without a check.
Bridge::Bridge(Settings settings, std::function<std::string(const Context&)> toplevel)
    : settings_(std::move(settings)), toplevel_(toplevel ? std::move(toplevel) : WorkingToplevel) {}

// The outcome is sorted in a fixed order: transport failure, 431 with a query, 404 or 403, success
// below 400, 401 with no token set, then whatever is left. A new case must be placed with that
// order in mind.
Result<json::Value> Bridge::RequestAt(const Context& ctx, std::string_view base, std::string_view method,
                                      std::string_view path, const url::Values* query,
                                      const json::Value* body) const {
  httpx::Request request{.Method = std::string(method), .URL = std::string(base) + std::string(path)};
  if (query != nullptr) {
    // A query that encodes to nothing adds no bare "?" to the address.
    if (std::string encoded = query->Encode(); !encoded.empty()) request.URL += "?" + encoded;
  }
  if (body != nullptr) {
    request.Body = json::Encode(*body);
    request.Headers.Set("Content-Type", "application/json");
  }
  // The same token goes out in both headers, whichever base was given. With no token neither
  // header is set, which is the state the 401 branch below explains to the user.
  if (!settings_.Token.empty()) {
    request.Headers.Set("Authorization", "Bearer " + settings_.Token);
    request.Headers.Set("X-Internal-Token", settings_.Token);
  }
  // Taken before the request is moved into Do; both messages about an overlong URL need the size
  // afterwards.
  const size_t request_url_size = request.URL.size();
  auto response = WorkerClient().Do(ctx, std::move(request), kMaxAnswerBytes);
  if (!response) {
    if (response.error().Is(httpx::kErrBodyTooLarge)) {
      return Errorf("worker response unreadable: {}", response.error().Message());
    }
    if (response.error().Is(httpx::kErrURLTooLong)) {
      return Errorf("worker request failed: the query is too long for a URL ({} bytes, at most {})",
                    request_url_size, httpx::kMaxURLBytes);
    }
    // The message names `base`, so the user learns which of the two servers is down.
    if (NetworkFailure(response.error())) {
      return Error(fmt::format(
          "worker unreachable at {} — start it with `./scripts/start.sh --dev`. Here, start it with "
          "`scripts/start`, or start the desktop program.",
          base));
    }
    return Error(fmt::format("worker request failed: {}", response.error().Message()));
  }
  const int status = response->Status;
  // The worker takes far less of a URL than the sending library does, and refuses the rest whole.
  if (status == 431 && query != nullptr) {
    return Errorf(
        "worker request failed: the query is too long for a URL ({} bytes; the worker reads at most {} bytes "
        "of a request's line and headers)",
        request_url_size, httpapi::kDefaultMaxHeaderBytes);
  }
  // For these two statuses a body without a usable `detail` is not quoted: 403 with the body
  // "nope" gives the fixed text, while the general case at the end would show the body.
  if (status == 404 || status == 403) {
    // An answer that says what is missing is worth more than the fixed text.
    if (auto answer = json::Parse(response->Body); answer && answer->IsObject()) {
      if (const std::string& detail = (*answer)["detail"].String(); !detail.empty()) {
        return Error(fmt::format("worker error {}: {}", status, detail));
      }
    }
    return Error(std::string(status == 404 ? kNotFoundText : kForbiddenText));
  }
  // Success also needs a body that parses: 200 with "<html>" is reported as an error.
  if (status < 400) {
    auto value = json::Parse(response->Body);
    if (!value) return Error("worker returned a non-JSON response");
    return std::move(*value);
  }
  // With a token set, a 401 means that the token was sent and refused, so advice to set one would
  // mislead; that case falls to the general message.
  if (status == 401 && settings_.Token.empty()) {
    if (settings_.EnvFile.empty()) {
      return Error(fmt::format(
          "worker error 401: {} — this tool needs the worker's token: set QUORVANTELISK_TOKEN, or "
          "QUORVANTELISK_ENV_FILE to the worker's .env",
          ErrorDetail(response->Body)));
    }
    // The file was read: naming it again would send the user round in a circle.
    return Error(fmt::format(
        "worker error 401: {} — this tool needs the worker's token, which neither {} nor the secrets store "
        "of its folder (`quorvantelisk-admin vault get global/INTERNAL_API_TOKEN --reveal`) gives: set "
        "QUORVANTELISK_TOKEN, or QUORVANTELISK_ENV_FILE to the .env of the worker at {}",
        ErrorDetail(response->Body), settings_.EnvFile, settings_.WorkerURL));
  }
  return Error(fmt::format("worker error {}: {}", status, ErrorDetail(response->Body)));
}

ToolResult Bridge::Direct(const Context& ctx, std::string_view method, std::string_view path,
                          const url::Values* query, const json::Value* body) const {
  auto answer = RequestAt(ctx, settings_.WorkerURL, method, path, query, body);
  return answer ? OkJSON(*answer) : ErrJSON(answer.error());
}

ToolResult Bridge::WebDirect(const Context& ctx, std::string_view method, std::string_view path,
                             const json::Value* body) const {
  auto answer = RequestAt(ctx, settings_.WebURL, method, path, nullptr, body);
  return answer ? OkJSON(*answer) : ErrJSON(answer.error());
}

// The suffix brings its own slash: id 5 and "/corpus/stats" give "/internal/repos/5/corpus/stats".
// When no repository can be settled, the scoped request is not sent.
ToolResult Bridge::Scoped(const Call& call, std::string_view method, std::string_view suffix,
                          const url::Values* query, std::optional<int64_t> repo, const json::Value* body) {
  auto id = RepoID(call, repo);
  if (!id) return ErrJSON(id.error());
  return Direct(call.Ctx, method, fmt::format("/internal/repos/{}{}", *id, suffix), query, body);
}

const PeerScope* Bridge::PeerOf(const Call& call) {
  return call.Token == nullptr ? nullptr : call.Token->Get<PeerScope>("peer");
}

// With {3, 7}, asking for 7 gives 7, 9 is refused, and no argument is an error because the choice
// is open; with {3} alone, no argument gives 3. A named id is checked before the list is tested
// for emptiness.
Result<int64_t> Bridge::ResolveRepo(std::optional<int64_t> repo, const PeerScope& peer) {
  const std::vector<int64_t>& allowed = peer.AllowedRepoIDs;
  if (repo) {
    if (peer.MayUseRepo(*repo)) return *repo;
    return ScopeError(fmt::format("not authorized for repo_id {}; this credential covers {}", *repo,
                                  DescribeRepos(allowed, true)));
  }
  if (allowed.empty()) return ScopeError("this credential is not scoped to any repository");
  if (allowed.size() == 1) return allowed.front();
  return ScopeError("repo_id is required — this credential covers multiple repos: " + DescribeRepos(allowed));
}

// Remote calls return before the cache is reached, since the cached id belongs to this process and
// not to a peer. A local argument is returned as given and is not remembered.
Result<int64_t> Bridge::RepoID(const Call& call, std::optional<int64_t> repo) {
  if (settings_.Remote()) {
    const PeerScope* peer = PeerOf(call);
    if (peer == nullptr) return ScopeError("not authenticated");
    return ResolveRepo(repo, *peer);
  }
  if (repo) return *repo;
  std::lock_guard lock(repo_mutex_);
  if (repo_cache_) return *repo_cache_;
  // A setting that is not a number, such as "abc", is passed over and the worker is asked.
  if (auto configured = ParseInt(settings_.RepoID)) {
    repo_cache_ = *configured;
    return *configured;
  }
  const url::Values query{{"path", GitToplevel(call.Ctx)}};
  // TRY returns on failure before the cache is written, so a failed lookup is tried again at the
  // next call.
  const json::Value answer =
      TRY(RequestAt(call.Ctx, settings_.WorkerURL, "GET", "/internal/repos/resolve", &query));
  const json::Value& id = answer["repo_id"];
  // An id sent as text, such as "4", is refused and leaves the cache empty.
  if (!id.IsNumber()) return Error("worker did not return a repo_id for this folder.");
  repo_cache_ = id.Int();
  return *repo_cache_;
}

// A peer with the slug "crm-bot" becomes "a2a:crm-bot". In remote mode a missing peer leaves the
// body as it came; the configured agent name is not used in its place.
json::Object Bridge::WithAgent(const Call& call, json::Object body) const {
  if (settings_.Remote()) {
    if (const PeerScope* peer = PeerOf(call)) body.Set("agent", "a2a:" + peer->Slug);
  } else if (!settings_.Agent.empty()) {
    body.Set("agent", settings_.Agent);
  }
  return body;
}

ToolResult Bridge::PanelProposal(const Context& ctx, std::string_view kind, std::string_view summary,
                                 const json::Object& params) const {
  json::Object kept;
  for (const auto& [key, value] : params) {
    // The filter looks at the top level and drops null and "". Values such as 0, false and empty
    // lists or objects are kept, so callers leave those out themselves.
    if (value.IsNull() || (value.IsString() && value.String().empty())) continue;
    kept.Set(key, value);
  }
  const json::Value body = json::Object{{"kind", kind},
                                        {"summary", summary},
                                        {"params", std::move(kept)},
                                        {"session_id", settings_.AssistantSession}};
  return Direct(ctx, "POST", "/internal/assistant/actions", nullptr, &body);
}

// Escaping keeps a key containing a slash within one path segment. A missing, non-numeric, zero or
// negative id is reported as not found, with the key cut to 64 characters.
Result<int64_t> Bridge::TaskRowID(const Context& ctx, std::string_view task_key) const {
  const json::Value answer =
      TRY(RequestAt(ctx, settings_.WorkerURL, "GET", "/internal/tasks/" + url::PathEscape(task_key)));
  const json::Value& id = answer["id"];
  if (id.IsNumber() && id.Double() > 0) return id.Int();
  return Error(fmt::format("task {} not found", Cap(task_key, 64)));
}

std::string Bridge::GitToplevel(const Context& ctx) const { return toplevel_(ctx); }

std::string WorkingToplevel(const Context& ctx) {
  // The derived context gives git at most five seconds, or less if the caller's own limit comes
  // sooner.
  CancelScope limited = ctx.WithTimeout(5s);
  if (auto output = proc::Run(limited, {"git", "rev-parse", "--show-toplevel"}, {.DiscardStderr = true});
      output && output->ExitCode == 0) {
    // Git ends its output with a line break, which must go before the text can serve as a path. No
    // git, a non-zero exit or empty output leads to the current folder, and "" is the last resort.
    if (std::string top(Trim(output->Stdout)); !top.empty()) return top;
  }
  return os::Getwd().value_or("");
}

}  // namespace qv::bridges::mcp
