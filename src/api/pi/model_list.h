#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

// Asking an OpenAI-compatible server what it serves.
namespace qv::api::pi {

struct ScannedModel {
  std::string ID;
  int64_t ContextWindow = 0;  // 0 when the server does not say.

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("context_window", self.ContextWindow, json::kOmitEmpty);
  }
};

struct ModelList {
  int Status = 0;                    // 0 when no answer came.
  std::vector<ScannedModel> Models;  // Distinct and sorted. None unless a 200 could be read.
};

// `key` may be empty.
ModelList FetchOpenAIModels(const Context& ctx, std::string_view base_url, std::string_view key);

// Disregards slashes at the end, and the difference between localhost and 127.0.0.1.
bool SameBaseURL(std::string_view a, std::string_view b);

}  // namespace qv::api::pi
