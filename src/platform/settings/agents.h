#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/catalog/pi.h"
#include "platform/db/db.h"

// The settings about agents and models that several areas share. `db` may be null, as in store.h.
namespace qv::settings {

struct VendorSwitch {
  bool Active = false;

  static void Fields(auto& self, auto&& field) { field("active", self.Active); }
};

struct AgentVendors {
  std::map<std::string, VendorSwitch, std::less<>> Switches;  // Always the four vendors.

  // False for an unknown vendor.
  bool Active(std::string_view vendor) const;

  // The vendor that is the only active one, else empty.
  std::string Sole() const;
};

inline json::Value ToJSON(const AgentVendors& vendors) { return vendors.Switches; }

// All but Pi are on.
AgentVendors DefaultAgentVendors();
AgentVendors ReadAgentVendors(const Context& ctx, db::Execer* db);

struct RotationStep {
  std::string Vendor;
  std::string Model;
  std::string Billing;

  bool operator==(const RotationStep&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("vendor", self.Vendor);
    field("model", self.Model);
    field("billing", self.Billing);
  }
};

struct RotationProfile {
  int64_t ID = 0;
  std::string Name;
  bool IsDefault = false;
  std::vector<RotationStep> Steps;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("name", self.Name);
    field("is_default", self.IsDefault);
    field("steps", self.Steps);
  }
};

// The default profile first, then by name. Fails without a database.
Result<std::vector<RotationProfile>> ReadRotationProfiles(const Context& ctx, db::Execer* db);

// The model for the worker's own completions. The mode is "api" or "max".
struct SystemLLMConfig {
  std::string Vendor;
  std::string Model;
  std::string Mode;

  bool operator==(const SystemLLMConfig&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("system_llm_vendor", self.Vendor);
    field("system_llm_model", self.Model);
    field("system_llm_mode", self.Mode);
  }
};

struct SystemLLMChoice {
  SystemLLMConfig Config;
  bool Stored = false;  // Whether any of the three keys exists.
};

// The effective choice, with defaults for what is missing or unusable. The model is empty only for Pi when no
// endpoint has one.
SystemLLMChoice SystemLLMStored(const Context& ctx, db::Execer* db);

// Empty when the setting is absent or unreadable.
std::vector<catalog::PiEndpoint> ReadPiEndpoints(const Context& ctx, db::Execer* db);

// These two fail on a setting that cannot be read, since a run must not go ahead on a guess.
Result<std::vector<catalog::PiPackage>> ReadPiPackages(const Context& ctx, db::Execer* db);
Result<std::string> ReadPiSandbox(const Context& ctx, db::Execer* db);

// "off" or "required" for exactly those texts, else "auto".
std::string ParsePiSandbox(const json::Value& value);

}  // namespace qv::settings
