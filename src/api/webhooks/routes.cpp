/*
 * Takes in webhook deliveries and files each as a task. Fire validates the body and the sender's
 * delivery id, then leaves token lookup, repeats and filing to FireWebhook. Errors come in two
 * shapes: the plain text that holds an "error" field, and the usual "detail" answer for deliveries
 * that FireWebhook refuses.
 */
#include "api/webhooks/routes.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>

#include "base/text.h"
#include "intake/webhooks/webhooks.h"

namespace qv::api::webhooks {
namespace {

using qv::webhooks::Delivery;

struct DeliveryBody {
  std::string Source;
  std::string Event;
  // A delivery that does not say it was verified counts as unverified.
  bool Verified = false;

  static void Fields(auto& self, auto&& field) {
    field("source", self.Source);
    field("event", self.Event);
    field("verified", self.Verified);
  }
};

struct FireBody {
  std::string Token;
  json::Object Payload;
  DeliveryBody Delivery;

  static void Fields(auto& self, auto&& field) {
    field("token", self.Token);
    field("payload", self.Payload);
    field("delivery", self.Delivery);
  }
};

// Where senders put their own name for a delivery, which a delivery sent again keeps.
constexpr std::array<std::string_view, 4> kDeliveryIDHeaders = {"X-Delivery-Id", "X-GitHub-Delivery",
                                                                "X-Gitea-Delivery", "Idempotency-Key"};
// Counted in bytes; an id of exactly 255 is still accepted.
constexpr size_t kMaxDeliveryID = 255;

// The first header with a nonblank value wins, in the order of the array: a blank X-Delivery-Id
// beside an Idempotency-Key of " k1 " gives "k1". An empty result means that the sender gave no
// id.
std::string DeliveryID(const Request& request) {
  for (const std::string_view header : kDeliveryIDHeaders) {
    if (const std::string value(Trim(request.Header(header))); !value.empty()) return value;
  }
  return "";
}

// The dashboard reads these few answers as plain text that holds JSON.
Error PlainJSONError(int status, std::string_view message) {
  return httpapi::Refuse(httpapi::PlainError(status, json::Encode(json::Object{{"error", message}})));
}

Reply Fire(const Deps& deps, const Request& request) {
  if (deps.Pool == nullptr) return PlainJSONError(503, "database not configured");
  Result<FireBody> body = BindJSON<FireBody>(request);
  // Tested before the general failure below, which would report an oversized body as invalid JSON.
  if (body.Is(httpapi::kErrRequestTooLarge)) return PlainJSONError(413, body.error().Message());
  if (!body) return PlainJSONError(400, "invalid json");
  if (body->Token.empty()) return PlainJSONError(400, "token is required");
  // Both checks on the id let an empty one through, since a delivery without an id is allowed.
  std::string id = DeliveryID(request);
  if (id.size() > kMaxDeliveryID) return PlainJSONError(400, "delivery id is longer than 255 bytes");
  // Stored as text, other bytes would become U+FFFD, and ids that differ only in them one key.
  if (!std::ranges::all_of(id, [](char c) { return c >= ' ' && c <= '~'; })) {
    return PlainJSONError(400, "delivery id must be printable ASCII");
  }

  // The body's strings and payload are moved into the delivery, so body must not be read after
  // this call.
  const Result<qv::webhooks::Fired> fired =
      qv::webhooks::FireWebhook(request.Ctx, *deps.Pool,
                                Delivery{.Token = std::move(body->Token),
                                         .Payload = std::move(body->Payload),
                                         .Source = std::move(body->Delivery.Source),
                                         .Event = std::move(body->Delivery.Event),
                                         .Verified = body->Delivery.Verified,
                                         .ID = std::move(id)});
  if (!fired) {
    // A nonzero status marks a refusal that the sender can act on. Zero means an unexpected
    // failure, which is logged and answered with 500.
    if (const int status = qv::webhooks::RefusalStatus(fired.error())) {
      return DetailErr(status, fired.error().Message());
    }
    deps.Log.Error("webhook delivery failed", {{"err", fired.error()}});
    // Doubled braces are literal ones for fmt, and Quoted supplies the quotes around the message,
    // so the result has the form {"error":"..."}.
    return httpapi::Refuse(
        httpapi::PlainError(500, fmt::format(R"({{"error":{}}})", Quoted(fired.error().Message()))));
  }
  return WriteJSON(
      200,
      {{"ok", true}, {"task_key", fired->TaskKey}, {"task_id", fired->TaskID}, {"trigger", fired->Trigger}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  // bind_front stores its own copy of deps in the handler.
  router.Handle("POST /internal/webhooks/fire", Access::kLiveToken, std::bind_front(Fire, deps));
}

}  // namespace qv::api::webhooks
