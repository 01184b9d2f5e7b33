/*
 * Describes Pi to the rest of the program as a Backend: where its binary is, how its command line
 * and environment are built, and how its result is read. Pi runs in RPC mode, so the prompt is not
 * among the arguments, and the output read here is a single JSON envelope. The paths for its
 * sessions are derived from the log folder in the current settings.
 */
#include "backends/vendors/pi/pi.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "backends/vendors/pi/install.h"
#include "backends/vendors/quota.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"

namespace qv::vendors {
namespace {

// The variables of the program itself, which a user may keep in the .env file or the vault.
constexpr std::string_view kPiPrefixes[] = {"PI_"};

std::optional<PiEnvelope> DecodeEnvelope(std::string_view output) {
  // The whole output must be one JSON object. Other text before the brace, or a bare null, counts
  // as no envelope.
  output = Trim(output);
  if (!output.starts_with('{')) return std::nullopt;
  return json::Decode<PiEnvelope>(output).Optional();
}

// Empty for a run that ended well.
std::string Failure(const PiEnvelope& envelope) {
  // Pi's own message comes before the stop reason, so "length" together with "boom" reports
  // "boom".
  if (!envelope.ErrorMessage.empty()) return envelope.ErrorMessage;
  if (IsOneOf(envelope.StopReason, {"error", "aborted"})) {
    return fmt::format("Pi stopped with reason {}", Quoted(envelope.StopReason));
  }
  if (envelope.StopReason == "length") {
    return "the model's reply was cut off at its output limit: check the model's context window and max "
           "tokens in Settings → Vendors; here, in the setting `pi_endpoints`";
  }
  return {};
}

// Tells an event that reports an error from one whose text merely mentions quotas or limits.
bool PiReportsError(const JSONView& event) {
  return !event.Text("error_message").empty() || IsErrorKind(event.Text("type"));
}

class Pi final : public Backend {
 public:
  Pi()
      : Backend({
            .Vendor = std::string(catalog::kPi),
            .Label = "Pi",
            .CLIBin = "pi",
            .BinSetting = "pi_bin",
            .BinField = &config::Settings::PiBin,
            .InstallHint = "npm install -g @earendil-works/pi-coding-agent",
            .SupportsAddDirs = false,
            .SupportsPresetSessionID = true,
            .DrivenOverRPC = true,
            .RateLimitWordings = R"(^\s*429\b|\brate[ _-]?limit)",
            .QuotaWordings = "no resource package|please recharge",
            .ReportsError = PiReportsError,
        }) {}

  std::string ResolveBin() const override {
    const std::string found = Backend::ResolveBin();
    // Only the default name is searched for further. If the setting names another program that is
    // missing, Pi counts as not found rather than being replaced by a different installation.
    return found.empty() && ConfiguredBin() == CLIBin() ? FindPiInUsualPlaces() : found;
  }

  // Falls back to the configured name, so the command line names a program even when none was
  // found.
  std::string BinArgv0() const override { return Or(ResolveBin(), ConfiguredBin()); }

  proc::Argv BuildCommand(const Context& ctx, const CommandOpts& opts) const override {
    proc::Argv argv{BinArgv0(), "--mode", "rpc"};
    // An existing session takes precedence over a new id if both are set.
    const std::string session = Or(opts.SessionID, opts.NewSessionID);
    // A run without an id, which the driver refuses, would keep its session beside the others.
    AppendAll(argv, {"--session-id", session, "--session-dir", Or(PiSessionFolder(session), PiSessionDir())});
    if (!opts.Model.empty()) AppendAll(argv, {"--model", opts.Model});
    // Takes the resolved path, not BinArgv0: when nothing was found it is empty, which yields all
    // the flags without starting a program.
    AppendAll(argv, PiHardeningFlags(ctx, ResolveBin()));
    for (const std::string& extension : opts.PiExtensions) AppendAll(argv, {"-e", extension});
    return argv;
  }

  // The mode is ignored, so the environment is the same for both.
  proc::Env BuildEnv(std::string_view) const override { return AgentEnv({}, kPiPrefixes); }

  bool IsRateLimitError(std::string_view out, std::string_view, int) const override {
    const auto envelope = DecodeEnvelope(out);
    // Looks at the error message alone, so a reply that talks about rate limits does not count. An
    // envelope with a subtype is not treated as a rate limit either.
    return envelope && envelope->Subtype.empty() && MentionsRateLimit(envelope->ErrorMessage);
  }

 private:
  void ReadOutput(AgentResult& result) const override {
    auto envelope = DecodeEnvelope(result.RawOutput);
    if (!envelope) {
      result.Error = "Pi produced no result";
      return;
    }
    result.Error = Failure(*envelope);
    if (!result.Error.empty()) result.Errors.push_back(result.Error);
    // The text is kept for a failed run too, so a reply that was cut off still reaches the caller.
    result.Result = std::move(envelope->Result);
    result.Subtype = envelope->Subtype;
    result.NumTurns = envelope->Turns;
    result.CostUSD = envelope->CostUSD;
    result.Usage = envelope->Usage;
    result.Model = envelope->Model;
    // An envelope without an id leaves the one already in the result.
    result.SessionID = Or(envelope->SessionID, result.SessionID);
  }
};

}  // namespace

const Backend& PiBackend() {
  static const Pi kBackend;
  return kBackend;
}

std::string PiHome() { return path::Join(config::Current()->LogRoot(), "pi"); }

std::string PiSessionDir() { return path::Join(PiHome(), "sessions"); }

std::string PiSessionFolder(std::string_view session_id) {
  // The check comes before the join, so an id such as "../../.env" cannot lead out of the sessions
  // folder.
  return crypto::IsUuid(session_id) ? path::Join(PiSessionDir(), session_id) : std::string();
}

}  // namespace qv::vendors
