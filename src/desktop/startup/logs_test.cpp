/*
 * Checks that 750 ms are cut, not rounded up into 1 March, and that five seconds before 1970 read
 * as 1970.
 */
#include "desktop/startup/logs.h"

#include <string>
#include <vector>

#include "base/time.h"
#include "support/matchers.h"

namespace qv::startup {
namespace {

using qv::test::Must;

TEST(StartupLogsTest, UtcTextIsUtcInWholeSeconds) {
  const Time leap = Must(ParseRFC3339("2024-02-29T23:59:59.750Z"));
  EXPECT_EQ(UtcText(leap), "2024-02-29T23:59:59Z");
  EXPECT_EQ(UtcText(FromUnixSeconds(-5)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace qv::startup
