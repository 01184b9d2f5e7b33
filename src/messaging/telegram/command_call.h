#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "messaging/telegram/commands.h"
#include "platform/httpx/client.h"

// The handlers behind Commands. Private to the package.
namespace qv::telegram::internal {

// One command at work. It has the arguments, and the database, that the command table asks for.
struct Call {
  const Context& Ctx;
  const Commands& Env;
  std::span<const std::string> Args;

  db::Pool& DB() const { return *Env.Pool; }

  // Sends a request whose URL is a path to the worker's own API.
  Result<httpx::Response> AskWorker(httpx::Request request, Duration limit = 30s) const;
};

std::string FailureReply(std::string_view reason);

std::string Approve(const Call& call);
std::string Reject(const Call& call);
std::string Cancel(const Call& call);
std::string Retry(const Call& call);
std::string Budget(const Call& call);

std::string Reply(const Call& call);
std::string Inbox(const Call& call);

}  // namespace qv::telegram::internal
