/*
 * Starts a worker with its presets and, once the log reports the registration, checks that one is
 * enabled, passed its scan and is readable without a token.
 */
#include <gtest/gtest.h>

#include "support/worker.h"

namespace qv::test {
namespace {

TEST(SkillsTest, TheShippedPresetsAreRegisteredAtStart) {
  Worker worker({.WithPresets = true});
  worker.AwaitLog("skills registered");
  EXPECT_EQ(worker.DB().Count("skills WHERE name = 'task-verify' AND enabled AND scan_status = 'ok'"), 1);
  EXPECT_EQ(worker.Api().WithoutToken().Get("/internal/skills/task-verify").JSON()["skill"]["source"],
            "preset");
}

}  // namespace
}  // namespace qv::test
