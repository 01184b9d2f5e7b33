// The private database answers its probe only as the shell's user's own server: the tests' PostgreSQL runs as
// the ordinary user that the shell's side runs as, and the administrator is another user.

#include <string>

#include "base/path.h"
#include "desktop/link/http.h"
#include "desktop/process/posix/account_testing.h"
#include "os/elevation.h"
#include "os/fs.h"
#include "support/cluster.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::link {
namespace {

using qv::test::Must;

TEST(LinkHttpUnixTest, AServingPostgreSqlOfTheUserIsReadyAndAStoppedOrAnotherUsersIsNot) {
  const qv::test::Cluster cluster;
  const std::string& url = cluster.URL();
  const size_t host = url.find("@127.0.0.1:");
  ASSERT_NE(host, std::string::npos);
  const std::string port = url.substr(host + 11, url.find('/', host) - host - 11);
  const qv::test::TempDir dir;
  Must(os::Chmod(dir.Path(), 0755));
  startup::ShellContext shell;
  shell.Paths.Pg = startup::PgPaths{.EnvFile = path::Join(dir.Path(), "postgres.env")};
  Must(os::WriteFile(shell.Paths.Pg->EnvFile, "PGPORT=" + port + "\n"));
  Must(os::Chmod(shell.Paths.Pg->EnvFile, 0644));
  const auto probe = [&] {
    return ProbeService(Context::Background(), shell, supervisor::ChildKind::kDb) ? "ready" : "not ready";
  };
  EXPECT_EQ(process::test::RunAs(process::test::ShellUser(), probe), "ready");
  if (os::IsElevated()) EXPECT_EQ(std::string(probe()), "not ready");
  cluster.Stop();
  EXPECT_EQ(process::test::RunAs(process::test::ShellUser(), probe), "not ready");
}

}  // namespace
}  // namespace qv::link
