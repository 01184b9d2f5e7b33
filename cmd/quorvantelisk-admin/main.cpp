#include <memory>
#include <string>
#include <vector>

#include "admin/artifacts/artifacts.h"
#include "admin/backup/backup.h"
#include "admin/db/db.h"
#include "admin/dispatch/dispatch.h"
#include "admin/doctor/doctor.h"
#include "admin/migrate/migrate.h"
#include "admin/pi/pi.h"
#include "admin/setuplink/setuplink.h"
#include "admin/vault/vault.h"
#include "base/text.h"
#include "os/stdio.h"
#include "platform/config/config.h"
#include "platform/logging/redacting_writer.h"

using namespace std::chrono_literals;

namespace {

constexpr qv::Duration kCommandLimit = 120s;
constexpr qv::Duration kMigrateLimit = 600s;

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  using namespace qv::admin;
  const std::vector<std::string> args = os::StartProgram(argc, argv);
  if (args.empty()) {
    dispatch::Err(
        "usage: quorvantelisk-admin <migrate|doctor|vault|pi|db|setup-link|backup|restore|artifacts>\n");
    return dispatch::kExitUsage;
  }

  const auto writer = std::make_shared<logging::RedactingWriter>(
      [](std::string_view text) { os::Stderr().Write(text).Ignore(); }, logging::DefaultRules());
  const logging::Logger log([writer](std::string_view line) { writer->Write(line); });
  dispatch::Must(config::Load());
  const CancelScope ctx = Context::Background().WithTimeout(kCommandLimit);

  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "migrate") {
    const CancelScope migrate_ctx = Context::Background().WithTimeout(kMigrateLimit);
    return migrate::RunMigrate(migrate_ctx, log);
  }
  if (command == "doctor") {
    dispatch::Must(doctor::RunDoctor(ctx, log, rest, os::Stdout()));
  } else if (command == "vault") {
    vault::RunVault(ctx, log, rest);
  } else if (command == "pi") {
    pi::RunPi(ctx, log, rest);
  } else if (command == "db") {
    db::RunDB(ctx, rest);
  } else if (command == "setup-link") {
    setuplink::RunSetupLink(rest);
  } else if (command == "backup") {
    backup::RunBackup(log, rest);
  } else if (command == "restore") {
    backup::RunRestore(log, rest);
  } else if (command == "artifacts") {
    artifacts::RunArtifacts(ctx, log, rest);
  } else {
    dispatch::Errf("unknown subcommand {}\n", Quoted(command));
    return dispatch::kExitUsage;
  }
  return dispatch::kExitOK;
}
