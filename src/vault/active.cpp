#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/config/config.h"
#include "platform/db/outage_watch.h"
#include "vault/redactor.h"
#include "vault/ref.h"
#include "vault/service.h"
#include "vault/state.h"

namespace qv::vault {

State& ProcessState() {
  static State state;
  return state;
}

std::shared_ptr<const Service> Active() {
  auto service = ProcessState().ActiveService.Load();
  return service ? service : std::make_shared<const Service>();
}

std::shared_ptr<const Service> Init(const Lookup& lookup, db::Pool* pool, std::string_view file_path,
                                    const logging::Logger& log) {
  static const Lookup kNothingSet = [](std::string_view) { return std::string(); };
  // Outlives the lock, since the end of a service waits for its read counters.
  std::shared_ptr<const Service> previous;
  const std::lock_guard lock(ProcessState().Building);
  previous = Active();
  // The redactor is shared, not copied: a read still running on the previous service registers with it.
  auto service = std::make_shared<const Service>(lookup ? lookup : kNothingSet, pool, file_path, log,
                                                 previous->redactor_);
  ProcessState().ActiveService.Store(service);
  return service;
}

std::shared_ptr<const Service> Boot(const logging::Logger& log, logging::Level note) {
  auto service = Init(config::Get, nullptr, DefaultFilePath(), log);
  service->RefreshLayer(Context::Background(), "file", note);
  return service;
}

std::shared_ptr<const Service> Attach(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                      logging::Level note) {
  // The service goes on with the tiers that it can read, and says so in its status.
  const db::BestEffort with_what_answers;
  const auto build = [&] { return Init(config::Get, pool, DefaultFilePath(), log); };
  auto service = build();
  if (pool != nullptr && !service->Configured() && service->EnsureKey(ctx, DefaultKeyPath())) {
    service = build();
  }
  service->RefreshLayer(ctx, "file+db", note);
  return service;
}

std::shared_ptr<const Service> AttachToRead(const Context& ctx, db::Pool* pool, const logging::Logger& log,
                                            logging::Level note) {
  const db::BestEffort with_what_answers;
  auto service = Init(config::Get, pool, DefaultFilePath(), log);
  service->RefreshLayer(ctx, "file+db", note);
  return service;
}

bool AttachIfChanged(const Context& ctx, db::Pool* pool, const logging::Logger& log) {
  const auto service = Active();
  if (!service->Configured()) return false;
  const Result<std::string> stamp = service->StoredStamp(ctx);
  if (!stamp || *stamp == ProcessState().LayerStamp.Copy()) return false;
  Attach(ctx, pool, log);
  return true;
}

std::shared_ptr<const Service> ReloadVault(const Context& ctx, db::Pool* pool, const logging::Logger& log) {
  if (const auto loaded = config::Load(); !loaded) {
    log.Error("vault: config reload failed", {{"err", loaded.error()}});
  }
  return Attach(ctx, pool, log);
}

std::string ResolveRefValue(const Context& ctx, std::string_view text) {
  return Active()->ResolveRefValue(ctx, text);
}

std::optional<std::string> ResolveRefValuePtr(const Context& ctx, const std::optional<std::string>& text) {
  if (!text || !IsRefValue(*text)) return text;
  return NilIfEmpty(ResolveRefValue(ctx, *text));
}

Redacted Redact(std::string_view text) { return ReplaceMatches(text, FindMatches(text)); }

Redacted RedactWhere(std::string_view text, const PlaceholderFilter& accept) {
  return ReplaceMatches(text, Active()->GetRedactor().FindMatches(text, accept));
}

std::vector<Match> FindMatches(std::string_view text) { return Active()->GetRedactor().FindMatches(text); }

size_t LongestValue() { return Active()->GetRedactor().LongestValue(); }

uint64_t RedactionGeneration() {
  // Before the first Init each look gets a placeholder of its own, and none hides anything.
  const auto service = ProcessState().ActiveService.Load();
  return service ? service->GetRedactor().Generation() : 0;
}

void Register(const std::vector<std::string>& values) {
  for (const std::string& value : values) RegisterNamed("", value);
}

void RegisterNamed(std::string_view name, std::string_view value) {
  Active()->GetRedactor().RegisterNamed(name, value);
}

}  // namespace qv::vault
