#include "app/boot.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/llm/pi.h"
#include "backup/leftovers.h"
#include "backup/stage.h"
#include "base/text.h"
#include "knowledge/embed/embed.h"
#include "os/stdio.h"
#include "platform/config/config.h"
#include "platform/logging/redacting_writer.h"
#include "platform/migrate/migrate.h"
#include "platform/update/update.h"
#include "platform/version/version.h"
#include "runner/invoke/mcp_hosts.h"
#include "runner/rotation/key_renewal.h"
#include "skills/providers/providers.h"
#include "vault/service.h"

namespace qv::app {
namespace {

constexpr Duration kMigrationLimit = 60s;
constexpr Duration kStampLimit = 5s;
constexpr Duration kRestoreLimit = 2h;

std::vector<logging::Rule> LogRules() { return logging::DefaultRules(config::Current()->TelegramAPIBase); }

// Makes the default logger write to standard error, through the writer that is returned.
std::shared_ptr<logging::RedactingWriter> InstallLogging() {
  const auto to_stderr = [](std::string_view text) { os::Stderr().Write(text).Ignore(); };
  auto writer = std::make_shared<logging::RedactingWriter>(to_stderr, LogRules());
  logging::SetDefault(logging::Logger([writer](std::string_view line) { writer->Write(line); }));
  return writer;
}

// A restore staged before this start is applied now, before anything opens the database it replaces. Its
// outcome stays in the backup folder for the operator to read.
Status ApplyStagedRestore(const logging::Logger& log) {
  if (!backup::Staged()) return {};
  vault::Boot(log);
  const Result<std::optional<backup::Report>> applied =
      backup::ApplyStaged(Context::Background().WithTimeout(kRestoreLimit), log);
  if (!applied) {
    log.Error("staged restore", {{"err", applied.error()}});
  } else if (*applied && (*applied)->Status != "ok") {
    log.Error("staged restore", {{"status", (*applied)->Status}, {"err", (*applied)->Error}});
  }
  // The restore may have rewritten the .env file and the secrets.
  TRY(config::Load());
  return {};
}

void OpenDatabase(Worker& worker, const config::Settings& settings) {
  if (settings.DatabaseURL.empty()) return;
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(settings);
  if (!pool) return worker.Log.Error("db pool", {{"err", pool.error()}});
  worker.Pool = &worker.Own(std::move(*pool));

  if (!settings.MigrateOnStart) return;
  const Status migrated =
      migrate::Up(worker.Ctx.WithTimeout(kMigrationLimit), *worker.Pool, migrate::Files(), worker.Log);
  if (!migrated) worker.Log.Error("migrate-on-start", {{"err", migrated.error()}});
}

void AttachVault(Worker& worker) {
  vault::Attach(worker.Ctx, worker.Pool, worker.Log);
  worker.OnClose([] { vault::Active()->FlushTouches(); });
}

void InstallPiResolver(Worker& worker) {
  llm::UsePiResolver([pool = worker.Pool](const Context& ctx, std::string_view model) {
    return llm::ResolvePiTarget(ctx, pool, model);
  });
  worker.OnClose([] { llm::UsePiResolver({}); });
}

void Announce(const Worker& worker) {
  if (worker.Settings->InternalAPIToken.empty()) {
    worker.Log.Warn(
        "INTERNAL_API_TOKEN is not set — the worker's own /internal routes will accept unauthenticated "
        "requests. Never expose the worker port either way");
  }
  const version::Info& build = version::Current();
  worker.Log.Info(
      "quorvantelisk-worker starting",
      {{"semver", build.Semver}, {"build", build.Build}, {"ci_tag", build.CITag}, {"arch", build.Arch}});

  if (worker.Pool == nullptr) return;
  const update::InstalledVersion installed =
      update::StampInstalled(worker.Ctx.WithTimeout(kStampLimit), worker.Pool);
  if (installed.Changed) {
    worker.Log.Info("version changed since last boot", {{"from", installed.Previous}, {"to", build.CITag}});
  }
}

// The handlers' embedder, which lives as long as the worker. The runner makes its own for each use.
std::shared_ptr<embed::Embedder> NewEmbedder(const Worker& worker) {
  const std::string& url = worker.Settings->EmbeddingSidecarURL;
  if (IsBlank(url)) {
    worker.Log.Info(
        "Embeddings disabled (EMBEDDING_SIDECAR_URL unset) — memory and corpus search use their lexical "
        "lanes");
  }
  std::shared_ptr<embed::Embedder> embedder = embed::New(url, worker.Log);
  if (auto* sidecar = dynamic_cast<embed::Sidecar*>(embedder.get())) sidecar->ReserveCache();
  return embedder;
}

}  // namespace

Result<std::unique_ptr<Worker>> Boot() {
  TRY(config::Load());
  const auto log_writer = InstallLogging();
  backup::SweepAllLeftovers(logging::Default());
  TRY(ApplyStagedRestore(logging::Default()));
  auto worker = std::make_unique<Worker>(logging::Default());

  // Each tier of the vault adds settings: the file may name the database, and either one the Bot API.
  vault::Boot(worker->Log);
  OpenDatabase(*worker, *config::Current());
  if (worker->Pool != nullptr) AttachVault(*worker);
  // A key fixed where the worker takes it from, such as its .env, serves from this start on.
  runner::RenewChangedKeys(worker->Ctx, worker->Pool, worker->Log);
  worker->Settings = config::Current();
  log_writer->SetRules(LogRules());
  InstallPiResolver(*worker);

  skills::RegisterFetchedLibraryKinds();
  worker->Deps = {.Pool = worker->Pool, .Log = worker->Log, .ProbeMCPVendors = runner::ProbeMCPVendors};
  Announce(*worker);
  worker->Deps.Embedder = NewEmbedder(*worker);
  return worker;
}

}  // namespace qv::app
