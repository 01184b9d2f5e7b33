/*
 * Chooses the vendor, model and billing mode that answer an assistant's question. ReadAssistantLLM
 * loads the configured choice and ResolveAssistantLLM tests it with probes for a CLI, an API key
 * or a pi endpoint, moving to another vendor when the chosen one cannot be used. The current
 * probes sit in one process-wide slot, which ScopedProbes replaces for its lifetime. OfflineAnswer
 * supplies the text for when no model can be reached.
 */
#include "assistant/chat/model.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backends/billing/billing.h"
#include "backends/llm/pi.h"
#include "backends/vendors/registry.h"
#include "base/guarded.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "platform/db/outage_watch.h"
#include "platform/settings/agents.h"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;

// The order is the preference: FirstUsable takes the first vendor here that has a CLI or a key.
constexpr std::string_view kFallbackOrder[] = {catalog::kAnthropic, catalog::kOpenAI, catalog::kGoogle};

Snapshot<Probes>& ProbesSlot() {
  static Snapshot<Probes> slot(DefaultProbes());
  return slot;
}

// Anthropic's default is set here and does not come from the catalog, unlike the other vendors'.
std::string DefaultModelOf(std::string_view vendor) {
  return vendor == catalog::kAnthropic ? "claude-sonnet-latest" : catalog::DefaultModel(vendor);
}

bool Usable(const Probes& probes, std::string_view vendor) {
  return probes.CLIAvailable(vendor) || probes.APIKeyAvailable(vendor);
}

std::optional<std::string> FirstUsable(const Probes& probes, std::string_view except) {
  for (const std::string_view vendor : kFallbackOrder) {
    if (vendor != except && Usable(probes, vendor)) return std::string(vendor);
  }
  return std::nullopt;
}

// A key decides for API billing even when the CLI is there as well.
std::string ModeFor(const Probes& probes, std::string_view vendor) {
  return std::string(probes.APIKeyAvailable(vendor) ? billing::kModeAPI : billing::kModeMax);
}

}  // namespace

const Probes& DefaultProbes() {
  // The static holds the functions, not their answers, so each call looks at the host anew.
  static const Probes probes{
      .CLIAvailable = [](std::string_view vendor) { return !vendors::Get(vendor).ResolveBin().empty(); },
      .APIKeyAvailable = [](std::string_view vendor) { return vendors::HasAPIKey(vendor); },
      .PiUsable =
          [](std::string_view model) { return llm::ResolvePi(Context::Background(), model).has_value(); },
  };
  return probes;
}

// The old probes are loaded before the body stores the new ones. Nested scopes must end in reverse
// order, or an outer scope's probes are put back at the wrong time.
ScopedProbes::ScopedProbes(Probes probes) : previous_(ProbesSlot().Load()) {
  ProbesSlot().Store(std::make_shared<const Probes>(std::move(probes)));
}

ScopedProbes::~ScopedProbes() { ProbesSlot().Store(previous_); }

std::shared_ptr<const Probes> CurrentProbes() { return ProbesSlot().Load(); }

AssistantLLM ResolveAssistantLLM(std::string_view vendor, std::string_view model, std::string_view mode,
                                 bool stored, const Probes& probes) {
  // This branch returns on its own, so billing::ResolveAssistant below has no say in the mode for
  // pi or for the vendor that replaces it.
  if (vendor == catalog::kPi) {
    if (probes.PiUsable(model)) return {"pi", std::string(model), "api", ""};
    if (const std::optional<std::string> other = FirstUsable(probes, "")) {
      return {*other, DefaultModelOf(*other), ModeFor(probes, *other),
              fmt::format("Settings → System LLM (pi {}) has no saved endpoint or key on this host — "
                          "answering through {} instead. Here, that is the settings `system_llm_*`.",
                          model, *other)};
    }
    // With no other vendor usable either, the pi choice goes back unchanged and without a notice.
    return {"pi", std::string(model), "api", ""};
  }
  // A stored choice keeps its mode for now; a default one gets its mode from whether the vendor
  // has a key.
  AssistantLLM choice{std::string(vendor), std::string(model),
                      stored ? std::string(mode) : ModeFor(probes, vendor), ""};
  if (!Usable(probes, vendor)) {
    if (const std::optional<std::string> other = FirstUsable(probes, vendor)) {
      // Only a choice that somebody saved is worth a notice; replacing a default happens silently.
      if (stored) {
        choice.Notice = fmt::format(
            "Settings → System LLM ({}) has no CLI or API key on this host — answering through {} instead. "
            "Here, that is the settings `system_llm_*`.",
            vendor, *other);
      }
      // The model and mode change along with the vendor, since the old ones belong to the vendor
      // that was dropped. The notice is carried over because the assignment replaces the whole
      // struct.
      choice = {*other, DefaultModelOf(*other), ModeFor(probes, *other), choice.Notice};
    }
  }
  // Must come after the fallback, because the key that counts is that of the vendor finally
  // chosen. It is also reached when no vendor is usable, with the original choice still in place.
  choice.Mode = billing::ResolveAssistant(choice.Mode, probes.APIKeyAvailable(choice.Vendor));
  return choice;
}

AssistantLLM ReadAssistantLLM(const Context& ctx, db::Execer* db) {
  // A choice that cannot be read is the default one.
  const db::BestEffort unreadable_is_default;
  const settings::SystemLLMChoice stored = settings::SystemLLMStored(ctx, db);
  return ResolveAssistantLLM(stored.Config.Vendor, stored.Config.Model, stored.Config.Mode, stored.Stored);
}

std::string OfflineAnswer(std::string_view reason, std::string_view extra) {
  // The sentence before it has no full stop, so this supplies one: the reason "timeout" ends it
  // with " (timeout)." and an empty reason with "." alone.
  const std::string ending = reason.empty() ? "." : fmt::format(" ({}).", reason);
  std::string text = "No AI model is reachable from this host yet, so this answer comes without one" +
                     ending +
                     "\n"
                     "\n"
                     "To give Ask Agent a model, do ONE of these, then ask again — no\n"
                     "Settings → System LLM entry is needed:\n"
                     "(here, the settings `system_llm_*`)\n"
                     "\n"
                     "1. **Use your Claude subscription:** install the Claude Code CLI\n"
                     "   (`npm install -g @anthropic-ai/claude-code`) and sign in once with\n"
                     "   `claude` in a terminal on this host.\n"
                     "2. **Use an API key:** add `ANTHROPIC_API_KEY=…` (or `OPENAI_API_KEY` /\n"
                     "   `GEMINI_API_KEY`) to the `.env` file and restart the worker\n"
                     "   (`./scripts/restart.sh`).\n"
                     "\n"
                     "`/setup` scans this deployment, `/faq` lists the common fixes and `/help` the\n"
                     "commands — all of them work without a model.\n"
                     "Here, `/faq` and `/help` are not commands; `/config`, which shows the agent\n"
                     "program's settings, works without a model too.";
  // Blank extra text adds nothing, so the answer does not end in empty lines.
  if (!IsBlank(extra)) text += "\n\n" + std::string(Trim(extra));
  return text;
}

}  // namespace qv::chat
