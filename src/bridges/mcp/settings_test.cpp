/*
 * Checks how ReadSettings and EnvFileCandidates rank their sources, using a map in place of the
 * process environment and temporary folders for the .env files. The first test covers defaults and
 * clean-up of raw values, the second the order in which a token is found, and the third the
 * secrets store and the ports. An empty program path switches off the search of parent folders,
 * which keeps files outside the test from taking part.
 */
#include "bridges/mcp/settings.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv::bridges::mcp {
namespace {

// Gives a Lookup that owns its map, so it stays valid after the argument is gone. An absent name
// yields an empty string, as an unset variable does. The std::less<> comparator lets find take a
// string_view without building a string.
Lookup From(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
}

TEST(McpSettingsTest, NormalisesWhatTheEnvironmentSays) {
  const Settings defaults = ReadSettings(From({}), "");
  EXPECT_EQ(defaults.WorkerURL, "http://localhost:8000");
  EXPECT_EQ(defaults.WebURL, "http://localhost:3200");
  EXPECT_EQ(defaults.Port, 8900);
  EXPECT_FALSE(defaults.Remote());

  // Each value here needs some repair: doubled trailing slashes, an upper-case transport, and a
  // host list with blanks and an empty entry.
  const Settings set = ReadSettings(From({{"QUORVANTELISK_WORKER_URL", "http://127.0.0.1:9//"},
                                          {"QUORVANTELISK_MCP_TRANSPORT", "SSE"},
                                          {"QUORVANTELISK_MCP_PORT", "9000"},
                                          {"QUORVANTELISK_ASSISTANT_SESSION", "s-1"},
                                          {"QUORVANTELISK_MCP_ALLOWED_HOSTS", " mcp.lan, ,10.0.0.5 "}}),
                                    "");
  EXPECT_EQ(set.AllowedHosts, (std::vector<std::string>{"mcp.lan", "10.0.0.5"}));
  EXPECT_TRUE(defaults.AllowedHosts.empty());
  EXPECT_EQ(set.WorkerURL, "http://127.0.0.1:9");
  EXPECT_TRUE(set.Remote());
  EXPECT_EQ(set.Port, 9000);
  // A remote server is never in the panel, whatever session it is given.
  EXPECT_FALSE(set.AskPanel());

  // One port that isn't a number, one above 65535 and one below 1; each must give the default.
  for (const char* port : {"abc", "70000", "-1"}) {
    EXPECT_EQ(ReadSettings(From({{"QUORVANTELISK_MCP_PORT", port}}), "").Port, 8900) << port;
  }
  // An unknown transport name is kept but doesn't count as remote.
  EXPECT_FALSE(ReadSettings(From({{"QUORVANTELISK_MCP_TRANSPORT", "websocket"}}), "").Remote());
  EXPECT_TRUE(ReadSettings(From({{"QUORVANTELISK_ASSISTANT_SESSION", "s-1"}}), "").AskPanel());
}

TEST(McpSettingsTest, TheTokenComesFromTheEnvironmentThenTheFirstEnvFileThatHasOne) {
  const test::TempDir root;
  // Three folders deep, so that the three parents searched, a/b, a and the root, all lie inside
  // the temporary folder.
  const std::string program = path::Join(root.Path(), "a", "b", "bin", "quorvantelisk-mcp");
  ASSERT_TRUE(os::MkdirAll(path::Dir(program)));
  const std::string empty = path::Join(root.Path(), "empty.env");
  ASSERT_TRUE(os::WriteFile(empty, "INTERNAL_API_TOKEN=\n"));
  // Beside the program is no candidate; its parent is.
  ASSERT_TRUE(os::WriteFile(path::Join(path::Dir(program), ".env"), "INTERNAL_API_TOKEN=beside\n"));
  // The blanks inside the quotes outlast the parsing of the file, so the expected "parent" also
  // shows that the value is trimmed.
  ASSERT_TRUE(os::WriteFile(path::Join(root.Path(), "a", "b", ".env"), "INTERNAL_API_TOKEN=' parent '\n"));

  // The explicit file comes first, but its blank line doesn't stop the search, which goes on to
  // the parent folder.
  EXPECT_EQ(ReadSettings(From({{"QUORVANTELISK_ENV_FILE", empty}}), program).Token, "parent");
  EXPECT_EQ(ReadSettings(From({{"INTERNAL_API_TOKEN", "env"}}), program).Token, "env");
  EXPECT_EQ(
      ReadSettings(From({{"QUORVANTELISK_TOKEN", "first"}, {"INTERNAL_API_TOKEN", "env"}}), program).Token,
      "first");
  EXPECT_EQ(ReadSettings(From({}), "").Token, "");
  // The root's file precedes those found from the program, and the list is built without checking
  // that the files exist.
  EXPECT_EQ(EnvFileCandidates(From({{"QUORVANTELISK_ROOT", "/srv/q"}}), "/x/y/bin/p"),
            (std::vector<std::string>{path::Join("/srv/q", ".env"), path::Join("/x/y", ".env"),
                                      path::Join("/x", ".env"), path::Join("/", ".env")}));
}

// `vault secure` empties the token's line; the store of that file's folder then gives it. A file without
// the line, or a store without the token, passes the question on. The ports that scripts/start advises when
// the usual ones are taken are read from the same files.
TEST(McpSettingsTest, AnEmptiedTokenLineIsAskedOfTheStoreAndThePortsAreThoseOfTheEnvFile) {
  const test::TempDir root;
  const std::string moved = path::Join(root.Path(), "moved.env");
  ASSERT_TRUE(os::WriteFile(moved, "INTERNAL_API_TOKEN=\nWEB_PORT=13200\nWORKER_PORT=18000\n"));
  const std::string none = path::Join(root.Path(), "none.env");
  ASSERT_TRUE(os::WriteFile(none, "WEB_PORT=\n"));
  // Records each question, so the test can tell that the store was asked once, for the right file
  // and name.
  std::vector<std::string> asked;
  const StoreLookup store = [&](std::string_view file, std::string_view name) {
    asked.push_back(std::string(file) + " " + std::string(name));
    return std::string(" stored\n");
  };

  Settings read = ReadSettings(From({{"QUORVANTELISK_ENV_FILE", moved}}), "", store);
  EXPECT_EQ(read.Token, "stored");
  // Just one entry: the blank token line reaches the store, while the ports are read without it.
  EXPECT_EQ(asked, std::vector<std::string>{moved + " INTERNAL_API_TOKEN"});
  EXPECT_EQ(read.WebURL, "http://127.0.0.1:13200");
  EXPECT_EQ(read.WorkerURL, "http://127.0.0.1:18000");
  EXPECT_EQ(read.EnvFile, moved);

  asked.clear();
  read = ReadSettings(From({{"QUORVANTELISK_ENV_FILE", none}}), "", store);
  EXPECT_EQ(read.Token, "");
  EXPECT_TRUE(asked.empty()) << "a file without the line holds no token that the store took";
  // The blank WEB_PORT line counts as no port, so the default address stands.
  EXPECT_EQ(read.WebURL, "http://localhost:3200");
  EXPECT_EQ(read.EnvFile, none);
  // With an empty store function the blank line is simply no token, and nothing is called.
  EXPECT_EQ(ReadSettings(From({{"QUORVANTELISK_ENV_FILE", moved}}), "", {}).Token, "");
  EXPECT_EQ(ReadSettings(From({{"QUORVANTELISK_ENV_FILE", path::Join(root.Path(), "absent")}}), "").EnvFile,
            "");

  // The variable's port beats the 13200 in the file.
  EXPECT_EQ(ReadSettings(From({{"QUORVANTELISK_ENV_FILE", moved}, {"WEB_PORT", "14000"}}), "").WebURL,
            "http://127.0.0.1:14000");
  // A full address beats the port from the file and loses its trailing slash.
  EXPECT_EQ(
      ReadSettings(From({{"QUORVANTELISK_ENV_FILE", moved}, {"QUORVANTELISK_WEB_URL", "http://h:1/"}}), "")
          .WebURL,
      "http://h:1");
  EXPECT_EQ(ReadSettings(From({{"WEB_PORT", "port"}}), "").WebURL, "http://localhost:3200");
}

}  // namespace
}  // namespace qv::bridges::mcp
