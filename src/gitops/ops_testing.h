#pragma once

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitops/ops.h"
#include "gitops/testing.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::gitops {

// The fixture of this package's own tests.
class OpsFixture : public ::testing::Test {
 protected:
  // The worktree of a task that starts from "main".
  test::GitRepo StartTask(const HostedRepo& repo, std::string_view key = "AB-1") {
    const CheckoutRequest request{std::string(key), std::string(kFlowBranch), "main"};
    return test::GitRepo(test::Must(ops_.SetupTaskWorktree(ctx_, repo, request)).Path);
  }

  // A checkout in which git does not guess an identity from the machine.
  static test::GitRepo WithoutIdentity(test::GitRepo repo) {
    repo.Git({"config", "user.useConfigOnly", "true"});
    return repo;
  }

  static std::string Author(const test::GitRepo& repo, std::string ref = "HEAD") {
    return repo.Git({"log", "-1", "--format=%an <%ae>", ref});
  }

  static constexpr std::string_view kAgent = "Test Agent <agent@example.test>";

  const Context ctx_ = Context::Background();
  test::TempDir dir_;
  test::LogCapture log_;
  Ops ops_ = test::GitOps(dir_.Path(), log_.Logger());
};

}  // namespace qv::gitops
