#include "knowledge/corpus/prepare.h"

#include <string>

#include <gtest/gtest.h>

#include "os/fs.h"
#include "platform/config/testing.h"
#include "support/database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::corpus {
namespace {

class PrepareRootTest : public ::testing::Test {
 protected:
  Result<std::string> Prepare(const json::Object& columns) const {
    return PrepareRoot(Context::Background(), db_.Pool(), log_.Logger(), db_.InsertRepo(columns));
  }

  test::ScopedConfig config_;
  test::LogCapture log_;
  test::Database db_;
  test::TempDir root_;
};

TEST_F(PrepareRootTest, ALocalRepositoryIsUsedInPlaceWhenItsFolderExists) {
  EXPECT_EQ(*Prepare({{"provider", "local"}, {"gitea_url", root_.Path()}}), root_.Path());
  EXPECT_EQ(Prepare({{"provider", "Local "}, {"gitea_url", root_.Path("gone")}}).error().Message(),
            "local repo root not available on this worker");
}

TEST_F(PrepareRootTest, AHostedRepositoryNeedsACloneURLAndAResolvableToken) {
  EXPECT_EQ(Prepare({{"provider", "gitea"}}).error().Message(), "repository clone URL is not configured");
  const std::string unreachable = "http://127.0.0.1:9/unreachable.git";
  EXPECT_EQ(Prepare({{"provider", "gitea"}, {"clone_url", unreachable}, {"gitea_token", "vault:NOPE"}})
                .error()
                .Message(),
            "repository access token reference cannot be resolved");
  EXPECT_FALSE(os::Exists(config::Current()->WorktreeRoot() + "/.bare")) << "no git command ran";
  EXPECT_EQ(PrepareRoot(Context::Background(), db_.Pool(), log_.Logger(), 999999).error().Message(),
            "could not load repository for indexing");
}

}  // namespace
}  // namespace qv::corpus
