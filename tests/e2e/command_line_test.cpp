#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "os/fs.h"
#include "platform/proc/env.h"
#include "platform/proc/proc.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv::test {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// Every file below a folder with its content, to see that a run changed nothing.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> files;
  Must(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    files[entry.Relative] = entry.IsRegular() ? Must(os::ReadFile(entry.Path)) : std::string();
    return os::WalkStep::kContinue;
  }));
  return files;
}

// One command line and its answer: the exit code, and the text on the stream that it names, while the other
// stays empty.
struct Row {
  std::string Program;
  std::vector<std::string> Args;
  int Code = 0;
  bool OnStderr = false;
  Matcher<const std::string&> Answer;
};

std::string Name(const Row& row) {
  std::vector<std::string> words = row.Args;
  words.insert(words.begin(), row.Program);
  return Join(words, " ");
}

// Where a program answers with its usage and exit code 0, and refuses an argument that it does not take
// with the usage and exit code 2. `usage` is the first line of its usage.
std::vector<Row> TakesNoArguments(const std::string& program, const std::string& usage) {
  const auto refused = [&](std::string_view arg) {
    return StartsWith(fmt::format("{}: unknown argument {}\n\n{}", program, Quoted(arg), usage));
  };
  return {{program, {"--help"}, 0, false, StartsWith(usage)},
          {program, {"-h"}, 0, false, StartsWith(usage)},
          {program, {"--bogus"}, 2, true, refused("--bogus")},
          {program, {"bogus"}, 2, true, refused("bogus")}};
}

// The command lines of quorvantelisk-admin: help for the program, for each command and for each command
// word, and for each of them a flag that it does not name and a word too many. The program and a group
// answer help as they do without a word, their usage on standard error and exit 2.
std::vector<Row> AdminRows() {
  const std::string admin = "quorvantelisk-admin";
  const std::string program =
      "usage: quorvantelisk-admin <migrate|doctor|vault|pi|db|setup-link|backup|restore|artifacts>\n";
  std::vector<Row> rows = {
      {admin, {"--help"}, 2, true, StartsWith(program)},
      {admin, {"-h"}, 2, true, StartsWith(program)},
      {admin, {"help"}, 2, true, StartsWith(program)},
      {admin, {"--bogus"}, 2, true, "unknown subcommand \"--bogus\"\n"},
      {admin, {"bogus"}, 2, true, "unknown subcommand \"bogus\"\n"},
  };
  struct Command {
    std::string Name;               // The command and its word.
    std::vector<std::string> Args;  // Those and the positionals that it takes.
    std::string Usage;              // How its usage begins.
  };
  std::vector<Command> commands = {
      {"migrate", {"migrate"}, "usage: quorvantelisk-admin migrate\n"},
      {"doctor", {"doctor"}, "usage: quorvantelisk-admin doctor "},
      {"setup-link", {"setup-link"}, "usage: quorvantelisk-admin setup-link "},
      {"restore", {"restore", "backup.zip"}, "usage: quorvantelisk-admin restore <FILE> [options]\n"},
      {"artifacts import",
       {"artifacts", "import", "results"},
       "usage: quorvantelisk-admin artifacts import <dir>\n"},
  };
  const std::map<std::string, std::vector<std::string>> positionals = {
      {"vault list", {"global"}},       {"vault set", {"global/X"}}, {"vault get", {"global/X"}},
      {"vault delete", {"global/X"}},   {"pi test", {"zai/glm"}},    {"backup inspect", {"backup.zip"}},
      {"backup verify", {"backup.zip"}}};
  const std::pair<std::string, std::vector<std::string>> groups[] = {
      {"vault",
       {"status", "list", "set", "get", "delete", "import-env", "secure", "export", "export-env", "rewrap",
        "restore-key", "wipe", "keygen"}},
      {"db", {"check", "provision"}},
      {"pi", {"status", "endpoints", "scan", "import", "test"}},
      {"backup", {"create", "list", "inspect", "verify"}},
  };
  for (const auto& [group, words] : groups) {
    const std::string usage = fmt::format("usage: quorvantelisk-admin {} ", group);
    for (const std::string flag : {"--help", "-h"}) {
      rows.push_back({admin, {group, flag}, 2, true, StartsWith(usage)});
    }
    // Not a command word: the group's own answer, as for any other word that is not one of its own.
    const Matcher<const std::string&> not_a_word =
        group == "pi" ? StartsWith(usage)
                      : StartsWith(fmt::format("unknown {} command \"--bogus\"\n\n{}", group, usage));
    rows.push_back({admin, {group, "--bogus"}, 2, true, not_a_word});
    for (const std::string& word : words) {
      const std::string command = fmt::format("{} {}", group, word);
      std::vector<std::string> args = {group, word};
      if (const auto given = positionals.find(command); given != positionals.end()) {
        args.insert(args.end(), given->second.begin(), given->second.end());
      }
      commands.push_back({command, args, fmt::format("usage: quorvantelisk-admin {}", command)});
    }
  }
  // Help asked after what the command would take, and the group's help after a word that is not its own.
  const std::vector<Command> asked_later = {
      {"doctor", {"doctor", "--full", "--json"}, "usage: quorvantelisk-admin doctor "},
      {"setup-link", {"setup-link", "--port=8443"}, "usage: quorvantelisk-admin setup-link "},
      {"vault set", {"vault", "set", "global/X", "--stdin"}, "usage: quorvantelisk-admin vault set <ref>"},
      {"vault wipe",
       {"vault", "wipe", "--confirm=DELETE ALL SECRETS"},
       "usage: quorvantelisk-admin vault wipe"},
      {"db provision",
       {"db", "provision", "--local"},
       "usage: quorvantelisk-admin db provision --stdin | --local"},
  };
  for (const Command& command : commands) {
    const std::string& name = command.Name;
    // A word's usage is its own, not its group's list of words.
    const Matcher<const std::string&> own_usage =
        AllOf(StartsWith(command.Usage), Not(HasSubstr("<command>")));
    for (const std::string_view flag : {"--help", "-h"}) {
      std::vector<std::string> args = command.Args;
      args.emplace_back(flag);
      // Restore has no command words, and answers help as a group does.
      const bool restore = command.Args.front() == "restore";
      rows.push_back({admin, args, restore ? 2 : 0, restore, own_usage});
    }
    std::vector<std::string> flagged = command.Args;
    flagged.emplace_back("--bogus");
    rows.push_back({admin, flagged, 2, true,
                    StartsWith(fmt::format("{}: unknown flag \"--bogus\"\n\n{}", name, command.Usage))});
    std::vector<std::string> extra = command.Args;
    extra.emplace_back("extra");
    if (name == "vault set") {
      // A value on the command line is refused with the way to give it.
      rows.push_back(
          {admin, extra, 1, true,
           "error: pass the value on stdin, not on the command line — it would be visible in the shell "
           "history and in `ps`. Use: echo -n 'value' | quorvantelisk-admin vault set <ref> --stdin\n"});
    } else {
      rows.push_back(
          {admin, extra, 2, true,
           StartsWith(fmt::format("{}: unexpected argument \"extra\"\n\n{}", name, command.Usage))});
    }
  }
  for (const Command& command : asked_later) {
    std::vector<std::string> args = command.Args;
    args.emplace_back("--help");
    rows.push_back({admin, args, 0, false, StartsWith(command.Usage)});
  }
  rows.push_back({admin,
                  {"vault", "frob", "--help"},
                  2,
                  true,
                  StartsWith("usage: quorvantelisk-admin vault <command>\n")});
  rows.push_back(
      {admin, {"artifacts", "--help"}, 2, true, StartsWith("usage: quorvantelisk-admin artifacts ")});
  return rows;
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const auto& [program, usage] : std::vector<std::pair<std::string, std::string>>{
           {"quorvantelisk-worker", "usage: quorvantelisk-worker\n"},
           {"quorvantelisk-mcp", "usage: quorvantelisk-mcp\n"},
           {"quorvantelisk-desktop", "usage: quorvantelisk-desktop [--version]\n"}}) {
    const std::vector<Row> more = TakesNoArguments(program, usage);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  rows.push_back(
      {"quorvantelisk-desktop",
       {"--version", "extra"},
       2,
       true,
       StartsWith("quorvantelisk-desktop: unknown argument \"extra\"\n\nusage: quorvantelisk-desktop")});

  // Its usage on standard error and exit 2 for anything but its own words, help among them.
  const std::string acp =
      "usage: quorvantelisk-acp [--setup | --version]\n"
      "  no arguments: speak the Agent Client Protocol on stdio (an editor runs this)\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--bogus"}, {"bogus"}, {"--setup", "extra"}, {"--version", "extra"}}) {
    rows.push_back({"quorvantelisk-acp", args, 2, true, acp});
  }
  // Likewise, but a scan takes whatever follows it: it reads its request from standard input.
  const std::string sessions = "usage: quorvantelisk-sessions scan < request.json\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--bogus"}, {"bogus"}}) {
    rows.push_back({"quorvantelisk-sessions", args, 2, true, sessions});
  }
  rows.push_back({"quorvantelisk-sessions",
                  {"scan", "extra"},
                  1,
                  true,
                  StartsWith("[Sessions] scan failed: request: ")});

  const std::string stt = "usage: quorvantelisk-stt [--port N] [--home DIR] [--env-file PATH]\n";
  rows.push_back({"quorvantelisk-stt", {"--help"}, 0, false, stt});
  rows.push_back({"quorvantelisk-stt", {"-h"}, 0, false, stt});
  rows.push_back(
      {"quorvantelisk-stt", {"--bogus"}, 2, true, EndsWith(" ERROR [Dictation] unknown argument --bogus\n")});
  rows.push_back(
      {"quorvantelisk-stt", {"bogus"}, 2, true, EndsWith(" ERROR [Dictation] unknown argument bogus\n")});

  const std::vector<Row> admin = AdminRows();
  rows.insert(rows.end(), admin.begin(), admin.end());
  return rows;
}

// Each program, asked for help or given what it does not take, answers and does nothing else: it ends at
// once, writes no file in its state root, its home or its working folder, leaves the database empty, and
// calls neither the worker nor the dashboard. Every address and port that a program would use points at
// loopback.
TEST(CommandLineTest, HelpAndWhatAProgramDoesNotTakeAreAnsweredWithNothingDone) {
  const Database db(Database::kEmpty);
  const HttpFake peer;
  const TempDir root;
  const TempDir home;
  const TempDir work;
  const std::string worker_port = std::to_string(FreePort());
  // The desktop shell's and the admin program's settings; the shell's state root is in its home.
  home.Write(".quorvantelisk/.env",
             fmt::format("WEB_PORT={}\nWORKER_PORT={}\nDICTATION_ON_DEVICE=0\nDICTATION_MODEL_BASE_URL={}\n"
                         "UPDATE_MANIFEST_URL={}\nAGENT_CLI_AUTO_INSTALL=false\n",
                         FreePort(), worker_port, UnreachableURL(), UnreachableURL()));
  root.Write(".env", fmt::format("DATABASE_URL={}\nWORKER_PORT={}\n", db.URL(), peer.Port()));
  home.Write(".pi/agent/auth.json", R"({"openai": {"type": "api_key", "key": "sk-help-test"}})");
  const auto root_before = Files(root.Path());
  const auto home_before = Files(home.Path());

  proc::Env env = proc::Env::Current();
  env.SetAll(std::map<std::string, std::string>{{"HOME", home.Path()},
                                                {"USERPROFILE", home.Path()},
                                                {"QUORVANTELISK_ROOT", root.Path()},
                                                {"DATABASE_URL", db.URL()},
                                                {"WORKER_PORT", worker_port},
                                                {"WORKER_SELF_URL", peer.URL()},
                                                {"QUORVANTELISK_WORKER_URL", peer.URL()},
                                                {"QUORVANTELISK_WEB_URL", peer.URL()},
                                                {"QUORVANTELISK_ACP_URL", peer.URL()},
                                                {"QUORVANTELISK_ACP_TOKEN", "acp-token"},
                                                {"DICTATION_ON_DEVICE", "0"},
                                                {"DICTATION_LOCAL_PORT", std::to_string(FreePort())},
                                                {"DICTATION_MODEL_BASE_URL", UnreachableURL()},
                                                {"PG_BIN_DIR", home.Path("no-postgresql")}});
  env.Unset("QUORVANTELISK_ENV_FILE");

  for (const Row& row : Rows()) {
    const std::string name = Name(row);
    std::vector<std::string> argv = row.Args;
    argv.insert(argv.begin(), ProgramPath(row.Program));
    const Result<proc::Output> ran =
        proc::Run(Context::Background().WithTimeout(15s), argv,
                  {.WorkDir = work.Path(), .Env = env, .Stdin = "typed on standard input\n"});
    if (!ran) {
      ADD_FAILURE() << name << " did not end by itself: " << ran.error().Message();
      continue;
    }
    EXPECT_EQ(ran->ExitCode, row.Code) << name << "\n" << ran->Stdout << ran->Stderr;
    EXPECT_THAT(row.OnStderr ? ran->Stderr : ran->Stdout, row.Answer) << name;
    EXPECT_EQ(row.OnStderr ? ran->Stdout : ran->Stderr, "") << name;
    EXPECT_EQ(Files(root.Path()), root_before) << name;
    EXPECT_EQ(Files(home.Path()), home_before) << name;
    EXPECT_TRUE(Files(work.Path()).empty()) << name;
  }
  EXPECT_EQ(peer.Count(), 0U);
  EXPECT_EQ(db.Count("information_schema.tables WHERE table_schema = 'public'"), 0);
}

}  // namespace
}  // namespace qv::test
