/*
 * Turns the state root, the runtime folder and the .env values into the paths the shell works
 * with. BuildShellPaths passes both folders through SimplifyPath first, so what is joined onto
 * them starts from the short form, and then decides whether a private cluster is planned. Files
 * are only tested for here; no folder is created. Program names go through Exe, which adds the
 * platform's suffix.
 */
#include "desktop/startup/paths.h"

#include <array>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/frame/log.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::startup {
namespace {

constexpr size_t kMaxPath = 260;
constexpr size_t kMaxComponent = 255;

size_t Utf16Length(std::string_view text) { return utf8::ToUtf16(text).size(); }

// Win32 takes device names such as NUL in any folder, in any case and even with an extension: "nul
// .txt" is cut to "nul ", trimmed to "nul" and matched as NUL. COM1 to COM9 and LPT1 to LPT9 are
// refused too, while COM10 passes.
bool IsReservedStem(std::string_view component) {
  std::string_view stem = component.substr(0, component.rfind('.'));
  stem = TrimRight(stem, " .");
  const std::string upper = ToUpper(stem);
  static constexpr std::array<std::string_view, 4> kNames = {"CON", "PRN", "AUX", "NUL"};
  for (const std::string_view name : kNames) {
    if (upper == name) return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

bool IsPlainComponent(std::string_view component) {
  if (component.empty() || component == "." || component == ".." || !utf8::IsValid(component)) return false;
  if (Utf16Length(component) > kMaxComponent) return false;
  for (const char c : component) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative without the cast, so below
    // 0x20, and non-ASCII names would be refused.
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("\"*/:<>?|").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // Win32 strips a trailing dot or space from an ordinary path, so without the prefix the name
  // would mean another file.
  if (component.ends_with('.') || component.ends_with(' ')) return false;
  return !IsReservedStem(component);
}

// What follows "\\?\" can be written without it: a drive path of plain components, short enough.
bool CanDropVerbatim(std::string_view rest) {
  if (rest.size() < 3 || !ascii::IsLetter(rest[0]) || rest[1] != ':' || rest[2] != '\\') return false;
  if (Utf16Length(rest) > kMaxPath) return false;
  std::string_view components = rest.substr(3);
  if (components.empty()) return true;
  for (const std::string_view component : Split(components, "\\")) {
    if (!IsPlainComponent(component)) return false;
  }
  return true;
}

std::string Simplified(std::string_view path) {
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (utf8::IsValid(path) && path.size() > 7 && path.starts_with(kVerbatimUnc)) {
    const std::string_view rest = path.substr(kVerbatimUnc.size());
    // The two backslashes put back count towards the limit, so at most 257 characters may follow
    // them. A longer share path falls through and keeps its prefix, since CanDropVerbatim accepts
    // drive paths only.
    if (utf8::Count(rest) + 2 < kMaxPath) return "\\\\" + std::string(rest);
  }
  if (path.starts_with(kVerbatim) && CanDropVerbatim(path.substr(kVerbatim.size()))) {
    return std::string(path.substr(kVerbatim.size()));
  }
  return std::string(path);
}

std::string Exe(std::string_view name) { return fmt::format("{}{}", name, os::kExeSuffix); }

}  // namespace

std::string SimplifyPath(std::string_view path) {
  std::string simple = Simplified(path);
  // Tests the result, not the input. The "//?/" spelling is never shortened, so it is logged on
  // each call.
  if (simple.starts_with("\\\\?\\") || simple.starts_with("//?/")) {
    frame::Warn(
        frame::Target("paths"),
        fmt::format("[Shell] {} stays in verbatim form (longer than {} characters or not a plain path); "
                    "tools run through cmd.exe may fail — install to a shorter folder",
                    path, kMaxPath));
  }
  return simple;
}

std::string StateRoot() {
  const std::string profile = os::HomeDir().value_or(".");
  return SimplifyPath(path::Join(profile, ".quorvantelisk"));
}

ShellPaths BuildShellPaths(std::string_view root_in, std::string_view runtime_in, const EnvValues& values,
                           bool native) {
  const std::string root = SimplifyPath(root_in);
  const std::string runtime = SimplifyPath(runtime_in);
  ShellPaths paths{.Home = root,
                   .Runtime = runtime,
                   .Root = root,
                   .EnvFile = path::Join(root, ".env"),
                   .RunDir = path::Join(root, "run"),
                   .LogsDir = path::Join(root, "logs")};
  // An empty value counts as unset, so a bare "DATABASE_URL=" still leaves the private cluster
  // planned.
  const auto set = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto value = Lookup(values, key);
    if (!value || value->empty()) return std::nullopt;
    return value;
  };
  std::string data_dir;
  // The order of the branches sets the precedence: an explicit data folder keeps the cluster even
  // on a native install or beside a DATABASE_URL.
  if (const auto data = set("BUNDLED_PG_DATA")) {
    data_dir = SimplifyPath(*data);
  } else if (native || set("DATABASE_URL")) {
    return paths;
  } else {
    data_dir = path::Join(root, "pgdata");
  }
  std::string bin_dir = path::Join(runtime, "pgsql", "bin");
  if (const auto override_dir = set("BUNDLED_PG_DIR")) {
    const std::string candidate = path::Join(SimplifyPath(*override_dir), "bin");
    // An override without the postgres program is passed over silently here; CheckPgSettings makes
    // the same test and words the warning.
    if (os::IsFile(PgProgram(candidate, "postgres"))) bin_dir = candidate;
  }
  paths.Pg = PgPaths{.BinDir = std::move(bin_dir),
                     .DataDir = std::move(data_dir),
                     .EnvFile = path::Join(root, "postgres.env"),
                     .LogFile = path::Join(paths.LogsDir, "postgres.log"),
                     .SetupLogFile = path::Join(paths.LogsDir, "postgres-setup.log")};
  return paths;
}

std::string AdminExePath(std::string_view runtime) {
  return path::Join(runtime, "bin", Exe("quorvantelisk-admin"));
}

std::string WorkerExePath(std::string_view runtime) {
  return path::Join(runtime, "bin", Exe("quorvantelisk-worker"));
}

std::string PgProgram(std::string_view bin_dir, std::string_view name) {
  return path::Join(bin_dir, Exe(name));
}

bool HasPostgresPrograms(std::string_view bin_dir) {
  for (const std::string_view name : {"postgres", "initdb", "pg_ctl", "psql"}) {
    if (!os::IsFile(PgProgram(bin_dir, name))) return false;
  }
  return true;
}

}  // namespace qv::startup
