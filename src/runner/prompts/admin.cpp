/*
 * Decides whether an administration task may run on this host and writes the prompt text that goes
 * with it. The refusal check looks at the host's setting and at who created the task. The text
 * depends on the checkout (local or hosted, with or without a push credential) and on the rights
 * the worker has, so that the agent is told what it can really do. The functions share no state
 * and only build strings.
 */
#include "runner/prompts/admin.h"

#include <fmt/format.h>

#include "base/text.h"
#include "mcp/mcpreg/policy/policy.h"
#include "platform/config/config.h"
#include "runner/prompts/prompt_text.h"

namespace qv::runner {
namespace {

// Used for local and hosted checkouts alike, so it must not mention remotes or credentials; those
// differ and are added after it.
constexpr std::string_view kGitRights =
    "This is an ADMIN task with full git rights in THIS repository: you MAY create and switch branches, "
    "commit, merge, rebase, tag and push (including new branches), and open pull requests through the "
    "provider. Do not force-push or rewrite already-pushed history unless the task explicitly asks.";

constexpr std::string_view kOwnCheckout =
    "This is the user's own checkout (local repository): pushes use the checkout's own remotes and "
    "credentials. Never run `git reset --hard`, `git clean -fdx` or `git stash` here — it may hold work that "
    "is not yours.";

constexpr std::string_view kHostRules =
    "- Do exactly what the task asks and nothing beyond it.\n"
    "- Check the current state before changing it; prefer idempotent commands and the native package manager "
    "(winget/choco on Windows, apt/dnf on Linux, brew on macOS).\n"
    "- Never reboot, shut down or log off the host. If a reboot is required, say so.\n"
    "- Never disable antivirus, the firewall or UAC, and never create users or credentials, unless the task "
    "explicitly asks for it.\n"
    "- Never stop, reconfigure or uninstall the agent platform that launched you: its folder ($AGENT_ROOT), "
    "its .env and secrets files, its services or scheduled tasks, or its PostgreSQL database.\n"
    "- Finish with a list of every system change you made, each with the command that undoes it.";

// Applies to hosted repositories only. Without a credential the agent is told to commit and to try
// the push once, so that a refusal is reported rather than retried.
std::string PushNote(const AdminCheckout& checkout) {
  if (!checkout.PushCredential) {
    return "No access token is configured for this repository, so a push will most likely fail — commit, try "
           "once, and report if it is refused.";
  }
  // The placeholder is filled for the provider "github" and is empty otherwise, so the sentence
  // has to read well both ways.
  return fmt::format(
      "A push credential for origin is already configured for git, and $GIT_PROVIDER_TOKEN holds "
      "the provider API token for pull requests{} — never print either.",
      checkout.Provider == "github" ? " ($GH_TOKEN too, for the `gh` CLI)" : "");
}

}  // namespace

// An empty optional means that the task may run; a string is the reason to show. The host's switch
// is tested first, so on a host where it is off the reason is the same for each creator.
std::optional<std::string> AdminRefusal(std::string_view created_by) {
  if (!config::AdminTasksEnabled()) {
    return "admin tasks are disabled on this host — set ADMIN_TASKS_ENABLED=true in the worker's .env (or "
           "process environment) and restart the worker";
  }
  if (mcpreg::DashboardCreated(created_by)) return std::nullopt;
  return "admin tasks may only be created from the dashboard — this one came from " + Quoted(created_by);
}

std::string AdminGitRule(const AdminCheckout& checkout) {
  // A local checkout returns here, so its name, provider, branch and PushCredential play no part
  // in the text.
  if (checkout.Local) return Join({kGitRights, kOwnCheckout}, " ");
  return fmt::format(
      "{} You are in a dedicated worktree of '{}' (provider: {}) on branch {}; `origin` is the "
      "hosted repository. {}",
      kGitRights, checkout.RepoName, checkout.Provider, checkout.Branch, PushNote(checkout));
}

std::string RenderAdminContract(const elevate::Facts& host) {
  PromptText text;
  text.Line("## Administrator execution contract");
  text.Line(
      fmt::format("You run on this host (OS: {}) with NO sandbox. Elevation: {}.", host.OS, host.Summary()));
  // There are three outcomes. Passwordless sudo wins, even if the process is elevated as well; an
  // elevated process without sudo gets no extra line, as its commands already have the rights;
  // with neither, the agent is told to stop at the failing step and report the command. `sudo -n`
  // fails instead of asking for a password, which nobody could type in an unattended run.
  if (host.Sudo) {
    text.Line("Use `sudo -n <command>` for steps that need root.");
  } else if (!host.Elevated) {
    text.Line(
        "Attempt what the task needs. If a step requires administrator/root rights and fails, stop and "
        "report exactly which step failed and the command the user must run elevated.");
  }
  text.Line(kHostRules);
  return text.String();
}

}  // namespace qv::runner
