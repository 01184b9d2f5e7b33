#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "desktop/frame/app.h"
#include "desktop/startup/context.h"
#include "desktop/supervisor/status.h"
#include "dictation/http/message.h"

// The shell's small HTTP/1.1 client for the worker and the dashboard on 127.0.0.1: one request on a fresh
// connection, exactly the bytes below, the answer read to its end and capped at 1 MiB.
namespace qv::link {

inline constexpr size_t kMaxAnswer = 1 << 20;

// Status and body, as the HTTP reader of dictation takes them from the raw answer.
using HttpAnswer = dictation::http::Response;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request's bytes: request line, Host, User-Agent, Accept, Connection, the extra headers, and for a body
// (even an empty one) its JSON type and length.
std::string BuildRequest(uint16_t port, std::string_view method, std::string_view path,
                         const Headers& headers, const std::optional<std::string>& body);

// One exchange under one time limit. Nothing when it cannot be had, for whatever reason.
std::optional<HttpAnswer> SendHttpRequest(const Context& ctx, Duration timeout, uint16_t port,
                                          std::string_view method, std::string_view path,
                                          const Headers& headers, const std::optional<std::string>& body);

struct LocalApiTarget {
  uint16_t Port = 0;
  std::optional<std::string> Token;
};

// The dashboard and the token, once start-up has stored its context.
std::optional<LocalApiTarget> GetLocalApiTarget(const frame::App& app);

// A call of the dashboard with the token, within 10 s; the body on a 2xx status, else an error text. Nothing
// is sent where a program of another user holds the port.
Result<std::string> LocalApiRequest(const Context& ctx, uint16_t port, std::string_view method,
                                    std::string_view path, const std::optional<std::string>& token,
                                    const std::optional<std::string>& body);

// Whether a supervised child answers: the worker's /health, the dashboard's /api/version, and for the
// private database a server of the shell's user that asks it to authenticate, which it does only once it
// serves; another user's server there is never the cluster.
bool ProbeService(const Context& ctx, const startup::ShellContext& shell, supervisor::ChildKind kind);

// A GET that counts as success with a 2xx status, for threads that may block.
bool ProbeHttpBlocking(uint16_t port, std::string_view path, Duration timeout);

}  // namespace qv::link
