#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "desktop/startup/context.h"

// quorvantelisk-admin as a short-lived child: the shell never opens the secrets store or the schema itself.
namespace qv::database {

struct AdminOutput {
  std::string Stdout;
  int32_t ExitCode = 0;
  // The last line of standard error that is not blank, URL passwords masked; empty when none.
  std::string LastErrorLine;
};

// Runs the admin tool of the runtime folder in the state root with `args`. Fails when it cannot start
// ("cannot run quorvantelisk-admin: …") or overruns ("quorvantelisk-admin <args>: did not finish within Ns").
Result<AdminOutput> RunAdminTool(const Context& ctx, const startup::ShellContext& shell,
                                 const std::vector<std::string>& args,
                                 const std::optional<std::string>& input, int64_t limit_seconds);

// The environment added over the shell's for every run: the children's, with the private cluster's
// DATABASE_URL as its connection file holds it now, unless .env names a database. The files are read afresh
// at each call.
startup::EnvValues AdminToolEnv(const startup::ShellContext& shell);

// Fills the context's INTERNAL_API_TOKEN once: from the shell's environment, then .env, then the secrets
// store, which with `create` gets a new random one when it has none; one that the store cannot keep serves
// this run alone. Without a token it logs a warning. Without `with_database`, as when the database is
// unavailable, the store is its file tier alone, where the shell keeps the token it makes.
void EnsureApiToken(const Context& ctx, startup::ShellContext& shell, bool create, bool with_database = true);

}  // namespace qv::database
