#include "platform/settings/agents.h"

#include <span>
#include <tuple>
#include <utility>

#include "base/collections.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "platform/settings/store.h"

namespace qv::settings {
namespace {

constexpr Duration kSystemLLMTimeout = 3s;

std::string DefaultSystemModel(std::string_view vendor) {
  if (vendor == catalog::kAnthropic) return "claude-sonnet-latest";
  return catalog::DefaultModel(vendor);
}

// Unlike GetMany, this keeps a key whose value is null.
json::Object ReadSystemLLMKeys(const Context& ctx, db::Execer* db) {
  if (db == nullptr) return {};
  const auto limited = ctx.WithTimeout(kSystemLLMTimeout);
  const auto stored = db->QueryOne<json::Object>(limited, R"(
      SELECT jsonb_object_agg(key, value) FROM settings
      WHERE key IN ('system_llm_vendor', 'system_llm_model', 'system_llm_mode'))");
  return stored.value_or(json::Object());
}

SystemLLMConfig DecodeSystemLLM(const json::Object& stored) {
  std::string_view vendor = stored["system_llm_vendor"].String();
  if (!Contains(catalog::kVendors, vendor)) vendor = catalog::kAnthropic;
  return {.Vendor = std::string(vendor),
          .Model = FirstNonBlank(stored["system_llm_model"].String(), DefaultSystemModel(vendor)),
          .Mode = stored["system_llm_mode"].String() == "api" ? "api" : "max"};
}

std::string UsablePiModel(std::span<const catalog::PiEndpoint> endpoints, const std::string& wanted) {
  if (catalog::PiEndpointFor(endpoints, wanted)) return wanted;
  for (const catalog::PiEndpoint& endpoint : endpoints) {
    if (!endpoint.Models.empty()) return endpoint.ID + "/" + endpoint.Models.front().ID;
  }
  return "";
}

// An empty T when the setting or the database is absent.
template <class T>
Result<T> ReadStrictly(const Context& ctx, db::Execer* db, std::string_view key) {
  if (db == nullptr) return T();
  const Result<json::Value> stored = GetE(ctx, db, key);
  Result<T> value = stored ? json::Convert<T>(*stored) : Result<T>(stored.error());
  return std::move(value).Wrap("the {} setting is unreadable", key);
}

}  // namespace

bool AgentVendors::Active(std::string_view vendor) const {
  const auto found = Switches.find(vendor);
  return found != Switches.end() && found->second.Active;
}

std::string AgentVendors::Sole() const {
  std::string sole;
  for (const auto& [vendor, state] : Switches) {
    if (!state.Active) continue;
    if (!sole.empty()) return "";
    sole = vendor;
  }
  return sole;
}

AgentVendors DefaultAgentVendors() {
  AgentVendors vendors;
  for (const std::string_view vendor : catalog::kVendors) {
    vendors.Switches[std::string(vendor)].Active = vendor != catalog::kPi;
  }
  return vendors;
}

AgentVendors ReadAgentVendors(const Context& ctx, db::Execer* db) {
  const json::Value stored = Get(ctx, db, "agent_vendors");
  AgentVendors vendors = DefaultAgentVendors();
  for (auto& [vendor, state] : vendors.Switches) {
    state.Active = ToBool(stored[vendor]["active"], state.Active);
  }
  return vendors;
}

Result<std::vector<RotationProfile>> ReadRotationProfiles(const Context& ctx, db::Execer* db) {
  if (db == nullptr) return kErrNoDatabase;
  const auto rows = TRY(db->Query<std::tuple<int64_t, std::string, bool, json::Raw>>(
      ctx, "SELECT id, name, is_default, steps FROM model_rotation_profiles ORDER BY is_default DESC, name"));
  std::vector<RotationProfile> profiles;
  for (const auto& [id, name, is_default, stored_steps] : rows) {
    auto steps = TRY(json::Decode<std::vector<RotationStep>>(stored_steps.Text).Wrap("profile {} steps", id));
    profiles.push_back({.ID = id, .Name = name, .IsDefault = is_default, .Steps = std::move(steps)});
  }
  return profiles;
}

SystemLLMChoice SystemLLMStored(const Context& ctx, db::Execer* db) {
  const json::Object stored = ReadSystemLLMKeys(ctx, db);
  SystemLLMConfig config = DecodeSystemLLM(stored);
  if (!stored.Has("system_llm_vendor")) {
    if (const std::string sole = ReadAgentVendors(ctx, db).Sole(); !sole.empty() && sole != config.Vendor) {
      config.Vendor = sole;
      config.Model = DefaultSystemModel(sole);
    }
  }
  if (config.Vendor == catalog::kPi) {
    config.Mode = "api";
    config.Model = UsablePiModel(ReadPiEndpoints(ctx, db), config.Model);
  }
  return {.Config = std::move(config), .Stored = !stored.empty()};
}

std::vector<catalog::PiEndpoint> ReadPiEndpoints(const Context& ctx, db::Execer* db) {
  using Endpoints = std::vector<catalog::PiEndpoint>;
  return ReadStrictly<Endpoints>(ctx, db, "pi_endpoints").value_or(Endpoints());
}

Result<std::vector<catalog::PiPackage>> ReadPiPackages(const Context& ctx, db::Execer* db) {
  return ReadStrictly<std::vector<catalog::PiPackage>>(ctx, db, "pi_packages");
}

Result<std::string> ReadPiSandbox(const Context& ctx, db::Execer* db) {
  return ParsePiSandbox(TRY(ReadStrictly<json::Value>(ctx, db, "pi_sandbox")));
}

std::string ParsePiSandbox(const json::Value& value) {
  const std::string& mode = value.String();
  return mode == "off" || mode == "required" ? mode : "auto";
}

}  // namespace qv::settings
