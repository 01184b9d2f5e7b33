#include "runner/pi/workspace.h"

#include <string>
#include <utility>

#include "backends/vendors/pi/config.h"
#include "backends/vendors/pi/key.h"
#include "backends/vendors/pi/pi.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/settings/agents.h"

namespace qv::runner {

Result<PiWorkspace> PreparePi(const Context& ctx, db::Execer* db, const PiSandbox& sandbox,
                              std::string_view model) {
  if (!model.contains('/')) {
    return Errorf("Pi needs a model named provider/id, got {}: add one in Settings → Vendors", Quoted(model));
  }
  PiWorkspace workspace;
  workspace.Packages = TRY(ReadActivePiPackages(ctx, db));
  TRY(sandbox.Refusal(ctx, db));
  const vendors::PiConfig config = vendors::RenderPiConfig(settings::ReadPiEndpoints(ctx, db));

  workspace.Dir = path::Join(vendors::PiHome(), "agent", crypto::NewUuid());
  TRY(os::MkdirAll(workspace.Dir, os::kPrivateDir));
  workspace.Cleanup = Hold([dir = workspace.Dir] { os::RemoveAll(dir).Ignore(); });
  workspace.TempDir = path::Join(workspace.Dir, "tmp");
  TRY(os::Mkdir(workspace.TempDir, os::kPrivateDir));
  TRY(os::MkdirAll(vendors::PiSessionDir(), os::kPrivateDir));
  TRY(os::WriteFile(path::Join(workspace.Dir, "models.json"), config.Models, os::kPrivateFile));
  TRY(os::WriteFile(path::Join(workspace.Dir, "settings.json"), config.Settings, os::kPrivateFile));

  for (const auto& [variable, name] : config.KeyRefs) {
    if (auto key = vendors::ResolvePiKey(ctx, name)) workspace.Keys.emplace(variable, std::move(*key));
  }
  return workspace;
}

}  // namespace qv::runner
