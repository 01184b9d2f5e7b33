#include "support/cluster.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/source_path.h"

namespace qv::test {
namespace {

// The script needs more of the system's tools than a test's own PATH holds.
Result<std::string> Control(std::string_view action, const TempDir& dir, std::vector<std::string> more = {}) {
  std::vector<std::string> argv{"/usr/bin/env", "PATH=/usr/bin:/bin", SourcePath("scripts/cluster"),
                                std::string(action), dir.Path()};
  std::ranges::move(more, std::back_inserter(argv));
  const proc::Output ran = TRY(proc::Run(Context::Background(), argv));
  if (ran.ExitCode != 0) return Errorf("cluster {}: {}", action, ran.Stderr);
  return std::string(Trim(ran.Stdout));
}

}  // namespace

// The port is one that this program claims, as the workers' are: the script's own pick is free only when it
// looks, and the many clusters that start at once beside other test programs could be handed the same one.
Cluster::Cluster(const std::vector<std::string>& socket_folders) {
  Must(Control("init", dir_, {std::to_string(FreePort())}));
  if (!socket_folders.empty()) {
    // The last line of a setting wins.
    Must(os::AppendFile(dir_.Path("data/postgresql.conf"),
                        fmt::format("unix_socket_directories = '{}'\n", fmt::join(socket_folders, ","))));
  }
  url_ = Must(Control("url", dir_));
  Start();
}

Cluster::~Cluster() { EXPECT_OK(Control("stop", dir_)); }

void Cluster::Start() const { Must(Control("start", dir_)); }

void Cluster::Stop() const { Must(Control("stop", dir_)); }

void Cluster::Restart() const { Must(Control("restart", dir_)); }

void OpenDatabase(bool own_server, std::optional<Cluster>& server, std::optional<Database>& db) {
  ScopedEnv env;
  if (own_server) env.Set("QUORVANTELISK_TEST_DATABASE_URL", server.emplace().URL());
  db.emplace();
}

}  // namespace qv::test
