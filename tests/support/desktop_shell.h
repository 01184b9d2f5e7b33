#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "os/file.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/temp_dir.h"
#include "support/user_desktop.h"

namespace qv::test {

// The shell's own log in the state root `root`, its earlier files first: a line that it wrote stays counted
// once the file that held it has moved on.
std::string ShellLog(std::string_view root);

// Lays the built desktop program out in the folder "app" of `dir`, as an installed copy has it, with its
// runtime to come in "app/runtime": the program's path.
std::string InstallDesktopProgram(const TempDir& dir);
// That program started in `dir` as its user starts it, with a real window on `desktop`.
std::unique_ptr<Daemon> StartInstalledDesktop(const TempDir& dir, const UserDesktop& desktop);

// The .env of a shell beside a console installation's database, so that it makes no cluster of its own, with
// the services on the given ports and a speech model host on this machine that has nothing.
std::string ConsoleDatabaseEnv(int web_port, int worker_port);

// The children that a children.lock file's text records, by kind.
std::map<std::string, proc::Pid> RecordedChildren(std::string_view lock);

// The built desktop shell as an unprivileged user (PostgreSQL's initdb refuses root): run by root, as nobody,
// and run by anyone else, as that user. It has a home of its own and a runtime of the real worker, the real
// admin tool and the dashboard's stand-in under Node.js, beside PostgreSQL from PG_BIN_DIR. Its .env keeps
// everything on this machine, and an updater has left the queue paused. One runs at a time on the machine.
// Unix only: the user is switched with setpriv.
class DesktopOwnServices {
 public:
  DesktopOwnServices();

  // PostgreSQL's programs are looked for in `pg_bin`, by default PG_BIN_DIR. On `desktop` it has a window.
  std::unique_ptr<Daemon> Start(std::string pg_bin = {}, const UserDesktop* desktop = nullptr) const;
  // The user's home, and the start of the command line that runs a program as that user: empty when the
  // tests' own user is the shell's.
  std::string Home() const { return dir_.Path("home"); }
  static std::vector<std::string> AsUser();
  // Whether the shell runs as a user other than the tests' own.
  static bool SwitchesUser();
  // Makes a file or folder, with all it holds, the shell's user's.
  static void GiveToUser(const std::string& path);
  // A folder for the test's own files, outside the shell's home.
  std::string Scratch(std::string_view name) const { return dir_.Path(name); }
  // A folder of PostgreSQL's programs that pass on to those of PG_BIN_DIR, but for `name`, which runs
  // `script`: `folder` of the scratch space, which may be the runtime's "app/runtime/pgsql/bin". Scripts, not
  // links, so that the folder is taken as it stands; the shell's user sees into it.
  std::string PgProgramsBut(std::string_view name, std::string_view script,
                            std::string_view folder = "pg/bin") const;
  // Writes a file under the state root that belongs to the shell's user.
  void Give(std::string_view name, std::string_view content) const;

  int WorkerPort() const { return worker_port_; }
  // A path in the state root.
  std::string Root(std::string_view name = {}) const;
  std::string Read(std::string_view name) const;
  std::string Log() const { return ShellLog(Root()); }
  // Every log of the state root, after the shell's own output.
  std::string AllLogs(const Daemon& shell) const;

  // The children recorded in children.lock by kind, once all three are there; fewer when they never are.
  std::map<std::string, proc::Pid> Children() const;
  // Whether the line shows in desktop.log more than `after` times, within three minutes. A shell that has
  // ended writes no more: the wait then ends at once, with a failure that says so and shows the log.
  testing::AssertionResult Logged(const Daemon& shell, std::string_view line, size_t after = 0) const;
  // As above, for a shell that started itself again, by its pid.
  testing::AssertionResult Logged(proc::Pid shell, std::string_view line, size_t after = 0) const;
  // The token as the admin tool reads it from the shell's secrets store.
  std::string Token() const;

  static size_t Count(std::string_view text, std::string_view part);

 private:
  // `ending` says how the shell ended, or nothing while it runs.
  testing::AssertionResult AwaitLogged(const std::function<std::optional<std::string>()>& ending,
                                       std::string_view line, size_t after) const;

  // Held for the fixture's life: two shells that make their clusters side by side could both find the same
  // port free for PostgreSQL, and one would then reach the other's server.
  os::File cluster_lock_;
  TempDir dir_;
  int worker_port_;
};

}  // namespace qv::test
