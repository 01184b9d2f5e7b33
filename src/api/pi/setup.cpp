/*
 * Serves the setup steps for Pi: what is installed, installing the CLI, trying out a model, and
 * listing and staging extra packages. The handlers share no state of their own; the sandbox mode,
 * the endpoints and the packages are read from the settings on each request. Work that reaches
 * outside, such as an install or a staging, turns its failure into a 502, while a model that fails
 * its preflight is still a normal 200 answer.
 */
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "api/pi/handlers.h"
#include "api/pi/preflight.h"
#include "backends/cliinstall/cliinstall.h"
#include "backends/vendors/pi/node.h"
#include "backends/vendors/pi/package.h"
#include "backends/vendors/pi/pi.h"
#include "base/collections.h"
#include "base/text.h"
#include "platform/db/outage_watch.h"
#include "platform/sandbox/sandbox.h"
#include "platform/settings/agents.h"
#include "runner/pi/staging.h"
#include "runner/pi/trial.h"

namespace qv::api::pi {
namespace {

constexpr size_t kMaxBodyBytes = 8192;
constexpr Duration kStatusLimit = 5s;
// Staging a package gets five minutes, against the five seconds within which the status has to
// answer.
constexpr Duration kStagingLimit = 300s;

struct TestBody {
  std::string Model;

  static void Fields(auto& self, auto&& field) { field("model", self.Model); }
};

struct PackageBody {
  std::string Source;

  static void Fields(auto& self, auto&& field) { field("source", self.Source); }
};

}  // namespace

Reply PiStatus(const Deps& deps, const Request& request) {
  const CancelScope ctx = request.Ctx.WithTimeout(kStatusLimit);
  // Before node, which may use up the limit and would make every mode read as "auto".
  const std::string mode = [&] {
    const db::BestEffort unreadable_is_auto;
    return settings::ReadPiSandbox(ctx, deps.Pool).value_or("auto");
  }();
  const std::string node = vendors::NodeVersion(ctx);
  const sandbox::Availability available = sandbox::Available();
  // The status is a 200 even when nothing is installed; the fields say what is lacking. The
  // sandbox counts as available exactly when its kind is not empty.
  return WriteJSON(200, {{"installed", vendors::PiBackend().IsAvailable()},
                         {"node_version", node},
                         {"node_ok", vendors::NodeMeetsPi(node)},
                         {"sandbox", json::Object{{"available", !available.Kind.empty()},
                                                  {"kind", available.Kind},
                                                  {"reason", available.Reason},
                                                  {"mode", mode}}}});
}

Reply PiInstall(const Request& request) {
  const vendors::Backend& backend = vendors::PiBackend();
  if (!cliinstall::EnsureCLI(request.Ctx, backend)) return DetailErr(502, backend.NotInstalledMessage());
  return WriteJSON(200, {{"installed", true}});
}

Reply PiTest(const Deps& deps, const Request& request) {
  const TestBody body = TRY(OrDetail(BindJSON<TestBody>(request, kMaxBodyBytes), 400, "model is required"));
  // A body can be well-formed and still carry a blank name, so this gives the same refusal as a
  // body that does not bind.
  if (IsBlank(body.Model)) return DetailErr(400, "model is required");
  // A view into body.Model, so body has to live until the test is done.
  const std::string_view model = Trim(body.Model);

  // The preflight looks at the saved endpoints before the trial is started. Its failure goes out
  // as a 200 with the message in Detail, the same shape as the result of a real trial, so a caller
  // reads both in one way.
  const Status ready = PiPreflight(request.Ctx, settings::ReadPiEndpoints(request.Ctx, deps.Pool), model);
  if (!ready) return WriteJSON(200, runner::PiTestResult{.Detail = ready.error().Message()});
  return WriteJSON(200, runner::TestPiModel(request.Ctx, deps.Pool, model));
}

Reply PiPackages(const Deps& deps, const Request& request) {
  const auto saved = TRY(settings::ReadPiPackages(request.Ctx, deps.Pool));
  const auto describe = [](const catalog::PiPackage& package) {
    // "enabled" is what the user chose in the settings, "staged" is what PiPackageStaged finds for
    // the source. A package can be one without the other.
    return json::Object{{"source", package.Source},
                        {"enabled", package.Enabled},
                        {"staged", vendors::PiPackageStaged(package.Source)}};
  };
  return WriteJSON(200, {{"packages", Transform(saved, describe)}});
}

Reply PiPackageInstall(const Deps& deps, const Request& request) {
  const PackageBody body =
      TRY(OrDetail(BindJSON<PackageBody>(request, kMaxBodyBytes), 400, "source is required"));
  if (body.Source.empty()) return DetailErr(400, "source is required");

  const auto saved = TRY(settings::ReadPiPackages(request.Ctx, deps.Pool));
  // Only a source that the settings already hold can be staged. The text must match exactly, for
  // nothing is trimmed here: a source sent with a trailing space is refused although the same one
  // without it is saved.
  if (!Contains(Transform(saved, &catalog::PiPackage::Source), body.Source)) {
    return DetailErr(400, "save the package in Settings → Vendors first; here, in the setting `pi_packages`");
  }
  TRY(OrDetail(runner::StagePiPackage(request.Ctx.WithTimeout(kStagingLimit), body.Source), 502));
  return WriteJSON(200, {{"staged", true}});
}

}  // namespace qv::api::pi
