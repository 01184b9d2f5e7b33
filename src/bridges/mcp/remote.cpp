/*
 * Checks a peer's bearer token with the dashboard and forwards JSON-RPC calls to the dashboard's
 * gateway under that same token. Verification puts the token into the TokenInfo's Extra, and
 * Gateway later takes it from the call, so the gateway sees the peer that made the request.
 * Positive answers are kept in peers_, which is locked around map access but not across the HTTP
 * request, so a slow dashboard does not block other tokens.
 */
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "bridges/mcp/bridge.h"
#include "mcp/server/http.h"
#include "platform/httpx/client.h"

// Remote mode: the peer token's check against the dashboard, and the gateway's JSON-RPC client.
namespace qv::bridges::mcp {
namespace {

// A peer disabled on the dashboard can pass here on a cached answer for up to this long.
constexpr Duration kPeerTTL = 30s;

// No overall limit: each call sets its own deadline.
const httpx::Client& PeerClient() {
  static const httpx::Client client;
  return client;
}

struct Introspection {
  bool Active = false;
  int64_t PeerID = 0;
  std::string Slug;
  std::string Name;
  std::vector<int64_t> AllowedRepoIDs;
  std::vector<std::string> AllowedTaskTypes;

  // The decoder's map from JSON keys to members. An answer without "active" never verifies a
  // token, since Active starts as false.
  static void Fields(auto& self, auto&& field) {
    field("active", self.Active);
    field("peer_id", self.PeerID);
    field("slug", self.Slug);
    field("name", self.Name);
    field("allowed_repo_ids", self.AllowedRepoIDs);
    field("allowed_task_types", self.AllowedTaskTypes);
  }
};

// Expiration is wall-clock time, while the cache's Until is on the steady clock, so the two must
// not be compared.
qv::mcp::TokenInfo InfoFor(const Context& ctx, std::string_view token, const PeerScope& peer) {
  qv::mcp::TokenInfo info{.UserID = peer.Slug, .Expiration = ctx.Now() + kPeerTTL};
  info.Extra["peer"] = peer;
  // Gateway looks this up by the same key and as a std::string; change both together.
  info.Extra["token"] = std::string(token);
  return info;
}

}  // namespace

Result<qv::mcp::TokenInfo> Bridge::VerifyPeerToken(const Context& ctx, std::string_view token) {
  if (token.empty()) return qv::mcp::kErrInvalidToken;
  {
    auto peers = peers_.Lock();
    // The comparison is strict: an answer stored at steady second 100 serves until just before
    // 130, and at 130 the dashboard is asked again.
    if (auto found = peers->find(token); found != peers->end() && ctx.Steady() < found->second.Until) {
      return InfoFor(ctx, token, found->second.Peer);
    }
  }
  CancelScope limited = ctx.WithTimeout(10s);
  auto response = PeerClient().Do(limited,
                                  httpx::Get(settings_.WebURL + "/api/kelm/a2a/introspect",
                                             {{"Authorization", "Bearer " + std::string(token)}}),
                                  kMaxAnswerBytes);
  if (!response) return qv::mcp::kErrInvalidToken;
  if (response->Status != 200) {
    // This also drops an entry that a concurrent request stored meanwhile, so the next call asks
    // again.
    peers_.Lock()->erase(std::string(token));
    return qv::mcp::kErrInvalidToken;
  }
  auto answer = response->JSON<Introspection>();
  if (!answer || !answer->Active) return qv::mcp::kErrInvalidToken;
  PeerScope peer{.PeerID = answer->PeerID,
                 .Slug = answer->Slug,
                 .Name = answer->Name,
                 .AllowedRepoIDs = answer->AllowedRepoIDs,
                 .AllowedTaskTypes = answer->AllowedTaskTypes};
  // An expired entry may still sit under this token, and a plain insert would leave it in place.
  peers_.Lock()->insert_or_assign(std::string(token),
                                  CachedPeer{.Until = ctx.Steady() + kPeerTTL, .Peer = peer});
  return InfoFor(ctx, token, peer);
}

Result<json::Value> Bridge::A2ARPC(const Context& ctx, std::string_view token, std::string_view method,
                                   const json::Value& params) const {
  // The id can be a constant because one POST carries one call and its answer is that POST's body.
  const json::Object body =
      json::Object::Ordered({{"jsonrpc", "2.0"}, {"id", "mcp"}, {"method", method}, {"params", params}});
  CancelScope limited = ctx.WithTimeout(60s);
  auto response = PeerClient().Do(limited,
                                  httpx::PostJSON(settings_.WebURL + "/api/kelm/a2a", body,
                                                  {{"Authorization", "Bearer " + std::string(token)}}),
                                  kMaxAnswerBytes);
  if (!response) {
    if (response.error().Is(httpx::kErrInvalidRequest)) {
      return ScopeError("A2A gateway unreachable: " + response.error().Message());
    }
    if (response.error().Is(httpx::kErrBodyTooLarge)) {
      return Errorf("A2A gateway response unreadable: {}", response.error().Message());
    }
    return Errorf("A2A gateway unreachable: {}", response.error().Message());
  }
  // These two statuses are judged before the body is parsed, so their messages do not depend on
  // what the body holds.
  if (response->Status == 401) return ScopeError("peer token rejected by the A2A gateway");
  if (response->Status == 403) return ScopeError("peer is disabled");
  auto answer = json::Parse(response->Body);
  if (!answer || !answer->IsObject()) {
    // An HTML page with status 502 ends here as "non-JSON response (502)"; so does valid JSON that
    // is not an object.
    return ScopeError(fmt::format("A2A gateway returned a non-JSON response ({})", response->Status));
  }
  const json::Value& error = (*answer)["error"];
  // Apart from 401 and 403 the status is not consulted: an object with a null "error" counts as
  // success.
  if (error.IsNull()) return (*answer)["result"];
  std::string message = error["message"].String();
  return ScopeError(message.empty() ? "A2A gateway error" : std::move(message));
}

// Failures become error results for the tool's caller, with just the message kept.
ToolResult Bridge::Gateway(const Call& call, std::string_view method, const json::Value& params) const {
  const std::string* token = call.Token == nullptr ? nullptr : call.Token->Get<std::string>("token");
  if (token == nullptr || token->empty()) return ErrText("not authenticated");
  auto result = A2ARPC(call.Ctx, *token, method, params);
  if (!result) return ErrText(result.error().Message());
  return OkJSON(*result);
}

}  // namespace qv::bridges::mcp
