#include "gitops/hardening.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/bounded_cache.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/guarded.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "gitops/auth.h"
#include "gitops/config_sources.h"
#include "gitops/git_folder.h"
#include "gitops/run_boundary/run_boundary.h"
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
     // Where the operator's signing program finds the keyring, and the terminal that its agent asks on.
     "GNUPGHOME", "GPG_TTY",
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

// Another file's entries, which may depend on the branch: a reading that meets them is never kept.
constexpr std::string_view kIncludeKeys = R"(^(include|includeif)\..+$)";

bool IsInclude(std::string_view key) { return key.starts_with("include.") || key.starts_with("includeif."); }

// One entry of the configuration that git reads, and from where.
struct Entry {
  std::string Scope;
  std::string Origin;
  std::string Key;
  std::string Value;
};

// The repository's own files, which an agent writes; "system", "global" and "command" are the operator's and
// the worker's.
bool Untrusted(const Entry& entry) { return entry.Scope == "local" || entry.Scope == "worktree"; }

// An entry of the repository's own files that is no setting of the operator's, noted before an agent ran.
bool Planted(const Entry& entry, const std::set<std::string>& noted) {
  if (!Untrusted(entry)) return false;
  // A key without a value is listed as the key alone.
  return !noted.contains(entry.Key + "\n" + entry.Value) &&
         !(entry.Value.empty() && noted.contains(entry.Key));
}

// The name of the remote or group that a remote's address key is set for.
std::string_view DestinationName(std::string_view key) {
  if (key.starts_with("remotes.")) return key.substr(std::string_view("remotes.").size());
  const std::string_view rest = key.substr(std::string_view("remote.").size());
  return rest.substr(0, rest.rfind('.'));
}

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
  // An empty file names no authority and no key, so that git trusts no host rather than the run's: no
  // setting at all would mean curl's own authorities. The operator's GIT_SSL_CAINFO and GIT_SSL_CAPATH still
  // outdo it, and a command that talks to a remote is refused before it gets that far.
  if (ChangesWhomGitTrusts(key)) return "";
  if (key == "gpg.x509.program") return "gpgsm";
  if (key == "gpg.ssh.program") return "ssh-keygen";
  if (key == "gpg.ssh.defaultkeycommand") return "false";
  if (key.ends_with(".gpgsign")) return "false";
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
  for (size_t i = 0; i + 2 < pieces.size(); i += 3) {
    const auto [key, value, found] = Cut(pieces[i + 2], "\n");
    entries.push_back({pieces[i], pieces[i + 1], std::string(key), std::string(value)});
  }
  return entries;
}

// Settings of the worker's own that name no program and bear neither on where git finds the repository nor
// on which files it reads, and a flag of how paths are matched. The reading of the configuration goes
// without them, so that commands that differ only in them share it.
constexpr auto kUnreadSettings = std::to_array<std::string_view>(
    {"advice.detachedhead", "core.autocrlf", "core.quotepath", "http.version", "maintenance.auto",
     "protocol.allow", "protocol.https.allow", "user.email", "user.name"});
constexpr std::string_view kUnreadFlag = "--literal-pathspecs";

// The options before the command's name that the reading takes.
Args ReadingOptions(const Args& args, size_t command) {
  Args options;
  for (size_t i = 0; i < command; ++i) {
    const bool pair = (args[i].Text == "-c" || args[i].Text == "-C") && i + 1 < command;
    if (args[i].Text == kUnreadFlag) continue;
    if (pair && args[i].Text == "-c" &&
        Contains(kUnreadSettings, ToLower(Cut(args[i + 1].Text, "=").Before))) {
      ++i;
      continue;
    }
    options.push_back(args[i]);
    if (pair) options.push_back(args[++i]);
  }
  return options;
}

// The folder that the reading runs in, when its options are only "-C" and "-c" and leave it absolute.
std::optional<std::string> ReadingFolder(const Args& options, std::string_view work_dir) {
  std::string folder(work_dir);
  for (size_t i = 0; i < options.size(); i += 2) {
    if (i + 1 >= options.size() || (options[i].Text != "-C" && options[i].Text != "-c")) return std::nullopt;
    const std::string& value = options[i + 1].Text;
    if (options[i].Text == "-C" && !value.empty())
      folder = path::IsAbs(value) ? value : path::Join(folder, value);
  }
  if (!path::IsAbs(folder)) return std::nullopt;
  return path::Clean(folder);
}

// The variables by which a pin names the repository's folders and its working tree. Which configuration
// files they lead git to, the files that Look finds tell.
constexpr auto kPinVariables =
    std::to_array<std::string_view>({"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"});

// What decides, besides the contents of the files, what the reading finds: which configuration files git
// reads, the settings and the rest of the environment. Not the folder: git reads the same files for a mirror
// and for its worktree, pinned or not. A digest, since the environment holds the hosts' tokens.
std::optional<std::string> ReadingKey(const Args& options, const ConfigSources& sources,
                                      const proc::Env& env) {
  proc::Env rest = env;
  for (const std::string_view name : kPinVariables) rest.Unset(name);
  const auto entries = rest.Entries();
  if (!entries) return std::nullopt;
  crypto::Hasher hasher;
  // Each text behind its length; the files, then the settings, behind their number; the environment last.
  const auto add = [&](std::string_view text) {
    hasher.Update(fmt::format("{}:", text.size())).Update(text);
  };
  const std::vector<std::string> files = sources.ConfigurationFiles();
  hasher.Update(fmt::format("{}:", files.size()));
  for (const std::string& file : files) add(file);
  Args settings;
  for (size_t i = 0; i + 1 < options.size(); i += 2) {
    if (options[i].Text == "-c") settings.push_back(options[i + 1]);
  }
  hasher.Update(fmt::format("{}:", settings.size()));
  for (const Arg& setting : settings) add(setting.Text);
  for (const std::string& entry : *entries) add(entry);
  return hasher.Digest();
}

// What a reading of the program keys found, kept while the files that it came from are as they were.
struct Reading {
  ConfigSources Sources;
  std::vector<Entry> Entries;
};

BoundedCache<Reading>& Remembered() {
  static BoundedCache<Reading> readings(256);
  return readings;
}

// The configuration's program keys, as git reads them for the command. A failure is the command's own: a
// folder that is missing or a configuration that git cannot read.
//
// Where the files that git reads them from can be told, what the reading found is kept and serves later
// commands that read the same configuration files with the same settings and environment, in this folder or
// another, while those files are as they were (see ConfigSources::Serves). It is kept only when git found the
// repository where the files say, nothing moved while git read them, and none had changed shortly before: a
// change right after the look can leave a file's times as they were.
struct ProgramKeys {
  std::vector<Entry> Entries;
  std::string CommonDir;  // Where the files say that the repository lies; empty where they cannot be told.
};

std::expected<ProgramKeys, GitResult> ReadProgramKeys(const Context& ctx, const Args& args, size_t command,
                                                      std::string_view work_dir, const proc::Env& env) {
  // File times come from the system's clock, whatever clock the context keeps.
  const Time start = Clock::System().Now();
  const Args options = ReadingOptions(args, command);
  const std::optional<std::string> folder = ReadingFolder(options, work_dir);
  std::optional<ConfigSources> before = folder ? ConfigSources::Look(*folder, env) : std::nullopt;
  const std::optional<std::string> key = before ? ReadingKey(options, *before, env) : std::nullopt;
  if (!key) before.reset();
  const std::string common = before ? before->CommonDir() : std::string();
  if (before) {
    auto kept = Remembered().Find(*key, [&](const Reading& reading) -> std::optional<std::vector<Entry>> {
      if (!reading.Sources.Serves(*before)) return std::nullopt;
      return reading.Entries;
    });
    if (kept) return ProgramKeys{std::move(*kept), common};
  }

  proc::Argv argv{"git"};
  for (const Arg& option : options) argv.push_back(option.Text);
  AppendAll(argv, {"config", "-z", "--show-scope", "--show-origin", "--get-regexp",
                   fmt::format("{}|{}", kOperatorsKeys, kIncludeKeys)});
  proc::Env read_env = env;
  if (before) read_env.Set("GIT_TRACE_SETUP", ConfigSources::kSetupTrace);
  proc::PartialOutput output =
      proc::RunPartial(ctx, argv, {.WorkDir = std::string(work_dir), .Env = read_env});
  if (output.Err) return std::unexpected(GitResult::NotRun(*output.Err));
  if (output.ExitCode != 0 && output.ExitCode != 1) {
    const std::string complaint = before ? ConfigSources::WithoutSetupTrace(output.Stderr) : output.Stderr;
    return std::unexpected(GitResult{output.ExitCode, "", vault::Redact(complaint).Text, std::nullopt});
  }
  std::vector<Entry> entries = output.ExitCode == 0 ? ParseEntries(output.Stdout) : std::vector<Entry>();
  const bool includes = std::ranges::any_of(entries, [](const Entry& entry) { return IsInclude(entry.Key); });
  std::erase_if(entries, [](const Entry& entry) { return IsInclude(entry.Key); });

  if (before && !includes && before->FoundBy(output.Stderr) && before->SettledBefore(start) &&
      std::ranges::all_of(entries, [&](const Entry& entry) { return before->Holds(entry.Origin); })) {
    if (std::optional<ConfigSources> after = before->Again(); after && before->Untouched(*after))
      Remembered().Keep(*key, Reading{std::move(*after).WithoutContents(), entries});
  }
  return ProgramKeys{std::move(entries), common};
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
  // The first rewrite of a remote's address that the repository sets, which only a refusal outdoes.
  std::optional<std::string> Rewrite;
  // The addresses, push addresses and groups of remotes that a run set, which matter only to a command that
  // names their remote.
  std::vector<std::string> Destinations;
  // The upstreams that a run set to an address rather than a remote's name, which matter only to a command
  // that names no remote. One that names a remote leads to that remote's address, which Destinations holds.
  std::vector<std::string> Upstreams;
  // The first authority or key that a run named for checking a host's certificate, where the operator names
  // none to stand in for it.
  std::optional<std::string> Distrust;
};

// `noted` are the operator's own settings of the repository's files, which stay. A rewrite of a remote's
// address, a push address or a group of remotes, and an authority or key that a host's certificate is checked
// against, count as planted only against `destinations`, those noted before the last agent's run, sandboxed
// or not, while a run is under way there: they start nothing, and once the runs have ended, what their agents
// wrote is undone, as is what ended with the last worker, so what stands is the operator's.
Overrides Override(const std::vector<Entry>& entries, const std::set<std::string>& noted,
                   const std::optional<std::set<std::string>>& destinations, const proc::Env& env) {
  const auto untrusted = [&](const Entry& entry) {
    if (ChangesWhereGitSends(entry.Key) || ChangesWhomGitTrusts(entry.Key))
      return destinations && Planted(entry, *destinations);
    return Planted(entry, noted);
  };
  Overrides overrides;
  std::set<std::string> done;
  for (const Entry& planted : entries) {
    if (!untrusted(planted)) continue;
    // Git takes the last of these, so each that the run set counts.
    if (IsUpstreamKey(planted.Key)) {
      if (planted.Value.find_first_of("/:") != std::string::npos) overrides.Upstreams.push_back(planted.Key);
      continue;
    }
    if (!done.insert(planted.Key).second) continue;
    const std::string& key = planted.Key;
    if (IsCredentialHelper(key)) {
      overrides.ResetCredentials = true;
      continue;
    }
    if (IsRemoteAddressKey(key)) {
      overrides.Destinations.push_back(key);
      continue;
    }
    if (ChangesWhereGitSends(key)) {
      if (!overrides.Rewrite) overrides.Rewrite = key;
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
                                  [&](const Entry& entry) { return entry.Key == name && !untrusted(entry); });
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
      if (ChangesWhomGitTrusts(key) && !overrides.Distrust) overrides.Distrust = key;
      overrides.Settings.emplace_back(key, Harmless(key, env));
    }
  }
  if (overrides.ResetCredentials) {
    // An empty helper empties the list, and the operator's own helpers follow it again.
    overrides.Settings.emplace_back("credential.helper", "");
    for (const Entry& entry : entries) {
      if (!untrusted(entry) && IsCredentialHelper(entry.Key))
        overrides.Settings.emplace_back(entry.Key, entry.Value);
    }
  }
  return overrides;
}

bool HasOption(const Args& args, size_t command, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(args.begin() + static_cast<ptrdiff_t>(command) + 1, args.end(),
                             [&](const Arg& arg) { return Contains(names, std::string_view(arg.Text)); });
}

// The first argument behind the command's name that is no option: "remote"'s subcommand.
std::string_view Subcommand(const Args& args, size_t command) {
  for (size_t i = command + 1; i < args.size(); ++i) {
    if (!args[i].Text.starts_with('-')) return args[i].Text;
  }
  return "";
}

// Commands that reach a remote in a git of their own, or in a way that takes no --upload-pack: "git remote"
// only where it fetches or asks the remote, not where it reads or writes the configuration.
bool ReachesRemoteWithoutOption(const Args& args, size_t command) {
  const std::string_view name = args[command].Text;
  if (name == "fetch") return HasOption(args, command, {"--all", "--multiple"});
  if (name != "remote") return false;
  const std::string_view sub = Subcommand(args, command);
  if (sub == "update" || sub == "prune") return true;
  if (sub == "show") return !HasOption(args, command, {"-n"});
  if (sub == "set-head") return HasOption(args, command, {"-a", "--auto"});
  if (sub == "add") return HasOption(args, command, {"-f", "--fetch"});
  return false;
}

// Commands that talk to a remote at the address that its settings give.
bool TalksToARemote(const Args& args, size_t command) {
  const std::string_view name = args[command].Text;
  return name == "fetch" || name == "pull" || name == "push" || name == "ls-remote" ||
         ReachesRemoteWithoutOption(args, command);
}

// What of the repository's configuration changes where the command sends, if anything does. A command that
// finds its remote by a name, or names none, takes its address from the configuration. One that names a URL
// or a path takes it from there too where the configuration sets a remote of that very name, and a fetch
// takes a group of remotes of that name in its place.
std::optional<std::string> Redirection(const Args& args, size_t command, const Overrides& overrides) {
  if (overrides.Rewrite) return overrides.Rewrite;
  const std::string_view remote = args[command].Text == "remote" ? "" : Subcommand(args, command);
  if (remote.empty() && !overrides.Upstreams.empty() && args[command].Text != "remote" &&
      !HasOption(args, command, {"--all", "--multiple"})) {
    return overrides.Upstreams.front();
  }
  const bool by_name = remote.find_first_of("/:") == std::string_view::npos;
  const auto sends = [&](const std::string& key) { return by_name || DestinationName(key) == remote; };
  const auto found = std::ranges::find_if(overrides.Destinations, sends);
  if (found == overrides.Destinations.end()) return std::nullopt;
  return *found;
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

// The options that keep a command out of the checkout's embedded repositories, where the ".gitmodules" of
// the checkout may ask otherwise; the settings that Harden adds cover the rest.
Args NotIntoSubmodules(std::string_view command) {
  if (command == "diff-files" || command == "diff-index") return {"--ignore-submodules=all"};
  if (command == "fetch" || command == "pull" || command == "push") return {"--no-recurse-submodules"};
  return {};
}

}  // namespace

std::vector<std::string> ProgramKeysOf(const std::set<std::string>& settings) {
  static const Regex kNamesAProgram(kOperatorsKeys);
  std::set<std::string> keys;
  for (const std::string& setting : settings) {
    const std::string_view key = Cut(setting, "\n").Before;
    if (!ChangesWhereGitSends(key) && !ChangesWhomGitTrusts(key) && kNamesAProgram.Matches(key))
      keys.emplace(key);
  }
  return {keys.begin(), keys.end()};
}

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
  std::string hooks = NoHooksFolder();
  if (command < args.size() && !Contains(kStartNothing, std::string_view(args[command].Text))) {
    auto keys = ReadProgramKeys(ctx, args, command, work_dir, hardened.Env);
    if (!keys) return std::unexpected(std::move(keys.error()));
    // The operator's own set-up, as noted before an agent's run, where no sandbox is at stake.
    std::optional<OperatorsSetup> own;
    if (!keys->CommonDir.empty()) own = NotedOperatorsSetup(keys->CommonDir);
    if (own && !own->Hooks.empty()) hooks = own->Hooks;
    const Overrides overrides =
        Override(keys->Entries, own ? own->Settings : std::set<std::string>(),
                 keys->CommonDir.empty() ? std::nullopt : NotedSettings(keys->CommonDir), hardened.Env);
    if (overrides.UploadPack && ReachesRemoteWithoutOption(args, command)) {
      // Git fetches each remote in a git of its own, to which it passes no --upload-pack, and "git remote"
      // takes none.
      const std::string_view sub = Subcommand(args, command);
      const std::string what = args[command].Text == "fetch" || sub == "update"
                                   ? std::string("fetch every remote")
                                   : fmt::format("ask the remote with \"git remote {}\"", sub);
      return std::unexpected(GitResult::NotRun(
          Errorf("refusing to {}: the repository's configuration names the program that a remote runs "
                 "(remote.*.uploadpack)",
                 what)));
    }
    if (TalksToARemote(args, command)) {
      if (const std::optional<std::string> redirection = Redirection(args, command, overrides)) {
        return std::unexpected(GitResult::NotRun(
            Errorf("refusing to {}: the repository's configuration changes where git sends it ({})",
                   args[command].Text, *redirection)));
      }
      // Git would trust no host at all, and fail with no word of why.
      if (overrides.Distrust) {
        return std::unexpected(GitResult::NotRun(
            Errorf("refusing to {}: the repository's configuration names the authorities or key that the "
                   "host's certificate is checked against ({})",
                   args[command].Text, *overrides.Distrust)));
      }
    }
    for (const auto& [key, value] : overrides.Settings) AddGitConfig(hardened.Env, key, value);
    if (overrides.NoGitProxy && !hardened.Env.Has("GIT_PROXY_COMMAND"))
      hardened.Env.Set("GIT_PROXY_COMMAND", "");
    Args options = CommandOptions(args[command].Text, overrides);
    AppendAll(options, NotIntoSubmodules(args[command].Text));
    hardened.Argv.insert(hardened.Argv.begin() + static_cast<ptrdiff_t>(command) + 1, options.begin(),
                         options.end());
  }
  // An embedded repository is looked at by a git of its own, which would read that repository's
  // configuration, attributes and hooks: git is kept out of each, whatever the checkout's ".gitmodules" say.
  AddGitConfig(hardened.Env, "diff.ignoreSubmodules", "all");
  AddGitConfig(hardened.Env, "submodule.recurse", "false");
  AddGitConfig(hardened.Env, "core.hooksPath", hooks);
  AddGitConfig(hardened.Env, "core.fsmonitor", "false");
  AddGitConfig(hardened.Env, "protocol.ext.allow", "never");
  // The objects as the store holds them: a replacement or a graft that a run wrote would show the worker's
  // git, and the secret scan with it, other bytes and another history than a push sends. The setting outdoes
  // the repository's own "core.useReplaceRefs", which the variable alone would not.
  AddGitConfig(hardened.Env, "core.useReplaceRefs", "false");
  hardened.Env.Set("GIT_NO_REPLACE_OBJECTS", "1");
  hardened.Env.Set("GIT_GRAFT_FILE", path::Join(NoHooksFolder(), "grafts"));
  return hardened;
}

}  // namespace qv::gitops
