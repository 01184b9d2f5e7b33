/*
 * Finds out which model servers answer right now. The saved endpoints come first and four usual
 * local servers fill the gaps; each is then asked for its model list in its own thread, and those
 * that list none are dropped. One time limit covers the whole round of questions. The reply also
 * counts the providers that could be imported from the user's own Pi files.
 */
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "api/pi/handlers.h"
#include "api/pi/model_list.h"
#include "api/pi/user_config.h"
#include "backends/vendors/pi/key.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "platform/settings/agents.h"

namespace qv::api::pi {
namespace {

constexpr Duration kScanLimit = 8s;

struct ModelServer {
  std::string ID;
  std::string Label;
  std::string BaseURL;
  // Left out of Fields, so the reply does not show which key a server uses.
  std::string KeyName;
  std::vector<ScannedModel> Models;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("label", self.Label);
    field("base_url", self.BaseURL);
    field("models", self.Models);
  }
};

std::vector<ModelServer> WellKnownServers() {
  return {
      {.ID = "ollama", .Label = "Ollama", .BaseURL = "http://127.0.0.1:11434/v1"},
      {.ID = "lmstudio", .Label = "LM Studio", .BaseURL = "http://127.0.0.1:1234/v1"},
      {.ID = "llamacpp", .Label = "llama.cpp", .BaseURL = "http://127.0.0.1:8080/v1"},
      {.ID = "vllm", .Label = "vLLM", .BaseURL = "http://127.0.0.1:8000/v1"},
  };
}

std::vector<ModelServer> ServersToAsk(std::span<const catalog::PiEndpoint> saved) {
  std::vector<ModelServer> servers;
  for (const catalog::PiEndpoint& endpoint : saved) {
    servers.push_back({.ID = endpoint.ID,
                       .Label = endpoint.ID,
                       .BaseURL = endpoint.BaseURL,
                       .KeyName = std::string(Trim(endpoint.APIKeyRef))});
  }
  // A saved endpoint wins over a built-in one with the same base URL. If the user saved the server
  // on port 11434, "ollama" is not added, and that server is asked once, under the saved id and
  // with the saved key.
  for (const ModelServer& local : WellKnownServers()) {
    const auto is_same = [&](const ModelServer& server) {
      return SameBaseURL(server.BaseURL, local.BaseURL);
    };
    if (std::ranges::none_of(servers, is_same)) servers.push_back(local);
  }
  return servers;
}

std::vector<ScannedModel> ModelsOf(const Context& ctx, const ModelServer& server) {
  const std::string key = vendors::ResolvePiKey(ctx, server.KeyName).value_or("");
  // A key that is named but resolves to nothing means the server is not asked at all, and the
  // empty list makes ScanPiServers drop it. A server that names no key is still asked.
  if (!server.KeyName.empty() && key.empty()) return {};
  return FetchOpenAIModels(ctx, server.BaseURL, key).Models;
}

// Asks them all at once, and keeps those that list a model.
std::vector<ModelServer> ScanPiServers(const Context& ctx, const logging::Logger& log,
                                       std::vector<ModelServer> servers) {
  ThreadGroup probes;
  for (ModelServer& server : servers) {
    // Each thread writes to its own element through a reference, so the vector must not grow,
    // shrink or be sorted before Join returns.
    logging::Go(probes, log, "pi scan", [&] { server.Models = ModelsOf(ctx, server); });
  }
  probes.Join();
  std::erase_if(servers, [](const ModelServer& server) { return server.Models.empty(); });
  StableSort(servers, {}, &ModelServer::ID);
  return servers;
}

}  // namespace

Reply PiScan(const Deps& deps, const Request& request) {
  const CancelScope ctx = request.Ctx.WithTimeout(kScanLimit);
  const auto saved = settings::ReadPiEndpoints(request.Ctx, deps.Pool);
  return WriteJSON(200, {{"endpoints", ScanPiServers(ctx, deps.Log, ServersToAsk(saved))},
                         {"pi_importable", ReadUserPi(UserPiDir()).Providers.size()}});
}

}  // namespace qv::api::pi
