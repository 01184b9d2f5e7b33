/*
 * Finds where a Pi model is served and with which key. ResolvePi asks the one resolver that the
 * process holds, which UsePiResolver must have set before; ResolvePiTarget does the lookup itself,
 * from the saved endpoints.
 */
#include "backends/llm/pi.h"

#include <utility>

#include "backends/vendors/pi/key.h"
#include "base/guarded.h"
#include "base/text.h"
#include "platform/catalog/pi.h"

namespace qv::llm {
namespace {

Snapshot<PiResolver>& ProcessResolver() {
  static Snapshot<PiResolver> resolver;
  return resolver;
}

}  // namespace

void UsePiResolver(PiResolver resolver) { ProcessResolver().Store(std::move(resolver)); }

Result<PiTarget> ResolvePi(const Context& ctx, std::string_view model) {
  // The check and the call use the same loaded resolver, even if another thread stores a new one
  // in between.
  const auto resolver = ProcessResolver().Load();
  if (!*resolver) return Error("Pi endpoints are not available in this process");
  return (*resolver)(ctx, model);
}

Result<PiTarget> ResolvePiTarget(const Context& ctx, db::Execer* db, std::string_view model) {
  const auto endpoint = catalog::PiEndpointFor(settings::ReadPiEndpoints(ctx, db), model);
  // Cuts at the first slash: `open/org/m` gives `org/m`, and `open` gives nothing.
  const std::string_view model_id = Cut(model, "/").After;
  if (!endpoint || model_id.empty()) {
    return Errorf(
        "Pi model {} is not among the saved endpoints: add it in Settings → Vendors → Pi; here, add it to "
        "the setting `pi_endpoints`",
        Quoted(model));
  }
  const std::string_view key_name = Trim(endpoint->APIKeyRef);
  // A failed lookup counts as no key, which is an error only if the endpoint names one.
  std::string key = vendors::ResolvePiKey(ctx, key_name).value_or("");
  if (!key_name.empty() && key.empty()) {
    return Errorf(
        "the secret {} for Pi endpoint {} is not set: store it on the Secrets page; here, store it with "
        "`quorvantelisk-admin vault set` or `POST /internal/vault/secrets`",
        key_name, endpoint->ID);
  }
  return PiTarget{.BaseURL = endpoint->BaseURL, .Model = std::string(model_id), .Key = std::move(key)};
}

}  // namespace qv::llm
