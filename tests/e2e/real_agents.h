#pragma once

// The agent programs themselves, at the versions that the worker pins: the worker installs each into the
// build cache, once for all tests, and runs it against a loopback stand-in of its model API.

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "support/isolation.h"
#include "support/matchers.h"
#include "support/model_api.h"

namespace qv::test {

struct Program {
  std::string_view Vendor;
  std::string_view Binary;
  std::string_view Package;
  std::string config::Settings::* Pin;
  ModelApi::Dialect Dialect;
  std::string_view Model;
  // What the program counts as turns in an attempt of one tool call and one answer.
  int TurnsPerAttempt;
};

inline void PrintTo(const Program& program, std::ostream* out) { *out << program.Binary; }

inline const Program kClaude{.Vendor = "anthropic",
                             .Binary = "claude",
                             .Package = "@anthropic-ai/claude-code",
                             .Pin = &config::Settings::ClaudeCodeVersion,
                             .Dialect = ModelApi::kMessages,
                             .Model = "claude-sonnet-4-6",
                             .TurnsPerAttempt = 2};
inline const Program kCodex{.Vendor = "openai",
                            .Binary = "codex",
                            .Package = "@openai/codex",
                            .Pin = &config::Settings::CodexVersion,
                            .Dialect = ModelApi::kResponses,
                            .Model = "gpt-5.5",
                            .TurnsPerAttempt = 1};
inline const Program kPi{.Vendor = "pi",
                         .Binary = "pi",
                         .Package = "@earendil-works/pi-coding-agent",
                         .Pin = &config::Settings::PiVersion,
                         .Dialect = ModelApi::kChatCompletions,
                         .Model = "fake/coder",
                         .TurnsPerAttempt = 2};

// Each program gets a folder of its own in the cache, which an unprivileged worker must own.
inline std::string InstallDir(const Program& program) {
  const std::string cache = os::Getenv(kBuildCacheVariable);
  if (cache.empty()) throw std::runtime_error(fmt::format("{} is not set", kBuildCacheVariable));
  return path::Join(cache, "agents", program.Binary);
}

// The version that npm installed there.
inline std::string InstalledVersion(const Program& program) {
  const std::string manifest =
      path::Join(InstallDir(program), "lib/node_modules", program.Package, "package.json");
  return Must(json::Parse(Must(os::ReadFile(manifest))))["version"].String();
}

// A newer Node.js than the system's, where the setup put one for Pi.
inline std::string NodeFolder() {
  return path::Join(os::Getenv(kBuildCacheVariable), "node/node_modules/.bin");
}

// The one saved Pi endpoint, which is `api`, with the name of the secret that holds its key if it needs one.
inline json::Array PiEndpoints(const ModelApi& api, std::string_view key_ref = {}) {
  return json::Array{json::Object{
      {"id", "fake"},
      {"api_key_ref", std::string(key_ref)},
      {"base_url", api.BaseURL()},
      {"models", json::Array{json::Object{{"id", "coder"},
                                          {"context_window", 128000},
                                          {"max_tokens", 4096},
                                          {"price", json::Object{{"input", 3}, {"output", 15}}}}}}}};
}

}  // namespace qv::test
