#include "platform/httpapi/middleware.h"

#include <functional>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/time.h"
#include "os/crash.h"
#include "platform/db/errors.h"
#include "platform/db/outage_watch.h"

namespace qv::httpapi {
namespace {

constexpr std::string_view kNoTokenConfigured =
    R"json({"detail":"this lane needs INTERNAL_API_TOKEN configured for both tiers",)json"
    R"json("hint":"set INTERNAL_API_TOKEN in .env by hand (worker and dashboard) and restart"})json";

// False when `work` crashed, which is logged.
bool Survives(const logging::Logger& log, std::string_view path, const std::function<void()>& work) {
  const std::optional<os::Crash> crash = os::CatchCrash(work);
  if (crash) log.Error("panic", {{"path", path}, {"recover", crash->What}, {"stack", crash->Stack}});
  return !crash;
}

}  // namespace

bool HasToken(const Request& request, std::string_view token) {
  return !token.empty() && crypto::ConstantTimeEqual(request.Header(kTokenHeader), token);
}

Status InternalAuth(const Request& request, std::string_view token) {
  if (token.empty() || HasToken(request, token)) return {};
  return Refuse(PlainError(401, "missing or invalid X-Internal-Token"));
}

Status RequireInternalAuth(const Request& request, std::string_view token) {
  if (token.empty()) return Refuse(WriteBytes(403, "application/json", std::string(kNoTokenConfigured)));
  return InternalAuth(request, token);
}

Handler RequestLog(logging::Logger log, Handler next) {
  return [log = std::move(log), next = std::move(next)](const Request& request) -> Reply {
    const Instant start = request.Ctx.Steady();
    std::optional<Error> outage;
    Reply reply = [&] {
      // Handlers answer many failures in words of their own, which would name the server and the login.
      const db::OutageWatch watch;
      Reply answer = next(request);
      outage = !answer && db::IsOutage(answer.error()) ? answer.error() : watch.First();
      return answer;
    }();
    Response response = Render(std::move(reply));
    if (outage) {
      // The answer leaves the details out, so they are here.
      log.Warn("database unavailable",
               {{"method", request.Method}, {"path", request.Path}, {"err", *outage}});
      response = AnsweredAsUnavailable(std::move(response), *outage);
    }
    const auto record = [log, start, method = request.Method, path = request.Path,
                         status = response.Status](const Context& ctx) {
      log.Debug("http",
                {{"method", method}, {"path", path}, {"status", status}, {"ms", Millis(ctx.Since(start))}});
    };
    if (!response.Stream) {
      record(request.Ctx);
      return response;
    }
    response.Stream = [record, stream = std::move(response.Stream)](const Context& ctx, BodyWriter& out) {
      Status written = stream(ctx, out);
      record(ctx);
      return written;
    };
    return response;
  };
}

Handler Recovery(logging::Logger log, Handler next) {
  return [log = std::move(log), next = std::move(next)](const Request& request) -> Reply {
    Response response;
    if (!Survives(log, request.Path, [&] { response = Render(next(request)); })) {
      return PlainError(500, "internal error");
    }
    if (!response.Stream) return response;
    response.Stream = [log, path = request.Path, stream = std::move(response.Stream)](const Context& ctx,
                                                                                      BodyWriter& out) {
      Status written;
      return Survives(log, path, [&] { written = stream(ctx, out); }) ? written
                                                                      : out.Write("internal error\n");
    };
    return response;
  };
}

}  // namespace qv::httpapi
