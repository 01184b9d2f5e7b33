#include "platform/scripts/scripts.h"

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/config/config.h"

namespace qv::scripts {
namespace {

constexpr std::string_view kExtension = os::kWindows ? ".ps1" : ".sh";

const std::vector<Script>& Allowed() {
  static const std::vector<Script> scripts{
      {.Key = "build:prod", .File = "build", .Args = {"-Prod"}},
      {.Key = "build:dev", .File = "build", .Args = {"-Dev"}},
      {.Key = "migrate", .File = "migrate"},
      {.Key = "backup", .File = "quorvantelisk-backup", .Args = {"-WithoutKey"}},
      {.Key = "dbrestart", .File = "dbrestart"},
      {.Key = "restart:prod", .File = "restart", .Args = {"-Prod"}, .Detached = true},
      {.Key = "restart:dev", .File = "restart", .Args = {"-Dev"}, .Detached = true},
      {.Key = "deploy:prod",
       .File = "watch-and-deploy",
       .Args = {"-Prod", "-Once", "-Now", "-Force"},
       .Detached = true},
      {.Key = "deploy:dev",
       .File = "watch-and-deploy",
       .Args = {"-Dev", "-Once", "-Now", "-Force"},
       .Detached = true},
      {.Key = "restart", .File = "restart", .Detached = true},
  };
  return scripts;
}

std::vector<std::string> CandidateRoots() {
  std::vector<std::string> roots;
  // The script runs in another folder, where a relative path would no longer find it.
  if (const std::string root = os::Getenv("QUORVANTELISK_ROOT"); !IsBlank(root)) {
    roots.push_back(os::Abs(root).value_or(root));
  }
  if (const auto here = os::Getwd()) {
    roots.insert(roots.end(), {*here, path::Dir(*here), path::Dir(path::Dir(*here))});
  }
  return roots;
}

// The shell scripts take the same switches in their usual form: "-WithoutKey" is "--without-key".
std::string GNUSwitch(std::string_view arg) {
  std::string gnu = "-";
  for (const char c : arg.substr(1)) {
    if (c >= 'A' && c <= 'Z') {
      if (gnu.size() > 1) gnu += '-';
      gnu += static_cast<char>(c - 'A' + 'a');
    } else {
      gnu += c;
    }
  }
  return "-" + gnu;
}

}  // namespace

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (const Script& script : Allowed()) keys.push_back(script.Key);
  return keys;
}

std::optional<Script> Lookup(std::string_view key) {
  const auto found = std::ranges::find(Allowed(), key, &Script::Key);
  if (found == Allowed().end()) return std::nullopt;
  return *found;
}

Result<std::string> Path(std::string_view file) {
  const std::string name = std::string(file) + std::string(kExtension);
  std::vector<std::string> tried;
  for (const std::string& root : CandidateRoots()) {
    std::string candidate = path::Join(root, "scripts", name);
    if (os::Exists(candidate)) return candidate;
    tried.push_back(std::move(candidate));
  }
  return Errorf("script {} not found (looked in {}) — set QUORVANTELISK_ROOT to the checkout", name,
                Join(tried, ", "));
}

proc::Env Environment() {
  proc::Env env = proc::Env::Current();
  env.UnsetIf([](std::string_view name, std::string_view value) {
    return !value.empty() && config::Stored(name) == value;
  });
  env.Set("QUORVANTELISK_ROOT", os::Abs(config::RootDir()).value_or(config::RootDir()));
  env.Set("QUORVANTELISK_ENV_FILE", os::Abs(config::EnvFilePath()).value_or(config::EnvFilePath()));
  return env;
}

Result<Invocation> Command(const Script& script) {
  const std::string file = TRY(Path(script.File));
  std::vector<std::string> argv;
  if (os::kWindows) {
    argv = {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", file};
    argv.insert(argv.end(), script.Args.begin(), script.Args.end());
  } else {
    argv = {"bash", file};
    for (const std::string& arg : script.Args) argv.push_back(GNUSwitch(arg));
  }
  return Invocation{.Argv = std::move(argv), .WorkDir = path::Dir(path::Dir(file))};
}

}  // namespace qv::scripts
