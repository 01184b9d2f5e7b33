#include "messaging/telegram/relay.h"

#include <cstddef>
#include <optional>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "messaging/telegram/command_line.h"

namespace qv::telegram {
namespace {

// Part of every signature, so it never changes.
constexpr std::string_view kLabel = "quorvantelisk-telegram-relay-v1";
static_assert(kLabel.size() == 31);

constexpr Duration kWindow = 300s;
constexpr size_t kMaxEnvelopeBytes = 65536;

std::string RelayMAC(std::string_view token, const RelayEnvelope& envelope) {
  return crypto::HmacSha256Hex(
      Trim(token), fmt::format("{}\n{}\n{}\n{}\n{}\n", kLabel, envelope.From, envelope.Line, envelope.Nonce,
                               FormatRFC3339(FromUnixSeconds(envelope.TS))));
}

}  // namespace

RelayEnvelope NewRelayEnvelope(std::string_view token, Time now, std::string_view from,
                               std::string_view line) {
  RelayEnvelope envelope{.From = std::string(from),
                         .Line = std::string(line),
                         .TS = UnixSeconds(now),
                         .Nonce = crypto::RandomHex(16)};
  envelope.MAC = RelayMAC(token, envelope);
  return envelope;
}

Status VerifyRelay(std::string_view token, Time now, const RelayEnvelope& envelope) {
  // A blank token would be an empty key, with which anybody can sign.
  if (IsBlank(token) || envelope.Nonce.empty() ||
      !crypto::ConstantTimeEqual(RelayMAC(token, envelope), ascii::ToLower(envelope.MAC))) {
    return kErrBadSignature;
  }
  const Time sent = FromUnixSeconds(envelope.TS);
  if (sent < now - kWindow || sent > now + kWindow) return kErrStale;
  return {};
}

bool Relay::Remember(std::string_view nonce, Time now) {
  auto seen = seen_.Lock();
  std::erase_if(*seen, [&](const auto& entry) { return now - entry.second > 2 * kWindow; });
  return seen->emplace(nonce, now).second;
}

httpapi::Reply Relay::ServeHTTP(const httpapi::Request& request) {
  using httpapi::ErrorErr;
  if (token_.empty()) return ErrorErr(503, "TELEGRAM_BOT_TOKEN is not configured on this instance");
  // An envelope cut short by the limit is as malformed to the relay's peer as any other it cannot read.
  const Result<RelayEnvelope> envelope = httpapi::BindJSON<RelayEnvelope>(request, kMaxEnvelopeBytes);
  if (!envelope) return ErrorErr(400, "malformed relay envelope");

  const Time now = request.Ctx.Now();
  if (const Status verified = VerifyRelay(token_, now, *envelope); !verified) {
    log_.Warn("Telegram relay refused", {{"err", verified.error()}, {"from", envelope->From}});
    return ErrorErr(401, verified.error().Message());
  }
  if (!Remember(envelope->Nonce, now)) return ErrorErr(401, "relay: nonce already seen");

  const std::optional<CommandLine> line = CommandLine::Parse(envelope->Line);
  if (!line) return ErrorErr(400, "not a command");
  if (commands_.Pool == nullptr) {
    return ErrorErr(503, "this instance has no database — commands cannot run here");
  }
  log_.Info("Telegram command (relayed)",
            {{"cmd", line->Command}, {"args", line->LoggedArgs()}, {"from", envelope->From}});
  return httpapi::WriteJSON(200, {{"instance", commands_.InstanceLabel},
                                  {"reply", commands_.DispatchSafe(request.Ctx, line->Command, line->Args)}});
}

}  // namespace qv::telegram
