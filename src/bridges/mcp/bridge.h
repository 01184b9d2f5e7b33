#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "bridges/mcp/settings.h"
#include "mcp/server/server.h"

// What every tool of quorvantelisk-mcp shares: the requests to the worker and the dashboard, the forms of a
// result, the choice of repository, the Ask-panel proposal, and, for remote peers, the token check and the
// gateway's client.
namespace qv::bridges::mcp {

using qv::mcp::Call;
using qv::mcp::ToolResult;

// An authorisation failure of remote mode; its result reads "not authorized: " and the message.
inline constexpr ErrorKind kErrScope{"not authorized"};
Error ScopeError(std::string message);

// The most that is read of one answer from the worker or from a peer.
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;

// The peer behind a verified token. Its task types are carried for the gateway, which checks them.
struct PeerScope {
  int64_t PeerID = 0;
  std::string Slug;
  std::string Name;
  std::vector<int64_t> AllowedRepoIDs;
  std::vector<std::string> AllowedTaskTypes;

  bool MayUseRepo(int64_t id) const;
};

// "[3 7]", or "no repos".
std::string DescribeRepos(const std::vector<int64_t>& ids, bool empty_as_text = false);

ToolResult OkJSON(const json::Value& value);
ToolResult ErrJSON(const Error& error);
ToolResult ErrText(std::string_view text);

class Bridge {
 public:
  // `toplevel` gives the top of the working folder's git tree, or the folder itself.
  explicit Bridge(Settings settings, std::function<std::string(const Context&)> toplevel = nullptr);

  const Settings& Config() const { return settings_; }

  // Sends one request and turns every failure into a sentence for the agent. Absent values are simply not
  // in `query`.
  Result<json::Value> RequestAt(const Context& ctx, std::string_view base, std::string_view method,
                                std::string_view path, const url::Values* query = nullptr,
                                const json::Value* body = nullptr) const;

  ToolResult Direct(const Context& ctx, std::string_view method, std::string_view path,
                    const url::Values* query = nullptr, const json::Value* body = nullptr) const;
  ToolResult WebDirect(const Context& ctx, std::string_view method, std::string_view path,
                       const json::Value* body = nullptr) const;
  // "/internal/repos/<id><suffix>" on the worker, for the repository that RepoID picks.
  ToolResult Scoped(const Call& call, std::string_view method, std::string_view suffix,
                    const url::Values* query, std::optional<int64_t> repo, const json::Value* body = nullptr);

  // The repository of a scoped call: the argument; else, locally, the one of QUORVANTELISK_REPO_ID or of the
  // working folder, remembered for the life of the process; for a peer, ResolveRepo.
  Result<int64_t> RepoID(const Call& call, std::optional<int64_t> repo);
  static Result<int64_t> ResolveRepo(std::optional<int64_t> repo, const PeerScope& peer);

  // The body with `agent` set to the caller's identity, when one is known.
  json::Object WithAgent(const Call& call, json::Object body) const;

  // Posts a proposal for the user to approve in the Ask Agent panel; absent and empty params are dropped.
  ToolResult PanelProposal(const Context& ctx, std::string_view kind, std::string_view summary,
                           const json::Object& params) const;

  Result<int64_t> TaskRowID(const Context& ctx, std::string_view task_key) const;
  std::string GitToplevel(const Context& ctx) const;

  // The peer of a verified call, or null.
  static const PeerScope* PeerOf(const Call& call);

  // Remote mode.
  Result<qv::mcp::TokenInfo> VerifyPeerToken(const Context& ctx, std::string_view token);
  Result<json::Value> A2ARPC(const Context& ctx, std::string_view token, std::string_view method,
                             const json::Value& params) const;
  ToolResult Gateway(const Call& call, std::string_view method, const json::Value& params) const;

 private:
  struct CachedPeer {
    Instant Until;
    PeerScope Peer;
  };

  Settings settings_;
  std::function<std::string(const Context&)> toplevel_;
  // Held across the worker's answer, so that concurrent first calls make one request.
  std::mutex repo_mutex_;
  std::optional<int64_t> repo_cache_;
  Guarded<std::map<std::string, CachedPeer, std::less<>>> peers_;
};

// `git rev-parse --show-toplevel` in the working folder, else the folder.
std::string WorkingToplevel(const Context& ctx);

}  // namespace qv::bridges::mcp
