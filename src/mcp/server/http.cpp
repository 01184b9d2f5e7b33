/*
 * Serves the protocol over HTTP: a POST carries one message or a batch, a DELETE ends a session,
 * and other methods are refused. RequireKnownHost and RequireBearerToken wrap a handler and turn
 * requests away before any message is read. A successful initialize opens a session bound to the
 * caller's token; later requests must bring its id and the same token. The session table is shared
 * between requests and is touched only under its lock, which is released before a message is
 * handled, so a slow call does not hold up other peers.
 */
#include "mcp/server/http.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/httpapi/request.h"
#include "platform/httpx/address.h"

namespace qv::mcp {
namespace {

using httpapi::PlainError;
using httpapi::Refuse;
using httpapi::Response;
using httpapi::WriteBytes;

// The identity that a session is bound to. Without a token it is the empty text, so peers without
// one count as the same owner. The reference may point into `token` and is valid no longer than
// that.
const std::string& TokenText(const TokenInfo* token) {
  static const std::string kNone;
  if (token == nullptr) return kNone;
  const std::string* text = token->Get<std::string>("token");
  return text == nullptr ? kNone : *text;
}

bool Served(std::string_view version) {
  for (std::string_view served : kServedVersions) {
    if (served == version) return true;
  }
  return false;
}

// `invalid` means that a token was presented and turned down; the challenge header then tells the
// client that a new token is needed.
Response Unauthorized(std::string_view text, bool invalid) {
  Response response = PlainError(401, text);
  if (invalid) response.Headers.Set("WWW-Authenticate", R"(Bearer error="invalid_token")");
  return response;
}

// A name as Host and Origin carry it: in lower case, an IPv6 address without its brackets.
std::string HostName(std::string_view host) {
  std::string name = ToLower(Trim(host));
  // Both sides of a comparison lose their brackets here: "[::1]" becomes "::1". The size check
  // keeps a lone bracket from matching as both ends.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

// A name as the operator writes it: bare, with a port, or as an origin such as http://mcp.lan:8900; an IPv6
// address may stand without brackets.
std::string ConfiguredName(std::string_view text) {
  const std::string trimmed(Trim(text));
  // Tried before the URL parse, where the colons of a bare IPv6 address would be mistaken for a
  // port.
  if (httpx::IPAddr::Parse(trimmed)) return HostName(trimmed);
  const auto parsed = url::Parse(trimmed.contains("://") ? trimmed : "http://" + trimmed);
  return parsed && !parsed->Hostname().empty() ? HostName(parsed->Hostname()) : HostName(trimmed);
}

}  // namespace

HostCheck::HostCheck(std::string_view listen_host, const std::vector<std::string>& extra, std::string setting)
    : setting_(std::move(setting)) {
  // Blank names are skipped, so names_ never holds an empty entry that an empty host could match.
  if (!Trim(listen_host).empty()) names_.push_back(HostName(listen_host));
  for (const std::string& name : extra) {
    if (!Trim(name).empty()) names_.push_back(ConfiguredName(name));
  }
}

// Loopback names pass whatever is configured. Names are compared whole, so a subdomain needs an
// entry of its own.
bool HostCheck::Allowed(std::string_view hostname) const {
  const std::string name = HostName(hostname);
  return httpx::IsLoopbackHost(name) || std::ranges::find(names_, name) != names_.end();
}

// Returns the reason for refusing, or an empty text when the request may pass. Only names are
// compared; the ports of Host and Origin play no part.
std::string HostCheck::Refusal(const httpapi::Request& request) const {
  const std::string hint = setting_.empty() ? "" : fmt::format("; {} adds names", setting_);
  const std::string host = request.Header("Host");
  if (host.empty()) return "forbidden: the request names no Host";
  const auto as_url = url::Parse("http://" + host);
  if (!as_url || !Allowed(as_url->Hostname()))
    return fmt::format("forbidden: Host {} is not a name of this server{}", Quoted(host), hint);
  // Clients other than browsers usually send no Origin, so without one the Host alone decides.
  if (!request.Headers.Has("Origin")) return {};
  const std::string origin = request.Header("Origin");
  const auto parsed = url::Parse(origin);
  // An Origin of "null", which browsers send for opaque origins, has no http scheme and is
  // refused.
  if (!parsed || !parsed->IsHttp() || !Allowed(parsed->Hostname()))
    return fmt::format("forbidden: Origin {} is not an origin of this server{}", Quoted(origin), hint);
  return {};
}

httpapi::Handler RequireKnownHost(HostCheck check, httpapi::Handler next) {
  return
      [check = std::move(check), next = std::move(next)](const httpapi::Request& request) -> httpapi::Reply {
        if (std::string refusal = check.Refusal(request); !refusal.empty()) return PlainError(403, refusal);
        return next(request);
      };
}

// The caller must hold the lock on `sessions` and drop the pointer before releasing it. A hit
// renews the idle time; a session idle for exactly the limit is already expired and is removed on
// the way.
StreamableHttp::Session* StreamableHttp::Find(Sessions& sessions, std::string_view id, Time now) {
  auto found = sessions.find(id);
  if (found == sessions.end()) return nullptr;
  if (now - found->second.LastUsed >= kSessionIdleLimit) {
    sessions.erase(found);
    return nullptr;
  }
  found->second.LastUsed = now;
  return &found->second;
}

bool StreamableHttp::Open(std::string id, Session session) {
  auto sessions = sessions_.Lock();
  // The new session's LastUsed serves as the current time. Expired sessions go first so that they
  // do not count towards either limit.
  std::erase_if(*sessions, [&](const auto& entry) {
    return session.LastUsed - entry.second.LastUsed >= kSessionIdleLimit;
  });
  size_t own = 0;
  auto oldest_own = sessions->end();
  for (auto it = sessions->begin(); it != sessions->end(); ++it) {
    if (it->second.Token != session.Token) continue;
    ++own;
    // Finds the owner's least recently used session, the one to give up if room is needed.
    if (oldest_own == sessions->end() || it->second.LastUsed < oldest_own->second.LastUsed) oldest_own = it;
  }
  // A peer makes room only at its own expense. At its own limit, or when the table is full, its
  // oldest session is dropped; if the table is full and it has none, the new session is refused
  // and nobody else loses theirs.
  if (own >= kMaxSessionsPerToken || sessions->size() >= kMaxSessions) {
    if (oldest_own == sessions->end()) return false;
    sessions->erase(oldest_own);
  }
  sessions->emplace(std::move(id), std::move(session));
  return true;
}

httpapi::Reply StreamableHttp::Serve(const httpapi::Request& request, const TokenInfo* token) {
  if (request.Method == "POST") return Post(request, token);
  const std::string id = request.Header(kSessionHeader);
  // A DELETE without a session id has nothing to end and falls through to the 405 below.
  if (request.Method == "DELETE" && !id.empty()) {
    auto sessions = sessions_.Lock();
    const Session* session = Find(*sessions, id, request.Ctx.Now());
    if (session == nullptr) return Refuse(PlainError(404, "session not found"));
    if (session->Token != TokenText(token))
      return Refuse(PlainError(403, "session belongs to another token"));
    sessions->erase(id);
    return WriteBytes(204, "text/plain", "");
  }
  Response refused = PlainError(405, "method not allowed");
  refused.Headers.Set("Allow", "POST, DELETE");
  return refused;
}

httpapi::Reply StreamableHttp::Post(const httpapi::Request& request, const TokenInfo* token) {
  auto body = httpapi::ReadBody(request, kMaxHttpBodyBytes);
  if (body.Is(httpapi::kErrRequestTooLarge)) return Refuse(PlainError(413, body.error().Message()));
  if (!body)
    return Refuse(PlainError(400, "Bad Request: the body could not be read: " + body.error().Message()));
  const auto refuse = [](const jsonrpc::Message& refusal) {
    return Refuse(WriteBytes(400, "application/json", jsonrpc::Encode(refusal)));
  };
  bool batch = false;
  auto messages = jsonrpc::Decode(*body, &batch);
  if (!messages) return refuse(jsonrpc::Refusal(messages.error()));
  // Decode never succeeds with an empty list, so front() is valid. An initialize inside a batch
  // does not count here and is refused in the loop.
  const bool initializing = !batch && messages->front().Method == kInitialize;
  std::string session_id = request.Header(kSessionHeader);
  std::string version;
  auto in_flight = std::make_shared<InFlightCalls>();
  if (initializing) {
    // An id sent along with initialize is ignored; a new one is drawn once the handshake has
    // succeeded.
    session_id.clear();
  } else {
    if (session_id.empty()) return Refuse(PlainError(400, "Bad Request: missing session id"));
    {
      // The block limits the lock to the lookup. Version and calls are copied out because the
      // session may be deleted or evicted while this request runs; the shared pointer keeps the
      // calls alive even then.
      auto sessions = sessions_.Lock();
      const Session* session = Find(*sessions, session_id, request.Ctx.Now());
      if (session == nullptr) return Refuse(PlainError(404, "session not found"));
      if (session->Token != TokenText(token))
        return Refuse(PlainError(403, "session belongs to another token"));
      version = session->Version;
      in_flight = session->Calls;
    }
    const std::string asked = request.Header(kVersionHeader);
    // The header is only checked against the served versions; the version agreed for the session
    // stays in force.
    if (!asked.empty() && !Served(asked)) {
      return Refuse(PlainError(400, "Bad Request: unsupported protocol version " + asked));
    }
    if (batch && !Server::AllowsBatches(version)) return refuse(Server::NoBatches(version));
  }

  std::vector<jsonrpc::Message> answers;
  for (const jsonrpc::Message& message : *messages) {
    // Must come first: the prepared refusal has no method, so the IsRequest test below would drop
    // it without an answer.
    if (message.Invalid) {
      answers.push_back(message);
      continue;
    }
    if (message.Method == kCancelled && !message.IsRequest()) {
      // Reaches calls that other requests of this session are running, as they share in_flight.
      // Messages of one batch run one after another, so a call earlier in the same batch has
      // already ended.
      in_flight->Cancel(message.Params["requestId"]);
      continue;
    }
    if (batch && message.Method == kInitialize) {
      answers.push_back(
          jsonrpc::Failure(message.ID, jsonrpc::kInvalidRequest, "initialize may not be part of a batch"));
      continue;
    }
    // Notifications and responses are never answered.
    if (!message.IsRequest()) continue;
    const auto scope = in_flight->Start(request.Ctx, message.ID);
    std::optional<jsonrpc::Message> answer =
        server_.Handle(Call{.Ctx = *scope, .Token = token}, message, &version);
    // Finish is called even if Handle gave no answer, so the call does not stay registered; its
    // result decides whether an answer is still sent.
    if (in_flight->Finish(message.ID) && answer) answers.push_back(std::move(*answer));
  }
  // Reached when the body held only notifications or responses, or when no answer was left to
  // send.
  if (answers.empty()) return WriteBytes(202, "text/plain", "");

  // The form follows the request: a batch gets an array even for a single answer.
  Response response = WriteBytes(200, "application/json",
                                 batch ? jsonrpc::EncodeBatch(answers) : jsonrpc::Encode(answers.front()));
  // Opened only after Handle has succeeded, since `version` starts empty for an initialize and is
  // filled in there. A failed handshake leaves no session behind.
  if (initializing && !answers.front().Error) {
    session_id = crypto::RandomHex(16);
    if (!Open(session_id,
              Session{.Token = TokenText(token), .Version = version, .LastUsed = request.Ctx.Now()})) {
      // Replaces the successful answer already built, as the client could not go on without a
      // session.
      return Refuse(
          PlainError(503, fmt::format("too many sessions: all {} are taken by other peers; try again "
                                      "once one has been idle for {}",
                                      kMaxSessions, FormatDuration(kSessionIdleLimit))));
    }
    response.Headers.Set(kSessionHeader, session_id);
  }
  return response;
}

httpapi::Handler RequireBearerToken(TokenVerifier verify, std::shared_ptr<StreamableHttp> transport) {
  return [verify = std::move(verify),
          transport = std::move(transport)](const httpapi::Request& request) -> httpapi::Reply {
    const std::string header = request.Header("Authorization");
    // The fields are views into `header`, which must therefore stay alive as a named variable.
    // Exactly two are wanted: "Bearer abc" passes, "Bearer" and "Bearer a b" do not.
    const std::vector<std::string_view> fields = Fields(std::string_view(header));
    if (fields.size() != 2 || !EqualFold(fields[0], "bearer")) return Unauthorized("no bearer token", false);
    auto info = verify(request.Ctx, fields[1]);
    if (!info)
      return Unauthorized(info.error().Is(kErrInvalidToken) ? "invalid token" : info.error().Message(), true);
    // An unset expiry is refused and not taken as unlimited, so a verifier has to fill it in.
    if (info->Expiration == Time{}) return Unauthorized("token missing expiration", true);
    // A token that expires at this very moment is already refused.
    if (info->Expiration <= request.Ctx.Now()) return Unauthorized("token expired", true);
    // This text becomes the session's owner. A value set by the verifier is kept, so different
    // bearer strings can stand for one owner; otherwise it is the bearer string itself.
    if (info->Get<std::string>("token") == nullptr) info->Extra["token"] = std::string(fields[1]);
    // The pointer refers to a local that ends with this call; Post copies the token's text into
    // the session for that reason.
    return transport->Serve(request, &*info);
  };
}

}  // namespace qv::mcp
