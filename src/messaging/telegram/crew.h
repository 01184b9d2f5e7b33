#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/guarded.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

namespace qv::telegram {

inline constexpr ErrorKind kErrNoSuchMember{"no such crew member"};

// A member of the crew, at the address of its dashboard.
struct Peer {
  std::string Name;
  std::string Address;
  int64_t Port = 0;
  std::string Scheme;

  std::string BaseURL() const;
};

struct Forwarded {
  std::string Member;  // Empty with kErrNoSuchMember.
  Result<std::string> Reply;
};

// Names a bot among the members without giving its token away.
std::string BotFingerprint(std::string_view token);

// The workers that share one bot, which only one of them can read at a time. The members are the enabled
// rows of `workers`, in byte order of their names. Safe on any thread.
class Crew {
 public:
  // Without a pool there are no members.
  Crew(db::Pool* pool, logging::Logger log, std::string token, std::string instance_label)
      : pool_(pool),
        log_(std::move(log)),
        token_(std::move(token)),
        instance_label_(std::move(instance_label)) {}

  std::vector<std::string> MemberNames(const Context& ctx);

  // The first member that reads this bot and whose heartbeat is fresh.
  std::optional<Peer> Holder(const Context& ctx);

  // Publishes whether this instance reads the bot. Each call is also a heartbeat. Best effort.
  void SetHolding(const Context& ctx, bool polling) const;

  // Runs a command line on the member with that name or, failing that, that instance label.
  Forwarded Forward(const Context& ctx, std::string_view name, std::string_view line);

 private:
  std::vector<Peer> Peers(const Context& ctx);
  std::optional<Peer> Resolve(const Context& ctx, std::string_view name);

  db::Pool* const pool_;
  const logging::Logger log_;
  const std::string token_;
  const std::string instance_label_;
  Guarded<std::vector<Peer>> last_peers_;  // Bridges an outage of the database.
};

}  // namespace qv::telegram
