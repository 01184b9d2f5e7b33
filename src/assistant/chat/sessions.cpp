/*
 * Keeps the conversation records and the emitters of running turns in two maps with separate
 * locks. Get creates records and is the one place that expires them; the other methods refresh,
 * fill or drop what is there. An event reaches its callback under the emitter's own mutex, after
 * the map's lock is released, so a slow callback does not block other sessions.
 */
#include "assistant/chat/sessions.h"

#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"

namespace qv::chat {
namespace {

constexpr Duration kIdleLimit = std::chrono::hours(2);

}  // namespace

Sessions::Looked Sessions::Get(std::string_view id) {
  const Time now = clock_.Now();
  auto records = records_.Lock();
  // Swept before the lookup, so an expired id starts again with no agent session to resume.
  std::erase_if(*records, [&](const auto& entry) { return entry.second.Touched < now - kIdleLimit; });
  if (!id.empty()) {
    if (const auto found = records->find(id); found != records->end()) {
      found->second.Touched = now;
      return {found->first, found->second.CLISession};
    }
  }
  // 12 bytes are 96 bits, at 6 bits a character exactly 16 characters, with no padding.
  std::string chosen = id.empty() ? Base64Encode(crypto::RandomBytes(12), Base64::kRawURL) : std::string(id);
  records->insert_or_assign(chosen, Record{now, ""});
  return {std::move(chosen), ""};
}

void Sessions::RememberCLISession(std::string_view id, std::string_view cli_session) {
  if (id.empty() || cli_session.empty()) return;
  auto records = records_.Lock();
  // Nothing is inserted here, so a session cancelled during its turn does not come back.
  if (const auto found = records->find(id); found != records->end()) {
    found->second.CLISession = std::string(cli_session);
    found->second.Touched = clock_.Now();
  }
}

std::optional<std::string> Sessions::CLISessionFor(std::string_view id) {
  auto records = records_.Lock();
  const auto found = records->find(id);
  if (found == records->end()) return std::nullopt;
  found->second.Touched = clock_.Now();
  return found->second.CLISession;
}

bool Sessions::Cancel(std::string_view id) {
  auto records = records_.Lock();
  const auto found = records->find(id);
  if (found == records->end()) return false;
  records->erase(found);
  return true;
}

std::function<void()> Sessions::RegisterEmitter(std::string_view id, EmitFn emit) {
  if (id.empty() || !emit) return [] {};
  auto emitter = std::make_shared<Emitter>();
  emitter->Emit = std::move(emit);
  emitters_.Lock()->insert_or_assign(std::string(id), emitter);
  return [this, key = std::string(id), emitter] {
    {
      auto emitters = emitters_.Lock();
      // Compared by pointer, because a later registration may now own this id.
      if (const auto found = emitters->find(key); found != emitters->end() && found->second == emitter) {
        emitters->erase(found);
      }
    }
    // Closed stops a caller that fetched the emitter before it left the map. The mutex is not
    // recursive, so detach must not be called from inside the callback.
    const std::lock_guard lock(emitter->Mutex);
    emitter->Closed = true;
  };
}

bool Sessions::EmitToSession(std::string_view id, json::Object event) {
  std::shared_ptr<Emitter> emitter;
  {
    auto emitters = emitters_.Lock();
    const auto found = emitters->find(id);
    if (found == emitters->end()) return false;
    emitter = found->second;
  }
  // Held while emitting, so that a detach waits for an event in progress.
  const std::lock_guard lock(emitter->Mutex);
  if (emitter->Closed) return false;
  emitter->Emit(std::move(event));
  return true;
}

Sessions& ProcessSessions() {
  static Sessions sessions;
  return sessions;
}

}  // namespace qv::chat
