#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "os/process.h"
#include "platform/proc/proc.h"

namespace qv::proc {
namespace {

// Gives the size of the log with the header in it.
Result<int64_t> AppendHeader(const std::string& log_path, std::string_view label) {
  TRY(os::MkdirAll(path::Dir(log_path)).Wrap("could not create the log directory"));
  os::File log = TRY(os::File::Append(log_path, os::kPrivateFile).Wrap("could not open {}", log_path));
  const Time now = Clock::System().Now();
  log.Write(fmt::format("\n=== {}  {} ===\n", FormatRFC3339(now, LocalOffset(now)), label)).Ignore();
  return log.Stat().value_or(os::FileInfo()).Size;
}

}  // namespace

Result<Detached> SpawnDetached(const Argv& argv, std::string_view work_dir, const std::string& log_path,
                               std::string_view label, const std::optional<Env>& env) {
  if (argv.empty()) return Errorf("SpawnDetached: empty argv");
  os::Command command{.Argv = argv, .WorkDir = std::string(work_dir)};
  if (env) command.Env = TRY(env->Entries());
  const int64_t offset = TRY(AppendHeader(log_path, Or(label, Join(argv, " "))));
  command.Argv.front() = LookPath(argv.front()).value_or(argv.front());
  const Pid pid = TRY(os::StartDetached(command, log_path));
  return Detached{.ID = pid, .LogOffset = offset};
}

}  // namespace qv::proc
