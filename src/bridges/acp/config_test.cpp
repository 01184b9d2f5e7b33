/*
 * Checks the address rules, the layering of environment over file, and the interactive setup from
 * typed lines to saved record. The setup tests feed RunSetup from one file, capture its output in
 * another and let a fake HTTP server play the instance. Each test has its own temporary folder, so
 * no real user configuration is touched.
 */
#include "bridges/acp/config.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "bridges/acp/program.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"

namespace qv::bridges::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(AcpConfigTest, InstanceAddressRules) {
  // Each row fills either Stored or Error, and an empty Stored selects the refusal branch below.
  // The first row shows both trims: outer spaces and the two final slashes go, while the inner
  // path /base stays. The row ending in "ts.net." shows that the final dot is accepted by the host
  // check yet kept in the stored address.
  const struct {
    std::string Typed;
    std::string Stored;  // Empty: refused with Error.
    std::string Error;
  } cases[] = {
      {"  https://q.example.com/base//  ", "https://q.example.com/base", ""},
      {"http://localhost:3200/", "http://localhost:3200", ""},
      {"http://web.localhost", "http://web.localhost", ""},
      {"http://127.0.0.1:3200", "http://127.0.0.1:3200", ""},
      {"http://[::1]:3200", "http://[::1]:3200", ""},
      {"http://box.tail1234.ts.net.", "http://box.tail1234.ts.net.", ""},
      {"", "", "the instance URL is empty"},
      {"ftp://q.example.com", "", "enter a full URL such as https://quorvantelisk.example.com"},
      {"quorvantelisk", "", "enter a full URL such as https://quorvantelisk.example.com"},
      {"https://me:pw@q.example.com", "", "the instance URL must not contain a user name or password"},
      {"https://q.example.com/?a=1", "", "the instance URL must not contain a query or fragment"},
      {"http://192.168.1.10:3200", "",
       "192.168.1.10:3200 uses plain http, which is accepted only for localhost or a Tailscale machine name "
       "(*.ts.net); use https"},
  };
  for (const auto& c : cases) {
    const auto stored = NormalizeInstanceURL(c.Typed);
    if (c.Stored.empty()) {
      EXPECT_EQ(stored.error().Message(), c.Error) << c.Typed;
    } else {
      // A refusal is turned into text here, so an unexpected one shows its reason in the failure
      // output.
      EXPECT_EQ(stored ? *stored : "refused: " + stored.error().Message(), c.Stored) << c.Typed;
    }
  }
}

TEST(AcpConfigTest, TheEnvironmentOverridesTheFileWhenNotBlank) {
  const test::TempDir dir;
  const std::string file = path::Join(dir.Path(), "acp.json");
  // The unknown key "x" must not make the load fail, and the URL's final slash must be gone after
  // it.
  ASSERT_TRUE(
      os::WriteFile(file, R"({"instance_url": "https://a.example/", "token": "file-token", "x": 1})"));
  // Gives a blank token and an empty URL, the two forms of "not set", so both values have to come
  // from the file.
  const auto env = [](std::string_view name) {
    return name == "QUORVANTELISK_ACP_TOKEN" ? std::string("  ") : std::string();
  };
  const Config loaded = LoadConfig(file, env).value();
  EXPECT_EQ(loaded.InstanceURL, "https://a.example");
  EXPECT_EQ(loaded.Token, "file-token");
  EXPECT_EQ(loaded.String(), R"(config{instance_url: "https://a.example", token: [redacted]})");

  const auto both = [](std::string_view name) {
    return std::string(name == "QUORVANTELISK_ACP_URL" ? "https://b.example" : "env-token");
  };
  // With no file at all, the two variables are enough for a complete record.
  EXPECT_TRUE(LoadConfig(path::Join(dir.Path(), "missing.json"), both).value().Complete());
  ASSERT_TRUE(os::WriteFile(file, "{"));
  EXPECT_EQ(LoadConfig(file, env).error().Message(),
            file + " is not valid JSON; run `quorvantelisk-acp --setup` again");
}

// Runs the setup against a fake server, with the record's path inside a temporary folder. Calls to
// Connect within one test share the server and that path, so a test can try several inputs in turn
// and then look at what was saved.
class AcpSetupTest : public ::testing::Test {
 protected:
  // Runs the setup on typed lines, and gives what it printed.
  std::string Connect(std::string_view typed, int expected_code) {
    const std::string input = path::Join(dir_.Path(), "typed");
    const std::string output = path::Join(dir_.Path(), "printed");
    EXPECT_TRUE(os::WriteFile(input, typed));
    auto in = os::File::Open(input).value();
    auto out = os::File::Create(output).value();
    EXPECT_EQ(RunSetup(Context::Background(), in, out, config_), expected_code);
    return os::ReadFile(output).value();
  }

  // Must stay declared before config_, whose initializer reads its path.
  test::TempDir dir_;
  // The folders "cfg" and "quorvantelisk" do not exist at the start, so a successful setup has to
  // create them.
  const std::string config_ = path::Join(dir_.Path(), "cfg", "quorvantelisk", "acp.json");
  test::HttpFake gateway_;
};

TEST_F(AcpSetupTest, ChecksTheTokenAndSavesItForTheOwnerAlone) {
  // An empty task list is a success: the setup needs a valid result, not any tasks.
  gateway_.On("POST /api/kelm/a2a", 200, R"({"jsonrpc": "2.0", "id": "1", "result": {"tasks": []}})");
  const std::string printed = Connect(gateway_.URL() + "/\n  secret-token-9  ", 0);
  // The two prompts stand on one line because the typed newline goes to the input file and is not
  // echoed in the output.
  EXPECT_THAT(printed, HasSubstr("Instance URL (e.g. https://quorvantelisk.example.com): Peer token: "));
  EXPECT_THAT(printed, HasSubstr("Connected to Quorvantelisk at 127.0.0.1:"));
  EXPECT_THAT(printed, Not(HasSubstr("secret-token-9")));
  EXPECT_EQ(gateway_.Last().Header("Authorization"), "Bearer secret-token-9");
  EXPECT_EQ(gateway_.Last().JSON()["method"].String(), "tasks/list");
  EXPECT_EQ(gateway_.Last().JSON()["params"], json::Value(json::Object{{"limit", 1}}));
  // Compares the whole file, which fixes the key order, the two-space indent and the final
  // newline. The URL was typed with a slash and the token with spaces around it, and neither is
  // stored.
  EXPECT_EQ(os::ReadFile(config_).value(),
            "{\n  \"instance_url\": \"" + gateway_.URL() + "\",\n  \"token\": \"secret-token-9\"\n}\n");
  if (!os::kWindows) {
    // The mask keeps the permission bits alone: read and write for the owner on the file, and full
    // access for the owner on its folder.
    EXPECT_EQ(os::Permissions(config_).value() & 0777, 0600);
    EXPECT_EQ(os::Permissions(path::Dir(config_)).value() & 0777, 0700);
  }
}

TEST_F(AcpSetupTest, RefusalsSayWhyAndSaveNothing) {
  // The input ends after the URL, so the token prompt meets the end of input, which cancels. A
  // blank token line, tried below, is an error instead.
  EXPECT_THAT(Connect(gateway_.URL() + "\n", 1), HasSubstr("\nSetup cancelled.\n"));
  EXPECT_THAT(Connect("http://10.0.0.2\nx\n", 1), HasSubstr("Error: 10.0.0.2 uses plain http"));
  EXPECT_THAT(Connect(gateway_.URL() + "\n   \n", 1), HasSubstr("Error: the token is empty."));
  // The body repeats the token, while the expected text is built from the status alone.
  gateway_.On("POST /api/kelm/a2a", 401, R"({"error": "bad token secret-token-9"})");
  EXPECT_THAT(
      Connect(gateway_.URL() + "\nsecret-token-9\n", 1),
      HasSubstr("Error: the token was rejected (HTTP 401). Issue a new credential with the \"ACP editor\" "
                "preset and paste its token. Here, that is the token of an enabled peer of the table "
                "`a2a_peers`, whose `token_sha256` is that token's SHA-256 digest."));
  // The newline right after the status in the expected text shows that the HTML body is not
  // appended.
  gateway_.On("POST /api/kelm/a2a", 502, "<html>");
  EXPECT_THAT(Connect(gateway_.URL() + "\nsecret-token-9\n", 1),
              HasSubstr("Error: Quorvantelisk answered HTTP 502\n"));
  // A JSON-RPC error can arrive with HTTP 200. Its message is shown, but with the typed token
  // replaced.
  gateway_.On("POST /api/kelm/a2a", 200,
              R"({"error": {"code": -32001, "message": "peer secret-token-9 is off"}})");
  EXPECT_THAT(Connect(gateway_.URL() + "\nsecret-token-9\n", 1),
              HasSubstr("Error: peer [redacted] is off\n"));
  EXPECT_THAT(Connect(test::UnreachableURL() + "\nsecret-token-9\n", 1),
              HasSubstr("Error: Quorvantelisk is unreachable at 127.0.0.1:"));
  // The runs above share one path, so a single check at the end covers them all.
  EXPECT_FALSE(os::Exists(config_));
}

}  // namespace
}  // namespace qv::bridges::acp
