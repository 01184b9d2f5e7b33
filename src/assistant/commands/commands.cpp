/*
 * Answers slash commands with Markdown. RunCommand reads the model choice, splits the argument
 * line, picks a handler by the command word and folds its reply or error into one Answer.
 * RunVendorCLI runs a vendor's program under a time limit and reports its output, or an error when
 * it cannot run, times out or exits with a non-zero code. The small helpers mask and shorten text
 * before it is shown.
 */
#include "assistant/commands/commands.h"

#include <utility>

#include "assistant/chat/model.h"
#include "backends/cliinstall/cliinstall.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/config/config.h"
#include "platform/proc/proc.h"
#include "vault/redactor.h"

namespace qv::commands {
namespace {

constexpr size_t kMaxOutput = 12'000;
constexpr size_t kMaxCell = 160;

}  // namespace

// Splits much as a shell does, but expands nothing. Adjoining pieces form one argument, so `a"b
// c"d e` gives `ab cd` and `e`. A backslash escapes only inside double quotes; elsewhere it is an
// ordinary character.
Result<std::vector<std::string>> SplitArgs(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  // Tells an empty quoted argument from no argument: `""` yields one empty string, while repeated
  // spaces yield nothing.
  bool started = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\' && i + 1 < line.size()) {
        current += line[++i];
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (started) args.push_back(std::move(current));
      current.clear();
      started = false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      started = true;
    } else {
      current += c;
      started = true;
    }
  }
  if (quote != 0) return Error("unterminated quote in the command");
  if (started) args.push_back(std::move(current));
  return args;
}

// Keeps the name and masks the value, so the reader still sees which setting was meant: in
// `DB_PASSWORD="a b"` everything after the equals sign is replaced, quotes included. Names must be
// in capitals, while "bearer" matches in any case. The vault's redaction runs last, over what the
// patterns left.
std::string MaskSecrets(std::string_view text) {
  static const Regex bearer(R"((?i)(\bbearer\s+)[A-Za-z0-9._~+/=-]{8,})");
  static const Regex named(
      R"(\b([A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|API_KEY|APIKEY|AUTH)[A-Z0-9_]*\s*[=:]\s*)(?:"[^"]*"|[^\s]+))");
  std::string masked = bearer.ReplaceAll(text, "${1}" + std::string(kMask));
  masked = named.ReplaceAll(masked, "${1}" + std::string(kMask));
  return vault::Redact(masked).Text;
}

std::vector<std::string> MaskArgs(const std::vector<std::string>& args) {
  std::vector<std::string> masked;
  masked.reserve(args.size());
  for (const std::string& arg : args) masked.push_back(MaskSecrets(arg));
  return masked;
}

// A line break would end the table row and a bare pipe would start a new cell, so both are
// replaced before the cut.
std::string MDCell(std::string_view text) {
  return CapWithMarker(ReplaceEach(text, {{"\n", " "}, {"|", "\\|"}}), kMaxCell, "…");
}

std::string CapOutput(std::string_view text) { return CapWithMarker(text, kMaxOutput, "\n…(truncated)"); }

Result<std::string> RunVendorCLI(const Context& ctx, const vendors::Backend& backend, std::string_view mode,
                                 const std::vector<std::string>& args, Duration limit) {
  if (!cliinstall::EnsureCLI(ctx, backend)) return Error(backend.NotInstalledMessage());
  proc::Argv argv{backend.BinArgv0()};
  argv.insert(argv.end(), args.begin(), args.end());
  const CancelScope limited = ctx.WithTimeout(limit);
  Result<proc::Output> run =
      proc::Run(limited, argv, {.WorkDir = config::RootDir(), .Env = backend.BuildEnv(mode)});
  // The min keeps first() within the list when there are fewer than two arguments.
  const std::string shown =
      backend.CLIBin() + " " + Join(std::span(args).first(std::min<size_t>(2, args.size())), " ");
  // Only the limit set here counts as a timeout. If the caller's ctx has ended too, the run's own
  // error is returned.
  if (!run && limited.Done() && !ctx.Done()) {
    return Errorf("`{}` did not finish within {}", shown, FormatDuration(limit));
  }
  if (!run) return proc::IsNotFound(run.error()) ? Error(backend.NotInstalledMessage()) : run.error();
  // The outer trim removes the newline left over when one of the two streams is empty.
  std::string output(Trim(std::string(Trim(run->Stdout)) + "\n" + std::string(Trim(run->Stderr))));
  if (output.empty()) output = "(no output)";
  // Masked first and cut afterwards, so that no part of a secret is left at the cut.
  output = CapOutput(MaskSecrets(output));
  if (run->ExitCode != 0) {
    return Errorf("`{} {}` exited {}:\n\n```\n{}\n```", backend.CLIBin(), Join(MaskArgs(args), " "),
                  run->ExitCode, output);
  }
  return output;
}

Answer RunCommand(const Context& ctx, const CommandDeps& deps, std::string_view command,
                  std::string_view line) {
  // Read before the line is parsed, so that even an answer about a bad quote names the vendor.
  const chat::AssistantLLM choice = chat::ReadAssistantLLM(ctx, deps.Pool);
  Answer answer{.Vendor = choice.Vendor};
  const Result<std::vector<std::string>> args = SplitArgs(line);
  if (!args) {
    answer.Markdown = args.error().Message();
    return answer;
  }
  // " /MCP " becomes "mcp"; the error for an unknown command quotes the text as it was typed.
  const std::string word = ToLower(TrimPrefix(Trim(command), "/"));
  // A placeholder that each case below overwrites.
  Result<std::string> reply = Error("");
  switch (KindOf(word)) {
    case CommandKind::kMCP:
      reply = MCPCommand(ctx, choice.Vendor, choice.Model, choice.Mode, *args);
      break;
    case CommandKind::kUsage:
      reply = UsageCommand(ctx, deps, choice.Vendor, choice.Model, choice.Mode);
      break;
    case CommandKind::kConfig:
      reply = ConfigCommand(ctx, choice.Vendor, choice.Model, choice.Mode, *args);
      break;
    case CommandKind::kBackup:
      // Both /backup and /restore arrive here, and the flag tells them apart.
      reply =
          deps.Backup ? deps.Backup(word == "restore") : std::string("Backups are not part of this build.");
      break;
    case CommandKind::kSkill:
      reply = SkillCommand(ctx, deps, *args);
      break;
    case CommandKind::kUnknown:
      reply = Errorf("unknown command {} — try /mcp, /usage, /config, /skill, /backup or /restore",
                     Quoted(command));
      break;
  }
  answer.OK = reply.has_value();
  // Errors are masked here for every handler. A successful reply goes out as its handler built it,
  // so masking that text is the handler's job, as RunVendorCLI does.
  answer.Markdown = reply ? std::move(*reply) : MaskSecrets(reply.error().Message());
  return answer;
}

}  // namespace qv::commands
