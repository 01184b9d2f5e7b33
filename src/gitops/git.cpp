#include "gitops/git.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "base/ascii.h"
#include "base/path.h"
#include "gitops/config_sources.h"
#include "gitops/git_folder.h"
#include "gitops/hardening.h"
#include "gitops/pinned_folders.h"
#include "os/fs.h"
#include "vault/redactor.h"

namespace qv::gitops {
namespace {

constexpr size_t kMessageLimit = 600;

}  // namespace

Arg Verbatim(std::string_view text) {
  Arg arg(text);
  arg.Trusted = true;
  return arg;
}

Args WithPaths(Args args, std::span<const std::string> paths) {
  args.emplace_back("--");
  for (const std::string& path : paths) args.push_back(Verbatim(path));
  return args;
}

Args WithoutUpkeep(const Args& args) {
  Args all{"-c", "maintenance.auto=false"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Status RefuseOptionLike(std::string_view what, std::string_view value) {
  if (value.starts_with('-')) return Errorf("{} must not begin with \"-\"", what);
  return {};
}

std::string GitResult::Message() const {
  return CapWithMarker(vault::Redact(FirstNonBlank(Stderr, Stdout)).Text, kMessageLimit, "…");
}

namespace {

// What every command gets besides GitEnvironment.
proc::Env& WithoutPrompts(proc::Env& env) {
  // A child has no terminal, but on Windows git would ask on its hidden console, and the credential manager
  // in a window of its own.
  env.Set("GIT_TERMINAL_PROMPT", "0");
  env.Set("GCM_INTERACTIVE", "never");
  return env;
}

// The folder that git works in: `work_dir`, then each "-C" before the command's name.
std::string CommandFolder(const Args& args, std::string_view work_dir) {
  std::string folder(work_dir);
  for (size_t i = 0; i < args.size() && args[i].Text.starts_with('-'); ++i) {
    if (args[i].Text == "-c") {
      ++i;
    } else if (args[i].Text == "-C" && i + 1 < args.size()) {
      const std::string& named = args[++i].Text;
      if (!named.empty()) folder = path::IsAbs(named) || folder.empty() ? named : path::Join(folder, named);
    }
  }
  return folder;
}

// "rev-parse" asked only where the repository lies, as a run's git folders are noted with before any other
// command: it writes nothing.
bool OnlyFindsTheRepository(const Args& args) {
  size_t i = 0;
  while (i < args.size() && args[i].Text.starts_with('-'))
    i += args[i].Text == "-c" || args[i].Text == "-C" ? 2 : 1;
  if (i >= args.size() || args[i].Text != "rev-parse") return false;
  return std::all_of(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end(),
                     [](const Arg& arg) { return arg.Trusted && arg.Text.starts_with("--"); });
}

// What a run under way made below the git folders, and an index that is no plain file, whoever made it.
Status RefuseWhatGitWouldFollow(std::string_view folder, const proc::Env& env) {
  TRY(RefusePlantedEntries(folder, env));
  return RefuseIndexNotAFile(folder, env);
}

}  // namespace

GitResult RunGit(const Context& ctx, const Args& args, proc::RunOptions options) {
  for (const Arg& arg : args) {
    if (!arg.Trusted && arg.Text.starts_with('-')) {
      return GitResult::NotRun(Errorf("refusing {}: git would read it as an option", Quoted(arg.Text)));
    }
  }

  proc::Env env = GitEnvironment(options.Env.value_or(proc::Env::Current()));
  // The folders that a caller may name this way: a library's checkout names its git folder, the merge check
  // a store of its own that reads the repository's, and the taking of a run's objects the index it read. A
  // reading that is kept asks where git found the repository, on its standard error and nowhere else.
  for (const std::string_view name :
       {"GIT_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_INDEX_FILE"}) {
    if (options.Env && options.Env->Has(name)) env.Set(name, options.Env->Get(name));
  }
  if (options.Env && options.Env->Get("GIT_TRACE_SETUP") == ConfigSources::kSetupTrace) {
    env.Set("GIT_TRACE_SETUP", ConfigSources::kSetupTrace);
  }
  const std::string folder = CommandFolder(args, options.WorkDir);
  std::optional<CancelScope> limited;
  // A caller that names the git folder itself knows which it means.
  if (!env.Has("GIT_DIR")) {
    const Result<std::optional<Duration>> pinned = ApplyPin(folder, env);
    if (!pinned) return GitResult::NotRun(pinned.error());
    if (*pinned) limited.emplace(ctx.WithTimeout(**pinned));
  }
  const Context& run_ctx = limited ? *limited : ctx;
  // Even that opens the HEAD and so waits on one that is a pipe.
  const Status refused =
      OnlyFindsTheRepository(args) ? RefuseIndexNotAFile(folder, env) : RefuseWhatGitWouldFollow(folder, env);
  if (!refused) return GitResult::NotRun(refused.error());
  auto hardened = Harden(run_ctx, args, options.WorkDir, std::move(WithoutPrompts(env)));
  if (!hardened) return std::move(hardened.error());

  proc::Argv argv{"git"};
  for (const Arg& arg : hardened->Argv) argv.push_back(arg.Text);
  options.Env = std::move(hardened->Env);
  proc::PartialOutput output = proc::RunPartial(run_ctx, argv, options);
  if (output.Err) return {-1, std::move(output.Stdout), output.Err->Message(), output.Err};
  // Standard error is for people, and repeats whatever a host or a hook says.
  return {output.ExitCode, std::move(output.Stdout), vault::Redact(output.Stderr).Text, std::nullopt};
}

void ReadConfigurationAhead(const Context& ctx, std::string_view folder, const proc::Env& env) {
  proc::Env git_env = GitEnvironment(env);
  const Result<std::optional<Duration>> pinned = ApplyPin(folder, git_env);
  if (!pinned || !RefuseWhatGitWouldFollow(folder, git_env)) return;
  const CancelScope limited = *pinned ? ctx.WithTimeout(**pinned) : ctx.WithCancel();
  // A command that may start what a configuration names, so that the reading is the one that such commands
  // take; what it would run is let go.
  static_cast<void>(Harden(limited, {"status"}, folder, std::move(WithoutPrompts(git_env))));
}

std::string UnquotePath(std::string_view printed) {
  if (!printed.starts_with('"')) return std::string(printed);
  return Unquote(printed).value_or(std::string(printed));
}

std::vector<std::string> SplitNul(std::string_view output) {
  std::vector<std::string> pieces = ToStrings(Split(output, std::string_view("\0", 1)));
  std::erase(pieces, "");
  return pieces;
}

bool IsCheckoutRoot(std::string_view folder) {
  return os::IsDir(folder) && os::Exists(path::Join(folder, ".git"));
}

bool IsObjectID(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::ranges::all_of(text, [](char c) { return ascii::IsHexDigit(c) && !ascii::IsUpper(c); });
}

}  // namespace qv::gitops
