/*
 * Runs one administration command per process, chosen by the first argument. Requests for help are
 * answered from a table of commands before the configuration is loaded. After that come the log,
 * the configuration and a time limit, and the remaining words go to the command's own module. The
 * table serves the help and the chain of comparisons in main does the running, so a new command
 * needs an entry in both.
 */
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Bounds the commands that are handed ctx; setup-link, backup and restore are called without a
// context.
constexpr qv::Duration kCommandLimit = 120s;
constexpr qv::Duration kMigrateLimit = 600s;

constexpr std::string_view kUsage =
    "usage: quorvantelisk-admin <migrate|doctor|vault|pi|db|setup-link|backup|restore|artifacts>\n";

// Help is a pointer to a function, so a command's help is built only once its name has matched.
struct Command {
  std::string_view Name;
  qv::admin::dispatch::Help (*Help)();
};

// Each name must equal the word that main compares, or the command would run without its help
// being found here.
constexpr Command kCommands[] = {
    {"migrate", qv::admin::migrate::Help},
    {"doctor", qv::admin::doctor::Help},
    {"vault", qv::admin::vault::Help},
    {"pi", qv::admin::pi::Help},
    {"db", qv::admin::db::Help},
    {"setup-link", qv::admin::setuplink::Help},
    {"backup", qv::admin::backup::BackupHelp},
    {"restore", qv::admin::backup::RestoreHelp},
    {"artifacts", qv::admin::artifacts::Help},
};

// Asked for help, the program, a command or a command word prints its usage before anything is loaded,
// opened or called, and a flag or a word that the command does not take is refused as early. The program's
// usage and a group's keep the exit code of a usage fault.
void AnswerArguments(const std::vector<std::string>& args) {
  using namespace qv::admin;
  // Needs at least one argument, which main makes sure of before the call.
  const std::string& first = args.front();
  if (first == "--help" || first == "-h" || first == "help") {
    // kUsage ends in a line break of its own, so the one after it leaves an empty line before the
    // hint.
    dispatch::Err(
        fmt::format("{}\nEach command and command word prints its own usage with --help.\n", kUsage));
    dispatch::Exit(dispatch::kExitUsage);
  }
  for (const Command& command : kCommands) {
    if (command.Name != first) continue;
    // The command word itself is left out: "vault --help" passes just "--help". A first word that
    // matches no entry runs out of the loop and is refused at the end of main's chain.
    const std::optional<dispatch::HelpAnswer> answer =
        dispatch::AnswerArguments(command.Name, command.Help(), std::vector(args.begin() + 1, args.end()));
    if (answer) dispatch::Answer(*answer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  using namespace qv::admin;
  const std::vector<std::string> args = os::StartProgram(argc, argv);
  if (args.empty()) {
    dispatch::Err(kUsage);
    return dispatch::kExitUsage;
  }
  AnswerArguments(args);

  // Log lines pass through the redaction rules on their way to standard error, and a failed write
  // there is dropped. The logger's function holds a share of the writer, which so lives as long as
  // it is needed.
  const auto writer = std::make_shared<logging::RedactingWriter>(
      [](std::string_view text) { os::Stderr().Write(text).Ignore(); }, logging::DefaultRules());
  const logging::Logger log([writer](std::string_view line) { writer->Write(line); });
  // Comes after AnswerArguments, so that help can be had even where the configuration does not
  // load.
  dispatch::Must(config::Load());
  const CancelScope ctx = Context::Background().WithTimeout(kCommandLimit);

  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "migrate") {
    // Taken from Background and not from ctx, so that a long migration has its 600 seconds and is
    // not tied to the 120 of the other commands.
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
  // Reached by each known command but migrate, which returns a code of its own, once its function
  // has come back.
  return dispatch::kExitOK;
}
