/*
 * Checks the settings code through its public functions, with a map in place of the process
 * environment and temporary files as env files. From builds the EnvLookup handed to EngineSetting
 * and ResolveSettings, so the results do not depend on the variables of the machine that runs the
 * tests.
 */
#include "dictation/engine/settings.h"

#include <gtest/gtest.h>

#include "os/system.h"
#include "support/temp_dir.h"

namespace qv::dictation::engine {
namespace {

EnvLookup From(std::map<std::string, std::string, std::less<>> values) {
  // The lookup owns its map, moved into the capture, so it stays valid after From returns.
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

constexpr std::string_view kHome = os::kWindows ? "USERPROFILE" : "HOME";

TEST(EngineSettingsTest, ReadsTheEnvFileLineByLine) {
  const qv::test::TempDir dir;
  // A is set twice to show that the last line wins, B carries a doubled export, and D and E have
  // quotes that do not form a pair. The opening byte order mark sits on a line without =, which is
  // skipped whole.
  const std::string path = dir.Write("stt.env",
                                     "\xEF\xBB\xBF# comment\r\n"
                                     "  A = 1  \n"
                                     "export export B=\"two words\"\n"
                                     "C='x'\n"
                                     "D=\"\n"
                                     "E=\"mixed'\n"
                                     "no equals sign\n"
                                     "  # F=hidden\n"
                                     "A=again\n");
  const EnvValues values = ReadEnvFile(path);
  EXPECT_EQ(values.at("A"), "again");
  EXPECT_EQ(values.at("B"), "two words");
  EXPECT_EQ(values.at("C"), "x");
  EXPECT_EQ(values.at("D"), "\"");
  EXPECT_EQ(values.at("E"), "\"mixed'");
  EXPECT_FALSE(values.contains("F"));
  EXPECT_TRUE(ReadEnvFile(dir.Path("missing.env")).empty());
  // The byte 0xFF occurs in no UTF-8 text, so the whole file is dropped, not just that line.
  EXPECT_TRUE(ReadEnvFile(dir.Write("bad.env", "A=\xff")).empty());
}

TEST(EngineSettingsTest, TheEnvironmentWinsUnlessBlank) {
  const EnvValues file{{"K", "from file"}, {"EMPTY", "  "}};
  EXPECT_EQ(EngineSetting("K", From({{"K", " from env "}}), file), " from env ");
  EXPECT_EQ(EngineSetting("K", From({{"K", "  "}}), file), "from file");
  EXPECT_EQ(EngineSetting("EMPTY", From({}), file), std::nullopt);
  // Keys are matched by case: k does not find K.
  EXPECT_EQ(EngineSetting("k", From({}), file), std::nullopt);
}

TEST(EngineSettingsTest, ResolvesPortHomeAndIdleTime) {
  const qv::test::TempDir dir;
  const std::string env_file =
      dir.Write("stt.env", "DICTATION_LOCAL_PORT=+9001\nDICTATION_IDLE_UNLOAD_SECS=0\n");
  const auto settings = ResolveSettings(
      {.EnvFile = env_file}, From({{std::string(kHome), "/home/u"}, {"DICTATION_LANGUAGE", " De "}}));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->Port, 9001);
  EXPECT_EQ(settings->IdleUnloadSecs, 1U);
  EXPECT_EQ(settings->Language, " De ");
  EXPECT_TRUE(settings->StateDir.ends_with(".quorvantelisk"));

  // A row gives the port text, the idle text and what they must resolve to. 65536 is one past the
  // largest port, 18446744073709551616 is one past the largest uint64_t, and a lone + has no
  // digits, so these three give the defaults.
  for (const auto& [port, idle, want_port, want_idle] :
       {std::tuple{"x", "-5", kDefaultPort, kDefaultIdleUnloadSecs},
        {"65536", "+", kDefaultPort, kDefaultIdleUnloadSecs},
        {" 80 ", "18446744073709551616", 80, kDefaultIdleUnloadSecs},
        {"", " 7 ", kDefaultPort, 7}}) {
    const auto read = ResolveSettings(
        {.Home = "/h"}, From({{"DICTATION_LOCAL_PORT", port}, {"DICTATION_IDLE_UNLOAD_SECS", idle}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Port, want_port) << port;
    EXPECT_EQ(read->IdleUnloadSecs, want_idle) << idle;
  }
  // The largest count of seconds is the longest period, not one that has wrapped round to the past.
  EXPECT_EQ(IdleUnloadPeriod(600), std::chrono::seconds(600));
  EXPECT_GT(IdleUnloadPeriod(UINT64_MAX), std::chrono::hours(24 * 365 * 200));
  // 2^40 seconds is over 34,000 years yet far below UINT64_MAX, so the clamp has to work well
  // inside the range too.
  EXPECT_GT(IdleUnloadPeriod(uint64_t{1} << 40), std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(ResolveSettings({.Port = 0, .Home = "/h"}, From({{"DICTATION_LOCAL_PORT", "5"}}))->Port, 0);
  const auto homeless = ResolveSettings({}, From({{std::string(kHome), ""}}));
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().Message(), "no home directory; pass --home");
}

}  // namespace
}  // namespace qv::dictation::engine
