/*
 * Tells for each step of each rotation profile whether it can be used now and, if not, why. The
 * handler reads the profiles, then the checks and the running cool-downs once per request, and
 * judges every step against them at one point in time. Only unreadable profiles fail the request.
 */
#include "api/core/rotation.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/billing/billing.h"
#include "base/collections.h"
#include "base/json.h"
#include "platform/settings/agents.h"

namespace qv::api::core {
namespace {

struct StepAvailability {
  settings::RotationStep Step;
  // An empty Reason means the step is available; Fields derives "available" from that.
  billing::Availability Verdict;

  static void Fields(auto& self, auto&& field) {
    // Writes the step's own fields into the same object, so the verdict stands beside them and not
    // in a nested one.
    settings::RotationStep::Fields(self.Step, field);
    field("available", self.Verdict.Reason.empty());
    field("reason", self.Verdict.Reason, json::kOmitEmpty);
    field("cooling_until", self.Verdict.Until, json::kOmitEmpty);
  }
};

struct Cooling {
  settings::RotationStep Step;
  Time Until;

  static void Columns(auto& self, auto&& read) {
    // Must follow the column order of the SELECT in ReadCooling.
    read(self.Step.Vendor, self.Step.Model, self.Step.Billing, self.Until);
  }
};

// What cannot be read counts as not cooling.
std::vector<Cooling> ReadCooling(const Context& ctx, db::Execer& db) {
  const Result<db::Rows> rows = db.QueryRows(
      ctx, "SELECT vendor, model, billing, cooling_until FROM model_health WHERE cooling_until > NOW()");
  return rows ? rows->Readable<Cooling>() : std::vector<Cooling>();
}

billing::StepChecks ReadChecks(const Context& ctx, db::Execer& db) {
  // Vendor switches and endpoints are read here once and kept inside their lambdas. HasPiKey
  // instead asks through `db` at each call, so the checks must not outlive it.
  return {
      .VendorActive = [switches = settings::ReadAgentVendors(ctx, &db)](
                          std::string_view vendor) { return switches.Active(vendor); },
      .HasKey = billing::KeyBillable,
      .HasPiEndpoint =
          [endpoints = settings::ReadPiEndpoints(ctx, &db)](std::string_view model) {
            return catalog::PiEndpointFor(endpoints, model).has_value();
          },
      .HasPiKey = [ctx, &db](std::string_view model) { return billing::PiKeyPresent(ctx, &db, model); },
  };
}

// A cool-down counts only for the step exactly as the profile spells it.
StepAvailability Judge(const settings::RotationStep& step, billing::StepChecks checks,
                       const std::vector<Cooling>& cooling, Time now) {
  // The whole step is compared, so a cool-down of the same model under another billing does not
  // count.
  if (const auto entry = std::ranges::find(cooling, step, &Cooling::Step); entry != cooling.end()) {
    // `checks` is a copy, so this answer holds for this step alone. The arguments can be ignored,
    // as the match is already made.
    checks.CoolingUntil = [until = entry->Until](auto&&...) { return until; };
  }
  return {step, billing::StepAvailability(step.Vendor, step.Model, step.Billing, checks, now)};
}

}  // namespace

Reply RotationAvailability(db::Pool* pool, const Request& request) {
  const auto profiles = settings::ReadRotationProfiles(request.Ctx, pool);
  if (!profiles) return DetailErr(500, "rotation profiles unreadable");

  const billing::StepChecks checks = ReadChecks(request.Ctx, *pool);
  const std::vector<Cooling> cooling = ReadCooling(request.Ctx, *pool);
  const Time now = request.Ctx.Now();
  const auto judge = [&](const settings::RotationStep& step) { return Judge(step, checks, cooling, now); };
  json::Array judged;
  for (const settings::RotationProfile& profile : *profiles) {
    judged.emplace_back(json::Object{{"id", profile.ID}, {"steps", Transform(profile.Steps, judge)}});
  }
  return WriteJSON(200, json::Object{{"profiles", judged}});
}

}  // namespace qv::api::core
