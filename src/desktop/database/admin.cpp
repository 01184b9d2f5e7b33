#include "desktop/database/admin.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "desktop/frame/log.h"
#include "desktop/process/run.h"
#include "os/env.h"

namespace qv::database {
namespace {

constexpr int64_t kVaultSeconds = 30;
constexpr std::string_view kTokenRef = "global/INTERNAL_API_TOKEN";

std::string LastNonBlankLine(std::string_view text) {
  const std::vector<std::string_view> lines = Split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!IsBlank(line)) return url::RedactUrlCredentials(line);
  }
  return {};
}

std::optional<std::string> FirstLineTrimmed(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = Trim(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// RunAdminTool; without the database, the admin tool reads and writes the vault's file tier alone.
Result<AdminOutput> RunAdmin(const Context& ctx, const startup::ShellContext& shell,
                             const std::vector<std::string>& args, const std::optional<std::string>& input,
                             int64_t limit_seconds, bool with_database) {
  proc::Env env = proc::Env::Current();
  env.SetAll(AdminToolEnv(shell));
  if (!with_database) {
    for (const char* name : {"DATABASE_URL", "PGPASSWORD"}) env.Unset(name);
  }
  proc::Argv argv{startup::AdminExePath(shell.Paths.Runtime)};
  argv.insert(argv.end(), args.begin(), args.end());
  const CancelScope limited = ctx.WithTimeout(std::chrono::seconds(limit_seconds));
  auto ran = proc::Run(limited, argv,
                       {.WorkDir = shell.Paths.Root, .Env = std::move(env), .Stdin = input.value_or("")});
  if (!ran) {
    if (!ctx.Done() && limited.Done()) {
      return Errorf("quorvantelisk-admin {}: did not finish within {}s", Join(args, " "), limit_seconds);
    }
    if (proc::IsNotFound(ran.error()) || !ctx.Done()) {
      return Errorf("cannot run quorvantelisk-admin: {}", ran.error().Message());
    }
    return Errorf("quorvantelisk-admin {}: {}", Join(args, " "), ran.error().Message());
  }
  return AdminOutput{.Stdout = utf8::Repair(ran->Stdout),
                     .ExitCode = ran->ExitCode,
                     .LastErrorLine = LastNonBlankLine(utf8::Repair(ran->Stderr))};
}

std::optional<std::string> LookupToken(const Context& ctx, const startup::ShellContext& shell, bool create,
                                       bool with_database) {
  // The worker and the dashboard take the setting from their environment and .env first, so the shell must
  // sign with the same one.
  if (auto own = os::LookupEnv("INTERNAL_API_TOKEN"); own && !Trim(*own).empty())
    return std::string(Trim(*own));
  const startup::EnvValues values = startup::ReadEnvValues(shell.Paths.EnvFile);
  if (const auto set = startup::Lookup(values, "INTERNAL_API_TOKEN"); set && !Trim(*set).empty()) {
    return std::string(Trim(*set));
  }
  const auto got = RunAdmin(ctx, shell, {"vault", "get", std::string(kTokenRef), "--reveal"}, std::nullopt,
                            kVaultSeconds, with_database);
  if (!got) return std::nullopt;
  if (got->ExitCode == 0) return FirstLineTrimmed(got->Stdout);
  if (!create || got->LastErrorLine.find("no such secret") == std::string::npos) return std::nullopt;
  const std::string token = crypto::RandomHex(32);
  const auto stored =
      RunAdmin(ctx, shell, {"vault", "set", std::string(kTokenRef), "--stdin", "--backend=file"}, token,
               kVaultSeconds, with_database);
  if (!stored || stored->ExitCode != 0) {
    // A store that has no key yet makes one only with its database. Without a token the dashboard cannot
    // start at all, so the children take this one from the shell.
    frame::Warn(
        frame::kTarget,
        fmt::format("[Shell] The secrets store could not keep a new INTERNAL_API_TOKEN ({}); the worker "
                    "and the dashboard get one made for this run",
                    stored ? stored->LastErrorLine : stored.error().Message()));
  }
  return token;
}

}  // namespace

startup::EnvValues AdminToolEnv(const startup::ShellContext& shell) {
  startup::EnvValues env = shell.ChildEnv;
  if (!shell.Paths.Pg) return env;
  // The address that the connection file holds now, not the one that start-up read: a cluster made since,
  // as after its earlier data folder was moved aside, has a password and a port of its own.
  if (const auto cluster = startup::ReadClusterEnv(shell.Paths.Pg->EnvFile)) {
    const startup::EnvValues values = startup::ReadEnvValues(shell.Paths.EnvFile);
    if (auto url = startup::FallbackDatabaseUrl(values, *cluster))
      env.insert_or_assign("DATABASE_URL", std::move(*url));
  }
  return env;
}

Result<AdminOutput> RunAdminTool(const Context& ctx, const startup::ShellContext& shell,
                                 const std::vector<std::string>& args,
                                 const std::optional<std::string>& input, int64_t limit_seconds) {
  return RunAdmin(ctx, shell, args, input, limit_seconds, true);
}

void EnsureApiToken(const Context& ctx, startup::ShellContext& shell, bool create, bool with_database) {
  if (shell.ApiToken.Lock()->has_value()) return;
  std::optional<std::string> token = LookupToken(ctx, shell, create, with_database);
  if (!token) {
    frame::Warn(
        frame::kTarget,
        "[Shell] No INTERNAL_API_TOKEN available; queue calls go unauthenticated and the window gets the "
        "ordinary login gate");
    return;
  }
  *shell.ApiToken.Lock() = std::move(token);
}

}  // namespace qv::database
