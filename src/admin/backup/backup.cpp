/*
 * Runs the backup and restore commands on top of the backup library: it reads flags, finds a
 * passphrase, calls the library and prints what came of it. RunBackup and RunRestore boot the
 * vault before they do any work, because passphrases and ports are looked up in the configuration.
 * Long operations run under an Interruptible, made once no more prompts can follow. A restore has
 * two stages, staging and applying, and a direct restore simply does both in one call. Failures
 * end the process through Must or Fatal, so code after them sees only success.
 */
#include "admin/backup/backup.h"

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "admin/dispatch/dispatch.h"
#include "backup/archive.h"
#include "backup/create.h"
#include "backup/folders.h"
#include "backup/stage.h"
#include "base/context.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/time.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/signals.h"
#include "os/stdio.h"
#include "platform/config/config.h"
#include "platform/httpx/client.h"
#include "vault/service.h"

namespace qv::admin::backup {
namespace {

namespace qvb = ::qv::backup;
using dispatch::Args;
using dispatch::Err;
using dispatch::Fatal;
using dispatch::Must;
using dispatch::Out;
using dispatch::Outf;

constexpr std::string_view kBackupUsage =
    "usage: quorvantelisk-admin backup <command>\n"
    "\n"
    "  create [--out=FILE] [--include-skills] [--include-results] [--without-memory]\n"
    "         [--without-key] [--passphrase-stdin]\n"
    "                      the database, the .env file, the secrets file and the vault\n"
    "                      key in one encrypted .zip, by default\n"
    "                      backups/quorvantelisk-backup-<host>-<ts>.zip\n"
    "      --include-skills    add local skills and installed skill libraries\n"
    "      --include-results   add the task result folders\n"
    "      --without-memory    keep the repositories-memory tables, the memory\n"
    "                          knowledge base and the corpus index empty (usually\n"
    "                          most of the dump)\n"
    "      --without-key       leave the vault key out; the passphrase becomes\n"
    "                          optional (for unattended pre-update backups)\n"
    "      --passphrase-stdin  read the passphrase from stdin\n"
    "  list [--json]       the archives in the backups folder\n"
    "  inspect FILE        the readable manifest; no passphrase needed\n"
    "  verify FILE [--passphrase-stdin]\n"
    "                      the checksum; with a passphrase also decrypts every file\n"
    "\n"
    "The passphrase comes from QUORVANTELISK_BACKUP_PASSPHRASE, else stdin with\n"
    "--passphrase-stdin, else the BACKUP_PASSPHRASE setting, else a prompt. It is\n"
    "required unless --without-key, because the archive carries the vault key.\n";

constexpr std::string_view kRestoreUsage =
    "usage: quorvantelisk-admin restore <FILE> [options]\n"
    "       quorvantelisk-admin restore --apply-staged | --cancel-staged | --status\n"
    "\n"
    "  --parts=database,secrets,skills,results  restore only these (default: all)\n"
    "  --force                                  accept a backup from a newer app build\n"
    "  --stage                                  verify + stage only; the next worker start applies it\n"
    "  --live                                   restore while a worker is answering (not recommended)\n"
    "  --no-safety-backup                       skip the automatic backup of the current state\n"
    "  --passphrase-stdin                       read the passphrase from stdin\n"
    "\n"
    "This host keeps its own database connection, ports, folders and vault key;\n"
    "everything else comes from the backup. A legacy .tar.gz is read with this\n"
    "host's vault key, or QUORVANTELISK_BACKUP_LEGACY_KEY.\n";

// Given to the client that probes the worker, so that a restore is not held up for long by a port
// that accepts but stays silent.
constexpr Duration kHealthLimit = 1500ms;

// The context of the running operation, which an interrupt ends instead of the process. It is made after the
// prompts, so that Ctrl-C at a prompt ends the command there.
struct Interruptible {
  // Declared before Signals and therefore destroyed after it: the signal callback uses this scope
  // for as long as the watch exists.
  CancelScope Ctx = Context::Background().WithCancel();
  std::optional<os::StopSignals> Signals;

  Interruptible() {
    // The callback keeps `this`, so the object has to stay where it was made; callers hold it as a
    // local. If the watch cannot be set up, Signals stays empty and the operation runs all the
    // same, without this way to cancel it.
    Result<os::StopSignals> watched = os::StopSignals::Watch([this](std::string_view) { Ctx.Cancel(); });
    if (watched) Signals.emplace(std::move(*watched));
  }
};

template <class T>
void PrintJSON(const T& value) {
  Outf("{}\n", json::EncodeIndented(value));
}

// Never prompts; an empty result leaves that decision to the caller. The first source that applies
// wins: the environment, then standard input if asked for, then the setting. With from_stdin set,
// the setting is not consulted, even if the line is empty.
std::string PassphraseIfGiven(bool from_stdin) {
  const std::string from_env = os::Getenv("QUORVANTELISK_BACKUP_PASSPHRASE");
  if (!from_env.empty()) return from_env;
  if (from_stdin) {
    Result<std::string> line = os::ReadInputLine();
    // The end of input counts as an empty passphrase, not as an error, so a command that can do
    // without one goes on. Other read errors end the process.
    if (!line && !line.Is(os::kErrEndOfInput)) Fatal(line.error());
    return line ? dispatch::WithoutLineEnd(std::move(*line)) : std::string();
  }
  return config::Get("BACKUP_PASSPHRASE");
}

// A line of standard input, which without a terminal may have none to give.
std::string ReadPassphraseLine() {
  Result<std::string> line = dispatch::ReadHiddenLine();
  // Only the end of input gets the long explanation, as it usually means a run without a terminal,
  // such as a scheduled job. Other errors go through Must with their own message.
  if (!line && line.Is(os::kErrEndOfInput)) {
    Fatal(
        "a passphrase is needed, and standard input gave none: type it in a terminal, or give it in "
        "QUORVANTELISK_BACKUP_PASSPHRASE, in the BACKUP_PASSPHRASE setting, or on standard input with "
        "--passphrase-stdin");
  }
  return Must(std::move(line));
}

// `confirm` is for a new passphrase, where a typing error would go unnoticed until the archive is
// needed. For an existing archive one entry is enough, since a wrong one fails to open it. The
// prompts go through Err, apart from the results that go through Out.
std::string ReadPassphrase(bool confirm) {
  Err("backup passphrase: ");
  const std::string first = ReadPassphraseLine();
  if (confirm) {
    Err("repeat passphrase: ");
    if (ReadPassphraseLine() != first) Fatal("passphrases do not match");
  }
  return first;
}

qvb::Archive OpenArchive(const std::vector<std::string>& positionals) {
  if (positionals.size() != 1) Fatal("name one backup file");
  return Must(qvb::Open(positionals.front()));
}

std::string LocalMinute(Time time) {
  // The offset is that of the given moment, not of today, so an archive made before a clock change
  // keeps the hour its maker saw. Seconds are dropped, not rounded: 09:41:59 gives 09:41.
  const auto local = std::chrono::floor<std::chrono::minutes>(time + LocalOffset(time));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{local - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count());
}

void List(const Args& args) {
  const std::vector<qvb::Listed> entries = qvb::List();
  // An empty list is spelled out, so a script that reads the JSON gets an array in either case.
  if (args.Switch("json"))
    return Outf("{}\n", entries.empty() ? std::string("[]") : json::EncodeIndented(entries));
  if (entries.empty()) return Outf("(no backups in {})\n", qvb::Dir());
  std::string text;
  for (const qvb::Listed& entry : entries) {
    // Starts as the entry's error and is replaced once there is a manifest, so an archive that
    // cannot be read still gets its row, with the reason in the last column.
    std::string description = entry.Error;
    if (entry.Manifest) {
      description = fmt::format("{} · {}", entry.Manifest->Host, Join(entry.Manifest->Parts, ","));
      if (entry.Manifest->Legacy) description += " · legacy";
    }
    text += fmt::format("{:<60} {:>9}  {}  {}\n", entry.Name, HumanSize(entry.Size),
                        LocalMinute(entry.Modified), description);
  }
  Out(text);
}

void Create(const logging::Logger& log, const Args& args) {
  const bool without_key = args.Switch("without-key");
  std::string passphrase = PassphraseIfGiven(args.Switch("passphrase-stdin"));
  // Only an archive that carries the vault key insists on a passphrase. With --without-key an
  // empty one is accepted and nothing is asked, which lets the command run unattended.
  if (passphrase.empty() && !without_key) passphrase = ReadPassphrase(true);
  const Interruptible interruptible;
  const qvb::CreateResult result =
      Must(qvb::Create(interruptible.Ctx, {.Passphrase = passphrase,
                                           .WithoutKey = without_key,
                                           .IncludeResults = args.Switch("include-results"),
                                           .IncludeSkills = args.Switch("include-skills"),
                                           .WithoutMemory = args.Switch("without-memory"),
                                           .OutPath = args.Value("out"),
                                           .Logger = log}));
  // Warnings do not fail the command: the archive exists by now, and its path is still printed.
  for (const std::string& warning : result.Warnings) dispatch::Errf("warning: {}\n", warning);
  Outf("backup written: {} ({})\n", result.Path, HumanSize(result.Size));
  Outf("parts: {} · key included: {}\n", Join(result.Manifest.Parts, ", "), result.Manifest.IncludesKey);
  Out(result.Manifest.PassphraseProtected
          ? "Keep the passphrase: without it the archive cannot be restored.\n"
          : "warning: no passphrase — anyone holding this file can read its .env and database.\n");
}

void Verify(const Args& args) {
  const qvb::Archive archive = OpenArchive(args.Positionals);
  // The checksum needs no passphrase, so it comes first and is useful by itself. Must ends the
  // process on a mismatch, which means "ok" is printed only after a match.
  Must(archive.VerifyIntegrity());
  Out("checksum: ok\n");
  if (archive.Manifest.Legacy) return Out("legacy archive: no passphrase, no per-file checksums\n");
  const std::string passphrase = PassphraseIfGiven(args.Switch("passphrase-stdin"));
  // Without a passphrase, a protected archive gets the checksum alone, and the command still
  // succeeds. An unprotected one goes on to extraction with the empty passphrase.
  if (passphrase.empty() && archive.Manifest.PassphraseProtected) {
    return Out(
        "(set QUORVANTELISK_BACKUP_PASSPHRASE or pass --passphrase-stdin to decrypt and check every file)\n");
  }
  const Interruptible interruptible;
  // Extraction is the test here; the files themselves are not wanted. They go to a temporary
  // folder that lives only as long as the call.
  const std::string folder = Must(os::MkdirTemp("", "qvk-verify-*"));
  const auto remove = [&] { os::RemoveAll(folder).Ignore(); };
  const Status extracted = archive.Extract(interruptible.Ctx, passphrase, folder);
  // Has to run before Fatal, which ends the process without returning: otherwise a failed check
  // would leave decrypted files, possibly the vault key, in the temporary folder.
  remove();
  if (!extracted) Fatal(extracted.error());
  Outf("contents: ok ({} files)\n", archive.Manifest.Entries.size());
}

bool WorkerAnswering() {
  const httpx::Client client(kHealthLimit);
  httpx::Client direct = client;
  direct.UseProxy = false;
  const auto answer =
      direct.Do(Context::Background(),
                httpx::Get(fmt::format("http://127.0.0.1:{}/health", config::Current()->WorkerPort)));
  // The status is not looked at: for a restore it matters that something answers on the port, not
  // whether it is healthy.
  return answer.has_value();
}

void FinishRestore(const std::optional<qvb::Report>& report) {
  // An empty report means that nothing was staged, which is no failure: applying twice, or without
  // staging first, ends well.
  if (!report) return Out("no staged restore\n");
  std::string text;
  // The steps are printed before the outcome is judged, so that after a failed restore the
  // operator sees how far it got.
  for (const qvb::Step& step : report->Steps)
    text += fmt::format("  [{}] {}: {}\n", step.Status, step.Name, step.Detail);
  Out(text);
  if (report->Status != "ok") dispatch::Fatalf("restore {}: {}", report->Status, report->Error);
  Out("restore complete — restart the dashboard and worker to pick up the restored settings\n");
}

struct RestoreStatus {
  std::optional<qvb::StageInfo> Staged;
  std::optional<qvb::Report> Last;
  // Gives the JSON encoder the two keys that `restore --status` prints.
  static void Fields(auto& self, auto&& field) {
    field("staged", self.Staged);
    field("last", self.Last);
  }
};

}  // namespace

// Counts how often the size can be divided by 1024, then scales it as a double to keep the
// fraction. For 1536 there is one step, giving 1536 / 1024 = "1.5 KiB"; for 5242880 there are two,
// giving "5.0 MiB". Sizes below 1024, negative ones included, are printed as plain bytes.
std::string HumanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::string_view kUnits = "KMGTPE";
  int steps = 0;
  for (int64_t quotient = bytes; quotient >= 1024 && steps < static_cast<int>(kUnits.size());
       quotient /= 1024) {
    ++steps;
  }
  double scaled = static_cast<double>(bytes);
  for (int i = 0; i < steps; ++i) scaled /= 1024;
  // At least one step was taken, since smaller sizes returned above, so the index starts at 0. The
  // loop's bound on steps keeps it within the six units.
  return fmt::format("{:.1f} {}iB", scaled, kUnits[steps - 1]);
}

void RunBackup(const logging::Logger& log, const std::vector<std::string>& args) {
  // Comes first because the next line skips one argument, which has to exist.
  const std::string command = dispatch::CommandWord(args, kBackupUsage);
  const Args parsed = dispatch::SplitFlags(std::vector(args.begin() + 1, args.end()));
  // Precedes every command, as the passphrase lookup in Create and Verify may read a setting
  // through config.
  vault::Boot(log, dispatch::kVaultLayerNote);
  if (command == "list") return List(parsed);
  if (command == "create") return Create(log, parsed);
  if (command == "inspect") return PrintJSON(OpenArchive(parsed.Positionals));
  if (command == "verify") return Verify(parsed);
  dispatch::UnknownCommand("backup", command, kBackupUsage);
}

void RunRestore(const logging::Logger& log, const std::vector<std::string>& args) {
  const Args parsed = dispatch::SplitFlags(args);
  vault::Boot(log, dispatch::kVaultLayerNote);
  // This switch and the two after it need no file, so they are handled before the file is asked
  // for. If several are given, the first in this order wins and the rest are ignored.
  if (parsed.Switch("status"))
    return PrintJSON(RestoreStatus{.Staged = qvb::Staged(), .Last = qvb::LastReport()});
  if (parsed.Switch("cancel-staged")) {
    const Interruptible interruptible;
    Must(qvb::CancelStaged(interruptible.Ctx));
    return Out("staged restore cancelled\n");
  }
  if (parsed.Switch("apply-staged")) {
    const Interruptible interruptible;
    return FinishRestore(Must(qvb::ApplyStaged(interruptible.Ctx, log)));
  }
  if (parsed.Positionals.size() != 1) {
    Err(kRestoreUsage);
    dispatch::Exit(dispatch::kExitUsage);
  }
  const std::string& file = parsed.Positionals.front();
  // Staging leaves the database alone until a worker starts, and --live accepts the risk, so
  // neither probes. The probe comes before the passphrase prompt, so a refused restore has not
  // asked for anything.
  if (!parsed.Switch("stage") && !parsed.Switch("live") && WorkerAnswering()) {
    dispatch::Fatalf(
        "a worker is answering on port {} — stop it first, or stage the restore (--stage) and restart the "
        "worker, "
        "which applies it before opening its database",
        config::Current()->WorkerPort);
  }
  std::vector<std::string> parts;
  // Without the flag the list stays empty, which stands for all parts. "--parts=database,skills"
  // gives two entries; the names are not checked here but passed on as typed.
  if (parsed.Flags.contains("parts")) {
    for (const std::string_view part : Split(parsed.Value("parts"), ",")) parts.emplace_back(part);
  }
  std::string passphrase = PassphraseIfGiven(parsed.Switch("passphrase-stdin"));
  // Opened only to learn whether a prompt is needed. A file that cannot be opened is not reported
  // here: Stage gets the same path, and its error ends the command.
  if (const Result<qvb::Archive> archive = qvb::Open(file);
      archive && passphrase.empty() && archive->Manifest.PassphraseProtected) {
    passphrase = ReadPassphrase(false);
  }
  const Interruptible interruptible;
  const Context& ctx = interruptible.Ctx;
  // Also runs for a direct restore, so that both ways share one path: the backup is staged in full
  // before anything is applied, and a wrong passphrase or unknown part stops the command at this
  // point.
  const qvb::StageInfo staged = Must(qvb::Stage(ctx, file,
                                                {.Passphrase = passphrase,
                                                 .Parts = parts,
                                                 .Force = parsed.Switch("force"),
                                                 .LegacyKey = config::Get("QUORVANTELISK_BACKUP_LEGACY_KEY"),
                                                 .SkipSafetyBackup = parsed.Switch("no-safety-backup"),
                                                 .Logger = log}));
  // Printed before applying, so the operator knows where the previous state is kept even if the
  // next step fails.
  if (!staged.SafetyBackup.empty()) {
    Outf("safety backup of the current state: {} (same passphrase)\n", staged.SafetyBackup);
  }
  if (parsed.Switch("stage")) return Out("restore staged — restart the worker to apply it\n");
  // Uses the same context as staging, so one interrupt handler covers both halves.
  FinishRestore(Must(qvb::ApplyStaged(ctx, log)));
}

dispatch::Help BackupHelp() {
  return dispatch::GroupHelp("backup", kBackupUsage,
                             {{"create",
                               {.Flags = {"out", "include-skills", "include-results", "without-memory",
                                          "without-key", "passphrase-stdin"}}},
                              {"list", {.Flags = {"json"}}},
                              {"inspect", {.Positionals = 1}},
                              {"verify", {.Flags = {"passphrase-stdin"}, .Positionals = 1}}});
}

// Restore has no command words: asked for help, it answers as it does without a file.
dispatch::Help RestoreHelp() {
  return {.Usage = kRestoreUsage,
          .Group = true,
          .Takes = {.Flags = {"parts", "force", "stage", "live", "no-safety-backup", "passphrase-stdin",
                              "apply-staged", "cancel-staged", "status"},
                    .Positionals = 1}};
}

}  // namespace qv::admin::backup
