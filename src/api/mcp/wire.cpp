/*
 * Turns registry servers and failures into what the routes send. View builds the JSON of a server,
 * with RefViews showing the secret references of its headers and environment, and StoreErr, which
 * OrStoreErr calls, maps an error to a status and a message.
 */
#include "api/mcp/wire.h"

#include "api/mcp/secrets.h"
#include "base/text.h"
#include "mcp/mcpreg/review/review.h"
#include "mcp/mcpreg/store/store.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::api::mcp {
namespace {

json::Object RefViews(const Context& ctx, const StringMap<std::string>& refs) {
  json::Object views;
  for (const auto& [name, ref] : refs) {
    // A failed vault lookup reads as has_secret false, so the view of the server is still built.
    views.Set(name,
              json::Object::Ordered({{"ref", ref}, {"has_secret", HasSecret(ctx, ref).value_or(false)}}));
  }
  return views;
}

}  // namespace

std::string Shown(std::string_view text, size_t limit) { return vault::Excerpt(text, limit); }

bool IsNameTaken(const Error& error) {
  // The text is matched as well, for errors that IsUniqueViolation does not recognise.
  return db::IsUniqueViolation(error) || error.Message().contains("duplicate key");
}

Error StoreErr(const Error& error) {
  // Done before the branches, because each of them except the name conflict sends this text to the
  // client.
  const std::string text = vault::Redact(error.Message()).Text;
  if (error.Is(mcpreg::kErrNotFound)) return DetailErr(404, text);
  if (error.Is(mcpreg::kErrToolSetChanged) || error.Is(mcpreg::kErrNotDiscovered)) {
    return DetailErr(409, text);
  }
  if (error.Is(mcpreg::kErrUnknownTool)) return DetailErr(400, text);
  // Sends a fixed text in place of the database's own message, and is tested before kErrInvalid so
  // that a taken name gives 409 and not 400.
  if (IsNameTaken(error)) return DetailErr(409, kNameTaken);
  if (error.Is(mcpreg::kErrInvalid)) return DetailErr(400, text);
  return DetailErr(500, Cap(text, 300));
}

json::Object View(const Context& ctx, const mcpreg::Server& server) {
  // Held tools count here only while the review is pending.
  const bool held = !server.HeldTools.empty() && server.ReviewStatus == mcpreg::ReviewStatus::kPending;
  return json::Object::Ordered({{"id", server.ID},
                                {"name", server.Name},
                                {"display_name", server.DisplayName},
                                {"preset", server.Preset},
                                {"transport", server.Transport},
                                {"command", server.Command},
                                {"args", server.Args},
                                {"url", server.URL},
                                {"headers", RefViews(ctx, server.Headers)},
                                {"env", RefViews(ctx, server.Env)},
                                {"enabled", server.Enabled},
                                {"vendors", server.Vendors},
                                {"review_status", server.ReviewStatus},
                                {"held", held},
                                {"approved_at", server.ApprovedAt},
                                {"approved_by", server.ApprovedBy},
                                {"last_discovery_at", server.LastDiscoveryAt},
                                {"last_discovery_error", server.LastDiscoveryError},
                                {"created_at", server.CreatedAt},
                                {"updated_at", server.UpdatedAt}});
}

}  // namespace qv::api::mcp
