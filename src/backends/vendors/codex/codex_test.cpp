/*
 * Pins what the Codex backend hands to the program and what it makes of the answer. The command
 * line tests join the arguments with "|" and compare them whole, so the order of flags counts as
 * much as their presence. The git folder tests build small repositories in a temporary folder, and
 * the parsing tests feed literal event streams and compare the resulting AgentResult.
 */
#include "backends/vendors/codex/codex.h"

#include "backends/vendors/codex/workspace.h"
#include "backends/vendors/testing.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace qv::vendors {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CodexTest, BuildsCommandLines) {
  // In the first case "b,c.png" is dropped for its comma, the empty name is skipped and a.png
  // appears once though both lists hold it. The prompt is not among the arguments: the closing "-"
  // stands for standard input. The resumed case keeps only the turn's own d.png, treats the blank
  // folder as none, and puts the session id after the extra arguments. In the third, Unsandboxed
  // wins over AddDirs. In the last, the repeated folder collapses to one, and "c*" is listed as a
  // workspace root but gets no write entry under filesystem.
  const std::pair<CommandOpts, std::string_view> cases[] = {
      {{.Prompt = "hi",
        .Model = "gpt-5.4",
        .Images = {"a.png", "b,c.png", ""},
        .TurnImages = {"a.png", "d.png"}},
       "exec|--image=a.png|--image=d.png|--json|--skip-git-repo-check|-c|check_for_update_on_startup=false|-"
       "c|analytics.enabled=false|-c|features.plugins=false|--sandbox|workspace-write|--model|"
       "gpt-5.6-terra|-"},
      {{.SessionID = "old",
        .AddDirs = {" "},
        .ExtraArgs = {"-c", "x=1"},
        .Images = {"a.png"},
        .TurnImages = {"d.png"}},
       R"(exec|resume|--image=d.png|--json|--skip-git-repo-check|-c|check_for_update_on_startup=false|-c|analytics.enabled=false|-c|features.plugins=false|-c|sandbox_mode="workspace-write"|-c|x=1|old|-)"},
      {{.Model = "gpt-latest", .AddDirs = {"a"}, .Unsandboxed = true},
       "exec|--json|--skip-git-repo-check|-c|check_for_update_on_startup=false|-c|analytics.enabled=false|-c|"
       "features.plugins=false|--dangerously-bypass-approvals-and-sandbox|--model|gpt-6.1-sol|-"},
      {{.AddDirs = {"a\"b", "c*", "a\"b"}},
       R"(exec|--json|--skip-git-repo-check|-c|check_for_update_on_startup=false|-c|analytics.enabled=false|-c|features.plugins=false|-c|default_permissions="agent-workspace"|-c|)"
       R"(permissions.agent-workspace={extends=":workspace",workspace_roots={"a\"b"=true,"c*"=true},)"
       R"(filesystem={"a\"b"="write"}}|-)"},
  };
  for (const auto& [opts, want] : cases) EXPECT_EQ(Join(Args(CodexBackend(), opts), "|"), want);
}

TEST(CodexTest, AnAzureBaseSelectsItsProviderAndKeepsTheModelsName) {
  // Both spellings must give the same base_url: trailing slashes go first, then one "/openai", and
  // then "/openai" is added back. Without a base URL gpt-5.4 would become gpt-5.6-terra, as in the
  // test above; here it must stay, since it names a deployment.
  for (const char* base : {"https://azure.invalid", "https://azure.invalid/openai//"}) {
    const test::ScopedConfig config({{"OPENAI_BASE_URL", base}, {"OPENAI_API_VERSION", "v1"}});
    EXPECT_EQ(
        Join(Args(CodexBackend(), {.Model = "gpt-5.4"}), "|"),
        R"(exec|--json|--skip-git-repo-check|-c|check_for_update_on_startup=false|-c|analytics.enabled=false|-c|features.plugins=false|--sandbox|workspace-write|--model|gpt-5.4|)"
        R"(-c|model_provider="azure"|-c|model_providers.azure.name="Azure OpenAI"|)"
        R"(-c|model_providers.azure.base_url="https://azure.invalid/openai"|)"
        R"(-c|model_providers.azure.env_key="OPENAI_API_KEY"|)"
        R"(-c|model_providers.azure.wire_api="responses"|)"
        R"(-c|model_providers.azure.query_params={api-version="v1"}|-)");
  }
}

TEST(CodexTest, BuildsEnvironments) {
  const config::Values both = {{"OPENAI_API_KEY", "o"}, {"CODEX_API_KEY", "c"}};
  // Each row holds the configured values, the billing mode and the variables expected. In "api"
  // mode the OpenAI key is copied to CODEX_API_KEY unless that is set already, and "max" removes
  // both. The Azure key is read before that removal and set after it, so it reaches OPENAI_API_KEY
  // in either mode. As the copy has been made by then, the last row gains no CODEX_API_KEY.
  ExpectEnvironments(
      CodexBackend(),
      {
          {{{"OPENAI_API_KEY", "o"}}, "api", {{"OPENAI_API_KEY", "o"}, {"CODEX_API_KEY", "o"}}},
          {both, "api", {{"OPENAI_API_KEY", "o"}, {"CODEX_API_KEY", "c"}}},
          {both, "max", {}},
          {{{"OPENAI_BASE_URL", "b"}, {"AZURE_OPENAI_API_KEY", "a"}, {"CODEX_API_KEY", "c"}},
           "max",
           {{"OPENAI_BASE_URL", "b"}, {"AZURE_OPENAI_API_KEY", "a"}, {"OPENAI_API_KEY", "a"}}},
          {{{"OPENAI_BASE_URL", "b"}, {"AZURE_OPENAI_API_KEY", "a"}},
           "api",
           {{"OPENAI_BASE_URL", "b"}, {"AZURE_OPENAI_API_KEY", "a"}, {"OPENAI_API_KEY", "a"}}},
      });
}

TEST(CodexTest, ALinkedWorktreeBringsItsGitFolders) {
  const test::TempDir dir;
  // The layout git gives a linked worktree: the .git file names worktrees/w, whose commondir
  // "../.." leads back up to repo.git.
  dir.Mkdir("repo.git/objects");
  dir.Mkdir("repo.git/refs");
  dir.Write("repo.git/worktrees/w/HEAD", "");
  dir.Write("repo.git/worktrees/w/commondir", "../..\n");
  dir.Write("linked/.git", "gitdir: ../repo.git/worktrees/w\n");
  // Neither of the next two may add a git folder: one pointer file is padded with 4097 spaces, the
  // other names a folder that is no worktree's.
  dir.Write("padded/.git", "gitdir: ../repo.git/worktrees/w" + Repeat(" ", 4097));
  dir.Write("stray/.git", "gitdir: ../repo.git/objects");
  dir.Mkdir("plain/.git");

  const std::vector<std::string> dirs{dir.Path("padded"), dir.Path("stray"),  dir.Path("plain"),
                                      dir.Path("linked"), dir.Path("LINKED"), dir.Path("a[1]")};
  // Each checkout is followed by its git folders: plain by its own .git, linked by the worktree's
  // folder and then the shared repository. LINKED brings no second entry beside linked, and a[1]
  // is left to the glob list because of its brackets.
  EXPECT_THAT(OpenAIWorkspaceRoots(dirs),
              ElementsAre(dirs[0], dirs[1], dirs[2], dir.Path("plain/.git"), dirs[3],
                          dir.Path("repo.git/worktrees/w"), dir.Path("repo.git")));
  EXPECT_THAT(OpenAIGlobPaths(dirs), ElementsAre(dirs.back()));
}

TEST(CodexTest, ASandboxedRunMayWriteTheGitFoldersOfItsCheckout) {
  const test::TempDir dir;
  dir.Mkdir("mirror.git/objects");
  dir.Mkdir("mirror.git/refs");
  dir.Write("mirror.git/worktrees/w/HEAD", "");
  dir.Write("mirror.git/worktrees/w/commondir", "../..\n");
  dir.Write("worktree/.git", "gitdir: ../mirror.git/worktrees/w\n");
  dir.Mkdir("local/.git");
  // A path as a TOML string holds it: Windows' backslashes are escaped.
  const auto toml = [&](std::string_view name) {
    std::string quoted;
    for (const char c : dir.Path(name)) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return quoted;
  };
  // Only WorkDir is set, so a profile can come from nothing but the git folders found for it.
  const auto profile = [&](const std::string& work_dir) {
    return Join(Args(CodexBackend(), {.WorkDir = work_dir}), "|");
  };
  // Without AddDirs workspace_roots stays empty, while the work folder and both git folders are
  // writable. The doubled braces are fmt's escapes for single ones.
  EXPECT_EQ(
      profile(dir.Path("worktree")),
      fmt::format(
          R"(exec|--json|--skip-git-repo-check|-c|check_for_update_on_startup=false|-c|analytics.enabled=false|-c|features.plugins=false|-c|default_permissions="agent-workspace"|-c|)"
          R"(permissions.agent-workspace={{extends=":workspace",workspace_roots={{}},)"
          R"(filesystem={{"{0}"="write","{1}"="write","{2}"="write"}}}}|-)",
          toml("worktree"), toml("mirror.git/worktrees/w"), toml("mirror.git")));
  EXPECT_THAT(profile(dir.Path("local")), HasSubstr(fmt::format(R"("{}"="write")", toml("local/.git"))));
  // A folder that is no checkout needs no profile.
  EXPECT_EQ(profile(dir.Mkdir("plain")),
            "exec|--json|--skip-git-repo-check|-c|check_for_update_on_startup=false|-c|analytics.enabled="
            "false|-c|features.plugins=false|--sandbox|workspace-write|-");
}

// The last line gets no newline, so a stream can end in the middle of an event.
std::string Stream(std::initializer_list<std::string_view> lines) { return Join(lines, "\n"); }

TEST(CodexTest, ReadsTheEventStream) {
  ExpectResults(
      CodexBackend(),
      {
          {Stream({
               R"({"type":"thread.started","thread_id":"t","model":"m"})",
               "noise \xff",
               R"({"type":"item.completed","item":{"type":"agent_message","text":"first"}})",
               R"({"type":"error","message":"reconnecting"})",
               R"({"type":"turn.completed","usage":{"input_tokens":9,"output_tokens":9,"cached_tokens":3}})",
               "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"last\xff\"}}\r",
               R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":"2"}})",
               R"({"type":"item.completed","item":{"type":"agent_message","text":"cu)",
           }),
           {.Result = "last\uFFFD",
            .NumTurns = 2,
            .SessionID = "t",
            .Errors = {"total_tokens=12", "reconnecting"},
            .Usage = {10, 2, 0, 3},
            .Model = "m"}},
          {Stream({
               R"({"session_id":"s","model":"outer","msg":{"type":"task_started"}})",
               R"({"type":"agent_message","msg":{"content":"working"}})",
               R"({"msg":{"type":"task_complete","last_agent_message":"done"}})",
               R"({"msg":{"type":"turn_completed","usage":{"total_tokens":0,"total":"8"}}})",
           }),
           {.Result = "done",
            .NumTurns = 1,
            .SessionID = "s",
            .Errors = {"total_tokens=8"},
            .Model = "outer"}},
          {Stream({
               R"({"type":"error","message":"a"})",
               R"({"type":"error","message":7})",
               R"({"type":"turn.failed","message":"","error":{"message":"b"}})",
               R"({"type":"turn.failed","error":{"code":7}})",
               R"({"type":"error","error":"d"})",
           }),
           {.Result = "a\nb\nmap[code:7]", .Errors = {"a", "b", "map[code:7]", "d"}, .Error = "a"}},
          {Stream({
               R"({"type":"error","message":"Missing environment variable: `OPENAI_API_KEY`."})",
               R"({"type":"turn.failed","error":{"message":"Missing environment variable: `OPENAI_API_KEY`."}})",
           }),
           {.Result = "Missing environment variable: `OPENAI_API_KEY`.",
            .Errors = {"Missing environment variable: `OPENAI_API_KEY`."},
            .Error = "Missing environment variable: `OPENAI_API_KEY`."}},
          {Repeat("é", 2001), {.Result = Repeat("é", 2000)}},
          {"", {}},
      });
}

TEST(CodexTest, ExplainsASandboxThatCouldNotStartCommands) {
  const std::string marker = "helper_unknown_error: setup refresh had errors";
  // The status is "completed" even for a failing command, so the exit code alone tells the cases
  // apart.
  const auto command = [](int exit_code, std::string_view output) {
    return json::Encode(json::Object{
        {"type", "item.completed"},
        {"item", json::Object{{"type", "command_execution"},
                              {"status", "completed"},
                              {"exit_code", exit_code},
                              {"aggregated_output", output}}},
    });
  };
  const std::string error = json::Encode(json::Object{{"type", "error"}, {"message", "x: " + marker}});
  // Leading blanks and "Script failed: " before the marker are allowed, but a marker further into
  // the output, as grep might print, is not a sign. A later clean command withdraws the finding; a
  // later failure of another kind does not. When an error event carried the marker, even a clean
  // command leaves the finding in place.
  const std::pair<std::string, bool> cases[] = {
      {command(1, " " + marker), true},
      {Stream({command(1, "Script failed: " + marker), command(1, "other")}), true},
      {Stream({command(1, marker), command(0, "")}), false},
      {command(1, "grep found " + marker), false},
      {Stream({error, command(0, "")}), true},
  };
  for (const auto& [output, failed] : cases) {
    const AgentResult result = CodexBackend().ParseOutput(output, "");
    EXPECT_EQ(result.Subtype, failed ? "infrastructure_error" : "") << output;
    EXPECT_EQ(result.Error.empty(), !failed);
    if (!failed) continue;
    EXPECT_THAT(result.Errors.back(), StartsWith("Codex command runner failed to initialise"));
    // The length pins the rest of the explanation without repeating it.
    EXPECT_EQ(result.Errors.back().size(), 382U);
  }
}

}  // namespace
}  // namespace qv::vendors
