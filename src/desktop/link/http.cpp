/*
 * Writes HTTP requests by hand, sends them over a loopback exchange and judges the parsed answers
 * by their status. SendHttpRequest carries all the HTTP traffic here: LocalApiRequest puts the
 * owner check and the token in front of it, while the probes use it without a token. The database
 * is probed differently, with a PostgreSQL startup message whose first answering byte decides.
 * Nothing is kept between calls; ports, token and database plan are read from the shell's context
 * when they are needed.
 */
#include "desktop/link/http.h"

#include <fmt/format.h>

#include "desktop/database/pgtool.h"
#include "desktop/process/identity.h"
#include "os/socket.h"

namespace qv::link {
namespace {

constexpr Duration kLocalApiTimeout = std::chrono::seconds(10);
constexpr Duration kProbeTimeout = std::chrono::seconds(5);
// The protocol's version 3.0.
constexpr uint32_t kProtocol = 196608;

// Writes the most significant byte first, as PostgreSQL's protocol wants its integers: 196608 is
// 0x00030000 and goes out as 00 03 00 00. The shift has to be signed, since the loop ends when it
// reaches -8.
void AppendBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// A startup message for the shell's user on the maintenance database.
std::string StartupMessage() {
  std::string parameters;
  for (const std::string_view part : {"user", "quorvantelisk", "database", "postgres"}) {
    // A string_view brings no terminator along, so the zero byte that ends a name or value is
    // added by hand.
    parameters.append(part);
    parameters += '\0';
  }
  // One more zero byte, in the place of a next name, ends the list.
  parameters += '\0';
  std::string message;
  // The length counts itself and the protocol number, four bytes each, and then the parameters: 8
  // + 38 = 46 here.
  AppendBigEndian(message, static_cast<uint32_t>(8 + parameters.size()));
  AppendBigEndian(message, kProtocol);
  return message + parameters;
}

// True also stands for a database that there is nothing to wait for: one planned as unavailable,
// no cluster paths, or no readable port. The plan is copied out of its lock, which is therefore
// not held during the exchange.
bool DatabaseServes(const Context& ctx, const startup::ShellContext& shell) {
  if (const auto plan = *shell.DbPlan.Lock();
      plan && std::holds_alternative<supervisor::Unavailable>(*plan)) {
    return true;
  }
  if (!shell.Paths.Pg) return true;
  const auto values = startup::ReadClusterEnv(shell.Paths.Pg->EnvFile);
  const auto port = values ? database::ClusterPort(*values) : std::nullopt;
  if (!port) return true;
  // Another user's server on the cluster's port is no cluster of ours, however it answers.
  if (!process::NoOtherUserOn(*port)) return false;
  // A server that is still starting accepts connections but answers them with an error ('E'); one that
  // serves asks for authentication ('R').
  const CancelScope limited = ctx.WithTimeout(kProbeTimeout);
  // One byte is enough, since a server message begins with its type. No answer and an empty one
  // both count as not ready.
  const auto answer = os::LoopbackExchange(limited, *port, StartupMessage(), 1);
  return answer && answer->starts_with('R');
}

}  // namespace

std::string BuildRequest(uint16_t port, std::string_view method, std::string_view path,
                         const Headers& headers, const std::optional<std::string>& body) {
  // Method, path and headers go in as they are, so the caller must pass them in the form they have
  // on the wire.
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: quorvantelisk-desktop\r\nAccept: "
      "application/json\r\n"
      "Connection: close\r\n",
      method, path, port);
  for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
  if (body) request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  request += "\r\n";
  if (body) request += *body;
  return request;
}

std::optional<HttpAnswer> SendHttpRequest(const Context& ctx, Duration timeout, uint16_t port,
                                          std::string_view method, std::string_view path,
                                          const Headers& headers, const std::optional<std::string>& body) {
  // The limit covers the whole exchange, and cancelling the caller's context ends it earlier.
  const CancelScope limited = ctx.WithTimeout(timeout);
  const auto bytes =
      os::LoopbackExchange(limited, port, BuildRequest(port, method, path, headers, body), kMaxAnswer);
  if (!bytes) return std::nullopt;
  return dictation::http::ParseHttpResponse(*bytes);
}

std::optional<LocalApiTarget> GetLocalApiTarget(const frame::App& app) {
  const auto state = app.State<startup::ContextState>();
  const auto context = state ? state->Get() : nullptr;
  if (!context) return std::nullopt;
  // The token is copied under its lock, so the target can be used later without it.
  return LocalApiTarget{.Port = context->WebPort, .Token = *context->ApiToken.Lock()};
}

Result<std::string> LocalApiRequest(const Context& ctx, uint16_t port, std::string_view method,
                                    std::string_view path, const std::optional<std::string>& token,
                                    const std::optional<std::string>& body) {
  // The token goes to the dashboard of the shell's own user alone.
  if (!process::NoOtherUserOn(port)) {
    return Errorf("{} was not asked: port {} is held by a program of another user", path, port);
  }
  Headers headers;
  if (token) headers.emplace_back("X-Internal-Token", *token);
  const auto answer = SendHttpRequest(ctx, kLocalApiTimeout, port, method, path, headers, body);
  if (!answer) return Errorf("the dashboard did not answer {}", path);
  // A redirect is an error here too, as it is not followed; a 204 succeeds with an empty body.
  if (answer->Status < 200 || answer->Status > 299) return Errorf("{} answered {}", path, answer->Status);
  return answer->Body;
}

bool ProbeService(const Context& ctx, const startup::ShellContext& shell, supervisor::ChildKind kind) {
  const auto healthy = [&](uint16_t port, std::string_view path) {
    const auto answer = SendHttpRequest(ctx, kProbeTimeout, port, "GET", path, {}, std::nullopt);
    return answer && answer->Status >= 200 && answer->Status <= 299;
  };
  switch (kind) {
    case supervisor::ChildKind::kDb:
      return DatabaseServes(ctx, shell);
    case supervisor::ChildKind::kWorker:
      return healthy(shell.WorkerPort, "/health");
    case supervisor::ChildKind::kWeb:
      return healthy(shell.WebPort, "/api/version");
  }
  // A value that no case names counts as not answering.
  return false;
}

bool ProbeHttpBlocking(uint16_t port, std::string_view path, Duration timeout) {
  // With the background context nothing but the timeout ends the wait.
  const auto answer = SendHttpRequest(Context::Background(), timeout, port, "GET", path, {}, std::nullopt);
  return answer && answer->Status >= 200 && answer->Status <= 299;
}

}  // namespace qv::link
