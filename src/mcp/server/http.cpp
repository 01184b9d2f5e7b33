#include "mcp/server/http.h"

#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/httpapi/request.h"

namespace qv::mcp {
namespace {

using httpapi::PlainError;
using httpapi::Refuse;
using httpapi::Response;
using httpapi::WriteBytes;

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

Response Unauthorized(std::string_view text, bool invalid) {
  Response response = PlainError(401, text);
  if (invalid) response.Headers.Set("WWW-Authenticate", R"(Bearer error="invalid_token")");
  return response;
}

}  // namespace

httpapi::Reply StreamableHttp::Serve(const httpapi::Request& request, const TokenInfo* token) {
  if (request.Method == "POST") return Post(request, token);
  const std::string id = request.Header(kSessionHeader);
  if (request.Method == "DELETE" && !id.empty()) {
    auto sessions = sessions_.Lock();
    auto found = sessions->find(id);
    if (found == sessions->end()) return Refuse(PlainError(404, "session not found"));
    if (found->second.Token != TokenText(token))
      return Refuse(PlainError(403, "session belongs to another token"));
    sessions->erase(found);
    return WriteBytes(204, "text/plain", "");
  }
  Response refused = PlainError(405, "method not allowed");
  refused.Headers.Set("Allow", "POST, DELETE");
  return refused;
}

httpapi::Reply StreamableHttp::Post(const httpapi::Request& request, const TokenInfo* token) {
  auto body = httpapi::ReadBody(request, kMaxHttpBodyBytes);
  if (!body) return Refuse(PlainError(413, "request body too large"));
  auto messages = jsonrpc::Decode(*body);
  if (!messages) {
    return Refuse(WriteBytes(
        400, "application/json",
        jsonrpc::Encode(jsonrpc::Refusal(messages.error()))));
  }
  const bool initializing = messages->size() == 1 && messages->front().Method == kInitialize;
  std::string session_id = request.Header(kSessionHeader);
  if (initializing) {
    session_id.clear();
  } else {
    if (session_id.empty()) return Refuse(PlainError(400, "Bad Request: missing session id"));
    auto sessions = sessions_.Lock();
    auto found = sessions->find(session_id);
    if (found == sessions->end()) return Refuse(PlainError(404, "session not found"));
    if (found->second.Token != TokenText(token))
      return Refuse(PlainError(403, "session belongs to another token"));
    const std::string version = request.Header(kVersionHeader);
    if (!version.empty() && !Served(version)) {
      return Refuse(PlainError(400, "Bad Request: unsupported protocol version " + version));
    }
  }

  const Call call{.Ctx = request.Ctx, .Token = token};
  std::vector<jsonrpc::Message> answers;
  std::string version;
  for (const jsonrpc::Message& message : *messages) {
    if (auto answer = server_.Handle(call, message, &version)) answers.push_back(std::move(*answer));
  }
  if (answers.empty()) return WriteBytes(202, "text/plain", "");

  Response response;
  if (answers.size() == 1) {
    response = WriteBytes(200, "application/json", jsonrpc::Encode(answers.front()));
  } else {
    std::string batch = "[";
    for (const jsonrpc::Message& answer : answers)
      batch += (batch.size() > 1 ? "," : "") + jsonrpc::Encode(answer);
    response = WriteBytes(200, "application/json", batch + "]");
  }
  if (initializing && !answers.front().Error) {
    session_id = crypto::RandomHex(16);
    sessions_.Lock()->emplace(session_id, Session{.Token = TokenText(token), .Version = version});
    response.Headers.Set(kSessionHeader, session_id);
  }
  return response;
}

httpapi::Handler RequireBearerToken(TokenVerifier verify, std::shared_ptr<StreamableHttp> transport) {
  return [verify = std::move(verify),
          transport = std::move(transport)](const httpapi::Request& request) -> httpapi::Reply {
    const std::string header = request.Header("Authorization");
    const std::vector<std::string_view> fields = Fields(std::string_view(header));
    if (fields.size() != 2 || !EqualFold(fields[0], "bearer")) return Unauthorized("no bearer token", false);
    auto info = verify(request.Ctx, fields[1]);
    if (!info)
      return Unauthorized(info.error().Is(kErrInvalidToken) ? "invalid token" : info.error().Message(), true);
    if (info->Expiration == Time{}) return Unauthorized("token missing expiration", true);
    if (info->Expiration <= request.Ctx.Now()) return Unauthorized("token expired", true);
    if (info->Get<std::string>("token") == nullptr) info->Extra["token"] = std::string(fields[1]);
    return transport->Serve(request, &*info);
  };
}

}  // namespace qv::mcp
