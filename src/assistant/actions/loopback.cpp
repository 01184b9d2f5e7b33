/*
 * Sends JSON calls over HTTP from this process to two services on the same machine. CallWeb and
 * CallWorker differ only in the port they read from the current settings; both hand the finished
 * address to Loopback, which makes the request and turns the answer into a JSON object or an
 * error.
 */
#include <chrono>
#include <string>

#include "assistant/actions/write.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "platform/httpx/client.h"

namespace qv::actions {
namespace {

using namespace std::chrono_literals;

constexpr Duration kCallLimit = 30s;
constexpr size_t kMaxAnswer = 1 << 20;

Result<json::Object> Loopback(const Context& ctx, const std::string& url, std::string_view method,
                              const std::optional<json::Value>& body) {
  httpx::Request request{.Method = std::string(method), .URL = url};
  if (body) {
    request.Body = json::Encode(*body);
    request.Headers.Set("Content-Type", "application/json");
  }
  if (const std::string token = config::Current()->InternalAPIToken; !token.empty()) {
    request.Headers.Set("X-Internal-Token", token);
  }
  const CancelScope limited = ctx.WithTimeout(kCallLimit);
  const httpx::Client client(kCallLimit);
  Result<httpx::Response> answer = client.Do(limited, std::move(request), 64 * kMaxAnswer);
  if (!answer) {
    // When the path holds "/api", the message names the service up to its port and leaves out the
    // route.
    const size_t api = url.find("/api");
    return Errorf("could not reach {}: {}", api == std::string::npos ? url : url.substr(0, api),
                  answer.error().Message());
  }
  const std::string text = CapBytes(answer->Body, kMaxAnswer);
  // Stays empty when the answer is no JSON object, so a success without a body still succeeds,
  // with no members.
  json::Object object;
  if (Result<json::Value> parsed = json::Parse(text); parsed && parsed->IsObject())
    object = parsed->Members();
  if (answer->Status < 300) return object;
  // The reason is "error", then "detail", then up to 300 characters of the raw text, which serves
  // answers that are not JSON.
  std::string reason = Pstr(object["error"]);
  if (reason.empty()) reason = Pstr(object["detail"]);
  if (reason.empty()) reason = Cap(Trim(text), 300);
  return Errorf("answered {}: {}", answer->Status, reason);
}

}  // namespace

Result<json::Object> CallWeb(const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<json::Value>& body) {
  // A port of 0 selects 3200 here, and 8000 in CallWorker.
  const int64_t port = config::Current()->WebPort;
  return Loopback(ctx, fmt::format("http://127.0.0.1:{}{}", port == 0 ? 3200 : port, path), method, body);
}

Result<json::Object> CallWorker(const Context& ctx, std::string_view method, std::string_view path,
                                const std::optional<json::Value>& body) {
  const int64_t port = config::Current()->WorkerPort;
  return Loopback(ctx, fmt::format("http://127.0.0.1:{}{}", port == 0 ? 8000 : port, path), method, body);
}

}  // namespace qv::actions
