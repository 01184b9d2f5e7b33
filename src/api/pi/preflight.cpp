#include "api/pi/preflight.h"

#include <cstddef>
#include <string>
#include <vector>

#include "api/pi/model_list.h"
#include "backends/vendors/pi/key.h"
#include "base/collections.h"
#include "base/text.h"
#include "vault/redactor.h"

namespace qv::api::pi {
namespace {

constexpr Duration kListLimit = 15s;
constexpr size_t kMaxNamedModels = 8;

// Empty for an endpoint that names none.
Result<std::string> UsableKey(const Context& ctx, std::string_view name) {
  if (name.empty()) return std::string();
  std::string key = vendors::ResolvePiKey(ctx, name).value_or("");
  if (key.empty()) {
    return Errorf(
        "The secret {} is not set: store the endpoint's API key under that name on the Secrets page. Here, "
        "store it with `POST /internal/vault/secrets` or `quorvantelisk-admin vault set`.",
        name);
  }
  if (const std::string problem = vendors::PiKeyShapeProblem(key); !problem.empty()) {
    return Errorf("The secret {} does not look like an API key: {} ({}). Store the raw key alone.", name,
                  problem, vendors::PiKeyFingerprint(key));
  }
  return key;
}

Error Refused(std::string_view base_url, int status, std::string_view key_name, std::string_view key) {
  if (key_name.empty()) {
    return Errorf(
        "{} refused the request (HTTP {}): this endpoint needs an API key — name its secret in the endpoint.",
        base_url, status);
  }
  return Errorf(
      "{} refused the key in {} (HTTP {}; key {}). Check the secret holds the raw key for this endpoint and "
      "plan.",
      base_url, key_name, status, vendors::PiKeyFingerprint(key));
}

Error NotListed(std::string_view base_url, std::string_view model_id, std::span<const std::string> listed) {
  const bool too_many = listed.size() > kMaxNamedModels;
  const std::string names = Join(too_many ? listed.first(kMaxNamedModels) : listed, ", ");
  return Errorf("The key works, but {} does not list the model {}. It lists {}: {}{}.", base_url,
                Quoted(model_id), listed.size(), vault::Redact(names).Text, too_many ? ", …" : "");
}

}  // namespace

Status PiPreflight(const Context& ctx, std::span<const catalog::PiEndpoint> endpoints,
                   std::string_view model) {
  const auto endpoint = catalog::PiEndpointFor(endpoints, model);
  if (!endpoint) return {};
  const std::string_view key_name = Trim(endpoint->APIKeyRef);
  const std::string key = TRY(UsableKey(ctx, key_name));

  const ModelList list = FetchOpenAIModels(ctx.WithTimeout(kListLimit), endpoint->BaseURL, key);
  if (list.Status == 401 || list.Status == 403) return Refused(endpoint->BaseURL, list.Status, key_name, key);

  const std::string_view model_id = Cut(model, "/").After;
  const std::vector<std::string> listed = Transform(list.Models, &ScannedModel::ID);
  if (listed.empty() || Contains(listed, model_id)) return {};
  return NotListed(endpoint->BaseURL, model_id, listed);
}

}  // namespace qv::api::pi
