/*
 * Finds a folder of PostgreSQL client programs fit for a server's major version and builds the
 * environment they run in. FindPGTools walks the folders from ToolDirCandidates, drops repeats and
 * incomplete sets, asks one program in each remaining folder for its version, and ranks those that
 * are new enough. PGEnv is independent of that search: it strips the PostgreSQL variables from a
 * copy of this process's environment, then sets those the database URL gives, with SSLParams
 * supplying the TLS ones. No search result is kept, so another call probes the folders again.
 */
#include "backup/pgtools.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/path.h"
#include "base/regex.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/url.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/config/config.h"
#include "platform/db/conn_config.h"
#include "platform/proc/proc.h"

namespace qv::backup {
namespace {

// Applies to one version probe at a time, so a program that hangs delays the search without ending
// it.
constexpr Duration kProbeLimit = 10s;

// Each pair is a libpq connection parameter and the environment variable libpq reads in its place.
constexpr std::pair<std::string_view, std::string_view> kSSLVariables[] = {
    {"sslmode", "PGSSLMODE"},
    {"sslrootcert", "PGSSLROOTCERT"},
    {"sslcert", "PGSSLCERT"},
    {"sslkey", "PGSSLKEY"},
};

std::string ProgramName(std::string_view tool) { return std::string(tool) + (os::kWindows ? ".exe" : ""); }

// The folders that the system's own packages install, in lexical order.
std::vector<std::string> InstalledDirs() {
  const std::string root = os::kWindows ? "C:\\Program Files\\PostgreSQL" : "/usr/lib/postgresql";
  std::vector<std::string> dirs;
  Result<std::vector<os::DirEntry>> entries = os::ReadDir(root);
  // A folder that cannot be read just adds no candidates; the other sources still count.
  if (!entries) return dirs;
  for (const os::DirEntry& entry : *entries) {
    const std::string bin = path::Join(root, entry.Name, "bin");
    if (os::IsDir(bin)) dirs.push_back(bin);
  }
  return dirs;
}

// Takes the digits after "(PostgreSQL)": "pg_dump (PostgreSQL) 16.3" gives 16. A program that does
// not start, exits non-zero or prints something else gives nullopt, and the caller passes over its
// folder.
std::optional<int> ProbeMajor(const Context& ctx, const std::string& program) {
  Result<proc::Output> output =
      proc::Run(ctx.WithTimeout(kProbeLimit), {program, "--version"}, {.EndsWithParent = true});
  if (!output || output->ExitCode != 0) return std::nullopt;
  static const Regex kVersion(R"(\(PostgreSQL\)\s+(\d+))");
  const std::optional<RegexMatch> match = kVersion.Find(std::string_view(output->Stdout));
  if (!match) return std::nullopt;
  const std::optional<int64_t> major = ParseInt((*match)[1]);
  if (!major) return std::nullopt;
  return static_cast<int>(*major);
}

}  // namespace

std::string PGTools::Bin(std::string_view name) const { return path::Join(Dir, ProgramName(name)); }

std::vector<std::string> ToolDirCandidates() {
  std::vector<std::string> candidates;
  const auto add = [&](std::string_view dir) {
    if (!IsBlank(dir)) candidates.emplace_back(Trim(dir));
  };
  add(config::Get("PG_BIN_DIR"));
  if (const std::string bundled = config::Get("BUNDLED_PG_DIR"); !IsBlank(bundled)) {
    // Trimmed before the join, because a trailing space would otherwise end up in the middle of
    // the path, where add cannot reach it.
    add(path::Join(std::string(Trim(bundled)), "bin"));
  }
  // An installed copy keeps its own beside its programs, in runtime/pgsql/bin next to runtime/bin: the
  // version of the cluster it runs, which the system's tools on PATH may well be older than.
  if (const Result<std::string> program = os::Executable()) {
    // The first Dir drops the program's name and the second its folder: runtime/bin/app becomes
    // runtime, then runtime/pgsql/bin.
    add(path::Join(path::Dir(path::Dir(*program)), "pgsql", "bin"));
  }
  if (const std::optional<std::string> found = proc::LookPath("pg_dump")) add(path::Dir(*found));
  for (const std::string& dir : InstalledDirs()) add(dir);
  return candidates;
}

Result<PGTools> FindPGTools(const Context& ctx, int wanted, const std::vector<std::string>& tools) {
  std::set<std::string> seen;
  std::vector<PGTools> usable;
  std::vector<std::string> too_old;
  for (const std::string& candidate : ToolDirCandidates()) {
    Result<std::string> dir = os::Abs(candidate);
    // PG_BIN_DIR and PATH may well name the same folder. Only its first appearance is probed, so
    // it is also reported at most once as too old.
    if (!dir || !seen.insert(*dir).second) continue;
    const PGTools set{.Dir = *dir};
    // Files are checked before anything is run. An incomplete folder is passed over silently and
    // does not show up in the too-old list.
    if (!std::ranges::all_of(tools, [&](const std::string& tool) { return os::IsFile(set.Bin(tool)); }))
      continue;
    const std::optional<int> major = ProbeMajor(ctx, set.Bin(tools.front()));
    if (!major) continue;
    if (*major < wanted) {
      too_old.push_back(fmt::format("{} (v{})", *dir, *major));
      continue;
    }
    usable.push_back({.Dir = *dir, .Major = *major});
  }
  if (!usable.empty()) {
    // With 16 wanted, majors 17, 16 and 18 rank as 16, 18, 17. The sort is stable, so folders of
    // equal major keep the candidate order and PG_BIN_DIR wins a tie.
    StableSort(usable, [wanted](const PGTools& a, const PGTools& b) {
      const bool a_exact = a.Major == wanted;
      const bool b_exact = b.Major == wanted;
      if (a_exact != b_exact) return a_exact;
      return a.Major > b.Major;
    });
    return usable.front();
  }
  std::string message = fmt::format("no PostgreSQL client tools ({}) of version {} or newer were found",
                                    Join(tools, ", "), wanted);
  if (!too_old.empty()) message += "; too old: " + Join(too_old, ", ");
  return Errorf("{} — install them or set PG_BIN_DIR to their folder", message);
}

Result<proc::Env> PGEnv(std::string_view database_url) {
  Result<db::ConnConfig> parsed = db::ConnConfig::Parse(database_url);
  if (!parsed) return Errorf("parse DATABASE_URL: {}", parsed.error());
  const db::Endpoint target = parsed->Target();
  proc::Env env = proc::Env::Current();
  // Leftovers such as PGSERVICE would otherwise mix with the URL's settings inside libpq. This has
  // to come before the Set calls, whose variables it would erase.
  env.UnsetIf([](const std::string& name, const std::string&) {
    return ToUpper(name).starts_with("PG") || EqualFold(name, "DATABASE_URL");
  });
  // A host list "a,b" with ports "5432,5433" becomes a and 5432, so the first host keeps its own
  // port.
  env.Set("PGHOST", Cut(target.Host, ",").Before);
  env.Set("PGPORT", Cut(target.Port, ",").Before);
  env.Set("PGUSER", target.User);
  env.Set("PGDATABASE", target.Database);
  env.Set("PGAPPNAME", "quorvantelisk-backup");
  // Without a password the variable stays absent rather than set to an empty string.
  if (const std::string password = parsed->Get("password"); !password.empty())
    env.Set("PGPASSWORD", password);
  env.SetAll(SSLParams(database_url));
  return env;
}

std::map<std::string, std::string> SSLParams(std::string_view database_url) {
  std::map<std::string, std::string> params;
  // Anything that is not a postgres URL falls through to the keyword/value reading below.
  if (Result<url::URL> parsed = url::Parse(database_url);
      parsed && (parsed->Scheme == "postgres" || parsed->Scheme == "postgresql")) {
    const url::Values query = parsed->Query();
    for (const auto& [parameter, variable] : kSSLVariables) {
      // An empty value, as in "sslrootcert=", sets no variable.
      if (std::string value = query.Get(parameter); !value.empty()) params[std::string(variable)] = value;
    }
    return params;
  }
  for (const std::string_view piece : Fields(database_url)) {
    const auto halves = Cut(piece, "=");
    if (!halves.Found) continue;
    const std::string keyword = ToLower(halves.Before);
    const std::string_view value = halves.After;
    for (const auto& [parameter, variable] : kSSLVariables) {
      // Surrounding quotes go: sslmode='verify-full' gives PGSSLMODE the value verify-full.
      if (keyword == parameter) params[std::string(variable)] = std::string(Trim(value, "'\""));
    }
  }
  return params;
}

}  // namespace qv::backup
