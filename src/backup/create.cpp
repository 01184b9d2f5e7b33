/*
 * Writes a new backup archive of the database, settings, keys and chosen folders. Create first
 * checks the passphrase, database, tools and privileges, so that most failures come before the
 * long dump. It then dumps into a work folder, lets PlanMembers list what goes in, derives the
 * key, writes everything to a partial file beside the target and has Publish give that file its
 * final name. Parts that can be spared, such as unreadable folders, become warnings in the result,
 * while other failures end the backup.
 */
#include "backup/create.h"

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "backup/folders.h"
#include "backup/leftovers.h"
#include "backup/members.h"
#include "backup/pgtools.h"
#include "backup/writer.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/proc/proc.h"
#include "skills/library/folders.h"
#include "vault/key_files.h"
#include "vault/service.h"

namespace qv::backup {
namespace {

constexpr size_t kListCap = 400;

// Tables whose rows a backup without memory leaves out.
constexpr std::string_view kMemoryTables[] = {"corpus_*", "repo_memor*", "memory_*", "agent_memory",
                                              "project_relationships"};

// Keeps a warning readable when thousands of files are concerned: the joined list is cut to 400
// bytes and an ellipsis marks the cut.
std::string CapList(const std::vector<std::string>& items) {
  const std::string list = Join(items, ", ");
  if (list.size() <= kListCap) return list;
  return CapBytes(list, kListCap) + "…";
}

// An empty passphrase passes only together with WithoutKey. A short one is refused even then, so a
// passphrase that was given is either long enough or an error.
Status CheckPassphrase(const CreateOptions& options) {
  if (options.Passphrase.size() >= kMinPassphrase || (options.Passphrase.empty() && options.WithoutKey)) {
    return {};
  }
  return Errorf(
      "a backup passphrase of at least {} characters is required — the archive carries the vault key",
      kMinPassphrase);
}

// Relations that the role cannot read would make pg_dump fail halfway with a less helpful message.
Status CheckReadable(const Context& ctx, db::Execer& db) {
  using Row = std::tuple<std::string, std::string, std::string>;
  // Lists the relations in the public schema that the role cannot SELECT from. Those that belong
  // to an extension are passed over, and so are sequences tied to a table column: PostgreSQL moves
  // them along with their table and refuses to change their owner alone.
  Result<std::vector<Row>> rows = db.Query<Row>(ctx, R"(
      SELECT c.relname::text, pg_get_userbyid(c.relowner)::text, current_user::text
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
      WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f')
        AND NOT has_table_privilege(c.oid, 'SELECT')
        AND NOT EXISTS (SELECT 1 FROM pg_depend d
                        WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype = 'e')
        AND NOT (c.relkind = 'S' AND EXISTS (SELECT 1 FROM pg_depend d
                        WHERE d.classid = 'pg_class'::regclass AND d.objid = c.oid AND d.deptype IN ('a', 'i')))
      ORDER BY c.relname)");
  if (!rows) return Errorf("checking table privileges: {}", rows.error());
  if (rows->empty()) return {};
  // Each row repeats current_user, so the first one is enough.
  const std::string& role = std::get<2>(rows->front());
  std::set<std::string> owners;
  std::vector<std::string> names;
  std::vector<std::string> statements;
  for (const auto& [name, owner, _] : *rows) {
    owners.insert(owner);
    names.push_back(name);
    // PostgreSQL accepts ALTER TABLE for views, sequences and foreign tables too, so one form of
    // statement serves every kind listed.
    statements.push_back(fmt::format("ALTER TABLE public.{} OWNER TO {};", Quoted(name), Quoted(role)));
  }
  return Errorf(
      "the database role {} cannot read {} table(s) owned by {}: {}. Connected as a PostgreSQL superuser, "
      "run: {}",
      Quoted(role), rows->size(), Join(owners, ", "), Join(names, ", "), Join(statements, " "));
}

// Prefers pg_dump's own error lines, which may stand among many warnings. Without any, the end of
// the output is kept, as the cause tends to come last.
std::string PgDumpDiagnostic(std::string_view stderr_text) {
  std::vector<std::string> errors;
  for (const std::string_view line : Lines(stderr_text)) {
    if (line.starts_with("pg_dump: error:")) errors.emplace_back(Trim(line));
  }
  if (!errors.empty()) return CapBytes(Join(errors, "; "), 600);
  return TailBytes(Trim(stderr_text), 600);
}

// The dump carries no owners or grants, so it can be restored under another role. The connection
// settings travel in `env` and not on the command line, where other processes could read them.
Status RunPgDump(const Context& ctx, const PGTools& tools, const proc::Env& env, const std::string& dump,
                 bool without_memory, const logging::Logger& log) {
  proc::Argv argv = {tools.Bin("pg_dump"), "--format=custom", "--no-owner",
                     "--no-privileges",    "--file",          dump};
  if (without_memory) {
    // The tables themselves stay in the dump and only their rows are left out, so a restore still
    // creates the full schema. pg_dump expands the "*" itself.
    for (const std::string_view table : kMemoryTables)
      argv.push_back(fmt::format("--exclude-table-data=public.{}", table));
  }
  log.Info("backup: dumping database", {{"pg_dump", argv.front()}});
  Result<proc::Output> run = proc::Run(ctx, argv, {.Env = env, .EndsWithParent = true, .KeepLast = 64 << 10});
  if (!run) return Errorf("pg_dump failed: {}: ", run.error());
  if (run->ExitCode != 0) {
    return Errorf("pg_dump failed: exit status {}: {}", run->ExitCode, PgDumpDiagnostic(run->Stderr));
  }
  return {};
}

// A failure here costs only the snapshot: it becomes a warning and an empty list. An empty table
// gives the same "[]", through COALESCE, because json_agg over no rows is NULL.
std::string SettingsSnapshot(const Context& ctx, db::Execer& db, std::vector<std::string>& warnings) {
  Result<std::string> rows = db.QueryOne<std::string>(
      ctx, "SELECT COALESCE(json_agg(row_to_json(s)), '[]'::json)::text FROM settings s");
  if (rows) return *rows;
  warnings.push_back("settings snapshot skipped: " + rows.error().Message());
  return "[]";
}

std::optional<KeysDoc> CurrentKeys() {
  const vault::KeyText key = vault::CurrentKeyText(Lookup);
  if (key.Text.empty()) return std::nullopt;
  // A version that is missing or not a number counts as 1, and the line below raises 0 or a
  // negative number to 1 as well.
  KeysDoc doc{.Current = key.Text, .Version = ParseInt(Trim(Lookup("VAULT_KEY_VERSION"))).value_or(1)};
  doc.Version = std::max<int64_t>(doc.Version, 1);
  doc.Old = SplitTrimmed(Lookup("VAULT_ENCRYPTION_KEY_OLD"), ",");
  // An unset variable or a stray comma, as in "a,,b", must not add an empty old key.
  std::erase(doc.Old, "");
  return doc;
}

struct Plan {
  std::vector<Member> Members;
  bool IncludesKey = false;
};

// Only lists the members; files named by Source are read later, by WriteArchive. One that vanishes
// in between is reported there. The env and vault files are added only when they exist, and a
// missing vault key is a warning, not an error.
Plan PlanMembers(const CreateOptions& options, const std::string& dump, std::string settings,
                 std::vector<std::string>& warnings) {
  Plan plan;
  plan.Members.push_back({.Name = std::string(kDumpMember), .Source = dump});
  plan.Members.push_back({.Name = std::string(kSettingsMember), .Data = std::move(settings)});
  if (const std::string env = config::EnvFilePath(); FileExists(env)) {
    plan.Members.push_back({.Name = std::string(kEnvMember), .Source = env});
  }
  if (const std::string vault_file = vault::DefaultFilePath(); FileExists(vault_file)) {
    plan.Members.push_back({.Name = std::string(kVaultFileMember), .Source = vault_file});
  }
  if (!options.WithoutKey) {
    if (const std::optional<KeysDoc> keys = CurrentKeys()) {
      plan.Members.push_back({.Name = std::string(kKeysMember), .Data = json::Encode(*keys)});
      plan.IncludesKey = true;
    } else {
      warnings.push_back("no vault key is configured — the backup carries none");
    }
  }
  Walked walked;
  if (options.IncludeSkills) {
    walked.Append(WalkMembers(skills::SkillsDir(), "skills/",
                              [](std::string_view relative) { return relative == "presets"; }));
    walked.Append(LibraryMembers(skills::SkillLibrariesDir()));
  }
  if (options.IncludeResults) {
    const std::shared_ptr<const config::Settings> settings = config::Current();
    walked.Append(WalkMembers(LogDir(), "results/logs/", IsHostProcessFile));
    walked.Append(WalkMembers(settings->SkillWorkDir, "results/skill-work/"));
    walked.Append(WalkMembers(settings->ArtifactDir, "results/artifacts/"));
  }
  if (!walked.Unreadable.empty()) {
    warnings.push_back(fmt::format("{} folder(s) could not be read and were left out: {}",
                                   walked.Unreadable.size(), CapList(walked.Unreadable)));
  }
  if (!walked.Unrestorable.empty()) {
    warnings.push_back(
        fmt::format("{} file(s) have \":\" or \"\\\" in their names, which a restore refuses, and "
                    "were left out: {}",
                    walked.Unrestorable.size(), CapList(walked.Unrestorable)));
  }
  // Comes after both warnings, which read only the other two lists of `walked`.
  std::ranges::move(walked.Members, std::back_inserter(plan.Members));
  return plan;
}

// An explicit OutPath is taken as it is. Otherwise the name is made of prefix, instance label and
// time, with the time from year down to second so that names of one instance sort by age.
std::string ArchivePath(const CreateOptions& options, const config::Settings& settings) {
  if (!options.OutPath.empty()) return options.OutPath;
  const std::string prefix = options.NamePrefix.empty() ? "quorvantelisk-backup" : options.NamePrefix;
  return path::Join(Dir(), fmt::format("{}-{}-{}.zip", prefix, SafeName(settings.InstanceLabel()),
                                       FormatTime(Clock::System().Now(), "%Y%m%d-%H%M%S")));
}

// Moves the finished archive to `path`, or, when that is taken, to the first free name of <stem>_2.zip,
// <stem>_3.zip and so on, so that an archive is never replaced: two backups of one second have one name. "_"
// sorts after ".", so the names keep the order in which they were written. A link fails where the name is
// taken, which a rename would not; a volume without links gets the rename after a look.
Result<std::string> Publish(const std::string& partial, const std::string& path) {
  constexpr int kMostNames = 100;
  const std::string dir = path::Dir(path);
  const std::string base = path::Base(path);
  const size_t dot = base.rfind('.');
  // Only the last extension is split off: "a.tar.gz" is followed by "a.tar_2.gz". A name whose
  // only dot comes first, such as ".zip", counts as all stem.
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  const std::string extension = base.substr(stem.size());
  for (int n = 1; n <= kMostNames; ++n) {
    const std::string candidate = n == 1 ? path : path::Join(dir, fmt::format("{}_{}{}", stem, n, extension));
    if (os::Exists(candidate)) continue;
    if (os::HardLink(partial, candidate)) {
      // Both names now point to the same file, so removing the partial one leaves the archive
      // untouched.
      os::Remove(partial).Ignore();
      return candidate;
    }
    // The link failed either because another backup took the name since the look above or because
    // links do not work here. Only in the second case does the rename follow.
    if (os::Exists(candidate)) continue;
    TRY(os::Rename(partial, candidate));
    return candidate;
  }
  return Errorf("{} and the {} names after it are all taken", Quoted(path), kMostNames - 1);
}

}  // namespace

Result<CreateResult> Create(const Context& ctx, const CreateOptions& options) {
  TRY(CheckPassphrase(options));
  const logging::Logger log = options.Logger.value_or(logging::Default());
  const std::shared_ptr<const config::Settings> settings = config::Current();
  const std::string database_url = config::NormalizeDatabaseURL(settings->DatabaseURL);
  if (database_url.empty()) return Error("DATABASE_URL is not set — there is no database to back up");

  std::unique_ptr<db::Pool> own_pool;
  db::Pool* pool = options.Pool;
  // A pool given by the caller is borrowed. One opened here belongs to own_pool, which has to live
  // as long as `pool` is used.
  if (pool == nullptr) {
    Result<std::unique_ptr<db::Pool>> opened = db::NewPool(*settings);
    if (!opened) return Errorf("database: {}", opened.error());
    own_pool = std::move(*opened);
    pool = own_pool.get();
  }
  Result<int64_t> version = ServerVersionNum(ctx, *pool);
  if (!version) return Errorf("database unreachable: {}", version.error());
  // From version 10 on, PostgreSQL reports 160004 for 16.4, so dividing by 10000 gives 16. The
  // tools are looked up by that number because pg_dump refuses a server newer than itself.
  const int major = static_cast<int>(*version / 10000);
  const PGTools tools = TRY(FindPGTools(ctx, major, {"pg_dump"}));
  TRY(CheckReadable(ctx, *pool));
  // A key that opens none of the stored secrets would restore a vault that opens nothing.
  if (!options.WithoutKey) TRY(vault::CheckStoredKey(ctx, Lookup, pool));

  const std::string archive_path = ArchivePath(options, *settings);
  TRY(os::MkdirAll(path::Dir(archive_path), os::kPrivateDir));
  // What an interrupted backup left here goes first; it may hold an unencrypted dump.
  TRY(SweepLeftovers(path::Dir(archive_path), log));
  // Unique to this call, so that two backups of one second never share it.
  const std::string partial = fmt::format("{}.{}.partial", archive_path, crypto::RandomHex(6));
  // Must outlive WriteArchive, which reads the dump from this folder; `work` below is a reference
  // into it.
  const WorkFolder work_folder = TRY(WorkFolder::Make(archive_path, partial));
  const std::string& work = work_folder.Path();

  const proc::Env env = TRY(PGEnv(database_url));
  const std::string dump = path::Join(work, "quorvantelisk.dump");
  TRY(RunPgDump(ctx, tools, env, dump, options.WithoutMemory, log));

  CreateResult result;
  std::string snapshot = SettingsSnapshot(ctx, *pool, result.Warnings);
  const Plan plan = PlanMembers(options, dump, std::move(snapshot), result.Warnings);

  // A fresh salt gives each backup its own key even when the passphrase is the same. The cipher
  // counts its nonces from 0 in every archive, so a reused key would repeat them.
  const std::string salt = crypto::RandomBytes(kSaltSize);
  const std::string key = TRY(DeriveKey(ctx, options.Passphrase, salt, kIterations));
  Manifest manifest = NewManifest(salt, key);
  manifest.Host = settings->InstanceLabel();
  manifest.Schema = CurrentSchema();
  manifest.Postgres = {.ServerVersionNum = *version, .Major = major};
  manifest.IncludesKey = plan.IncludesKey;
  manifest.PassphraseProtected = !options.Passphrase.empty();
  manifest.IncludesResults = options.IncludeResults;
  manifest.MemoryExcluded = options.WithoutMemory;

  // Set up before the writing starts, so that a failure in WriteArchive or Publish leaves no
  // partial file. Once published, the partial name is gone and there is nothing to remove.
  ScopeExit remove_partial([&] { os::Remove(partial).Ignore(); });
  Result<std::vector<std::string>> vanished = WriteArchive(partial, key, plan.Members, manifest);
  if (!vanished) return vanished.error();
  if (!vanished->empty()) {
    result.Warnings.push_back(
        fmt::format("{} file(s) disappeared while being backed up and were left out: {}", vanished->size(),
                    CapList(*vanished)));
  }
  result.Path = TRY(Publish(partial, archive_path));
  remove_partial.Dismiss();

  // Taken from the published path, which may have gained a suffix such as "_2".
  result.Name = path::Base(result.Path);
  // The archive is already in place, so a failed Stat does not fail the backup and just leaves the
  // size unset.
  if (Result<os::FileInfo> info = os::Stat(result.Path)) result.Size = info->Size;
  result.Manifest = std::move(manifest);
  log.Info("backup: written",
           {{"path", result.Path}, {"size", result.Size}, {"entries", result.Manifest.Entries.size()}});
  return result;
}

}  // namespace qv::backup
