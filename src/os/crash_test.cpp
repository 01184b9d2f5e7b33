/*
 * Checks that escaped exceptions of standard and other types are described, and that the stack
 * leads to the throw.
 */
#include "os/crash.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/system.h"

namespace qv::os {
namespace {

using ::testing::HasSubstr;

// Position 99 lies past the text, so substr throws from library code; without inlining, this
// caller keeps a frame of its own to be found.
[[gnu::noinline]] size_t CutPastTheEnd(const std::string& text) { return text.substr(99).size(); }

TEST(CatchCrashTest, ReportsWhatWasThrown) {
  EXPECT_FALSE(CatchCrash([] {}));
  EXPECT_EQ(CatchCrash([] { throw std::runtime_error("boom"); }).value().What, "boom");
  EXPECT_EQ(CatchCrash([] { throw 7; }).value().What, "unknown exception");
}

TEST(CatchCrashTest, StackIsThatOfTheThrowAlsoInsideTheStandardLibrary) {
  const auto crash = CatchCrash([] { ADD_FAILURE() << CutPastTheEnd("short"); });
  ASSERT_TRUE(crash);
  EXPECT_THAT(crash->Stack, HasSubstr(kWindows ? "[+0x" : "CutPastTheEnd"));
}

}  // namespace
}  // namespace qv::os
