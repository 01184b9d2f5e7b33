/*
 * Carries an OAuth sign-in to an http MCP server from its start to a stored token. The start
 * checks the redirect URI and the transport, then opens a sign-in in the SignIns object; the
 * callback redeems state and code, stores the token, points the server's Authorization header at
 * it and runs discovery. Both handlers must be given the same SignIns, because the callback can
 * only finish what the start has put there.
 */
#include <string>
#include <utility>

#include "api/mcp/discovery.h"
#include "api/mcp/handlers.h"
#include "api/mcp/secrets.h"
#include "api/mcp/wire.h"
#include "base/text.h"
#include "mcp/mcpreg/store/store.h"
#include "platform/httpx/headers.h"
#include "vault/redactor.h"

namespace qv::api::mcp {
namespace {

using mcpreg::Server;

struct StartBody {
  std::string RedirectURI;

  static void Fields(auto& self, auto&& field) { field("redirect_uri", self.RedirectURI); }
};

struct CallbackBody {
  std::string State;
  std::string Code;
  std::string Error;
  std::string ErrorDescription;

  static void Fields(auto& self, auto&& field) {
    field("state", self.State);
    field("code", self.Code);
    field("error", self.Error);
    field("error_description", self.ErrorDescription);
  }
};

// Ends the sign-in one way or the other. An error from the provider is looked at first, and the
// code is then not used at all.
Result<mcpreg::OAuthGrant> Redeem(const Context& ctx, mcpreg::SignIns& sign_ins, const CallbackBody& body) {
  if (!body.Error.empty()) {
    // Gives up the state, so that a later callback with it counts as unknown.
    sign_ins.Abandon(body.State);
    const std::string why = body.Error + (body.ErrorDescription.empty() ? "" : ": " + body.ErrorDescription);
    return DetailErr(400, "sign-in refused: {}", Shown(why, 300));
  }
  Result<mcpreg::OAuthGrant> grant = sign_ins.Finish(ctx.WithTimeout(kOutsideLimit), body.State, body.Code);
  if (!grant) {
    // An unknown or expired state is answered as the caller's error, 400; other failures of the
    // exchange count as the outside server's, 502.
    return DetailErr(grant.Is(mcpreg::kErrUnknownSignIn) ? 400 : 502, Shown(grant.error().Message()));
  }
  // Done before the token is stored or sent, so that a later error that quotes it can already be
  // redacted.
  vault::Register({grant->BearerToken});
  return grant;
}

// The header in another spelling goes too, or it would be sent in place of the token.
Result<Server> UseToken(const Context& ctx, db::Pool& pool, const Server& server, const std::string& ref) {
  StringMap<std::string> headers = server.Headers;
  // Also needed for the same spelling, as emplace below leaves an existing key alone.
  // {"authorization": "global/OLD"} ends up as {"Authorization": ref}.
  std::erase_if(headers,
                [](const auto& header) { return EqualFold(header.first, mcpreg::kAuthorizationHeader); });
  headers.emplace(mcpreg::kAuthorizationHeader, ref);
  // On a repeated sign-in the reference is the same and only the secret behind it has changed, so
  // the row needs no update.
  if (headers == server.Headers) return server;
  // The update takes a whole definition, so every field that is to stay must be copied over from
  // the server.
  return mcpreg::UpdateServer(ctx, pool, server.ID,
                              {.Name = server.Name,
                               .DisplayName = server.DisplayName,
                               .Preset = server.Preset,
                               .Transport = server.Transport,
                               .URL = server.URL,
                               .Headers = std::move(headers),
                               .Env = server.Env,
                               .Enabled = server.Enabled,
                               .Vendors = server.Vendors});
}

}  // namespace

Reply OAuthStart(const Deps& deps, const std::shared_ptr<mcpreg::SignIns>& sign_ins, const Request& request) {
  const int64_t id = TRY(RequireID(request));
  db::Pool& pool = *TRY(deps.RequirePool());
  const StartBody body = TRY(RequireBody<StartBody>(request));
  if (!mcpreg::ValidRedirectURI(body.RedirectURI)) {
    return DetailErr(400, mcpreg::kErrBadRedirectURI.Message());
  }
  const Server server = TRY(OrStoreErr(mcpreg::GetServer(request.Ctx, pool, id)));
  if (server.Transport != mcpreg::kHttp) return DetailErr(400, mcpreg::kErrNotHttp.Message());
  const auto started = sign_ins->Start(request.Ctx.WithTimeout(kOutsideLimit), body.RedirectURI, server);
  if (!started) return DetailErr(502, Shown(started.error().Message()));
  return WriteJSON(200, *started);
}

Reply OAuthCallback(const Deps& deps, const std::shared_ptr<mcpreg::SignIns>& sign_ins,
                    const Request& request) {
  const Context& ctx = request.Ctx;
  // Asked for before redeeming: a sign-in serves once, and without the database it would be spent
  // for nothing.
  db::Pool& pool = *TRY(deps.RequirePool());
  const CallbackBody body = TRY(RequireBody<CallbackBody>(request));
  const mcpreg::OAuthGrant grant = TRY(Redeem(ctx, *sign_ins, body));

  Server server = TRY(OrStoreErr(mcpreg::GetServer(ctx, pool, grant.ServerID)));
  // The token was granted for the URL at the start. If the row now points elsewhere, the token
  // would go to a different server.
  if (server.URL != grant.ServerURL || server.Transport != mcpreg::kHttp) {
    return DetailErr(409, "the server's URL changed during the sign-in — sign in again");
  }
  const std::string ref = mcpreg::OAuthTokenRef(server.Name);
  // The secret holds the whole header value, scheme included, because the header is just a
  // reference to it. It is stored before the header is changed, so the row does not point at a
  // secret that failed to be stored.
  if (const Status stored = PutSecret(ctx, ref, httpx::Bearer(grant.BearerToken)); !stored) {
    return DetailErr(500, "storing the token: {}", Shown(stored.error().Message()));
  }
  server = TRY(OrStoreErr(UseToken(ctx, pool, server, ref)));

  const Discovery discovery = TRY(DiscoverNow(ctx, pool, deps.Log, server, "oauth"));
  json::Object answer = json::Object::Ordered(
      {{"server_id", server.ID}, {"name", server.Name}, {"discovered", discovery.Applied.has_value()}});
  // The token is kept even if discovery reports a failure, so that is told in a 200 answer and not
  // as an error.
  if (discovery.Applied) {
    answer.Set("result", *discovery.Applied);
  } else {
    answer.Set("discovery_error", discovery.Failure);
  }
  return WriteJSON(200, answer);
}

}  // namespace qv::api::mcp
