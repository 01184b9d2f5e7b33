/*
 * Finds a usable PostgreSQL on the machine and words the problems with the two BUNDLED_PG
 * settings. Candidate folders come from the usual install places and then PATH; FoundFolders keeps
 * those with the needed programs, and FindInstalledPostgres narrows them by the data folder's
 * version and then by pgvector. Earlier folders win throughout, so the order in
 * PostgresInstallFolders is also the order of preference. The tools are run one after another and
 * block the caller.
 */
#include "desktop/startup/pgsearch.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/frame/log.h"
#include "desktop/process/pgdirs.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::startup {
namespace {

// Applies to each run, not to the whole search: a folder may cost two runs, one for its version
// and one for pg_config, so up to 20 s.
constexpr int64_t kToolLimitSeconds = 10;

// The folder's install candidates, newest first.
std::vector<std::string> VersionFolders(std::string_view parent, std::string_view suffix) {
  std::vector<process::PgBinCandidate> candidates;
  const auto entries = os::ReadDir(parent);
  // A parent that is missing or unreadable simply offers no candidates.
  if (!entries) return {};
  for (const os::DirEntry& entry : *entries) {
    if (auto candidate = process::PostgresDirCandidate(parent, entry.Name, "")) {
      // With a suffix the programs lie one level down: parent "/usr/lib/postgresql", entry "16"
      // and suffix "bin" give "/usr/lib/postgresql/16/bin".
      if (!suffix.empty()) candidate->BinDir = path::Join(parent, entry.Name, suffix);
      candidates.push_back(std::move(*candidate));
    }
  }
  process::SortNewestFirst(candidates);
  std::vector<std::string> folders;
  for (auto& candidate : candidates) folders.push_back(std::move(candidate.BinDir));
  return folders;
}

// PATH's entries: on Windows split at ";" outside double quotes, which are removed.
std::vector<std::string> PathEntries() {
  const std::string value = os::Getenv("PATH");
  std::vector<std::string> entries;
  if (!os::kWindows) {
    for (const std::string_view entry : Split(value, ":")) entries.emplace_back(entry);
    return entries;
  }
  std::string entry;
  bool quoted = false;
  for (const char c : value) {
    // The quote toggles the state and is not copied, so "C:\a;b";C:\c gives the two entries C:\a;b
    // and C:\c.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::exchange(entry, {}));
    } else {
      entry += c;
    }
  }
  // The last entry has no ";" after it. It may be empty; FoundFolders skips empty entries.
  entries.push_back(entry);
  return entries;
}

// Doubles backslashes for the log, so C:\pg is shown as "C:\\pg".
std::string Quote(std::string_view program) {
  return fmt::format("\"{}\"", ReplaceAll(program, "\\", "\\\\"));
}

std::vector<std::string> FoundFolders() {
  std::vector<std::string> found;
  for (const std::string& candidate : PostgresInstallFolders()) {
    if (candidate.empty() || !HasPostgresPrograms(candidate)) continue;
    std::string folder = candidate;
    // A PATH folder may hold only links to the programs. The folder behind the postgres link is
    // preferred if it has all four programs, which also lets two routes to one install count once;
    // otherwise the folder with the links stays.
    if (const auto real = os::RealPath(PgProgram(candidate, "postgres"))) {
      const std::string real_dir = path::Dir(*real);
      if (HasPostgresPrograms(real_dir)) folder = real_dir;
    }
    // A linear search instead of sorting, because the order found is the order of preference.
    if (std::ranges::find(found, folder) == found.end()) found.push_back(std::move(folder));
  }
  return found;
}

}  // namespace

std::optional<process::CommandOutput> CaptureOutput(const Context& ctx,
                                                    const process::ShellCommand& command) {
  process::ShellCommand quiet = command;
  quiet.CaptureStderr = false;
  auto output = process::RunWithTimeout(ctx, quiet, kToolLimitSeconds);
  if (!output) {
    frame::Warn(frame::Target("paths"),
                fmt::format("[Db] {}: {}", Quote(command.Argv.empty() ? "" : command.Argv[0]),
                            output.error().Message()));
    return std::nullopt;
  }
  // Output is returned whatever the exit code, so a caller that cares must check it, as the
  // pg_config step does.
  return std::move(*output);
}

std::optional<std::string> PostgresVersion(const Context& ctx, std::string_view bin_dir) {
  const auto output = CaptureOutput(ctx, {.Argv = {PgProgram(bin_dir, "postgres"), "-V"}});
  if (!output) return std::nullopt;
  // In "postgres (PostgreSQL) 16.4" the first word starting with a digit is "16.4", cut at the dot
  // to "16".
  for (const std::string_view word : Fields(utf8::Repair(output->Stdout))) {
    if (!word.empty() && ascii::IsDigit(word.front())) return std::string(Cut(word, ".").Before);
  }
  return std::nullopt;
}

std::vector<std::string> PostgresInstallFolders() {
  std::vector<std::string> folders;
  if (os::kWindows) {
    // In a 64-bit process both variables name the same folder; in a 32-bit one only ProgramW6432
    // leads to the 64-bit programs. The repeats are dropped in FoundFolders.
    for (const char* variable : {"ProgramFiles", "ProgramW6432"}) {
      if (const auto value = os::LookupEnv(variable)) {
        for (auto& folder : VersionFolders(path::Join(*value, "PostgreSQL"), "")) folders.push_back(folder);
      }
    }
  } else {
    if (const auto own = os::LookupEnv("PG_BIN_DIR"); own && !own->empty()) folders.push_back(*own);
    for (auto& folder : VersionFolders("/usr/lib/postgresql", "bin")) folders.push_back(folder);
  }
  for (auto& entry : PathEntries()) folders.push_back(std::move(entry));
  return folders;
}

PgSearch FindInstalledPostgres(const Context& ctx, const PgPaths& pg) {
  std::optional<std::string> wanted;
  // initdb writes PG_VERSION into a cluster's data folder. Without the file there is no cluster to
  // fit yet, and any version is accepted.
  if (const auto text = os::ReadFile(path::Join(pg.DataDir, "PG_VERSION"))) wanted = std::string(Trim(*text));
  const std::vector<std::string> found = FoundFolders();
  if (found.empty()) return {};
  std::vector<std::string> matching;
  std::vector<std::string> versions;
  for (const std::string& folder : found) {
    if (!wanted) {
      matching.push_back(folder);
      continue;
    }
    const auto version = PostgresVersion(ctx, folder);
    if (version == wanted) matching.push_back(folder);
    // Compares with the last version only, which is enough to merge neighbours: 17, 16, 16 is
    // listed as "17, 16".
    if (version && (versions.empty() || versions.back() != *version)) versions.push_back(*version);
  }
  // Only reachable with a wanted version, since without one each found folder matches; that is why
  // *wanted may be read below.
  if (matching.empty()) {
    const std::string installed = versions.empty() ? "of an unknown version" : Join(versions, ", ");
    return {.Problem = fmt::format(
                "Your database in {} was created with PostgreSQL {}, but only PostgreSQL {} is installed. "
                "Install "
                "PostgreSQL {} with pgvector (macOS: `brew install postgresql@{} pgvector`), then restart "
                "Quorvantelisk.",
                pg.DataDir, *wanted, installed, *wanted, *wanted)};
  }
  std::optional<std::string> with_vector;
  for (const std::string& folder : matching) {
    const auto shared = CaptureOutput(ctx, {.Argv = {PgProgram(folder, "pg_config"), "--sharedir"}});
    // pg_config is not among the programs FoundFolders asks for, so it may be missing. Such a
    // folder stays in `matching` but cannot show that it has pgvector.
    if (!shared || shared->ExitCode != 0) continue;
    const std::string share_dir(Trim(utf8::Repair(shared->Stdout)));
    if (!share_dir.empty() && os::IsFile(path::Join(share_dir, "extension", "vector.control"))) {
      with_vector = folder;
      break;
    }
  }
  // Without pgvector anywhere the first match is still returned, together with a Problem, so the
  // caller has both a folder and a reason.
  const std::string chosen = with_vector.value_or(matching.front());
  frame::Info(
      frame::Target("paths"),
      fmt::format("[Db] No bundled PostgreSQL in {}; using the installed one in {}", pg.BinDir, chosen));
  PgSearch search{.BinDir = chosen};
  if (!with_vector) {
    search.Problem = fmt::format(
        "The PostgreSQL in {} has no pgvector extension, so the database cannot be set up. Install pgvector "
        "for "
        "it (macOS: `brew install pgvector`), then restart Quorvantelisk.",
        chosen);
  }
  return search;
}

std::vector<std::string> CheckPgSettings(const EnvValues& values, const std::optional<std::string>& bin_dir) {
  std::vector<std::string> warnings;
  if (const auto dir = Lookup(values, "BUNDLED_PG_DIR"); dir && !dir->empty()) {
    const std::string program = fmt::format("postgres{}", os::kExeSuffix);
    if (!os::IsFile(path::Join(SimplifyPath(*dir), "bin", program))) {
      warnings.push_back(fmt::format("BUNDLED_PG_DIR={} in .env has no bin/{}; using {} instead", *dir,
                                     program, bin_dir.value_or("no PostgreSQL")));
    }
  }
  if (const auto data = Lookup(values, "BUNDLED_PG_DATA"); data && !data->empty()) {
    std::string at = SimplifyPath(*data);
    // Climbs to the nearest existing ancestor, since the data folder itself may still have to be
    // created. With /d/pg and only /d present, /d is the folder that must be writable.
    for (;;) {
      if (os::IsDir(at)) {
        if (!os::IsWritableDir(at)) {
          warnings.push_back(fmt::format(
              "BUNDLED_PG_DATA={} in .env: {} is read-only, so the database cannot be created there", *data,
              at));
        }
        break;
      }
      if (os::Exists(at)) {
        warnings.push_back(fmt::format("BUNDLED_PG_DATA={} in .env: {} is a file, not a folder", *data, at));
        break;
      }
      const std::string parent = path::Dir(at);
      // A root is its own parent, and a relative path ends at "."; without this stop the loop
      // would not end.
      if (parent == at || parent.empty() || parent == ".") {
        warnings.push_back(fmt::format("BUNDLED_PG_DATA={} in .env is not a path on this machine", *data));
        break;
      }
      at = parent;
    }
  }
  return warnings;
}

}  // namespace qv::startup
