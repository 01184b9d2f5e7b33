#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "platform/db/db.h"

// Which model answers an Ask turn: the operator's System LLM choice, or another usable vendor when that
// choice cannot work on this host.
namespace qv::chat {

struct AssistantLLM {
  std::string Vendor;  // "anthropic", "openai", "google" or "pi".
  std::string Model;   // May be empty.
  std::string Mode;    // "api" or "max".
  std::string Notice;  // Set when a fallback happened that the operator should hear of.

  bool operator==(const AssistantLLM&) const = default;
};

// What the choice asks of the host. Tests replace them; the defaults look at the real programs and keys.
struct Probes {
  std::function<bool(std::string_view vendor)> CLIAvailable;
  std::function<bool(std::string_view vendor)> APIKeyAvailable;
  std::function<bool(std::string_view model)> PiUsable;
};
const Probes& DefaultProbes();
// Replaces the process's probes until the returned guard is dropped.
class ScopedProbes {
 public:
  explicit ScopedProbes(Probes probes);
  ScopedProbes(const ScopedProbes&) = delete;
  ScopedProbes& operator=(const ScopedProbes&) = delete;
  ~ScopedProbes();

 private:
  std::shared_ptr<const Probes> previous_;
};
std::shared_ptr<const Probes> CurrentProbes();

// The stored choice turned into what a turn uses. `stored` says that one of the three settings exists.
AssistantLLM ResolveAssistantLLM(std::string_view vendor, std::string_view model, std::string_view mode,
                                 bool stored, const Probes& probes = *CurrentProbes());

// The stored choice, read within 3 s, resolved. `db` may be null.
AssistantLLM ReadAssistantLLM(const Context& ctx, db::Execer* db);

// The Markdown that stands in for an answer when no model is reachable; `extra` follows it when not blank.
std::string OfflineAnswer(std::string_view reason, std::string_view extra);

}  // namespace qv::chat
