/*
 * Lays out an installed desktop program with its runtime in a temporary folder, starts it there
 * and reads back what it did from its log, its children.lock and its secrets store. Constructing
 * DesktopOwnServices takes a lock shared by the whole machine, then fills the home and hands it to
 * the shell's user, so Start() finds everything in place. The shell is another process, so
 * Children() and the Logged() overloads poll its files until a limit passes.
 */
#include "support/desktop_shell.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/elevation.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/filelock/filelock.h"
#include "support/accounts.h"
#include "support/eventually.h"
#include "support/http_fake.h"
#include "support/isolation.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/source_path.h"

namespace qv::test {
namespace {

// Returns the lock file already locked. The caller must keep the returned file for as long as it
// needs the lock.
os::File ClusterLock() {
  const std::string lock = path::Join(ClaimsFolder(), "desktop-private-cluster");
  // The umask can take bits off the 0666 given here, hence the chmod that follows. That chmod
  // fails on a file of another user, which does no harm.
  os::File file = Must(os::File::Open(lock, os::Access::kWrite, os::Creation::kOpenOrCreate, 0666));
  // As with the ports' claims, the next user of the machine must be able to take it.
  os::Chmod(lock, 0666).Ignore();
  // This try does not block, so the two messages below appear only when there is a real wait.
  if (Must(file.TryLock())) return file;
  // Another run of the tests on this machine has a shell on its own cluster. The wait counts in this test's
  // time limit, so a test that runs out while it waits says so.
  const auto began = std::chrono::steady_clock::now();
  std::cerr << fmt::format("Waiting for {}: a desktop shell of another test on this machine holds it\n", lock)
            << std::flush;
  Must(filelock::ExclusiveContext(Context::Background(), file));
  std::cerr << fmt::format(
      "Took {} after {} s\n", lock,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count());
  return file;
}

}  // namespace

std::string ShellLog(std::string_view root) {
  const std::string file = path::Join(root, "logs/desktop.log");
  std::string log;
  // A higher number is an older file, so the order is desktop.log.9 down to desktop.log.1 and then
  // desktop.log itself. A file that does not exist adds nothing.
  for (int n = 9; n >= 1; --n) log += os::ReadFile(fmt::format("{}.{}", file, n)).value_or("");
  return log + os::ReadFile(file).value_or("");
}

std::string InstallDesktopProgram(const TempDir& dir) {
  const std::string program = path::Join(dir.Mkdir("app"), "quorvantelisk-desktop");
  Must(os::CopyFileTo(ProgramPath("quorvantelisk-desktop"), program));
  // Everyone may read and execute it, since the shell may run as another user than the one who
  // made the copy.
  Must(os::Chmod(program, 0755));
  return program;
}

// InstallDesktopProgram(dir) must have run before, as this starts the program from the path that
// it fills.
std::unique_ptr<Daemon> StartInstalledDesktop(const TempDir& dir, const UserDesktop& desktop) {
  return std::make_unique<Daemon>(os::Command{.Argv = {dir.Path("app/quorvantelisk-desktop")},
                                              .WorkDir = dir.Path(),
                                              .Env = desktop.WindowEnv(),
                                              .EndsWithParent = true});
}

std::string ConsoleDatabaseEnv(int web_port, int worker_port) {
  return fmt::format(
      "DATABASE_URL=postgres://quorvantelisk@127.0.0.1:1/none\nWEB_PORT={}\nWORKER_PORT={}\n"
      "DICTATION_MODEL_BASE_URL={}\n",
      web_port, worker_port, UnreachableURL());
}

// A line "worker 4242" gives the entry worker with pid 4242. Comment lines and lines with fewer
// than two fields are skipped, and a later line of the same kind replaces an earlier one.
std::map<std::string, proc::Pid> RecordedChildren(std::string_view lock) {
  std::map<std::string, proc::Pid> pids;
  for (const std::string_view line : Split(lock, "\n")) {
    const std::vector<std::string_view> fields = Split(line, " ");
    if (fields.size() >= 2 && !line.starts_with('#')) {
      // std::stoul throws if the second field does not begin with a number.
      pids[std::string(fields[0])] = static_cast<proc::Pid>(std::stoul(std::string(fields[1])));
    }
  }
  return pids;
}

// Members are initialized in the order of their declaration: the lock comes before the folder and
// the port, and is released after the folder is gone.
DesktopOwnServices::DesktopOwnServices() : cluster_lock_(ClusterLock()), worker_port_(FreePort()) {
  // The shell's user must be able to pass through this folder to reach the program and its home.
  Must(os::Chmod(dir_.Path(), 0755));
  InstallDesktopProgram(dir_);
  dir_.Mkdir("app/runtime/bin");
  dir_.Mkdir("app/runtime/node");
  dir_.Mkdir("app/runtime/apps");
  for (const std::string_view program : {"quorvantelisk-worker", "quorvantelisk-admin"}) {
    Must(os::Symlink(ProgramPath(program), dir_.Path(fmt::format("app/runtime/bin/{}", program))));
  }
  Must(os::Symlink(SystemTool("node"), dir_.Path("app/runtime/node/node")));
  Must(os::Symlink(SourcePath("apps/web"), dir_.Path("app/runtime/apps/web")));
  // The speech model too stays on this machine: its download finds nothing.
  dir_.Write("home/.quorvantelisk/.env",
             fmt::format("WEB_PORT={}\nWORKER_PORT={}\nAGENT_CLI_AUTO_INSTALL=false\n"
                         "TELEGRAM_API_BASE=http://127.0.0.1:9/\nUPDATE_MANIFEST_URL=http://127.0.0.1:9/\n"
                         "DICTATION_MODEL_BASE_URL={}\n",
                         FreePort(), worker_port_, UnreachableURL()));
  dir_.Write("home/.quorvantelisk/run/paused_by_updater", "");
  // This has to follow the writes: what root creates belongs to root, and the shell could not
  // change it.
  GiveToUser(dir_.Path("home"));
}

bool DesktopOwnServices::SwitchesUser() { return os::IsElevated(); }

// Start() puts this list in front of the program's path, so an empty one leaves the plain command.
std::vector<std::string> DesktopOwnServices::AsUser() {
  if (!SwitchesUser()) return {};
  // PostgreSQL's initdb refuses root, so root runs the shell as an ordinary user.
  return AsAccount(kOrdinaryUser);
}

void DesktopOwnServices::GiveToUser(const std::string& path) {
  if (!SwitchesUser()) return;
  Must(proc::Run(
      Context::Background(),
      {SystemTool("chown"), "-R", fmt::format("{}:{}", kOrdinaryUser.User, kOrdinaryUser.Group), path}));
}

std::unique_ptr<Daemon> DesktopOwnServices::Start(std::string pg_bin, const UserDesktop* desktop) const {
  const char* from_env = std::getenv("PG_BIN_DIR");
  // A `pg_bin` argument wins over the variable. The null check is needed because a std::string
  // cannot be made from a null pointer.
  const std::string pg = !pg_bin.empty() ? pg_bin : from_env != nullptr ? from_env : "";
  std::vector<std::string> argv = AsUser();
  argv.push_back(dir_.Path("app/quorvantelisk-desktop"));
  std::vector<std::string> env =
      desktop ? desktop->WindowEnv() : std::vector<std::string>{"HOME=" + Home(), "PATH=/usr/bin:/bin"};
  env.push_back("PG_BIN_DIR=" + pg);
  return std::make_unique<Daemon>(os::Command{.Argv = argv, .WorkDir = dir_.Path(), .Env = env});
}

std::string DesktopOwnServices::PgProgramsBut(std::string_view name, std::string_view script,
                                              std::string_view folder) const {
  const char* pg = std::getenv("PG_BIN_DIR");
  // The scripts that pass on need a real folder to point to, so there is no fallback here as there
  // is in Start().
  if (pg == nullptr) throw std::runtime_error("PG_BIN_DIR is not set");
  const std::string bin = dir_.Path(folder);
  Must(os::MkdirAll(bin));
  // The parent needs the mode too, "pg" in the case of "pg/bin": a user who cannot enter it cannot
  // reach the programs inside.
  Must(os::Chmod(path::Dir(bin), 0755));
  Must(os::Chmod(bin, 0755));
  for (const std::string_view program : {"initdb", "postgres", "pg_ctl", "psql", "pg_config"}) {
    // With `name` "initdb", bin/initdb holds `script` as given, so it needs its own "#!" line, and
    // bin/postgres runs the real one. The exec lets the real program take over the script's
    // process, so a pid or a signal meant for it reaches it, and the quoted "$@" keeps arguments
    // with spaces whole.
    const std::string text = program == name
                                 ? std::string(script)
                                 : fmt::format("#!/bin/sh\nexec {} \"$@\"\n", path::Join(pg, program));
    Must(os::WriteFile(path::Join(bin, program), text));
    Must(os::Chmod(path::Join(bin, program), 0755));
  }
  return bin;
}

void DesktopOwnServices::Give(std::string_view name, std::string_view content) const {
  dir_.Write(path::Join("home/.quorvantelisk", name), content);
  // The whole home changes hands again, so that folders created on the way to the file do as well.
  GiveToUser(dir_.Path("home"));
}

std::string DesktopOwnServices::Root(std::string_view name) const {
  return dir_.Path(path::Join("home/.quorvantelisk", name));
}

std::string DesktopOwnServices::Read(std::string_view name) const {
  // A missing file reads as empty, which lets the polling methods start before the shell has
  // written it.
  return os::ReadFile(Root(name)).value_or("");
}

std::string DesktopOwnServices::AllLogs(const Daemon& shell) const {
  std::string logs = shell.Output();
  for (const os::DirEntry& entry : os::ReadDir(Root("logs")).value_or(std::vector<os::DirEntry>())) {
    logs += Read(path::Join("logs", entry.Name));
  }
  return logs;
}

std::map<std::string, proc::Pid> DesktopOwnServices::Children() const {
  std::map<std::string, proc::Pid> pids;
  (void)Eventually(
      [&] {
        // Each look replaces the map, so after a time-out the caller gets what the last look
        // found.
        pids = RecordedChildren(Read("run/children.lock"));
        return pids.size() == 3;
      },
      180s);
  return pids;
}

testing::AssertionResult DesktopOwnServices::Logged(const Daemon& shell, std::string_view line,
                                                    size_t after) const {
  return AwaitLogged(
      [&]() -> std::optional<std::string> {
        if (shell.Running()) return std::nullopt;
        return shell.Ending();
      },
      line, after);
}

// For a process known only by its pid there is no Daemon to ask, so the message can say that it
// ended but not how.
testing::AssertionResult DesktopOwnServices::Logged(proc::Pid shell, std::string_view line,
                                                    size_t after) const {
  return AwaitLogged(
      [shell]() -> std::optional<std::string> {
        if (proc::Alive(shell)) return std::nullopt;
        return fmt::format("(pid {}) has ended", shell);
      },
      line, after);
}

testing::AssertionResult DesktopOwnServices::AwaitLogged(
    const std::function<std::optional<std::string>()>& ending, std::string_view line, size_t after) const {
  // With `after` 1 the line must be there twice, which is how a test waits for a line to come
  // again.
  const auto shown = [&] { return Count(Log(), line) > after; };
  std::optional<std::string> ended;
  // Once the shell has ended its log is whole, so one more look settles it.
  if (Eventually([&] { return shown() || (ended = ending()).has_value(); }, 180s) && !ended) {
    return testing::AssertionSuccess();
  }
  // The shell can write the line and end between the two halves of the condition above: shown()
  // was still false, ending() then has a value. Without this second look such a line would count
  // as missing.
  if (shown()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << fmt::format(
             "desktop.log did not show \"{}\" more than {} time(s): the shell {}\n{}\n", line, after,
             ended ? *ended : "still runs after 180s", Log());
}

std::string DesktopOwnServices::Token() const {
  const proc::Output shown = Must(
      proc::Run(Context::Background(),
                {ProgramPath("quorvantelisk-admin"), "vault", "get", "global/INTERNAL_API_TOKEN", "--reveal"},
                {.Env = proc::Env{{"HOME", dir_.Path("home")},
                                  {"PATH", "/usr/bin:/bin"},
                                  {"QUORVANTELISK_ROOT", Root()},
                                  {"VAULT_FILE", Root("vault.json.enc")},
                                  {"VAULT_KEY_FILE", Root("vault.key")}},
                 .DiscardStderr = true}));
  // A tool that exits with an error gives an empty string instead of a throw, so a caller can ask
  // again later.
  return shown.ExitCode == 0 ? std::string(Trim(shown.Stdout)) : std::string();
}

size_t DesktopOwnServices::Count(std::string_view text, std::string_view part) {
  size_t count = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" is found twice
  // in "aaa".
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace qv::test
