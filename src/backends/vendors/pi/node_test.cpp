/*
 * Checks the Node.js requirement against a shell script that poses as node, in a folder that is
 * the whole PATH. A test that does not write the script therefore has no node at all, whatever the
 * machine has installed.
 */
#include "backends/vendors/pi/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::vendors {
namespace {

using ::testing::HasSubstr;

// A PATH whose only node prints `version`, or that has none.
class PiNodeUnixTest : public ::testing::Test {
 protected:
  void NodePrints(std::string_view version) {
    dir_.Write("node", fmt::format("#!/bin/sh\necho {}\n", version), 0755);
  }

  // Declared before path_, which reads its path. Destruction runs the other way round, so PATH is
  // restored before the folder goes.
  test::TempDir dir_;
  test::ScopedEnv path_{"PATH", dir_.Path()};
};

TEST_F(PiNodeUnixTest, ANodeTooOldForPiIsNamedWithTheOneItNeeds) {
  NodePrints("v20.20.2");
  EXPECT_EQ(NodeVersion(Context::Background()), "v20.20.2");
  const Status checked = CheckNodeForPi(Context::Background());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message(),
            "Pi needs Node.js 22.19 or newer, and the node on the worker's PATH is v20.20.2");
}

TEST_F(PiNodeUnixTest, ANewEnoughNodePasses) {
  // Exactly the least version, so this pins that the comparison includes equality.
  NodePrints("v22.19.0");
  EXPECT_OK(CheckNodeForPi(Context::Background()));
}

TEST_F(PiNodeUnixTest, NoNodeIsSaid) {
  const Status checked = CheckNodeForPi(Context::Background());
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().Message(), HasSubstr("found no node on the worker's PATH"));
}

}  // namespace
}  // namespace qv::vendors
