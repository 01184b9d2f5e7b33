/*
 * Reads the files of the user's own Pi and turns its providers into endpoints that can be
 * imported. ReadUserPi loads the keys, the user's own providers and the stored catalogue, finds a
 * credential for each candidate and hands both to Convert. Convert checks the key and builds the
 * endpoint from the usable models. A provider that fails on the way lands in Skipped with the
 * reason, so that one bad entry does not stop the rest.
 */
#include "api/pi/user_config.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "api/pi/model_list.h"
#include "backends/vendors/pi/key.h"
#include "base/collections.h"
#include "base/json.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/env.h"
#include "os/fs.h"

namespace qv::api::pi {
namespace {

// 16 shifted left by 20 bits is 16,777,216 bytes, or 16 MiB.
constexpr size_t kMaxFileBytes = size_t{16} << 20;
constexpr size_t kMaxModelName = 64;
constexpr std::string_view kSupportedAPI = "openai-completions";

// The prices are optional so that a price of 0 can be told from one that the file does not give.
struct CostEntry {
  std::optional<double> Input;
  std::optional<double> Output;
  std::optional<double> CacheRead;
  std::optional<double> CacheWrite;

  static void Fields(auto& self, auto&& field) {
    field("input", self.Input);
    field("output", self.Output);
    field("cacheRead", self.CacheRead);
    field("cacheWrite", self.CacheWrite);
  }
};

struct ModelEntry {
  std::string ID;
  std::string API;
  std::string BaseURL;
  int64_t ContextWindow = 0;
  int64_t MaxTokens = 0;
  CostEntry Cost;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("api", self.API);
    field("baseUrl", self.BaseURL);
    field("contextWindow", self.ContextWindow);
    field("maxTokens", self.MaxTokens);
    field("cost", self.Cost);
  }
};

struct ProviderEntry {
  std::string BaseURL;
  std::string API;
  std::string APIKey;
  std::vector<ModelEntry> Models;

  static void Fields(auto& self, auto&& field) {
    field("baseUrl", self.BaseURL);
    field("api", self.API);
    field("apiKey", self.APIKey);
    field("models", self.Models);
  }
};

struct ModelsFile {
  StringMap<ProviderEntry> Providers;

  static void Fields(auto& self, auto&& field) { field("providers", self.Providers); }
};

using AuthFile = StringMap<json::Raw>;

// At most one of the two is set.
struct Credential {
  std::string Key;
  std::string Variable;
};

// One value of the wrong type does not cost the user all the other providers.
template <class T>
T ReadJSONFile(std::string_view dir, std::string_view name) {
  T content;
  json::DecodeInto(os::ReadHead(path::Join(dir, name), kMaxFileBytes).value_or(""), content).Ignore();
  return content;
}

// There are three outcomes, and ReadUserPi tells them apart: no entry is an empty credential and
// no error, a usable entry gives a key, and an entry of another type is an error. An entry may be
// a bare string, which is the key itself, or an object.
Result<Credential> StoredCredential(const AuthFile& auth, std::string_view provider) {
  const json::Raw* entry = FindOrNull(auth, provider);
  if (entry == nullptr) return Credential();
  if (const auto key = json::Decode<std::string>(entry->Text)) {
    return Credential{.Key = vendors::NormalizePiKey(*key)};
  }

  const std::string type = json::Value(*entry)["type"].String();
  // An object without a type passes as an API key. One with the type "oauth" fails, and the
  // message names that type.
  if (!IsOneOf(type, {"", "api_key"})) return Errorf("auth.json holds a {} credential, not an API key", type);
  // The raw JSON text of the whole entry goes to NormalizePiKey; no field is picked out here.
  return Credential{.Key = vendors::NormalizePiKey(entry->Text)};
}

Result<Credential> CredentialOf(const AuthFile& auth, std::string_view name, const ProviderEntry& provider) {
  // Capitals, digits and underscores, not starting with a digit, mean the name of a variable:
  // "$MY_KEY" and "MY_KEY" both give the variable MY_KEY. A value such as "sk-abc" has small
  // letters and a dash, so it is taken as the key itself.
  static const Regex kVariable(R"(^\$?[A-Z_][A-Z0-9_]*$)");
  const std::string_view written = Trim(provider.APIKey);
  // A provider that writes no key, or "none", falls back to the entry under its name in auth.json.
  // A key written with the provider wins over that entry.
  if (IsOneOf(written, {"", "none"})) return StoredCredential(auth, name);
  if (kVariable.Matches(written)) return Credential{.Variable = std::string(TrimPrefix(written, "$"))};
  return Credential{.Key = vendors::NormalizePiKey(written)};
}

std::optional<catalog::PiPrice> PriceOf(const CostEntry& cost) {
  // A price needs both input and output, and neither may be negative; otherwise the model has no
  // price at all. Zero is a valid price. The cache prices are passed on as they are, set or not.
  if (!cost.Input || !cost.Output || *cost.Input < 0 || *cost.Output < 0) return std::nullopt;
  return catalog::PiPrice{.Input = *cost.Input,
                          .Output = *cost.Output,
                          .CacheRead = cost.CacheRead,
                          .CacheWrite = cost.CacheWrite};
}

// An endpoint is one server: that of the first usable model.
Result<catalog::PiEndpoint> UserPiEndpoint(std::string_view name, const ProviderEntry& provider) {
  static const Regex kUnusable("[^a-z0-9_-]+");
  // Each run of other characters becomes one dash, and dashes at the ends are cut. "My Provider!"
  // turns into "my-provider-" and then "my-provider"; "!!!" turns into "-" and then nothing, which
  // is refused below.
  catalog::PiEndpoint endpoint{.ID = Trim(kUnusable.ReplaceAllLiteral(ToLower(name), "-"), "-")};
  if (endpoint.ID.empty()) return Error("the provider name has no usable characters");

  for (const ModelEntry& model : provider.Models) {
    const std::string id(Trim(model.ID));
    const std::string base_url = FirstNonBlank(model.BaseURL, provider.BaseURL);
    // What the model says about its API and URL comes before what the provider says, and an API
    // that neither names counts as the supported one. The length limit is on endpoint id, slash
    // and model id together: with the endpoint "ollama", 7 of the 64 characters are gone, which
    // leaves 57 for the model.
    const bool usable = FirstNonBlank(model.API, provider.API, kSupportedAPI) == kSupportedAPI &&
                        !base_url.empty() && !id.empty() && model.ContextWindow > 0 &&
                        utf8::Count(endpoint.ID + "/" + id) <= kMaxModelName;
    if (!usable) continue;
    // The first usable model fixes the server, and later models on another one are left out. With
    // models on servers A, B and A, the first and the third are kept.
    if (endpoint.BaseURL.empty()) endpoint.BaseURL = base_url;
    if (!SameBaseURL(endpoint.BaseURL, base_url)) continue;
    endpoint.Models.push_back({.ID = id,
                               .ContextWindow = model.ContextWindow,
                               .MaxTokens = std::max<int64_t>(model.MaxTokens, 0),
                               .Price = PriceOf(model.Cost)});
  }
  if (endpoint.Models.empty()) {
    return Error("no OpenAI-compatible (openai-completions) model with a context window");
  }
  return endpoint;
}

Result<UserPiProvider> Convert(const std::string& name, const ProviderEntry& provider,
                               const Result<Credential>& found) {
  // The credential is looked at before the models, so a provider with both problems is reported
  // for its credential.
  const Credential credential = TRY(found);
  // An empty key is no error here: the provider may name a variable or need no key, so only a key
  // that is present has its shape checked.
  if (const std::string problem = vendors::PiKeyShapeProblem(credential.Key);
      !credential.Key.empty() && !problem.empty()) {
    return Error(problem);
  }
  catalog::PiEndpoint endpoint = TRY(UserPiEndpoint(name, provider));
  endpoint.APIKeyRef = credential.Variable;
  return UserPiProvider{.Name = name, .Endpoint = std::move(endpoint), .Key = credential.Key};
}

}  // namespace

std::string UserPiDir() {
  // The value is trimmed before the check, so a variable that holds only blanks counts as unset.
  if (std::string dir = Trim(os::Getenv("PI_CODING_AGENT_DIR")); !dir.empty()) return dir;
  const auto home = os::HomeDir();
  return home ? path::Join(*home, ".pi", "agent") : std::string();
}

UserPi ReadUserPi(std::string_view dir) {
  if (dir.empty()) return {};
  const auto auth = ReadJSONFile<AuthFile>(dir, "auth.json");
  const auto own = ReadJSONFile<ModelsFile>(dir, "models.json").Providers;
  // This file has the providers at its top level, whereas models.json keeps them under
  // "providers".
  const auto catalogue = ReadJSONFile<StringMap<ProviderEntry>>(dir, "models-store.json");

  UserPi found;
  const auto add = [&](const std::string& name, const ProviderEntry& provider,
                       const Result<Credential>& credential) {
    if (auto converted = Convert(name, provider, credential)) {
      found.Providers.push_back(std::move(*converted));
    } else {
      found.Skipped.push_back({.Provider = name, .Reason = converted.error().Message()});
    }
  };
  for (const auto& [name, provider] : own) add(name, provider, CredentialOf(auth, name, provider));
  // Of all the providers that Pi knows, only those count that the user has signed in to.
  for (const auto& [name, provider] : catalogue) {
    const Result<Credential> credential = StoredCredential(auth, name);
    // A credential of the wrong type counts as signed in too. It then reaches Convert, which fails
    // on it, and the user sees the provider under Skipped with a reason and not simply missing.
    const bool signed_in = !credential || !credential->Key.empty();
    // An entry in models.json hides the catalogue entry of the same name. From the catalogue only
    // the models are passed on, so each of them has to bring its own base URL to be usable.
    if (signed_in && !own.contains(name)) add(name, {.Models = provider.Models}, credential);
  }
  // Different names can give the same id, as "a b" and "a-b" do, and the stable sort keeps such
  // providers in the order in which they were added.
  StableSort(found.Providers, {}, [](const UserPiProvider& provider) { return provider.Endpoint.ID; });
  return found;
}

}  // namespace qv::api::pi
