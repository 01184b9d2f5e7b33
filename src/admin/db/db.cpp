/*
 * Runs the two db commands and turns what dbprovision finds into text and exit codes. RunDB
 * separates the command word from its flags and hands them to Check or Provision. Both obtain a
 * URL, normalize it, call dbprovision and give a failed result to ExitOnError. That function does
 * not return, and the code after it relies on this when it reads the result without another test.
 */
#include "admin/db/db.h"

#include <string_view>

#include <fmt/format.h>

#include "admin/dispatch/dispatch.h"
#include "base/text.h"
#include "os/system.h"
#include "platform/config/config.h"
#include "platform/dbprovision/dbprovision.h"

namespace qv::admin::db {
namespace {

using dispatch::Errf;
using dispatch::Fatal;

// GroupHelp parses this text: blank lines separate header, entries and notes, and exactly two
// spaces open an entry. A change of layout therefore changes what each word's help prints.
constexpr std::string_view kUsage =
    "usage: quorvantelisk-admin db <command>\n"
    "\n"
    "  check [--stdin]              is this server ready? (URL from stdin, else the\n"
    "                               configured DATABASE_URL). PostgreSQL 16+, pgvector\n"
    "  provision --stdin | --local  create the quorvantelisk role (random password),\n"
    "                               database and pgvector extension using the\n"
    "                               administrator URL on stdin, or the current OS\n"
    "                               user's local login; prints the application URL\n"
    "                               on stdout. The administrator login is not kept.\n"
    "\n"
    "Exit codes: 0 ready, 1 failed, 3 pgvector missing, 4 PostgreSQL too old,\n"
    "5 no local administrator login found, 6 pgvector installed on the server but\n"
    "not enabled in this database, and this login cannot enable it.\n";

// Ends the process for a failed check or provisioning, with the exit code of its finding.
void ExitOnError(const Error& error) {
  const dbprovision::Report report = dbprovision::ReportOf(error);
  if (error.Is(dbprovision::kErrNoVector)) {
    std::string text = fmt::format("{} (PostgreSQL {}). Install it:\n", error, report.ServerVersion);
    for (const std::string& line : dbprovision::InstallHint(os::kName, report.Major)) {
      text += fmt::format("  {}\n", line);
    }
    // Err takes finished text, not a format, so braces in a hint line print as they stand.
    dispatch::Err(text);
    dispatch::Exit(dispatch::kExitSkipped);
  }
  if (error.Is(dbprovision::kErrTooOld)) {
    Errf("{} — this server is {}\n", error, report.ServerVersion);
    dispatch::Exit(dispatch::kExitAhead);
  }
  // An error that is neither of the two findings above ends with exit code 1.
  Fatal(error);
}

void Check(const Context& ctx, const dispatch::Args& args) {
  // In the older form that the worker and the other commands accept too.
  const std::string url = config::NormalizeDatabaseURL(args.Switch("stdin") ? dispatch::ReadStdinLine()
                                                                            : config::Current()->DatabaseURL);
  if (url.empty()) Fatal("no database URL — pass one on stdin with --stdin, or set DATABASE_URL");
  const Result<dbprovision::Report> report = dbprovision::Check(ctx, url);
  if (!report) ExitOnError(report.error());
  std::string_view state = "enabled";
  // A successful report can still lack the extension in this database. Whether this login may
  // create it then decides between exit 0 and the finding below.
  if (!report->VectorInstalled) {
    state = report->CanCreateExtension
                ? "available (the schema enables it)"
                : "available, but this login cannot enable it — run CREATE EXTENSION vector as a superuser";
  }
  dispatch::Outf("PostgreSQL {}, pgvector {}\n", report->ServerVersion, state);
  if (!report->VectorInstalled && !report->CanCreateExtension) dispatch::Exit(dispatch::kExitCannotEnable);
}

void Provision(const Context& ctx, const dispatch::Args& args) {
  std::string admin_url;
  // With both flags given, --stdin wins and no local login is looked for.
  if (args.Switch("stdin")) {
    admin_url = dispatch::ReadStdinLine();
  } else if (args.Switch("local")) {
    admin_url = dbprovision::FindLocalAdmin(ctx);
    if (admin_url.empty()) {
      dispatch::Err("no local PostgreSQL administrator login works for this OS user\n");
      dispatch::Exit(dispatch::kExitNoLocalAdmin);
    }
  } else {
    Fatal("usage: db provision --stdin | --local");
  }
  // ReadStdinLine trims its input, so blank input also ends here, before anything is normalized or
  // contacted. The --local branch has already dealt with its own empty result.
  if (admin_url.empty()) Fatal("no administrator URL on stdin");
  const Result<dbprovision::ProvisionResult> result =
      dbprovision::Provision(ctx, config::NormalizeDatabaseURL(admin_url));
  if (!result) ExitOnError(result.error());
  // A provisioning run always makes a role of its own; the database and its extension come with it.
  std::vector<std::string> outcome{"role created"};
  // With a new database the summary reads "role created, database created, pgvector enabled";
  // otherwise it names the role alone.
  if (result->DatabaseCreated) {
    outcome.emplace_back("database created");
    outcome.emplace_back("pgvector enabled");
  }
  // The summary goes to standard error so that a caller can capture standard output as the URL.
  Errf("PostgreSQL {}: {}\n", result->Report.ServerVersion, Join(outcome, ", "));
  dispatch::Outf("{}\n", result->URL);
}

}  // namespace

void RunDB(const Context& ctx, const std::vector<std::string>& args) {
  // CommandWord ends the process when there are no arguments, which is what makes args.begin() + 1
  // valid on the next line.
  const std::string command = dispatch::CommandWord(args, kUsage);
  const dispatch::Args parsed = dispatch::SplitFlags(std::vector(args.begin() + 1, args.end()));
  if (command == "check") return Check(ctx, parsed);
  if (command == "provision") return Provision(ctx, parsed);
  dispatch::UnknownCommand("db", command, kUsage);
}

dispatch::Help Help() {
  // These names must match the switches that Check and Provision read, since AnswerArguments
  // refuses a flag missing here. Positionals stays 0, so neither word takes one.
  return dispatch::GroupHelp("db", kUsage,
                             {{"check", {.Flags = {"stdin"}}}, {"provision", {.Flags = {"stdin", "local"}}}});
}

}  // namespace qv::admin::db
