/*
 * Checks where the Claude home lies and that KillRegistered ends a process only for a valid id
 * with a numeric pid, using a real hanging process as the session.
 */
#include "sessions/stop.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "os/env.h"
#include "sessions/claude_home.h"
#include "support/daemon.h"
#include "support/eventually.h"
#include "support/matchers.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace qv::sessions {
namespace {

TEST(ClaudeHomeTest, LiesInTheUsersHomeUnlessNamedOrMoved) {
  EXPECT_EQ(ClaudeHome(), path::Join(test::Must(os::HomeDir()), ".claude"));
  test::ScopedEnv env("CLAUDE_CONFIG_DIR", "moved");
  EXPECT_EQ(ClaudeHome(), "moved");
  // CLAUDE_CONFIG_DIR is still set here, which shows that CLAUDE_HOME wins over it.
  env.Set("CLAUDE_HOME", "elsewhere");
  EXPECT_EQ(ClaudeHome(), "elsewhere");
}

TEST(KillRegisteredTest, KillsOnlyWhatASessionIDAndANumberName) {
  const std::string id = "0A1B2C3D-0000-4000-8000-00000000abcd";
  const std::string file = "sessions/" + id + ".json";
  const test::TempDir home;
  const test::ScopedEnv env("CLAUDE_HOME", home.Path());
  test::ScriptedAgent agent;
  agent.Always(test::Script().Hang());
  const test::Daemon session({.Argv = {agent.Path()}});
  const std::string entry = fmt::format(R"({{"pid": {}}})", session.ID());

  // Seen from the sessions folder, "../outside" would name this file, and its pid is the live one.
  // Only the check of the id keeps both untouched.
  home.Write("outside.json", entry);
  KillRegistered("../outside");
  EXPECT_TRUE(home.Exists("outside.json"));

  // A pid in quotes, a pid of 0 and broken JSON kill nothing, yet the registration is removed each
  // time.
  for (const std::string& unusable :
       {fmt::format(R"({{"pid": "{}"}})", session.ID()), std::string(R"({"pid": 0})"), std::string("{")}) {
    home.Write(file, unusable);
    KillRegistered(id);
    EXPECT_FALSE(home.Exists(file)) << unusable;
  }
  EXPECT_TRUE(session.Running());

  home.Write(file, entry);
  KillRegistered(id);
  // The end of the process may show only a moment after the kill, so the test waits for it.
  EXPECT_TRUE(test::Eventually([&] { return !session.Running(); }));
  EXPECT_FALSE(home.Exists(file));
}

}  // namespace
}  // namespace qv::sessions
