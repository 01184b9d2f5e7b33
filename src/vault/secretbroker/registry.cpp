#include <utility>

#include "base/crypto.h"
#include "base/guarded.h"
#include "vault/secretbroker/secretbroker.h"

namespace qv::secretbroker {
namespace {

constexpr size_t kTokenBytes = 24;

// By token.
Guarded<StringMap<std::shared_ptr<const Session>>>& Sessions() {
  static Guarded<StringMap<std::shared_ptr<const Session>>> sessions;
  return sessions;
}

}  // namespace

Opened Open(std::string_view task_key, std::string_view cwd, const proc::Env& base_env,
            const StringMap<std::string>& secrets, Launcher launch) {
  if (secrets.empty()) return {};
  const std::string token = crypto::RandomHex(kTokenBytes);
  const auto session = std::make_shared<const Session>(std::string(task_key), std::string(cwd), base_env,
                                                       secrets, std::move(launch));
  Sessions().Lock()->emplace(token, session);
  return {token, Hold([token] { Sessions().Lock()->erase(token); })};
}

std::shared_ptr<const Session> Lookup(std::string_view task_key, std::string_view token) {
  std::shared_ptr<const Session> found;
  const auto sessions = Sessions().Lock();
  for (const auto& [known, session] : *sessions) {
    if (crypto::ConstantTimeEqual(known, token)) found = session;
  }
  return found && found->TaskKey() == task_key ? found : nullptr;
}

}  // namespace qv::secretbroker
