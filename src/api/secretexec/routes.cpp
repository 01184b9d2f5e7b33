#include "api/secretexec/routes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "vault/secretbroker/secretbroker.h"

namespace qv::api::secretexec {
namespace {

constexpr size_t kMaxBodyBytes = 1 << 20;

struct ExecBody {
  std::vector<std::string> Argv;
  std::string Stdin;
  int64_t TimeoutSeconds = 0;

  static void Fields(auto& self, auto&& field) {
    field("argv", self.Argv);
    field("stdin", self.Stdin);
    field("timeout_seconds", self.TimeoutSeconds);
  }
};

Reply Exec(const Request& request) {
  const auto session =
      secretbroker::Lookup(request.PathValue("task_key"), request.Header(secretbroker::kTokenHeader));
  if (!session) {
    return DetailErr(
        401, "no secret broker session for this task — the token is missing, wrong, or the run has ended");
  }
  ExecBody body = TRY(OrDetail(BindJSON<ExecBody>(request, kMaxBodyBytes), 422, "invalid body: {}"));
  const auto result = session->Exec(request.Ctx, body.Argv, std::move(body.Stdin),
                                    FromSeconds(static_cast<double>(body.TimeoutSeconds)));
  if (!result) {
    return DetailErr(result.Is(secretbroker::kErrEmptyCommand) ? 400 : 500,
                     session->Redact(result.error().Message()).Text);
  }
  return WriteJSON(200, *result);
}

}  // namespace

void Register(Router& router, const Deps&) {
  router.Handle("POST /internal/tasks/{task_key}/secret-exec", Access::kOpen, Exec);
}

}  // namespace qv::api::secretexec
