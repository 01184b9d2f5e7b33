/*
 * Makes the link to an agent session on the dashboard. SessionLink prefers the configured base and
 * turns to Tailnet only without one, so a configured worker never starts the tailscale program.
 * Tailnet keeps the host name after the first probe, but reads the port and tests a loopback
 * dashboard again on each call. An empty string at any stage means that there is no link.
 */
#include "messaging/notify/session_link.h"

#include "base/collections.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "os/env.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"

namespace qv::notify {
namespace {

// The path built from ProgramFiles is not checked for existence here; ProbeTailnetHost treats a
// failed run as no network.
std::optional<std::string> FindTailscale() {
  if (auto program = proc::LookPath("tailscale")) return program;
  const std::string programs = os::Getenv("ProgramFiles");
  // Without the variable, the path would lead into the working folder.
  if (programs.empty()) return std::nullopt;
  return path::Join(programs, "Tailscale", "tailscale.exe");
}

std::string ProbeTailnetHost(const Context& ctx) {
  const std::optional<std::string> program = FindTailscale();
  if (!program) return {};
  const Result<proc::Output> output = proc::Run(ctx.WithTimeout(3s), {*program, "status", "--json"});
  if (!output || output->ExitCode != 0) return {};
  const json::Value status = json::Parse(output->Stdout).value_or(json::Value());
  // The first address without a colon, an IPv4 one, wins and needs no brackets in a URL. With IPv6
  // addresses alone the DNS name is used, less its final dot: "box.test." becomes "box.test".
  for (const std::string& address : status["Self"]["TailscaleIPs"].Strings()) {
    if (!address.contains(':')) return address;
  }
  return std::string(TrimSuffix(status["Self"]["DNSName"].String(), "."));
}

bool DashboardListensOnLoopback() {
  const std::string host = config::ListenHost("WEB_HOST");
  return IsOneOf(host, {"", "localhost", "::1"}) || host.starts_with("127.");
}

std::string_view ProviderOf(std::string_view vendor) {
  if (vendor == catalog::kPi) return "pi";
  if (vendor == catalog::kGoogle) return "gemini";
  if (vendor == catalog::kOpenAI) return "codex";
  // Any other vendor, an empty one included, ends here.
  return "claude";
}

}  // namespace

Tailnet& Tailnet::Shared() {
  static Tailnet tailnet;
  return tailnet;
}

std::string Tailnet::Host(const Context& ctx) {
  // The lock is held during the probe, so callers that arrive meanwhile wait for its answer and
  // start no second one. An empty answer is kept too.
  auto host = host_.Lock();
  // The answer is kept, so it must not depend on whether the first caller was cancelled.
  if (!*host) *host = ProbeTailnetHost(ctx.Detached());
  return **host;
}

std::string Tailnet::Base(const Context& ctx) {
  const std::string host = Host(ctx);
  if (host.empty()) return {};
  const std::string address = url::JoinHostPort(host, std::to_string(config::Current()->WebPort));
  // A dashboard on loopback is reachable at the tailnet address only if something there passes
  // connections on, so one is tried. An error counts as no.
  if (DashboardListensOnLoopback() &&
      !httpx::AcceptsConnections(ctx.WithTimeout(1s), address).value_or(false)) {
    return {};
  }
  return "http://" + address;
}

std::string SessionLink(const Context& ctx, std::string_view session_id, std::string_view vendor,
                        Tailnet& tailnet) {
  if (session_id.empty()) return {};
  std::string base = config::Current()->DashboardLinkBase();
  if (base.empty()) base = tailnet.Base(ctx);
  if (base.empty()) return {};
  return fmt::format("{}/sessions?id={}&provider={}", base, url::QueryEscape(session_id), ProviderOf(vendor));
}

}  // namespace qv::notify
