/*
 * Pins down the .env reader from raw bytes to settings: the line grammar, whole files with their
 * warnings, then the port, database URL and shortening helpers. The tests of the port and URL
 * helpers build their values by hand, so they bypass the parser and can hold text it would have
 * trimmed. Warnings are mostly compared as full sentences, so a change of wording in the reader
 * has to be made here too.
 */
#include "desktop/startup/env.h"

#include <string>
#include <vector>

#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::startup {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

TEST(StartupEnvTest, ParsesTheLineGrammar) {
  const ParsedEnv parsed = ParseEnvText(
      "\xEF\xBB\xBF# comment\r\n"
      "export A=1\r\n"
      "  B = 2  \n"
      "C=b # c\n"
      "D=\n"
      "E=\"  inner  \"\n"
      "F='x'\n"
      "G=\"mixed'\n"
      "H=\"\n"
      "I=b=c\n"
      "export\tJ=1\n"
      "word\n"
      "=empty\n"
      "a-b=1\n"
      "\xC3\xA9=1\n"
      "A=last\n");
  EXPECT_THAT(parsed.Values, ElementsAre(Pair("A", "last"), Pair("B", "2"), Pair("C", "b # c"), Pair("D", ""),
                                         Pair("E", "  inner  "), Pair("F", "x"), Pair("G", "\"mixed'"),
                                         Pair("H", "\""), Pair("I", "b=c")));
  EXPECT_THAT(parsed.Warnings,
              ElementsAre("line 11: the name before = may use only letters, digits and _; ignored",
                          "line 12 is not KEY=value; ignored",
                          "line 13: the name before = may use only letters, digits and _; ignored",
                          "line 14: the name before = may use only letters, digits and _; ignored",
                          "line 15: the name before = may use only letters, digits and _; ignored"));
}

TEST(StartupEnvTest, ReadsFilesAndNamesThemInWarnings) {
  const qv::test::TempDir dir;
  const std::string missing = dir.Path() + "/missing.env";
  EXPECT_THAT(ReadEnvFile(missing).Values, IsEmpty());
  EXPECT_THAT(ReadEnvFile(missing).Warnings, IsEmpty());

  // The lone byte E9 is not UTF-8. It becomes U+FFFD, the three bytes EF BF BD, and the encoding
  // warning precedes those about lines.
  const std::string latin = dir.Write("latin.env", "NAME=caf\xE9\nbad line\n");
  const EnvFile file = ReadEnvFile(latin);
  EXPECT_THAT(file.Values, ElementsAre(Pair("NAME", "caf\xEF\xBF\xBD")));
  EXPECT_THAT(
      file.Warnings,
      ElementsAre(latin + " is not saved as UTF-8; characters outside ASCII may be wrong — save it as UTF-8",
                  latin + " line 2 is not KEY=value; ignored"));

  // A folder in the file's place cannot be read.
  const EnvFile folder = ReadEnvFile(dir.Path());
  // The middle of this sentence is the system's own error text, so just its two ends are compared.
  ASSERT_EQ(folder.Warnings.size(), 1U);
  EXPECT_THAT(folder.Warnings[0], testing::StartsWith(dir.Path() + " cannot be read ("));
  EXPECT_THAT(folder.Warnings[0], testing::EndsWith("); its settings are not applied"));

  // An empty PGPORT still counts as set; presence decides, not the value.
  EXPECT_TRUE(ReadClusterEnv(dir.Write("pg.env", "PGPORT=\nDATABASE_URL=x\n")).has_value());
  EXPECT_FALSE(ReadClusterEnv(dir.Write("nopg.env", "DATABASE_URL=x\n")).has_value());
}

TEST(StartupEnvTest, PortsTakeDefaultsWithWarnings) {
  struct Case {
    std::string Value;
    uint16_t Port;
    bool Warns;
  };
  // "03200" reads as decimal 3200, which differs from the fallback and so shows that it was
  // parsed. 65536 is one past the largest uint16_t, and a wrap-around would give 0.
  for (const Case& c : std::vector<Case>{{"", 8000, false},
                                         {"  ", 8000, false},
                                         {"+9000", 9000, false},
                                         {"03200", 3200, false},
                                         {"0", 8000, true},
                                         {"-5", 8000, true},
                                         {"65536", 8000, true},
                                         {"80a", 8000, true},
                                         {"+", 8000, true}}) {
    const PortSetting port = EnvPort({{"WORKER_PORT", c.Value}}, "WORKER_PORT", 8000);
    EXPECT_EQ(port.Port, c.Port) << c.Value;
    EXPECT_EQ(port.Warning.has_value(), c.Warns) << c.Value;
  }
  EXPECT_EQ(EnvPort({{"WORKER_PORT", "0"}}, "WORKER_PORT", 8000).Warning,
            "WORKER_PORT=0 in .env is not a port (1-65535); using 8000");
  // A long value is cut to 60 characters in the warning: 59 of its own and the ellipsis.
  const std::string long_value(100, 'x');
  EXPECT_EQ(EnvPort({{"WEB_PORT", long_value}}, "WEB_PORT", 3200).Warning,
            "WEB_PORT=" + std::string(59, 'x') + "… in .env is not a port (1-65535); using 3200");
}

TEST(StartupEnvTest, EqualPortsMoveTheWorker) {
  const ServicePorts both = ReadServicePorts({{"WEB_PORT", "3300"}, {"WORKER_PORT", "3300"}});
  EXPECT_EQ(both.WebPort, 3300);
  EXPECT_EQ(both.WorkerPort, 8000);
  EXPECT_THAT(both.Warnings,
              ElementsAre("WEB_PORT and WORKER_PORT in .env are both 3300; the worker uses 8000"));
  // Here the web port takes the worker's default, 8000, so the worker moves to the web default,
  // 3200.
  const ServicePorts web_only = ReadServicePorts({{"WEB_PORT", "8000"}});
  EXPECT_EQ(web_only.WebPort, 8000);
  EXPECT_EQ(web_only.WorkerPort, 3200);
  const ServicePorts defaults = ReadServicePorts({{"WEB_PORT", ""}});
  EXPECT_EQ(defaults.WebPort, 3200);
  EXPECT_EQ(defaults.WorkerPort, 8000);
  EXPECT_THAT(defaults.Warnings, IsEmpty());
}

TEST(StartupEnvTest, FallbackDatabaseUrlOnlyWhenTheSharedFileHasNone) {
  const EnvValues cluster{{"DATABASE_URL", "postgresql://c"}};
  EXPECT_EQ(FallbackDatabaseUrl({}, cluster), "postgresql://c");
  EXPECT_EQ(FallbackDatabaseUrl({{"DATABASE_URL", ""}}, cluster), "postgresql://c");
  // A blank URL is not an empty one: the single space counts as set and blocks the fallback.
  EXPECT_EQ(FallbackDatabaseUrl({{"DATABASE_URL", " "}}, cluster), std::nullopt);
  EXPECT_EQ(FallbackDatabaseUrl({}, {{"DATABASE_URL", ""}}), std::nullopt);
}

// "héllo" is five characters but six bytes, so counting bytes would cut it at limit 5. Limit 0
// leaves no room even for the ellipsis.
TEST(StartupEnvTest, ShortenTextCountsCharacters) {
  EXPECT_EQ(ShortenText("héllo", 5), "héllo");
  EXPECT_EQ(ShortenText("héllo", 4), "hél…");
  EXPECT_EQ(ShortenText("héllo", 1), "…");
  EXPECT_EQ(ShortenText("héllo", 0), "");
}

}  // namespace
}  // namespace qv::startup
