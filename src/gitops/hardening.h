#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/git.h"
#include "platform/proc/env.h"

// What keeps a repository's own files from making the worker's git run a program. An agent writes the task's
// worktree and the repository's git folder, so their hooks, their fsmonitor and every program that their
// configuration names are outside input, save the operator's own hooks and settings as noted before an
// agent's run that was not sandboxed, while they stay so (see NotedOperatorsSetup); git's environment holds
// none of the worker's secrets either way. RunGit applies all of this; nothing else starts git.
namespace qv::gitops {

// Of `from`, by default this process's environment, only what git needs: the search path, the home folder
// and the locale, where git finds its own configuration, the proxy and certificates of the network, the
// author's identity, ssh's agent and the signing program's keyring. Never a token, a key or a database
// address of the worker's.
proc::Env GitEnvironment(const proc::Env& from = proc::Env::Current());

// Of `settings` of a repository's own files, each a key, a line feed and a value as git lists them, the keys
// that the worker's git puts its own value in place of unless it takes them for the operator's: those that
// name a program, decide whom git trusts to be a remote or turn signing on. A rewrite of where git sends, a
// push address and the authorities or key that a host's certificate is checked against are not among them, as
// the operator's own once no run is under way.
std::vector<std::string> ProgramKeysOf(const std::set<std::string>& settings);

// What a command is run as: the options that go before `args`, then `args`, and the environment.
struct HardenedCommand {
  Args Argv;
  proc::Env Env;
};

// `args` behind the options that turn off hooks and the fsmonitor, and that put the operator's own value,
// or one that starts nothing, in place of every program that the repository's configuration names, and of
// every proxy, host address or certificate check that it sets for a remote, the operator's noted ones apart;
// and that keep git to the objects as stored, with no replacement or graft. Asks
// git for that configuration first, in the folder that `work_dir` or the "-C" options of `args` name, unless
// the command is one that starts no such program.
// When git cannot read that configuration, the command does not run and its result is that of the reading.
// What a reading found serves each later command that reads the same configuration files with the same
// options and environment, the folders that a pin names apart: in the same folder or in another of the
// repository, such as a mirror's worktree, pinned or not. It serves while those files stay as they were,
// their content too, and in a folder where git looks for the repository itself, the files that it found it by
// as well. A folder whose files cannot be told that way is asked each time.
std::expected<HardenedCommand, GitResult> Harden(const Context& ctx, const Args& args,
                                                 std::string_view work_dir, proc::Env env);

// Where git is told to take its hooks from, which holds none: a name that is no folder on Unix, and on
// Windows an empty folder of the worker's own.
std::string NoHooksFolder();

}  // namespace qv::gitops
