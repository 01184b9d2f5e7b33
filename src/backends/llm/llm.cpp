/*
 * Turns one prompt into one answer. Complete passes the prompt through vault::Outbound, fills in
 * the defaults and takes one of three routes: a Pi endpoint, the vendor's agent program, or the
 * vendor's HTTP API with the configured key. Both HTTP routes make their exchange through AskAPI
 * and differ in who builds the request. Ask is Complete with the vendor, model and mode taken from
 * a stored choice.
 */
#include "backends/llm/llm.h"

#include <utility>

#include "backends/llm/cli.h"
#include "backends/llm/pi.h"
#include "backends/llm/wire.h"
#include "backends/vendors/backend.h"
#include "backends/vendors/models.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "vault/safe_text.h"

namespace qv::llm {
namespace {

constexpr int64_t kDefaultMaxTokens = 1024;
constexpr int64_t kDefaultTimeoutSec = 60;
constexpr Duration kChoiceTimeout = 3s;

Result<json::Value> AskAPI(const Context& ctx, std::string_view label, httpx::Request request,
                           int64_t timeout_sec) {
  const httpx::Client client(FromSeconds(static_cast<double>(timeout_sec)));
  httpx::Stream response = TRY(client.Open(ctx, std::move(request)));
  if (response.Status != 200) return APIError(label, response);
  json::Value answer = ParseObject(TRY(httpx::ReadBody(response).Wrap("{} response read failed", label)));
  // ParseObject gives null for arrays and scalars too, so a body of `[]` fails here, while `{}`
  // passes and ends as an empty answer.
  if (answer.IsNull()) return Errorf("{} returned a non-JSON response", label);
  return answer;
}

}  // namespace

Result<std::string> Complete(const Context& ctx, const CompletionRequest& request) {
  const std::string& vendor = request.Vendor;
  const int64_t timeout_sec = Or(request.TimeoutSec, kDefaultTimeoutSec);
  const Query query{.Messages = {{.Role = "user", .Content = vault::Outbound(request.Prompt)}},
                    .MaxTokens = Or(request.MaxTokens, kDefaultMaxTokens),
                    .JSON = request.JSON};
  // This has to come before FindAPI, which knows no Pi and would refuse it.
  if (vendor == catalog::kPi) {
    const PiTarget target = TRY(ResolvePi(ctx, request.Model));
    return kOpenAIAPI.Parse(TRY(AskAPI(ctx, vendor, BuildPi(target, query), timeout_sec)));
  }

  const VendorAPI* api = TRY(FindAPI(vendor));
  const std::string model = vendors::ResolveModel(vendor, request.Model);
  // The mode is compared with case: `max` runs the program, `Max` calls the API.
  if (request.Mode.empty() || request.Mode == vendors::kModeMax) {
    const CLICall call{.Vendor = vendor,
                       .Model = model,
                       .Prompt = query.Messages.front().Content,
                       .TimeoutSec = timeout_sec};
    return CompleteViaCLI(ctx, call, request.Log.value_or(logging::Default()));
  }
  // The key is looked up on this route alone, so the agent program runs without one configured.
  const std::string key = TRY(ResolveAPIKey(vendor));
  return api->Parse(TRY(AskAPI(ctx, vendor, api->Build(key, model, query), timeout_sec)));
}

settings::SystemLLMConfig ReadSystemLLM(const Context& ctx, db::Execer* db) {
  return settings::SystemLLMStored(ctx.WithTimeout(kChoiceTimeout), db).Config;
}

Result<std::string> Ask(const Context& ctx, const settings::SystemLLMConfig& choice, Question question) {
  return Complete(ctx, {.Vendor = choice.Vendor,
                        .Model = choice.Model,
                        .Prompt = std::move(question.Prompt),
                        .MaxTokens = question.MaxTokens,
                        .TimeoutSec = question.TimeoutSec,
                        .Mode = choice.Mode,
                        .Log = std::move(question.Log)});
}

Result<std::string> ResolveAPIKey(std::string_view vendor) {
  const VendorAPI* api = TRY(FindAPI(vendor));
  // `Key` points to a member of Settings, so each vendor's entry picks its own field. The result
  // is a copy.
  std::string key = (*config::Current()).*api->Key;
  if (key.empty()) return Errorf("System LLM vendor is '{}' but {} is not set in .env", vendor, api->KeyEnv);
  return key;
}

}  // namespace qv::llm
