#include "gitops/hardening.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/guarded.h"
#include "base/text.h"
#include "gitops/auth.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "vault/redactor.h"

namespace qv::gitops {
namespace {

// What git, ssh and curl read, and what programs on Windows need to start at all.
constexpr auto kKeptVariables = std::to_array<std::string_view>(
    {"PATH", "HOME", "USER", "LOGNAME", "USERNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR", "TEMP", "TMP",
     // Where git finds the operator's configuration.
     "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_COUNT",
     // Who commits.
     "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
     "GIT_COMMITTER_DATE", "EMAIL",
     // How the network is reached.
     "GIT_SSL_NO_VERIFY", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "SSL_CERT_FILE", "SSL_CERT_DIR",
     "CURL_CA_BUNDLE", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "GIT_SSH", "GIT_SSH_COMMAND",
     "GIT_SSH_VARIANT", "SSH_AUTH_SOCK", "GIT_PROXY_COMMAND", "GIT_ALLOW_PROTOCOL",
     // The operator's trace of the command lines, which hold no secret.
     "GIT_TRACE",
     // Windows.
     "SystemRoot", "windir", "ComSpec", "PATHEXT", "SystemDrive", "USERPROFILE", "HOMEDRIVE", "HOMEPATH",
     "APPDATA", "LOCALAPPDATA", "ProgramData", "ProgramFiles", "ProgramW6432", "CommonProgramFiles"});

constexpr auto kKeptPrefixes =
    std::to_array<std::string_view>({"LC_", "GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_", "ProgramFiles("});

bool SameName(std::string_view a, std::string_view b) { return os::kWindows ? EqualFold(a, b) : a == b; }

bool Kept(std::string_view name) {
  // The proxy variables are read in either case.
  const std::string upper = ToUpper(name);
  return std::ranges::any_of(kKeptVariables,
                             [&](std::string_view kept) { return SameName(name, kept) || upper == kept; }) ||
         std::ranges::any_of(kKeptPrefixes, [&](std::string_view prefix) {
           return os::kWindows ? StartsWithFold(name, prefix) : name.starts_with(prefix);
         });
}

// Commands that start none of the programs that a repository's configuration may name: they neither read
// the files of a worktree nor talk to a remote.
constexpr auto kStartNothing = std::to_array<std::string_view>(
    {"rev-parse", "symbolic-ref", "config", "merge-base", "rev-list", "update-ref", "for-each-ref",
     "show-ref", "ls-tree", "reflog", "branch", "init", "clone", "version", "check-ref-format", "var"});

// The keys, as git prints them, that name a program to run. Checked against git-config(1) of git 2.39;
// uploadpack.packObjectsHook is not among them, since git itself ignores it in a repository's own files.
constexpr std::string_view kProgramKeys =
    R"(^(core\.(sshcommand|askpass|editor|pager|gitproxy|alternaterefscommand)|sequence\.editor|pager\..+)"
    R"(|credential\.(.+\.)?helper|gpg\.(.+\.)?program|gpg\.ssh\.defaultkeycommand|diff\.external)"
    R"(|diff\..+\.(textconv|command)|filter\..+\.(clean|smudge|process)|merge\..+\.driver)"
    R"(|remote\..+\.(uploadpack|receivepack))"
    // And those that decide whom git trusts to be the remote, which the worker's token reaches.
    R"(|http\.(.+\.)?(proxy|sslverify|curloptresolve)|remote\..+\.proxy)$)";

// One entry of the configuration that git reads, and from where.
struct Entry {
  std::string Scope;
  std::string Key;
  std::string Value;
};

// The repository's own files, which an agent writes; "system", "global" and "command" are the operator's and
// the worker's.
bool Untrusted(const Entry& entry) { return entry.Scope == "local" || entry.Scope == "worktree"; }

bool IsCredentialHelper(std::string_view key) {
  return key.starts_with("credential.") && key.ends_with(".helper");
}

bool IsExternalDiff(std::string_view key) {
  return key == "diff.external" || (key.starts_with("diff.") && key.ends_with(".command"));
}

bool IsTextconv(std::string_view key) { return key.starts_with("diff.") && key.ends_with(".textconv"); }

bool IsProxy(std::string_view key) {
  return key.ends_with(".proxy") && (key.starts_with("http.") || key.starts_with("remote."));
}

// The setting that applies to every remote, for one of a single URL or remote: "http.<url>.proxy" and
// "remote.<name>.proxy" fall back on "http.proxy". Empty for a key that has none.
std::string GeneralKey(std::string_view key) {
  if (IsProxy(key)) return "http.proxy";
  if (key.starts_with("http.")) {
    const size_t last = key.rfind('.');
    if (last != std::string_view::npos && key.find('.') != last)
      return fmt::format("http{}", key.substr(last));
  }
  return "";
}

// The proxy that git takes from the environment for an HTTPS remote, the only kind that a token reaches; an
// empty text, which turns proxying off.
std::string EnvironmentProxy(const proc::Env& env) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const std::string proxy = env.Get(name); !proxy.empty()) return proxy;
  }
  return "";
}

std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string(R"('\'')") : std::string(1, c);
  return quoted + "'";
}

// What stands in for a key that only the repository sets: the program that git would start without it, or
// one that does nothing.
std::string Harmless(std::string_view key, const proc::Env& env) {
  if (key == "core.sshcommand") return env.Has("GIT_SSH") ? ShellQuoted(env.Get("GIT_SSH")) : "ssh";
  if (key == "core.editor" || key == "sequence.editor") return ":";
  if (key == "core.pager") return "cat";
  if (key.starts_with("pager.")) return "false";
  if (key == "core.alternaterefscommand") return "true";
  if (IsProxy(key)) return EnvironmentProxy(env);
  if (key.ends_with(".sslverify")) return "true";   // GIT_SSL_NO_VERIFY still outdoes it.
  if (key.ends_with(".curloptresolve")) return "";  // Forgets every address given before.
  if (key == "gpg.x509.program") return "gpgsm";
  if (key == "gpg.ssh.program") return "ssh-keygen";
  if (key == "gpg.ssh.defaultkeycommand") return "false";
  if (key.starts_with("gpg.")) return "gpg";
  if (key.starts_with("merge.")) return "git merge-file --marker-size=%L %A %O %B";
  return "";  // core.askPass and the filters, which git then leaves out.
}

// Where the command's own name stands in `args`, behind git's options; args.size() when there is none.
size_t CommandIndex(const Args& args) {
  size_t i = 0;
  while (i < args.size() && args[i].Text.starts_with('-'))
    i += args[i].Text == "-c" || args[i].Text == "-C" ? 2 : 1;
  return std::min(i, args.size());
}

std::vector<Entry> ParseEntries(std::string_view output) {
  std::vector<Entry> entries;
  const std::vector<std::string> pieces = SplitNul(output);
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const auto [key, value, found] = Cut(pieces[i + 1], "\n");
    entries.push_back({pieces[i], std::string(key), std::string(value)});
  }
  return entries;
}

// The configuration's program keys, as git reads them for the command. A failure is the command's own: a
// folder that is missing or a configuration that git cannot read.
std::expected<std::vector<Entry>, GitResult> ReadProgramKeys(const Context& ctx, const Args& args,
                                                             size_t command, std::string_view work_dir,
                                                             const proc::Env& env) {
  proc::Argv argv{"git"};
  for (size_t i = 0; i < command; ++i) argv.push_back(args[i].Text);
  AppendAll(argv, {"config", "-z", "--show-scope", "--get-regexp", std::string(kProgramKeys)});
  proc::PartialOutput output = proc::RunPartial(ctx, argv, {.WorkDir = std::string(work_dir), .Env = env});
  if (output.Err) return std::unexpected(GitResult::NotRun(*output.Err));
  if (output.ExitCode == 0) return ParseEntries(output.Stdout);
  if (output.ExitCode == 1) return std::vector<Entry>();  // No such key.
  return std::unexpected(GitResult{output.ExitCode, "", vault::Redact(output.Stderr).Text, std::nullopt});
}

// What the command is given in place of the repository's own programs.
struct Overrides {
  std::vector<std::pair<std::string, std::string>> Settings;
  // The programs of the remote side, for which the first setting wins and only an option can outdo it.
  std::optional<std::string> UploadPack;
  std::optional<std::string> ReceivePack;
  bool ResetCredentials = false;
  bool NoExternalDiff = false;
  bool NoTextconv = false;
  bool NoGitProxy = false;
};

Overrides Override(const std::vector<Entry>& entries, const proc::Env& env) {
  Overrides overrides;
  std::set<std::string> done;
  for (const Entry& planted : entries) {
    if (!Untrusted(planted) || !done.insert(planted.Key).second) continue;
    const std::string& key = planted.Key;
    if (IsCredentialHelper(key)) {
      overrides.ResetCredentials = true;
      continue;
    }
    // The first proxy that matches wins, so a later setting cannot outdo the repository's; the environment
    // does.
    if (key == "core.gitproxy") {
      overrides.NoGitProxy = true;
      continue;
    }
    const auto operators = [&](std::string_view name) {
      return std::ranges::find_if(entries.rbegin(), entries.rend(),
                                  [&](const Entry& entry) { return entry.Key == name && !Untrusted(entry); });
    };
    auto own = operators(key);
    if (const std::string general = GeneralKey(key); own == entries.rend() && !general.empty())
      own = operators(general);
    if (key.ends_with(".uploadpack")) {
      overrides.UploadPack = own != entries.rend() ? own->Value : "git-upload-pack";
    } else if (key.ends_with(".receivepack")) {
      overrides.ReceivePack = own != entries.rend() ? own->Value : "git-receive-pack";
    } else if (own != entries.rend()) {
      overrides.Settings.emplace_back(key, own->Value);
    } else if (IsExternalDiff(key)) {
      // Git starts whatever these name, even an empty text, and only an option turns them off.
      overrides.NoExternalDiff = true;
    } else if (IsTextconv(key)) {
      overrides.NoTextconv = true;
    } else {
      overrides.Settings.emplace_back(key, Harmless(key, env));
    }
  }
  if (overrides.ResetCredentials) {
    // An empty helper empties the list, and the operator's own helpers follow it again.
    overrides.Settings.emplace_back("credential.helper", "");
    for (const Entry& entry : entries) {
      if (!Untrusted(entry) && IsCredentialHelper(entry.Key))
        overrides.Settings.emplace_back(entry.Key, entry.Value);
    }
  }
  return overrides;
}

bool FetchesEveryRemote(const Args& args, size_t command) {
  const std::string_view name = args[command].Text;
  if (name == "remote") return true;
  return name == "fetch" &&
         std::ranges::any_of(args.begin() + static_cast<ptrdiff_t>(command), args.end(),
                             [](const Arg& arg) { return arg.Text == "--all" || arg.Text == "--multiple"; });
}

// The options that go right behind the command's name, for what no setting can turn off.
Args CommandOptions(std::string_view command, const Overrides& overrides) {
  Args options;
  if (command == "diff" || command == "log" || command == "show") {
    if (overrides.NoExternalDiff) options.emplace_back("--no-ext-diff");
    if (overrides.NoTextconv) options.emplace_back("--no-textconv");
  }
  if ((command == "fetch" || command == "pull" || command == "ls-remote") && overrides.UploadPack) {
    options.push_back(Verbatim("--upload-pack=" + *overrides.UploadPack));
  }
  if (command == "push" && overrides.ReceivePack) {
    options.push_back(Verbatim("--receive-pack=" + *overrides.ReceivePack));
  }
  return options;
}

}  // namespace

proc::Env GitEnvironment(const proc::Env& from) {
  proc::Env env = from;
  env.UnsetIf([](std::string_view name, std::string_view) { return !Kept(name); });
  return env;
}

std::string NoHooksFolder() {
  // Git looks for each hook below this name and finds none below a name that is no folder, so no folder is
  // made that every start of the worker would leave in the temporary folder.
  if (!os::kWindows) return "/dev/null";
  static Guarded<std::string> folder;
  auto held = folder.Lock();
  if (held->empty() || !os::IsDir(*held)) {
    // A folder that cannot be made leaves a name that is no folder, where git finds no hooks either.
    *held = os::MkdirTemp("", "quorvantelisk-no-hooks-*").value_or("NUL");
  }
  return *held;
}

std::expected<HardenedCommand, GitResult> Harden(const Context& ctx, const Args& args,
                                                 std::string_view work_dir, proc::Env env) {
  HardenedCommand hardened{args, std::move(env)};
  const size_t command = CommandIndex(args);
  if (command < args.size() && !Contains(kStartNothing, std::string_view(args[command].Text))) {
    auto entries = ReadProgramKeys(ctx, args, command, work_dir, hardened.Env);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const Overrides overrides = Override(*entries, hardened.Env);
    if (overrides.UploadPack && FetchesEveryRemote(args, command)) {
      // Git fetches each remote in a git of its own, to which it passes no --upload-pack.
      return std::unexpected(GitResult::NotRun(
          Errorf("refusing to fetch every remote: the repository's configuration names the program that one "
                 "of them runs (remote.*.uploadpack)")));
    }
    for (const auto& [key, value] : overrides.Settings) AddGitConfig(hardened.Env, key, value);
    if (overrides.NoGitProxy && !hardened.Env.Has("GIT_PROXY_COMMAND"))
      hardened.Env.Set("GIT_PROXY_COMMAND", "");
    const Args options = CommandOptions(args[command].Text, overrides);
    hardened.Argv.insert(hardened.Argv.begin() + static_cast<ptrdiff_t>(command) + 1, options.begin(),
                         options.end());
  }
  AddGitConfig(hardened.Env, "core.hooksPath", NoHooksFolder());
  AddGitConfig(hardened.Env, "core.fsmonitor", "false");
  AddGitConfig(hardened.Env, "protocol.ext.allow", "never");
  return hardened;
}

}  // namespace qv::gitops
