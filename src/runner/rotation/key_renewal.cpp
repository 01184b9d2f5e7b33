#include "runner/rotation/key_renewal.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "backends/billing/billing.h"
#include "backends/vendors/pi/key.h"
#include "base/text.h"
#include "platform/catalog/models.h"
#include "platform/config/config.h"
#include "runner/core/rotation_config.h"
#include "runner/core/rows.h"
#include "runner/core/task_sql.h"
#include "runner/core/waiting.h"
#include "runner/rotation/gates.h"
#include "runner/rotation/rotation.h"
#include "vault/keyring.h"

namespace qv::runner {
namespace {

constexpr Duration kRenewalLimit = 15s;
// Between the clock of the worker that marked a cool-down and the database's.
constexpr Duration kClockSlack = 1min;

struct ParkedTask {
  int64_t TaskID = 0;
  int64_t JobID = 0;
  std::string Billing;
  int64_t UnusedWaitS = 0;

  static void Columns(auto& self, auto&& read) {
    read(self.TaskID, self.JobID, self.Billing, self.UnusedWaitS);
  }
};

// As model_health keeps a step: cut to the widths of its columns.
RunStep AsStored(const RunStep& step) {
  return {Cap(step.Vendor, 16), Cap(step.Model, 64), Cap(step.Billing, 8)};
}

// A row keeps the later of its ends but the reason of its last mark: a refusal marked while a longer quota or
// infrastructure cool-down ran reads as the refusal's. Its end then lies past what the refusal began, and the
// other cool-down holds on. `ends` tells of a step, the name of its key and the fingerprint of the key that
// was refused ("" where none was kept) whether its cool-down is over.
using CoolingRow = std::tuple<std::string, std::string, std::string, std::string>;

// The rows whose cool-down a refusal of a key began and that no longer one holds on: vendor, model, billing
// and the fingerprint of the key that was refused ("" where none was kept).
Result<std::vector<CoolingRow>> CoolingRefusals(const Context& ctx, db::Execer& db) {
  const Duration own_end = RotationConfigFromEnv().KeyCooldown + kClockSlack;
  constexpr std::string_view kCooling = R"(
      SELECT vendor, model, billing, COALESCE(key_fingerprint, '') FROM model_health
      WHERE reason = $1 AND cooling_until > NOW() AND cooling_until <= updated_at + $2::interval)";
  return db.Query<CoolingRow>(ctx, kCooling, FailureName(FailureClass::kAPIKeyRejected), own_end);
}

template <class Ends>
Result<std::vector<RunStep>> EndCooldowns(const Context& ctx, db::Execer& db, const Ends& ends) {
  const std::string_view reason = FailureName(FailureClass::kAPIKeyRejected);
  const std::vector<CoolingRow> cooling = TRY(CoolingRefusals(ctx, db));
  std::vector<RunStep> ended;
  for (const auto& [vendor, model, billing, refused] : cooling) {
    RunStep step{vendor, model, billing};
    if (!ends(step, KeyName(ctx, db, step), refused)) continue;
    const int64_t changed = TRY(db.Exec(ctx, R"(
        UPDATE model_health SET cooling_until = NOW(), updated_at = NOW()
        WHERE vendor = $1 AND model = $2 AND billing = $3 AND reason = $4 AND cooling_until > NOW())",
                                        vendor, model, billing, reason));
    if (changed > 0) ended.push_back(std::move(step));
  }
  return ended;
}

// A task parked for quota is queued with no reason to wait but its job's delay.
Result<std::vector<ParkedTask>> ReadParked(const Context& ctx, db::Execer& db) {
  static const std::string kParked = fmt::format(R"(
      SELECT t.id, job.id, COALESCE(t.claude_mode, ''),
             GREATEST(0, FLOOR(EXTRACT(EPOCH FROM job.execute_after - NOW())))::bigint
      FROM tasks t JOIN pgqueuer job ON job.id = {}
      WHERE t.status = 'queued' AND t.suspended_reason IS NULL
        AND job.status = 'queued' AND job.execute_after > NOW())",
                                                 sql::kJobID);
  return db.Query<ParkedTask>(ctx, kParked);
}

bool MayRunOn(const Context& ctx, db::Execer& db, const ParkedTask& parked,
              const std::vector<RunStep>& freed) {
  const Result<TaskRow> task = LoadTask(ctx, db, parked.TaskID);
  if (!task) return false;
  RepoRow repo;
  if (task->RepoID) {
    if (Result<RepoRow> loaded = LoadRepo(ctx, db, *task->RepoID)) repo = std::move(*loaded);
  }
  const RunStep own{TaskVendor(*task), TaskModel(*task, repo), billing::Normalize(parked.Billing)};
  const StepPlan plan = LoadStepPlan(ctx, db, *task, own);
  return std::ranges::any_of(plan.Steps, [&](const RunStep& step) {
    return std::ranges::find(freed, AsStored(step)) != freed.end();
  });
}

Result<bool> Wake(const Context& ctx, db::Execer& db, const ParkedTask& parked) {
  const int64_t woken = TRY(db.Exec(ctx, R"(
      WITH due AS (
        UPDATE pgqueuer SET execute_after = NOW()
        WHERE id = $2 AND status = 'queued' AND execute_after > NOW()
        RETURNING id)
      UPDATE tasks SET quota_wait_s = GREATEST(0, quota_wait_s - $3)
      WHERE id = $1 AND EXISTS (SELECT FROM due))",
                                    parked.TaskID, parked.JobID, parked.UnusedWaitS));
  return woken > 0;
}

// The key under `name` as a run of `step` gets it: `stored` where that is given, else the one in effect,
// which for Pi is the one that its endpoint's secret holds, normalised.
std::string KeyAsRunGets(const Context& ctx, const RunStep& step, std::string_view name,
                         std::optional<std::string_view> stored) {
  const bool pi = step.Vendor == catalog::kPi;
  if (stored) return pi ? vendors::NormalizePiKey(*stored) : std::string(*stored);
  return pi ? vendors::ResolvePiKey(ctx, name).value_or("") : config::Get(name);
}

// Whether `key` is another one than the refusal refused: "" where it kept none.
bool AnotherKey(std::string_view key, std::string_view refused) {
  return !IsBlank(key) && vault::Fingerprint(key) != refused;
}

// Ends the cool-downs that `ends` picks, and wakes the tasks parked behind them.
template <class Ends>
Result<KeyRenewal> Renew(const Context& ctx, db::Execer& db, const Ends& ends) {
  KeyRenewal renewal;
  const std::vector<RunStep> freed = TRY(EndCooldowns(ctx, db, ends));
  renewal.CooldownsEnded = static_cast<int64_t>(freed.size());
  if (freed.empty()) return renewal;

  for (const ParkedTask& parked : TRY(ReadParked(ctx, db))) {
    if (MayRunOn(ctx, db, parked, freed) && TRY(Wake(ctx, db, parked))) ++renewal.TasksWoken;
  }
  if (renewal.TasksWoken > 0) TRY(NotifyQueue(ctx, db));
  return renewal;
}

}  // namespace

Result<KeyRenewal> RenewRejectedKey(const Context& ctx, db::Execer& db, std::string_view name,
                                    std::optional<std::string_view> stored) {
  name = Trim(name);
  if (name.empty()) return KeyRenewal{};
  return Renew(ctx, db, [&](const RunStep& step, std::string_view key_name, std::string_view refused) {
    return key_name == name &&
           (refused.empty() || AnotherKey(KeyAsRunGets(ctx, step, name, stored), refused));
  });
}

Result<bool> RefusalCooling(const Context& ctx, db::Execer& db, std::string_view name) {
  name = Trim(name);
  if (name.empty()) return false;
  for (const auto& [vendor, model, billing, refused] : TRY(CoolingRefusals(ctx, db))) {
    if (KeyName(ctx, db, RunStep{vendor, model, billing}) == name) return true;
  }
  return false;
}

Result<KeyRenewal> RenewChangedKeys(const Context& ctx, db::Execer& db) {
  return Renew(ctx, db, [&](const RunStep& step, std::string_view key_name, std::string_view refused) {
    return !refused.empty() && AnotherKey(KeyAsRunGets(ctx, step, key_name, std::nullopt), refused);
  });
}

void RenewChangedKeys(const Context& ctx, db::Execer* db, const logging::Logger& log) {
  if (db == nullptr) return;
  const Result<KeyRenewal> renewed = RenewChangedKeys(ctx.WithTimeout(kRenewalLimit), *db);
  if (!renewed) {
    log.Warn("rotation: could not compare the keys with those that were refused", {{"err", renewed.error()}});
  } else if (renewed->CooldownsEnded > 0) {
    log.Info("rotation: the worker starts with another key than the one refused — its cool-downs ended",
             {{"models", renewed->CooldownsEnded}, {"tasks_woken", renewed->TasksWoken}});
  }
}

void RenewRejectedKeys(const Context& ctx, db::Execer* db, const logging::Logger& log,
                       std::span<const std::string> names, StoredValue stored) {
  if (db == nullptr) return;
  const CancelScope renewing = ctx.Detached().WithTimeout(kRenewalLimit);
  for (const std::string& name : names) {
    if (const std::string_view source = KeyOutrankingSource(name);
        !source.empty() && stored == StoredValue::kAnew) {
      log.Info(
          "rotation: a key stored while the worker takes it from elsewhere — no cool-down of its refusal "
          "ends",
          {{"key", name}, {"source", source}});
      continue;
    }
    const Result<KeyRenewal> renewed = RenewRejectedKey(renewing, *db, name);
    if (!renewed) {
      log.Warn("rotation: could not end the cool-downs of a refused key",
               {{"key", name}, {"err", renewed.error()}});
    } else if (renewed->CooldownsEnded > 0) {
      log.Info("rotation: a refused key was stored anew — its cool-downs ended",
               {{"key", name}, {"models", renewed->CooldownsEnded}, {"tasks_woken", renewed->TasksWoken}});
    }
  }
}

}  // namespace qv::runner
