#include "desktop/startup/logs.h"

#include <string>
#include <vector>

#include "base/time.h"
#include "support/matchers.h"

namespace qv::startup {
namespace {

using qv::test::Must;

TEST(StartupLogsTest, RedactsUrlPasswords) {
  struct Case {
    std::string In;
    std::string Out;
  };
  for (const Case& c : std::vector<Case>{
           {"postgresql://quorvantelisk:s3cret@127.0.0.1:5432/db",
            "postgresql://quorvantelisk:[redacted]@127.0.0.1:5432/db"},
           {"postgresql://user@host:5432/db", "postgresql://user@host:5432/db"},
           {"http://host:80/x", "http://host:80/x"},
           {"no url here", "no url here"},
           {"a://u:p@h b://v:q@i", "a://u:[redacted]@h b://v:[redacted]@i"},
           {"url='x://u:p@h' done", "url='x://u:[redacted]@h' done"},
           {"\"x://u:p@h\"", "\"x://u:[redacted]@h\""},
           // A password that holds "@" is masked whole.
           {"x://u:p@ss@word@host/db next", "x://u:[redacted]@host/db next"},
       }) {
    EXPECT_EQ(RedactUrlCredentials(c.In), c.Out) << c.In;
  }
}

TEST(StartupLogsTest, UtcTextIsUtcInWholeSeconds) {
  const Time leap = Must(ParseRFC3339("2024-02-29T23:59:59.750Z"));
  EXPECT_EQ(UtcText(leap), "2024-02-29T23:59:59Z");
  EXPECT_EQ(UtcText(FromUnixSeconds(-5)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace qv::startup
