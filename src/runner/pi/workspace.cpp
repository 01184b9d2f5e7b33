#include "runner/pi/workspace.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/vendors/pi/config.h"
#include "backends/vendors/pi/key.h"
#include "backends/vendors/pi/pi.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "os/file.h"
#include "os/fs.h"
#include "platform/settings/agents.h"

namespace qv::runner {
namespace {

// Held, while its run lasts, by a lock on this file in a run's folder.
constexpr std::string_view kHeldFile = ".held";
// A folder younger than this may belong to a run that has not taken its hold yet.
constexpr Duration kSettling = 1min;

// A worker that was killed leaves its runs' folders behind, with what Pi kept in its temporary folder: those
// whose hold is free go, as do those of an earlier version, which took none.
void RemoveAbandonedRuns(const std::string& runs) {
  const Time settled = Clock::System().Now() - kSettling;
  for (const os::DirEntry& entry : os::ReadDir(runs).value_or(std::vector<os::DirEntry>())) {
    const std::string dir = path::Join(runs, entry.Name);
    const auto info = os::Lstat(dir);
    if (!entry.IsDir() || !info || info->ModTime > settled) continue;
    if (Result<os::File> held = os::File::Open(path::Join(dir, kHeldFile)); held) {
      if (!held->TryLock().value_or(false)) continue;
    } else if (!held.error().Is(os::kErrNotExist)) {
      continue;
    }
    os::RemoveAll(dir).Ignore();
  }
}

}  // namespace

Result<PiWorkspace> PreparePi(const Context& ctx, db::Execer* db, const PiSandbox& sandbox,
                              std::string_view model) {
  if (!model.contains('/')) {
    return Errorf(
        "Pi needs a model named provider/id, got {}: add one in Settings → Vendors; here, add one to the "
        "setting `pi_endpoints`",
        Quoted(model));
  }
  PiWorkspace workspace;
  workspace.Packages = TRY(ReadActivePiPackages(ctx, db));
  TRY(sandbox.Refusal(ctx, db));
  const vendors::PiConfig config = vendors::RenderPiConfig(settings::ReadPiEndpoints(ctx, db));

  const std::string runs = path::Join(vendors::PiHome(), "agent");
  RemoveAbandonedRuns(runs);
  workspace.Dir = path::Join(runs, crypto::NewUuid());
  TRY(os::MkdirAll(workspace.Dir, os::kPrivateDir));
  auto held = std::make_shared<os::File>();
  workspace.Cleanup = Hold([dir = workspace.Dir, held] {
    *held = os::File();
    os::RemoveAll(dir).Ignore();
  });
  *held = TRY(os::File::Open(path::Join(workspace.Dir, kHeldFile), os::Access::kReadWrite,
                             os::Creation::kCreateNew, os::kPrivateFile));
  if (!TRY(held->TryLock())) return Errorf("the new Pi run folder {} is held already", workspace.Dir);
  workspace.TempDir = path::Join(workspace.Dir, "tmp");
  TRY(os::Mkdir(workspace.TempDir, os::kPrivateDir));
  TRY(os::MkdirAll(vendors::PiSessionDir(), os::kPrivateDir));
  TRY(os::WriteFile(path::Join(workspace.Dir, "models.json"), config.Models, os::kPrivateFile));
  TRY(os::WriteFile(path::Join(workspace.Dir, "settings.json"), config.Settings, os::kPrivateFile));

  for (const auto& [variable, name] : config.KeyRefs) {
    if (auto key = vendors::ResolvePiKey(ctx, name)) {
      workspace.Keys.emplace(variable, std::move(*key));
      workspace.KeyRefs.emplace(variable, name);
    }
  }
  return workspace;
}

}  // namespace qv::runner
