#include "platform/artifactpath/artifactpath.h"

#include <string>

#include "support/matchers.h"

namespace qv::artifactpath {
namespace {

using test::FailsWith;
using testing::EndsWith;

TEST(ArtifactPathTest, AcceptsOrdinaryRelativePaths) {
  for (const char* path :
       {"notes/plan.md", "a..b/x", ".envrc", "environment.txt", "my.keys", "a.key/readme"}) {
    EXPECT_OK(Check(path)) << path;
  }
}

TEST(ArtifactPathTest, RefusesPathsThatLeaveTheWorkingDirectory) {
  EXPECT_THAT(Check(" \t"), FailsWith("path is required"));
  for (const char* path : {"/etc/x", R"(\\server\share\x)", "C:x", " c:/x"}) {
    EXPECT_THAT(Check(path), FailsWith(EndsWith("\" must be relative to your working directory"))) << path;
  }
  EXPECT_THAT(Check(R"(a\../.env)"), FailsWith(R"(path "a\\../.env" must not contain ..)"));
}

TEST(ArtifactPathTest, RefusesCredentials) {
  for (const std::string path : {"keys/server.PEM", R"(dir\.SSH\config)", "app/.env.local", " .env ", ".env/",
                                 ".env/.", "id_ed25519.pub", "x/.git-credentials", "backup.kdbx"}) {
    EXPECT_THAT(Check(path), FailsWith(path + " looks like a credentials file and cannot be filed"));
  }
}

}  // namespace
}  // namespace qv::artifactpath
