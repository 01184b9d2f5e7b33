/*
 * Builds, runs and reports on the PostgreSQL command-line tools. PgToolCommand prepares a program
 * with its environment, callers append arguments to its Argv, and RunPgTool runs it under a time
 * limit while its output goes to a log file. Failures come back as a Status whose text names the
 * tool and, where it ran, the log; the two stop functions only log that text, so their callers do
 * not learn of it. The number parsers read values from files strictly and answer nullopt for what
 * does not fit.
 */
#include "desktop/database/pgtool.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "desktop/frame/log.h"
#include "desktop/startup/logs.h"
#include "os/env.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/proc/proc.h"

namespace qv::database {
namespace {

constexpr std::string_view kPathSeparator = os::kWindows ? ";" : ":";
// 64 << 10 is 65536 bytes, which bounds what is read however much the tool wrote; the line limit
// then applies to that piece.
constexpr int64_t kTailBytes = 64 << 10;
constexpr size_t kTailLines = 15;

// The joined text is for the log alone; the tool is started from the separate items of Argv.
std::string CommandLineText(const process::ShellCommand& command) {
  std::vector<std::string> items;
  for (const std::string& item : command.Argv) {
    items.push_back(item.find(' ') != std::string::npos ? fmt::format("\"{}\"", item) : item);
  }
  return Join(items, " ");
}

void LogTailOfRun(std::string_view label, const std::string& log_file, int64_t start) {
  const auto info = os::Stat(log_file);
  if (!info) return;
  // Starts at this run's first byte, but at most kTailBytes before the end. With start 1000 and
  // size 5000 it is 1000, so 4000 bytes are read; with size 100000 it is 34464, so 65536 are read.
  // If the file has shrunk below start, it is the file's end and nothing is read.
  const int64_t from = std::max(std::min(start, info->Size), info->Size - kTailBytes);
  const auto file_text = os::ReadTail(log_file, static_cast<size_t>(info->Size - std::max<int64_t>(from, 0)));
  if (!file_text) return;
  std::vector<std::string_view> lines;
  // The tail may begin in the middle of a UTF-8 character, so the text is repaired before it is
  // split.
  const std::string text = utf8::Repair(*file_text);
  for (const std::string_view line : Lines(text)) {
    if (!IsBlank(line)) lines.push_back(line);
  }
  const size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    // Tool output may quote a connection address, so credentials in URLs are masked before the
    // line reaches the shell's log.
    frame::Error(DbLogTarget(), fmt::format("[Db] {}: {}", label, url::RedactUrlCredentials(lines[i])));
  }
}

}  // namespace

std::string DbLogTarget() { return frame::Target("db"); }

std::string PgToolPath(const startup::PgPaths& pg) {
  const std::string own = os::Getenv("PATH");
  std::string parent = path::Dir(pg.BinDir);
  // A BinDir of /opt/pg/bin gives /opt/pg/lib. Where the folder has no parent to name, the path
  // goes through ".." instead.
  const std::string lib =
      parent.empty() || parent == pg.BinDir ? path::Join(pg.BinDir, "..", "lib") : path::Join(parent, "lib");
  std::vector<std::string> entries{pg.BinDir, lib};
  for (const std::string_view entry : Split(own, kPathSeparator)) entries.emplace_back(entry);
  for (std::string& entry : entries) {
    if (entry.find('"') != std::string::npos) return own;
    // The shell's own entries were split at this separator and cannot contain it, so this concerns
    // only the two folders put in front.
    if (entry.find(kPathSeparator) != std::string::npos) {
      // Windows reads a quoted entry whole; elsewhere no quoting helps.
      if (!os::kWindows) return own;
      entry = fmt::format("\"{}\"", entry);
    }
  }
  return Join(entries, kPathSeparator);
}

process::ShellCommand PgToolCommand(const startup::PgPaths& pg, std::string_view name) {
  proc::Env env = proc::Env::Current();
  env.Set("PATH", PgToolPath(pg));
  // The C locale keeps the tools' messages untranslated, whatever language the user has set.
  env.Set("LC_ALL", "C");
  return {.Argv = {startup::PgProgram(pg.BinDir, name)}, .WorkDir = pg.BinDir, .Env = std::move(env)};
}

std::string DescribeSpawnError(std::string_view name, const Error& error) {
  const std::string& text = error.Message();
  // The numeric codes are looked at before the general kinds, and only on Windows, since error
  // numbers mean other things elsewhere. A code that is not listed falls through to the checks
  // below.
  if (const auto* detail = error.As<os::SystemCode>()) {
    const int code = detail->Code;
    if (os::kWindows && (code == 225 || code == 226)) {
      return fmt::format("{} was blocked by antivirus ({}) — allow the Quorvantelisk folder, then Retry",
                         name, text);
    }
    if (os::kWindows && (code == 786 || code == 1260)) {
      return fmt::format("{} is blocked by a software restriction policy ({})", name, text);
    }
  }
  if (error.Is(os::kErrNotExist) || proc::IsNotFound(error)) {
    return fmt::format("{} is missing ({}) — reinstall, or check whether antivirus quarantined it", name,
                       text);
  }
  if (error.Is(os::kErrPermission)) {
    return fmt::format("{} is not executable ({}) — check its permissions or whether antivirus blocks it",
                       name, text);
  }
  return fmt::format("{}: {}", name, text);
}

Status RunPgTool(const Context& ctx, const process::ShellCommand& command, std::string_view label,
                 const std::string& log_file) {
  os::MkdirAll(path::Dir(log_file)).Ignore();
  const std::string line = CommandLineText(command);
  // Measured before the command line is appended, so the tail logged after a failure can include
  // that line. A log that does not exist yet starts at 0.
  const auto before = os::Stat(log_file);
  const int64_t start = before ? before->Size : 0;
  // Failures to write the log are ignored throughout, so a tool still runs when its log cannot be
  // written.
  os::AppendFile(log_file, fmt::format("[{}] $ {}\n", startup::NowUtcText(), line)).Ignore();
  frame::Info(DbLogTarget(), fmt::format("[Db] {}: {}", label, line));
  const CancelScope limited = ctx.WithTimeout(std::chrono::seconds(kPgToolSeconds));
  proc::RunOptions options{.WorkDir = command.WorkDir, .Env = command.Env, .KeepLast = 0};
  // Appends each piece as it arrives, so the log holds the output up to the moment a tool is cut
  // off.
  options.OnOutput = [&](std::string_view, std::string_view bytes) {
    os::AppendFile(log_file, bytes).Ignore();
  };
  const auto ran = proc::Run(limited, command.Argv, options);
  if (!ran) {
    // Only the limit set here counts as not finishing in time. When the caller's own context has
    // ended, the error of the run is reported instead.
    if (!ctx.Done() && limited.Done()) {
      return Errorf("{} did not finish within {}s — see {}", label, kPgToolSeconds, log_file);
    }
    return Errorf("{}: {}", label, DescribeSpawnError(command.Argv.front(), ran.error()));
  }
  if (ran->ExitCode == 0) return {};
  LogTailOfRun(label, log_file, start);
  return Errorf("{} failed ({}) — see {}", label, process::ExitStatusText(ran->ExitCode), log_file);
}

std::optional<uint16_t> ClusterPort(const startup::EnvValues& values) {
  const auto value = startup::Lookup(values, "PGPORT");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Leading zeros are dropped so that the length test counts real digits: "0005432" becomes
  // "5432", and "000" becomes empty and yields port 0. More than five digits are refused before
  // parsing, and 65536 by the range test after it.
  const std::string_view significant = TrimLeft(digits, "0");
  if (significant.size() > 5) return std::nullopt;
  const auto number = significant.empty() ? std::optional<uint64_t>(0) : ParseUint(significant);
  if (!number || *number > 65535) return std::nullopt;
  return static_cast<uint16_t>(*number);
}

std::optional<uint32_t> PostmasterPid(std::string_view text) {
  std::string_view line = Trim(FirstLine(text));
  if (line.starts_with('+')) line.remove_prefix(1);
  // A sign other than one "+", or any text beside the digits, makes the pid invalid; 4294967296 is
  // refused below, as it does not fit 32 bits.
  if (line.empty() || line.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto pid = ParseUint(line);
  if (!pid || *pid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*pid);
}

void StopCluster(const Context& ctx, const startup::PgPaths& pg) {
  process::ShellCommand command = PgToolCommand(pg, "pg_ctl");
  for (const char* arg : {"-D"}) command.Argv.emplace_back(arg);
  command.Argv.push_back(pg.DataDir);
  // Fast mode ends the clients' sessions without waiting for them to leave. pg_ctl waits up to 30
  // seconds for the server to go, well inside the limit of RunPgTool.
  for (const char* arg : {"-m", "fast", "-w", "-t", "30", "stop"}) command.Argv.emplace_back(arg);
  if (Status stopped = RunPgTool(ctx, command, "pg_ctl stop", pg.SetupLogFile); !stopped) {
    frame::Warn(DbLogTarget(), fmt::format("[Db] {}", stopped.error().Message()));
  }
}

void StopClusterServer(const Context& ctx, const startup::PgPaths& pg, uint32_t pid) {
  const auto lock = os::ReadFile(path::Join(pg.DataDir, "postmaster.pid"));
  // The pids are compared because the lock file may be left over from another server. A file
  // without a valid pid never matches.
  if (lock && PostmasterPid(*lock) == pid) {
    StopCluster(ctx, pg);
    return;
  }
  frame::Info(
      DbLogTarget(),
      fmt::format("[Db] The database server (pid {}) is still starting; asking it to stop once it is up",
                  pid));
  process::ShellCommand command = PgToolCommand(pg, "pg_ctl");
  // INT is the signal by which PostgreSQL shuts down in fast mode. "pg_ctl kill" only sends it, so
  // this path returns without waiting for the server to end.
  for (const std::string& arg : {std::string("kill"), std::string("INT"), std::to_string(pid)}) {
    command.Argv.push_back(arg);
  }
  if (Status asked = RunPgTool(ctx, command, "pg_ctl kill", pg.SetupLogFile); !asked) {
    frame::Warn(DbLogTarget(), fmt::format("[Db] {}", asked.error().Message()));
  }
}

}  // namespace qv::database
