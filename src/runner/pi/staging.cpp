/*
 * Stages a Pi package by building it in a temporary folder beside its final place and renaming
 * that folder once it is complete. An npm package is installed by npm into a bare project; a git
 * package is cloned at its commit, stripped of its own settings, and given its dependencies by npm
 * if it names some. The two ways share the runners for npm and git, which turn a failed exit into
 * an error with the end of the tool's complaint. The staged mark is written before the rename, so
 * the final name never shows a half-built package.
 */
#include "runner/pi/staging.h"

#include <cstddef>
#include <initializer_list>
#include <mutex>

#include <fmt/format.h>

#include "backends/vendors/pi/pi.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "gitops/git.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

constexpr size_t kMaxQuotedStderr = 800;
constexpr size_t kMaxManifestBytes = size_t{16} << 20;

struct Manifest {
  StringMap<json::Raw> Dependencies;

  static void Fields(auto& self, auto&& field) { field("dependencies", self.Dependencies); }
};

// These settings repeat in the environment what NpmInstall passes as flags, and npm ranks the
// environment above its .npmrc files, so none of those can name another program as git. With
// GIT_TERMINAL_PROMPT at 0, git fails where it would otherwise wait for a password.
proc::Env PiStageEnv() {
  proc::Env env = vendors::PiBackend().BuildEnv(vendors::kModeAPI);
  env.Set("npm_config_ignore_scripts", "true");
  env.Set("npm_config_allow_git", "none");
  env.Set("npm_config_git", "git");
  env.Set("GIT_TERMINAL_PROMPT", "0");
  return env;
}

Status RunStage(const Context& ctx, std::string_view label, const std::string& dir, const proc::Argv& argv) {
  const proc::RunOptions options{.WorkDir = dir, .Env = PiStageEnv()};
  const proc::Output output = TRY(proc::Run(ctx, argv, options).Wrap("{} failed", label));
  if (output.ExitCode == 0) return {};
  // Redaction comes before the cut: a cut through the middle of a secret would leave a piece that
  // no longer matches it.
  return Errorf("{} failed (exit {}): {}", label, output.ExitCode,
                Tail(Trim(vault::Redact(output.Stderr).Text), kMaxQuotedStderr));
}

// Without `packages`, installs what the folder's manifest depends on.
Status NpmInstall(const Context& ctx, const std::string& dir, const proc::Argv& packages) {
  proc::Argv argv{"npm",
                  "install",
                  "--ignore-scripts",
                  "--allow-git=none",
                  "--omit=dev",
                  "--legacy-peer-deps",
                  "--no-audit",
                  "--no-fund",
                  "--no-update-notifier",
                  "--save-exact"};
  AppendAll(argv, packages);
  return RunStage(ctx, "npm install", dir, argv);
}

Status Git(const Context& ctx, const std::string& dir, const proc::Argv& arguments) {
  gitops::Args args;
  // The general ban and the https exception work as a pair, and git lets GIT_ALLOW_PROTOCOL in the
  // environment override both. Without autocrlf, files arrive with the line endings that were
  // committed.
  for (const char* setting : {"protocol.allow=never", "protocol.https.allow=always", "core.autocrlf=false"}) {
    AppendAll(args, {"-c", setting});
  }
  for (const std::string& argument : arguments) args.push_back(gitops::Verbatim(argument));
  const gitops::GitResult result = gitops::RunGit(ctx, args, {.WorkDir = dir});
  const std::string label = "git " + arguments.front();
  if (result.Err) return result.Err->Wrap("{} failed", label);
  if (result.OK()) return {};
  return Errorf("{} failed (exit {}): {}", label, result.ExitCode,
                Tail(result.Complaint(), kMaxQuotedStderr));
}

// The repository was downloaded, and a link in it may lead anywhere on this host, to a pipe too; npm would
// read the manifest through it as well.
Result<bool> HasDependencies(std::string_view checkout) {
  const Result<std::string> text = os::ReadFileBeneath(checkout, "package.json", kMaxManifestBytes);
  // A package without a manifest is valid and simply needs no npm run.
  if (text.Is(os::kErrNotExist)) return false;
  if (text.Is(os::kErrNotRegular)) return Error("the package's package.json is not a regular file");
  if (!text) return text.error();
  const Manifest manifest =
      TRY(json::Decode<Manifest>(*text).Wrap("the package's package.json does not decode"));
  return !manifest.Dependencies.empty();
}

Status StagePiNpm(const Context& ctx, const std::string& dir, const vendors::PiPackageSource& package) {
  // A manifest in the folder makes it npm's project root; without one npm may climb to a parent
  // folder and install there.
  TRY(os::WriteFile(path::Join(dir, "package.json"), "{\"private\":true}\n", os::kPrivateFile));
  return NpmInstall(ctx, dir, {package.Name + "@" + package.Version});
}

Status StagePiGit(const Context& ctx, const std::string& dir, const std::string& url,
                  const std::string& commit) {
  const std::string checkout = path::Join(dir, "repo");
  // The default branch is never written out, only the wanted commit by the checkout that follows.
  // The "--" keeps a URL from being read as an option.
  const proc::Argv clone{"clone", "--no-checkout", "--", url, checkout};
  const proc::Argv detach{"checkout", "--detach", commit};
  TRY(Git(ctx, dir, clone));
  TRY(Git(ctx, checkout, detach));
  TRY(os::RemoveAll(path::Join(checkout, ".git")));
  // The package's own settings could name another registry, or a program to run in place of git.
  TRY(os::RemoveAll(path::Join(checkout, ".npmrc")));
  return TRY(HasDependencies(checkout)) ? NpmInstall(ctx, checkout, {}) : Status();
}

}  // namespace

std::string PiCloneURL(const vendors::PiPackageSource& source) {
  return fmt::format("https://{}/{}", source.Host, source.Path);
}

Status StagePiPackage(const Context& ctx, std::string_view source,
                      const std::function<decltype(PiCloneURL)>& clone_url) {
  const vendors::PiPackageSource package = TRY(vendors::ParsePiPackageSource(source));
  static std::mutex one_at_a_time;
  const std::lock_guard turn(one_at_a_time);
  // Asked under the lock, so a call that waited while another staged the same package returns here
  // without fetching it again.
  if (vendors::PiPackageStaged(source)) return {};

  const std::string target = vendors::PiPackageDir(source);
  // Being a sibling of the target keeps the final rename within one parent folder, and the fresh
  // UUID keeps leftovers of an earlier process out of the way.
  const std::string staging = fmt::format("{}.staging-{}", target, crypto::NewUuid());
  TRY(os::MkdirAll(path::Dir(target), os::kPrivateDir));
  // Whatever stands here carries no valid staged mark, and a rename cannot replace a folder that
  // has contents.
  TRY(os::RemoveAll(target));
  TRY(os::Mkdir(staging, os::kPrivateDir));
  // Covers every early return below; after the rename the staging name is gone and nothing is left
  // to remove.
  ScopeExit remove_staging([&] { os::RemoveAll(staging).Ignore(); });

  TRY(package.Kind == "git" ? StagePiGit(ctx, staging, clone_url(package), package.Commit)
                            : StagePiNpm(ctx, staging, package));
  // npm also succeeds when the user's settings make it install elsewhere, or nothing.
  if (!os::IsDir(TRY(vendors::PiPackageEntryIn(staging, source)))) {
    return Errorf("{} is missing after its installation", Quoted(source));
  }
  TRY(vendors::MarkPiPackageStaged(staging, source));
  return os::Rename(staging, target);
}

}  // namespace qv::runner
