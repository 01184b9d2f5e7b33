/*
 * Checks the choice of a tool folder against shell scripts that print a made-up version, and the
 * child environment and TLS parsing against literal connection strings. The folder test steers the
 * search through PG_BIN_DIR and BUNDLED_PG_DIR, which are tried ahead of whatever PostgreSQL the
 * machine has. The environment test plants variables in this process first and then looks at what
 * PGEnv lets through.
 */
#include "backup/pgtools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::backup {
namespace {

using ::testing::HasSubstr;

// A folder of stand-ins that report `major` as their version.
std::string FakeTools(const test::TempDir& dir, std::string_view name, int major,
                      std::initializer_list<std::string_view> tools) {
  for (const std::string_view tool : tools) {
    // The script prints a line such as "pg_dump (PostgreSQL) 17.3", from which the probe reads 17.
    // It needs the executable mode, since the probe really runs it.
    dir.Write(fmt::format("{}/{}", name, tool),
              fmt::format("#!/bin/sh\necho '{} (PostgreSQL) {}.3'\n", tool, major), 0755);
  }
  return dir.Path(name);
}

TEST(BackupPGToolsUnixTest, PrefersTheServersOwnVersionThenTheNewest) {
  test::TempDir dir;
  test::ScopedConfig config;
  const std::string v17 = FakeTools(dir, "v17", 17, {"pg_dump", "pg_restore", "psql"});
  // The name ends in bin because the search appends that to BUNDLED_PG_DIR, which is set to the
  // parent below.
  const std::string v16 = FakeTools(dir, "pg/bin", 16, {"pg_dump", "pg_restore"});
  config.SetEnv("PG_BIN_DIR", v17);
  config.Set("BUNDLED_PG_DIR", dir.Path("pg"));

  // Version 17 would also do and comes first among the candidates, so this shows an exact match
  // beating the order.
  EXPECT_EQ(FindPGTools(Context::Background(), 16, {"pg_dump"})->Dir, v16);
  // Neither is 14, so the newer wins. (The distribution's own folders, older here, come last.)
  EXPECT_EQ(FindPGTools(Context::Background(), 14, {"pg_dump"})->Dir, v17);
  // The version 16 folder lacks psql, so a restore takes the other.
  EXPECT_EQ(FindPGTools(Context::Background(), 16, {"pg_restore", "psql"})->Dir, v17);

  // Both settings now lead to the same version 16 folder, which is too old for 17.
  config.SetEnv("PG_BIN_DIR", v16);
  const Result<PGTools> too_old = FindPGTools(Context::Background(), 17, {"pg_dump"});
  EXPECT_THAT(too_old.error().Message(),
              HasSubstr(fmt::format(
                  "no PostgreSQL client tools (pg_dump) of version 17 or newer were found; too old: "
                  "{} (v16)",
                  v16)));
  EXPECT_THAT(too_old.error().Message(),
              ::testing::EndsWith(" — install them or set PG_BIN_DIR to their folder"));
}

TEST(BackupPGToolsTest, EnvironmentCarriesOnlyTheConnection) {
  test::ScopedEnv env;
  // The URL below has no password, so a surviving PGPASSWORD could only come from here. The
  // lower-case names check that the filter ignores case.
  env.Set("PGPASSWORD", "leak");
  env.Set("PGSERVICE", "other");
  env.Set("pgpassfile", "/x");
  env.Set("database_url", "postgres://elsewhere");
  const proc::Env child = PGEnv("postgresql://app@db.example:6543/main?sslmode=require&sslrootcert=").value();
  EXPECT_EQ(child.Get("PGHOST"), "db.example");
  EXPECT_EQ(child.Get("PGPORT"), "6543");
  EXPECT_EQ(child.Get("PGUSER"), "app");
  EXPECT_EQ(child.Get("PGDATABASE"), "main");
  EXPECT_EQ(child.Get("PGAPPNAME"), "quorvantelisk-backup");
  EXPECT_EQ(child.Get("PGSSLMODE"), "require");
  for (const char* gone : {"PGPASSWORD", "PGSERVICE", "pgpassfile", "database_url", "PGSSLROOTCERT"}) {
    EXPECT_FALSE(child.Has(gone)) << gone;
  }
  // The percent-escape is decoded on the way: p%40ss arrives as p@ss.
  EXPECT_EQ(PGEnv("postgres://u:p%40ss@h/d")->Get("PGPASSWORD"), "p@ss");
  // Covers the keyword form with an upper-case keyword, both kinds of quote, and a host that is
  // not a TLS setting.
  EXPECT_EQ(SSLParams("host=h sslmode='verify-full' SSLKEY=\"/k\""),
            (std::map<std::string, std::string>{{"PGSSLKEY", "/k"}, {"PGSSLMODE", "verify-full"}}));
  EXPECT_THAT(PGEnv("postgres://h:notaport/d").error().Message(), HasSubstr("parse DATABASE_URL: "));
}

}  // namespace
}  // namespace qv::backup
