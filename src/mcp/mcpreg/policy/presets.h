#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/json.h"
#include "mcp/mcpreg/records.h"

namespace qv::mcpreg {

inline constexpr std::string_view kPresetCustom = "custom";
inline constexpr std::string_view kPresetContext7 = "context7";

// A template that the dashboard offers for adding a server.
struct Preset {
  std::string ID;
  std::string DefaultName;
  std::string DisplayName;
  std::string Description;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  StringMap<std::string> Headers;
  StringMap<std::string> Env;
  StringMap<std::string> SecretHints;  // What to store under each reference.
  // Knows the class of some of the server's tools by their names. May be null.
  std::optional<ToolClass> (*Rule)(std::string_view tool) = nullptr;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("default_name", self.DefaultName);
    field("display_name", self.DisplayName);
    field("description", self.Description);
    field("transport", self.Transport);
    field("command", self.Command, json::kOmitEmpty);
    field("args", self.Args, json::kOmitEmpty);
    field("url", self.URL, json::kOmitEmpty);
    field("headers", self.Headers, json::kOmitEmpty);
    field("env", self.Env, json::kOmitEmpty);
    field("secret_hints", self.SecretHints, json::kOmitEmpty);
  }
};

const std::vector<Preset>& Presets();

// Null for an unknown id.
const Preset* FindPreset(std::string_view id);

}  // namespace qv::mcpreg
