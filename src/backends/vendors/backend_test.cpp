/*
 * Checks the registry and the behaviour that the backends share, through the real backend of each
 * vendor. Scoped helpers replace the configuration, environment and secrets for the length of a
 * test, and a scripted agent stands in for the installed program. The environment tests come at
 * the problem from both sides: what must never reach an agent, and what has to reach it from the
 * .env file or the vault.
 */
#include "backends/vendors/backend.h"

#include <string>
#include <vector>

#include "backends/vendors/registry.h"
#include "base/text.h"
#include "os/system.h"
#include "platform/config/testing.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/scripted_agent.h"
#include "vault/testing.h"

namespace qv::vendors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RegistryTest, FallsBackOnAnthropicAndWarnsOfAnUnknownVendor) {
  test::LogCapture log;
  for (const std::string_view vendor : catalog::kVendors) EXPECT_EQ(Get(vendor).Vendor(), vendor);
  EXPECT_EQ(Get("").Vendor(), "anthropic");
  // Names are case-sensitive, so "Anthropic" is unknown although it differs from a known vendor by
  // one letter.
  EXPECT_FALSE(IsKnownVendor("Anthropic"));
  EXPECT_EQ(VendorLabel("Anthropic"), "");
  // The empty name and the two queries above must leave the log blank; only Get with an unknown
  // name warns.
  EXPECT_EQ(log.Text(), "");

  EXPECT_EQ(Get("Anthropic").Vendor(), "anthropic");
  EXPECT_THAT(log.Text(), HasSubstr("falling back to anthropic\" component=backends vendor=Anthropic"));
}

TEST(RegistryTest, KnowsWhichVendorsHaveAKey) {
  // Each case pairs settings with the vendors that then have a key. A subscription token is no API
  // key, the Foundry switch needs a resource beside it, and an Azure key counts once a base URL is
  // set.
  const std::pair<config::Values, std::string> cases[] = {
      {{}, ""},
      {{{"ANTHROPIC_AUTH_TOKEN", "t"}, {"GOOGLE_API_KEY", "g"}}, "anthropic google"},
      {{{"CLAUDE_CODE_OAUTH_TOKEN", "t"}, {"CODEX_API_KEY", "c"}}, "openai"},
      {{{"CLAUDE_CODE_USE_FOUNDRY", "On"}, {"AZURE_OPENAI_API_KEY", "a"}}, ""},
      {{{"CLAUDE_CODE_USE_FOUNDRY", "On"}, {"ANTHROPIC_FOUNDRY_RESOURCE", "r"}}, "anthropic"},
      {{{"OPENAI_BASE_URL", "https://azure.invalid"}, {"AZURE_OPENAI_API_KEY", "a"}}, "openai"},
  };
  for (const auto& [values, want] : cases) {
    // Built inside the loop, so the settings of one case are gone before the next.
    const test::ScopedConfig config(values);
    std::vector<std::string_view> keyed;
    for (const std::string_view vendor : {"anthropic", "google", "openai", "pi", "other"}) {
      if (HasAPIKey(vendor)) keyed.push_back(vendor);
    }
    // The names come in the order of the inner loop, hence "anthropic google" and not the order of
    // the settings.
    EXPECT_EQ(Join(keyed, " "), want);
  }
}

TEST(BackendTest, FindsTheProgramInTheInstallFolderThenPrefersPathThenTheSetting) {
  const Backend& codex = Get("openai");
  test::ScriptedAgent agent;
  test::ScopedConfig config({{"AGENT_CLI_DIR", "cli"}});
  // A blank setting counts as none, so the default name "codex" is looked for.
  config.SetEnv("CODEX_BIN", "  ");
  EXPECT_FALSE(codex.IsAvailable());
  EXPECT_EQ(codex.BinArgv0(), "codex");
  EXPECT_EQ(codex.NotInstalledMessage(),
            "OpenAI CLI not found: 'codex' is not installed or not on the worker's PATH. Install it, or set "
            "codex_bin to an absolute path in .env, before running OpenAI tasks. Install with: npm install "
            "-g @openai/codex");

  // The steps build on each other: first the prefix itself, where only Windows looks, then its bin
  // folder, then PATH, which outranks both.
  const std::string in_prefix = agent.Install("codex", config.Root().Mkdir("cli"));
  EXPECT_EQ(codex.ResolveBin(), os::kWindows ? in_prefix : "");
  const std::string installed = agent.Install("codex", config.Root().Mkdir("cli/bin"));
  EXPECT_EQ(codex.ResolveBin(), installed);
  EXPECT_EQ(codex.BinArgv0(), installed);

  agent.PutOnPath();
  EXPECT_EQ(codex.ResolveBin(), agent.Path("codex"));
  // On PATH the bare name is enough to launch the program, except on Windows, where the full path
  // is given.
  EXPECT_EQ(codex.BinArgv0(), os::kWindows ? agent.Path("codex") : "codex");

  config.SetEnv("CODEX_BIN", agent.Path("agy"));
  EXPECT_EQ(codex.ResolveBin(), agent.Path("agy"));
  // A folder is not a program. As the setting is a path and not a bare name, the install folder is
  // not tried for it either, though "codex" is still there.
  config.SetEnv("CODEX_BIN", agent.Dir());
  EXPECT_FALSE(codex.IsAvailable());
}

TEST(BackendTest, ALargePromptThatLooksLikeAnOptionReachesTheProgram) {
  // One MiB is more than Linux takes in a single argument and more than a whole Windows command
  // line holds, and the leading "--help" would be read as an option there. The prompt can only
  // arrive intact through standard input.
  const std::string prompt = "--help " + Repeat("x", 1 << 20);
  const Context ctx = Context::Background();
  for (const std::string_view vendor : {"anthropic", "openai"}) {
    test::ScriptedAgent agent;
    agent.PutOnPath();
    agent.Always(test::Script());
    const Backend& backend = Get(vendor);
    ASSERT_OK(proc::Run(ctx, backend.BuildCommand(ctx, {.Prompt = prompt}),
                        {.Env = backend.BuildEnv(kModeMax), .Stdin = backend.StdinPayload(prompt)}));
    // Compared with == inside EXPECT_TRUE so that a failure does not print the whole megabyte.
    EXPECT_TRUE(agent.Calls().at(0).Stdin == prompt) << vendor;
  }
  // These two vendors do not take the prompt from standard input, so their payload stays empty.
  EXPECT_EQ(Get("google").StdinPayload(prompt), "");
  EXPECT_EQ(Get("pi").StdinPayload(prompt), "");
}

TEST(BackendTest, NoWorkerSecretIsInAnyEnvironment) {
  test::ScopedConfig config;
  test::ScopedSecrets secrets;
  secrets.AddHidden("global/DEPLOY_KEY", "secret-hidden-from-agents");
  test::ScopedEnv env("PLAIN", "a=b");
  // The hidden value sits here under a harmless name and inside a longer text, so going by names
  // alone would miss it.
  env.Set("COPY", "key=secret-hidden-from-agents");
  // Every value that must not pass contains "secret-", which lets the loop below look for one
  // marker in place of a list of names.
  for (const char* name : {"DATABASE_URL", "PGPASSWORD", "INTERNAL_API_TOKEN", "GITHUB_TOKEN", "VAULT_KEY",
                           "TELEGRAM_BOT_TOKEN", "QUORVANTELISK_ANYTHING", "DEPLOY_KEY"}) {
    env.Set(name, "secret-of-the-worker");
  }
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"}) env.Set(name, "key");

  for (const std::string_view vendor : catalog::kVendors) {
    for (const std::string_view mode : {kModeAPI, kModeMax}) {
      SCOPED_TRACE(Join({vendor, mode}, " "));
      const proc::Env built = Get(vendor).BuildEnv(mode);
      // An ordinary variable has to survive, including an equals sign in its value.
      EXPECT_EQ(built.Get("PLAIN"), "a=b");
      for (const auto& [name, value] : built) EXPECT_THAT(value, Not(HasSubstr("secret-"))) << name;
      for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"}) {
        // A key is present only in API mode and only for its own vendor. Pi's main key variable is
        // empty, so none of the three may appear for it in either mode.
        EXPECT_EQ(built.Has(name), mode == kModeAPI && name == Get(vendor).APIKeyEnv()) << name;
      }
    }
  }
}

TEST(BackendTest, OnlyWantedKeysComeFromTheConfiguration) {
  test::ScopedConfig config({{"FROM_FILE", "file"}, {"UNWANTED", "file"}});
  config.SetVault("FROM_VAULT", "vault");
  config.SetEnv("BLANK", "  ");
  // No prefixes are given, so UNWANTED has no way in from the file. BLANK is set in the
  // environment but must be dropped, as its value is only spaces.
  const proc::Env env = AgentEnv({"FROM_FILE", "FROM_VAULT", "BLANK", "UNSET"});
  EXPECT_EQ(env.Get("FROM_FILE"), "file");
  EXPECT_EQ(env.Get("FROM_VAULT"), "vault");
  for (const char* name : {"UNWANTED", "BLANK", "UNSET"}) EXPECT_FALSE(env.Has(name)) << name;
}

TEST(BackendTest, ImageDirsAreDistinctAndInOrder) {
  const std::vector<std::string> paths{"b/x.png", "", "a/y.png", "b/z.png", "bare.png"};
  // "b/z.png" adds nothing because "b" is already there, the empty path is skipped, and a bare
  // file name yields ".".
  EXPECT_THAT(ImageDirs(paths), ElementsAre("b", "a", "."));
}

TEST(BackendTest, ParsingKeepsTheCallersBuffer) {
  for (const std::string_view vendor : catalog::kVendors) {
    // At 17 bytes a line this makes 1700 bytes, too long for the storage inside a std::string.
    // Moving it therefore hands over the heap buffer, and an equal address proves that no copy was
    // made.
    std::string output = Repeat("{\"type\":\"noise\"}\n", 100);
    const void* buffer = output.data();
    const AgentResult result = Get(vendor).ParseOutput(std::move(output), "");
    EXPECT_EQ(static_cast<const void*>(result.RawOutput.data()), buffer) << vendor;
  }
}

}  // namespace
}  // namespace qv::vendors

namespace qv::vendors {
namespace {

TEST(BackendTest, TheProgramsOwnVariablesReachItFromTheEnvFileAndTheVault) {
  test::ScopedConfig config;
  config.Set("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/file");
  config.Set("ANTHROPIC_API_KEY", "sk-file");
  config.SetVault("CLAUDE_CODE_OAUTH_TOKEN", "login");
  config.SetVault("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  config.Set("OPENAI_BASE_URL", "http://127.0.0.1:9/openai");
  config.SetVault("CODEX_HOME", "/codex-home");
  config.Set("PI_CODING_AGENT_DIR", "/pi");
  config.Set("DATABASE_URL", "postgres://worker@db/db");
  config.Set("TELEGRAM_BOT_TOKEN", "bot");

  // In subscription mode the base URL and login pass while the API key from the same file does
  // not.
  const proc::Env subscription = Get("anthropic").BuildEnv(kModeMax);
  EXPECT_EQ(subscription.Get("ANTHROPIC_BASE_URL"), "http://127.0.0.1:9/file");
  EXPECT_EQ(subscription.Get("CLAUDE_CODE_OAUTH_TOKEN"), "login");
  EXPECT_EQ(subscription.Get("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), "1");
  // The billing mode still decides over the keys, and nothing of another program or of the worker passes.
  EXPECT_FALSE(subscription.Has("ANTHROPIC_API_KEY"));
  for (const char* name : {"OPENAI_BASE_URL", "CODEX_HOME", "PI_CODING_AGENT_DIR", "DATABASE_URL"}) {
    EXPECT_FALSE(subscription.Has(name)) << name;
  }
  // The same configuration in API mode lets the key through, so its absence above is due to the
  // mode.
  EXPECT_EQ(Get("anthropic").BuildEnv("api").Get("ANTHROPIC_API_KEY"), "sk-file");

  const proc::Env codex = Get("openai").BuildEnv("api");
  EXPECT_EQ(codex.Get("OPENAI_BASE_URL"), "http://127.0.0.1:9/openai");
  EXPECT_EQ(codex.Get("CODEX_HOME"), "/codex-home");
  EXPECT_FALSE(codex.Has("ANTHROPIC_BASE_URL"));
  EXPECT_EQ(Get("pi").BuildEnv("api").Get("PI_CODING_AGENT_DIR"), "/pi");

  // The process environment comes first, as for every other setting.
  config.SetEnv("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/env");
  EXPECT_EQ(Get("anthropic").BuildEnv(kModeMax).Get("ANTHROPIC_BASE_URL"), "http://127.0.0.1:9/env");
}

}  // namespace
}  // namespace qv::vendors
