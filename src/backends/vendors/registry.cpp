/*
 * Maps vendor ids to their backends and tells whether API billing would find a key. Find holds the
 * one table of backends, and the other lookups go through it, differing in what an unknown id
 * gives. HasAPIKey has the backend build its environment and looks there for the key variables, so
 * it follows what the program would be given.
 */
#include "backends/vendors/registry.h"

#include <algorithm>
#include <initializer_list>

#include "backends/vendors/antigravity/antigravity.h"
#include "backends/vendors/claude/claude.h"
#include "backends/vendors/codex/codex.h"
#include "backends/vendors/log.h"
#include "backends/vendors/pi/pi.h"
#include "base/text.h"
#include "platform/config/config.h"

namespace qv::vendors {
namespace {

const Backend* Find(std::string_view vendor) {
  for (const Backend* backend : {&ClaudeBackend(), &AntigravityBackend(), &CodexBackend(), &PiBackend()}) {
    if (backend->Vendor() == vendor) return backend;
  }
  return nullptr;
}

bool HasAnyOf(const proc::Env& env, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view name) { return !IsBlank(env.Get(name)); });
}

// The base URL is required; the key may then come from the environment or from the settings. A
// blank value counts as unset.
bool HasAzureKey(const proc::Env& env) {
  const auto settings = config::Current();
  return !IsBlank(settings->OpenAIBaseURL) &&
         (HasAnyOf(env, {"AZURE_OPENAI_API_KEY"}) || !IsBlank(settings->OpenAIAPIKey));
}

}  // namespace

const Backend& Get(std::string_view vendor) {
  if (const Backend* backend = Find(vendor)) return *backend;
  if (!vendor.empty()) Log().Warn("Unknown agent vendor, falling back to anthropic", {{"vendor", vendor}});
  return ClaudeBackend();
}

bool IsKnownVendor(std::string_view vendor) { return Find(vendor) != nullptr; }

std::string VendorLabel(std::string_view vendor) {
  const Backend* backend = Find(vendor);
  return backend != nullptr ? backend->Label() : std::string();
}

bool HasAPIKey(std::string_view vendor) {
  const proc::Env env = Get(vendor).BuildEnv(kModeAPI);
  if (vendor.empty() || vendor == catalog::kAnthropic) {
    return HasAnyOf(env, {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}) || FoundryOn(env);
  }
  if (vendor == catalog::kOpenAI) {
    return HasAnyOf(env, {"OPENAI_API_KEY", "CODEX_API_KEY"}) || HasAzureKey(env);
  }
  // A vendor with no branch here, such as Pi or an unknown id, ends with false, even though Get
  // hands an unknown id Claude's backend.
  return vendor == catalog::kGoogle &&
         HasAnyOf(env, {"GEMINI_API_KEY", "ANTIGRAVITY_API_KEY", "GOOGLE_API_KEY"});
}

}  // namespace qv::vendors
