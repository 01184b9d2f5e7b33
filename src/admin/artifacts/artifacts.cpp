/*
 * Turns one command line into an import of result folders: it checks the words, boots the vault,
 * opens a database pool from the current configuration and hands both pool and folder to the
 * import code. The vault has to come before the configuration is read. Each step that fails ends
 * the process, so the later ones rely on the earlier without checks of their own.
 */
#include "admin/artifacts/artifacts.h"

#include <memory>

#include "admin/dispatch/dispatch.h"
#include "artifacts/folders/import.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "vault/service.h"

namespace qv::admin::artifacts {
namespace {

constexpr std::string_view kUsage = "usage: quorvantelisk-admin artifacts import <dir>\n";

}  // namespace

void RunArtifacts(const Context& ctx, const logging::Logger& log, const std::vector<std::string>& args) {
  // `args` starts at the word after the group's name, so a valid call is exactly {"import",
  // "<dir>"}. The exit below is what makes args[1] readable further down.
  if (args.size() != 2 || args.front() != "import") {
    dispatch::Err(kUsage);
    dispatch::Exit(dispatch::kExitUsage);
  }
  // A DATABASE_URL that was moved into the vault's file tier is found there.
  vault::Boot(log, dispatch::kVaultLayerNote);
  const std::unique_ptr<qv::db::Pool> pool = dispatch::Must(qv::db::NewPool(*config::Current()));
  const std::string& folder = args[1];
  // The leading :: is needed: inside this namespace, a plain `artifacts` would name the admin one.
  const ::qv::artifacts::folders::Imported imported =
      ::qv::artifacts::folders::ImportResultFolders(ctx, *pool, folder);
  if (!imported.Outcome) dispatch::Fatal(imported.Outcome.error());
  dispatch::Outf("artifacts: filed {} result folder(s) from {}\n", imported.Folders, folder);
}

// The group's one usage line is its one word's.
dispatch::Help Help() {
  return {.Usage = kUsage,
          .Words = {{.Name = "import", .Usage = std::string(kUsage), .Takes = {.Positionals = 1}}},
          .Group = true};
}

}  // namespace qv::admin::artifacts
