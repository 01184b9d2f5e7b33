#include "setup/db_probe.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "support/matchers.h"

namespace qv::setup {
namespace {

TEST(DBProbeTest, TheStoredPasswordGoesOnlyToTheConfiguredServer) {
  const test::ScopedConfig config(
      {{"PGPASSWORD", "stored"}, {"DATABASE_URL", "postgresql+asyncpg://app@db.lan:6000/x"}});
  const std::pair<DBTestRequest, std::string> cases[] = {
      {{}, "stored"},
      {{.Host = " LocalHost "}, "stored"},
      {{.Host = "db.lan", .Port = 6000, .User = "app"}, "stored"},
      {{.Password = "typed"}, "typed"},
      {{.Host = "other"}, ""},
      {{.Host = "localhost,other"}, ""},
      {{.Port = 6000}, ""},
      {{.User = "app"}, ""},
      {{.DatabaseURL = "postgresql+asyncpg://app@db.lan:6000/y"}, "stored"},
      {{.DatabaseURL = "postgresql://quorvantelisk@[::1]/y"}, "stored"},
      {{.Password = "typed", .DatabaseURL = "postgresql://app@other/y"}, "typed"},
      {{.Password = "typed", .DatabaseURL = "postgresql://app:own@db.lan:6000/y"}, "own"},
      {{.DatabaseURL = "postgresql://app@db.lan:6000/y?host=other"}, ""},
      {{.DatabaseURL = "postgresql://app@db.lan:6000/y?hostaddr=10.0.0.9"}, ""},
      {{.DatabaseURL = "postgresql://app@db.lan:6000/y?port=6001"}, ""},
      {{.DatabaseURL = "postgresql://app@db.lan:6000/y?user=other"}, ""},
      {{.DatabaseURL = "postgresql://app@db.lan:6000/y?service=other"}, ""},
  };
  for (const auto& [request, password] : cases) {
    EXPECT_EQ(test::Must(ProbeConfig(request)).Get("password"), password) << json::Encode(request);
  }
}

}  // namespace
}  // namespace qv::setup
