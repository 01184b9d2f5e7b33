#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// What the operator saves for the Pi agent. A Pi model name is an endpoint's id, "/" and a model's id.
namespace qv::catalog {

struct PiPrice {
  double Input = 0;
  double Output = 0;
  std::optional<double> CacheRead;
  std::optional<double> CacheWrite;

  static void Fields(auto& self, auto&& field) {
    field("input", self.Input);
    field("output", self.Output);
    field("cache_read", self.CacheRead, json::kOmitEmpty);
    field("cache_write", self.CacheWrite, json::kOmitEmpty);
  }
};

struct PiModel {
  std::string ID;
  int64_t ContextWindow = 0;
  int64_t MaxTokens = 0;
  std::optional<PiPrice> Price;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("context_window", self.ContextWindow);
    field("max_tokens", self.MaxTokens, json::kOmitEmpty);
    field("price", self.Price, json::kOmitEmpty);
  }
};

// One OpenAI-compatible server.
struct PiEndpoint {
  std::string ID;
  std::string Preset;
  std::string BaseURL;
  std::string API;
  std::string APIKeyRef;  // A vault reference; blank when the server needs no key.
  std::vector<PiModel> Models;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("preset", self.Preset, json::kOmitEmpty);
    field("base_url", self.BaseURL);
    field("api", self.API, json::kOmitEmpty);
    field("api_key_ref", self.APIKeyRef, json::kOmitEmpty);
    field("models", self.Models);
  }
};

struct PiPackage {
  std::string Source;
  bool Enabled = false;

  static void Fields(auto& self, auto&& field) {
    field("source", self.Source);
    field("enabled", self.Enabled);
  }
};

// The first endpoint whose id stands before the first "/" of `model`.
std::optional<PiEndpoint> PiEndpointFor(std::span<const PiEndpoint> endpoints, std::string_view model);

}  // namespace qv::catalog
