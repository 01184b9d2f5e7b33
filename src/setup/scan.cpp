/*
 * Reads the state of one installation and turns it into a report. Inspect gathers settings, vault,
 * parsed env file and privileges into one Installation, and the section functions receive that
 * same snapshot, so their verdicts rest on one reading of it. SetupScan then copies the
 * environment and env file facts into the report beside the sections.
 */
#include "setup/scan.h"

#include <string>

#include "base/path.h"
#include "base/time.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "setup/sections.h"

namespace qv::setup {
namespace {

// An existing file is judged by opening it for append, which leaves its content alone. An absent
// one is judged by whether its folder accepts a new file.
bool EnvWritable(std::string_view env_path) {
  const Result<os::File> existing = os::File::Open(env_path, os::Access::kAppend);
  if (!existing.Is(os::kErrNotExist)) return existing.has_value();

  Result<os::File> probe = os::CreateTemp(path::Dir(env_path), ".env-writable-*.probe");
  if (!probe) return false;
  const std::string probe_path = probe->Path();
  // Closed before removal because Windows may refuse to delete an open file.
  probe->Close().Ignore();
  os::Remove(probe_path).Ignore();
  return true;
}

Installation Inspect(const Context& ctx, db::Pool* pool) {
  Installation site{.Pool = pool,
                    .Settings = config::Current(),
                    .Vault = vault::Active(),
                    .EnvPath = config::EnvFilePath()};
  site.EnvWritable = EnvWritable(site.EnvPath);
  site.Elevated = os::IsElevated();
  // An env file that cannot be parsed counts as empty, so the scan goes on.
  site.EnvFile = envfile::Parse(site.EnvPath).value_or(envfile::Values());
  // Needs Vault and Settings, both filled above.
  site.VaultLayer = site.Vault->Layer(ctx, site.Settings->Environment);
  return site;
}

}  // namespace

SetupReport SetupScan(const Context& ctx, db::Pool* pool) {
  // Taken before the checks run, so ScannedAt marks the start of the scan.
  const Time now = ctx.Now();
  const Installation site = Inspect(ctx, pool);
  return {.Sections = {{"database", "PostgreSQL", DatabaseChecks(ctx, site)},
                       {"vault", "Secrets", VaultChecks(ctx, site)},
                       {"ai_providers", "AI providers", ProviderChecks(ctx, site)},
                       {"git", "Git hosts and identity", GitChecks(site)},
                       {"notifications", "Notifications", NotificationChecks(site)},
                       {"skills", "Skills", SkillChecks(ctx, site)},
                       {"access", "Dashboard access", AccessChecks(ctx, site)},
                       {"paths", "Paths and files", PathChecks(site)}},
          .Environment = site.Settings->Environment,
          .EnvPath = site.EnvPath,
          .EnvWritable = site.EnvWritable,
          .ScannedAt = FormatRFC3339(now, LocalOffset(now))};
}

}  // namespace qv::setup
