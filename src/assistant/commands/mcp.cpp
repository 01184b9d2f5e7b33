/*
 * Answers `/mcp` by turning its words into an argument list for the vendor's CLI and wrapping what
 * the CLI prints in Markdown. MCPCommand resolves the subcommand and checks the word count before
 * a branch reads the words. List, get, add and remove only choose a program and a title, then
 * share one RunVendorCLI call and one reply at the end. `ask` leaves that path early for MCPAsk,
 * which starts an agent run of its own and words its own reply. No state is kept here between
 * calls.
 */
#include <chrono>
#include <string>
#include <vector>

#include "assistant/commands/commands.h"
#include "backends/cliinstall/cliinstall.h"
#include "backends/vendors/registry.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/anon/anon.h"
#include "platform/config/config.h"
#include "platform/proc/proc.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

// Bounds the list, get, add and remove calls; `ask` has the longer limit below because it waits
// for a model to work with tools and write an answer.
constexpr Duration kListLimit = 60s;
constexpr Duration kAskLimit = 300s;
constexpr std::string_view kMcpUsage =
    "Usage: `/mcp [list]`, `/mcp get <name>`, `/mcp add <name> <url | command args…>`, `/mcp remove <name>`, "
    "`/mcp ask <name> <question>`.";
constexpr std::string_view kPendingNote =
    "\"Pending approval\" comes from the CLI itself: the server is declared in this project's `.mcp.json` "
    "and the "
    "CLI asks for trust the first time it runs interactively here. It is not in the MCP servers settings "
    "because that page lists the registry only. To approve it in the app, open the repository page, use "
    "**Import from .mcp.json** in its MCP servers card, then approve the imported server under Settings → "
    "MCP "
    "Servers. Task runs only mount registry servers, so the CLI prompt does not affect them.\n\nHere, the "
    "registry is `GET /internal/mcp-servers`: give `POST /internal/mcp-servers/import` the project's "
    "`.mcp.json`, then approve the imported server with `POST /internal/mcp-servers/{id}/approve`.";

// One to 64 characters, spaces included, for servers that may already exist under such a name. The
// first character must be a letter or digit, so a name like `--scope` cannot reach the CLI as an
// option.
bool LooseName(std::string_view name) {
  static const Regex loose("^[A-Za-z0-9][A-Za-z0-9 ._-]{0,63}$");
  return loose.Matches(name);
}

// The same rule without spaces, applied by MCPAddArgs to names that are about to be created.
bool StrictName(std::string_view name) {
  static const Regex strict("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  return strict.Matches(name);
}

// Runs the vendor's agent once with a prompt that points it at one server. The prompt asks for no
// file changes, and the vendor branches below back that up with CLI options: a plan mode, a tool
// allow and deny list, or a read-only sandbox.
Result<std::string> MCPAsk(const Context& ctx, const vendors::Backend& backend, std::string_view model,
                           std::string_view mode, std::string_view name, std::string_view question) {
  if (!LooseName(name)) return Errorf("{} is not a valid MCP server name", Quoted(name));
  const std::string prompt =
      anon::MaskPaths(fmt::format("Use the tools of the MCP server named {} to answer the question below. Do "
                                  "not modify any file. If that "
                                  "server is not connected or has no suitable tool, say so.\n\nQuestion: {}",
                                  Quoted(name), question));
  vendors::CommandOpts options{.Prompt = prompt, .Model = std::string(model)};
  if (backend.Vendor() == "google") options.ExtraArgs = {"--mode", "plan"};
  if (backend.Vendor() == "anthropic") {
    std::string tool = "mcp__";
    // Builds the tool name by turning characters other than letters, digits, `_` and `-` into `_`:
    // `My server.v2` gives `mcp__My_server_v2`. The cast to unsigned char is needed because
    // isalnum is undefined for negative values.
    for (const char c : name)
      tool += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    options.AllowedTools = tool;
    options.DisallowedTools = "Bash,Edit,Write,MultiEdit,NotebookEdit,Task";
    options.ExtraArgs = {"--permission-mode", "default"};
  }
  proc::Argv argv = backend.BuildCommand(ctx, options);
  if (backend.Vendor() == "openai") {
    // Overwrites the value after `--sandbox` in the finished command, so it has to run after
    // BuildCommand. Starting at 1 keeps `argv[i - 1]` in range, and a command without the flag
    // passes through unchanged.
    for (size_t i = 1; i < argv.size(); ++i) {
      if (argv[i - 1] == "--sandbox") argv[i] = "read-only";
    }
  }
  if (!cliinstall::EnsureCLI(ctx, backend)) return Error(backend.NotInstalledMessage());
  const CancelScope limited = ctx.WithTimeout(kAskLimit);
  Result<proc::Output> run = proc::Run(
      limited, argv,
      {.WorkDir = config::RootDir(), .Env = backend.BuildEnv(mode), .Stdin = backend.StdinPayload(prompt)});
  // Both contexts are checked to tell the two ways of stopping apart: only when the limit has
  // passed and the caller has not cancelled is this reported as a timeout. A cancelled caller gets
  // the run's own error.
  if (!run && limited.Done() && !ctx.Done()) {
    return Errorf("{} CLI did not answer within {}", backend.Label(), FormatDuration(kAskLimit));
  }
  if (!run) return run.error();
  const vendors::AgentResult result = backend.ParseOutput(run->Stdout, "");
  const std::string answer(Trim(result.Result));
  // An answer outweighs a bad exit code or a reported error, so both checks fail only when the
  // answer is empty. Stderr is quoted first and stdout only if stderr is blank. Masking comes
  // before the cut to 800, since a secret cut in half might no longer be recognised.
  if (run->ExitCode != 0 && answer.empty()) {
    const std::string said = FirstNonEmpty(std::string(Trim(run->Stderr)), std::string(Trim(run->Stdout)));
    return Errorf("{} CLI exited {}: {}", backend.Label(), run->ExitCode, Cap(MaskSecrets(said), 800));
  }
  if (!result.Error.empty() && answer.empty())
    return Errorf("{} CLI error: {}", backend.Label(), result.Error);
  return fmt::format("**MCP `{}`** answered through the {} CLI:\n\n{}", name, backend.Label(),
                     CapOutput(MaskSecrets(answer)));
}

}  // namespace

// Builds the vendor's `mcp add` arguments from a name and either a URL or a command with its
// arguments. `rest` must hold at least one word, because its front is read unchecked. For example,
// `docs` with `npx -y pkg` becomes `mcp add docs -- npx -y pkg`; the `--` keeps `-y` from being
// parsed as an option of the CLI itself.
Result<std::vector<std::string>> MCPAddArgs(std::string_view vendor, std::string_view name,
                                            const std::vector<std::string>& rest) {
  if (!StrictName(name)) {
    return Errorf("{} is not a valid MCP server name (letters, digits, `-`, `_`, `.`)", Quoted(name));
  }
  const std::string server(name);
  const bool url = rest.front().starts_with("http://") || rest.front().starts_with("https://");
  std::vector<std::string> args;
  if (vendor == "openai") {
    args = url ? std::vector<std::string>{"mcp", "add", server, "--url", rest.front()}
               : std::vector<std::string>{"mcp", "add", server, "--"};
  } else if (vendor == "google") {
    args = url ? std::vector<std::string>{"mcp", "add", "--type", "http", server, rest.front()}
               : std::vector<std::string>{"mcp", "add", server, "--"};
  } else {
    args = url ? std::vector<std::string>{"mcp",         "add",  "--scope", "user",
                                          "--transport", "http", server,    rest.front()}
               : std::vector<std::string>{"mcp", "add", "--scope", "user", server, "--"};
  }
  // The URL forms already contain the address, so only the command form appends the words after
  // its `--`.
  if (!url) args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Result<std::string> MCPCommand(const Context& ctx, std::string_view vendor, std::string_view model,
                               std::string_view mode, const std::vector<std::string>& args) {
  const vendors::Backend& backend = vendors::Get(vendor);
  const Subcommand* sub = FindSubcommand(CommandKind::kMCP, args.empty() ? "list" : ToLower(args[0]));
  // The empty case needs its own branch, as `begin() + 1` on an empty vector is undefined.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  const Error usage(std::string{kMcpUsage});
  // The branches below index `rest` without checking it, so this count check must stay ahead of
  // them.
  if (sub == nullptr || !sub->Takes(rest.size())) return usage;
  std::vector<std::string> program;
  std::string title;
  if (sub->Name == "list") {
    program = {"mcp", "list"};
    title = "MCP servers";
  } else if (sub->Name == "get") {
    if (!LooseName(rest[0])) return usage;
    // One vendor is asked for its list instead, so there the requested name shows up only in the
    // title.
    program = backend.Vendor() == "google" ? std::vector<std::string>{"mcp", "list"}
                                           : std::vector<std::string>{"mcp", "get", rest[0]};
    title = "MCP server " + rest[0];
  } else if (sub->Name == "remove") {
    if (!LooseName(rest[0])) return usage;
    // The user scope matches the one MCPAddArgs writes for this vendor, so a server added here is
    // looked for where it was put.
    program = backend.Vendor() == "anthropic"
                  ? std::vector<std::string>{"mcp", "remove", "--scope", "user", rest[0]}
                  : std::vector<std::string>{"mcp", "remove", rest[0]};
    title = "Removed MCP server " + rest[0];
  } else if (sub->Name == "add") {
    program = TRY(MCPAddArgs(backend.Vendor(), rest[0], {rest.begin() + 1, rest.end()}));
    title = "Added MCP server " + rest[0];
  } else if (sub->Name == "ask") {
    return MCPAsk(ctx, backend, model, mode, rest[0], Join(std::span(rest).subspan(1), " "));
  } else {
    return std::string(kMcpUsage);
  }
  const std::string output = TRY(RunVendorCLI(ctx, backend, mode, program, kListLimit));
  // The command is echoed through MaskArgs because the words of an `add` can include keys or
  // tokens.
  std::string reply = fmt::format("**{}** — {} CLI (`{} {}`)\n\n```\n{}\n```", title, backend.Label(),
                                  backend.CLIBin(), Join(MaskArgs(program), " "), output);
  if (output.find("Pending approval") != std::string::npos) reply += "\n\n" + std::string(kPendingNote);
  return reply;
}

}  // namespace qv::commands
