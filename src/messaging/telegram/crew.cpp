/*
 * Finds out which workers share a bot, which of them reads it now, and passes command lines
 * between them over HTTP. The member list comes from the database, or from the last good read
 * while that fails. Holder and Resolve ask the members who they are through Probe, all at once,
 * and take the first match in list order. SetHolding writes this instance's own claim to the
 * database, and HoldsBot judges the claims that other members report.
 */
#include "messaging/telegram/crew.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "base/time.h"
#include "base/url.h"
#include "messaging/telegram/relay.h"
#include "platform/httpx/client.h"

namespace qv::telegram {
namespace {

constexpr Duration kProbeTimeout = 3s;
constexpr Duration kForwardTimeout = 15s;
constexpr Duration kHeartbeatLifetime = 90s;
// Caps the body read from another member at 1 MiB.
constexpr size_t kMaxAnswerBytes = 1 << 20;

struct BotState {
  std::string Bot;
  bool Polling = false;
  std::string HeartbeatAt;

  static void Fields(auto& self, auto&& field) {
    field("bot", self.Bot);
    field("polling", self.Polling);
    field("heartbeat_at", self.HeartbeatAt);
  }
};

struct CrewIdentity {
  std::string InstanceLabel;
  BotState Telegram;

  static void Fields(auto& self, auto&& field) {
    field("instance_label", self.InstanceLabel);
    field("telegram", self.Telegram);
  }
};

// A member that cannot be reached, answers with another status or sends an unreadable body gives
// an error, which Probe treats as no identity.
Result<CrewIdentity> Identity(const Context& ctx, const Peer& peer) {
  const httpx::Response answer =
      TRY(httpx::Client(kProbeTimeout)
              .Do(ctx, httpx::Get(peer.BaseURL() + "/api/crew/identity", {{"Accept", "application/json"}}),
                  kMaxAnswerBytes));
  if (answer.Status != 200) return Errorf("identity: HTTP {}", answer.Status);
  return answer.JSON<CrewIdentity>();
}

// Asks all at once who they are, and gives the first in order whose answer is `wanted`.
template <class Wanted>
std::optional<Peer> Probe(const Context& ctx, const logging::Logger& log, std::span<const Peer> peers,
                          Wanted wanted) {
  // One slot for each peer. Each thread writes only its own, so no lock is needed as long as
  // nothing is read before Join.
  std::vector<std::optional<CrewIdentity>> identities(peers.size());
  ThreadGroup probes;
  for (size_t i = 0; i < peers.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    logging::Go(probes, log, "crew probe", [&, i] { identities[i] = Identity(ctx, peers[i]).Optional(); });
  }
  probes.Join();
  // Goes by list order, not by who answered first, so the speed of an answer does not decide
  // between two matches.
  for (size_t i = 0; i < peers.size(); ++i) {
    if (identities[i] && wanted(*identities[i])) return peers[i];
  }
  return std::nullopt;
}

// All must hold, and a heartbeat that cannot be parsed counts as stale. One 89 s old is fresh, one
// exactly 90 s old is not.
bool HoldsBot(const BotState& state, std::string_view fingerprint, Time now) {
  const Result<Time> heartbeat = ParseRFC3339(state.HeartbeatAt);
  return state.Polling && state.Bot == fingerprint && heartbeat && *heartbeat > now - kHeartbeatLifetime;
}

Result<std::string> Deliver(const Context& ctx, const Peer& peer, const RelayEnvelope& envelope) {
  const httpx::Response answer = TRY(httpx::Client(kForwardTimeout)
                                         .Do(ctx,
                                             httpx::PostJSON(peer.BaseURL() + "/api/crew/telegram", envelope,
                                                             {{"Accept", "application/json"}}),
                                             kMaxAnswerBytes));
  // A body that is not JSON is no failure in itself. With a 503 and no "error" text, the caller
  // gets "HTTP 503".
  const json::Value body = answer.JSON().value_or(json::Value());
  if (answer.Status == 200) return body["reply"].String();
  return Error(Or(body["error"].String(), fmt::format("HTTP {}", answer.Status)));
}

}  // namespace

std::string Peer::BaseURL() const {
  // Brackets around an IPv6 address are taken off first, so that "[::1]" and "::1" give the same
  // URL.
  return fmt::format("{}://{}", Scheme, url::JoinHostPort(Trim(Address, "[]"), std::to_string(Port)));
}

// Sixteen hex digits, or 64 bits, of the hash. Members compare these strings, so all must trim,
// hash and cut alike; trimming keeps a stray newline in one configuration from making it look like
// another bot.
std::string BotFingerprint(std::string_view token) { return crypto::Sha256Hex(Trim(token)).substr(0, 16); }

std::vector<Peer> Crew::Peers(const Context& ctx) {
  if (pool_ == nullptr) return {};
  Result<std::vector<Peer>> peers =
      pool_->Query<Peer>(ctx, "SELECT name, address, port, scheme FROM workers WHERE enabled");
  if (!peers) {
    log_.Info("crew peer list unavailable; using the last one read", {{"err", peers.error()}});
    // Empty if no read has succeeded yet.
    return last_peers_.Copy();
  }
  // Not by the database's collation: every member must come to the same order.
  std::ranges::sort(*peers, {}, &Peer::Name);
  *last_peers_.Lock() = *peers;
  // Moved only after the copy for later outages has been taken, as the move gives the contents
  // away.
  return std::move(*peers);
}

std::vector<std::string> Crew::MemberNames(const Context& ctx) { return Transform(Peers(ctx), &Peer::Name); }

std::optional<Peer> Crew::Holder(const Context& ctx) {
  // Taken once, before the probes, so every heartbeat is measured against the same moment.
  const Time now = ctx.Now();
  const std::string bot = BotFingerprint(token_);
  return Probe(ctx, log_, Peers(ctx),
               [&](const CrewIdentity& member) { return HoldsBot(member.Telegram, bot, now); });
}

void Crew::SetHolding(const Context& ctx, bool polling) const {
  if (pool_ == nullptr) return;
  // There is a single row for this. `updated_at` moves on each call, even when the record is
  // unchanged, and so serves as the heartbeat.
  const json::Object record{
      {"bot", BotFingerprint(token_)}, {"polling", polling}, {"instance_label", instance_label_}};
  pool_
      ->Exec(ctx,
             "INSERT INTO worker_state (key, value, updated_at) VALUES ($1, $2::jsonb, NOW()) "
             "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW()",
             "telegram_poll", record)
      .Ignore();
}

// Member names win over instance labels and need no network call. Only when no name matches are
// the members asked for their labels. Case does not matter in either.
std::optional<Peer> Crew::Resolve(const Context& ctx, std::string_view name) {
  const std::string wanted = TrimLower(name);
  if (wanted.empty()) return std::nullopt;
  const std::vector<Peer> peers = Peers(ctx);
  for (const Peer& peer : peers) {
    if (ToLower(peer.Name) == wanted) return peer;
  }
  return Probe(ctx, log_, peers,
               [&](const CrewIdentity& member) { return ToLower(member.InstanceLabel) == wanted; });
}

Forwarded Crew::Forward(const Context& ctx, std::string_view name, std::string_view line) {
  const std::optional<Peer> peer = Resolve(ctx, name);
  // Nothing has been sent in this case. When delivery fails instead, the member's name is still
  // filled in beside the error.
  if (!peer) return {.Reply = kErrNoSuchMember};
  return {peer->Name, Deliver(ctx, *peer, NewRelayEnvelope(token_, ctx.Now(), instance_label_, line))};
}

}  // namespace qv::telegram
