/*
 * GitChecks builds the git rows of the setup report: the program, the tokens for the hosts and the
 * commit identity. The last two ask the Installation where a value comes from and never print the
 * value itself. None of the three uses Missing, so each gap is given as a warning with its remedy.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "platform/endpoints.h"
#include "platform/proc/proc.h"
#include "setup/sections.h"

namespace qv::setup {
namespace {

SetupCheck GitBinaryCheck() {
  const Topic topic{"git_binary", "git"};
  if (const auto found = proc::LookPath("git")) return topic.Ok("installed at " + *found);
  return topic.Warn(
      "git is not installed or not on PATH — repositories cannot be cloned and tasks cannot run",
      fmt::format("Install Git ({}), then restart Quorvantelisk.", endpoints::kGitDownloads));
}

SetupCheck HostTokensCheck(const Installation& site) {
  std::vector<std::string> hosts;
  // One token of any host is enough for an Ok. A missing GITEA_URL is only noted in the detail:
  // should ValueSource answer `file` for the Gitea and GitHub tokens, it reads "Gitea (from file)
  // — but GITEA_URL is not set, GitHub (from file)".
  if (const auto source = site.ValueSource("GITEA_TOKEN")) {
    hosts.push_back(fmt::format("Gitea (from {})", *source));
    if (!site.ValueSource("GITEA_URL")) hosts.back() += " — but GITEA_URL is not set";
  }
  if (const auto source = site.ValueSource("GITHUB_TOKEN")) {
    hosts.push_back(fmt::format("GitHub (from {})", *source));
  }
  if (const auto source = site.ValueSource("AZURE_DEVOPS_TOKEN")) {
    hosts.push_back(fmt::format("Azure DevOps (from {})", *source));
  }

  const Topic topic{"git_host", "Host tokens"};
  if (!hosts.empty()) return topic.Ok(Join(hosts, ", "));
  return topic.Warn(
      "no Gitea, GitHub or Azure DevOps token — pull requests cannot be opened",
      "Set a token for the host you use (a per-repo token on the repo overrides the global one). "
      "Skip this if every repo is a local folder — those never push.",
      "/settings");
}

SetupCheck IdentityCheck(const Installation& site) {
  const Topic topic{"git_identity", "Commit identity"};
  // Both are required, and having just one gives the same warning as having neither.
  if (site.ValueSource("GIT_USER_EMAIL") && site.ValueSource("GIT_USER_NAME")) {
    return topic.Ok("GIT_USER_EMAIL and GIT_USER_NAME are set");
  }
  return topic.Warn("GIT_USER_EMAIL / GIT_USER_NAME are not both set",
                    "Set them so agent commits are attributable; PR preflight's author check compares HEAD's "
                    "author against the configured email.",
                    "/settings");
}

}  // namespace

Checks GitChecks(const Installation& site) {
  return {GitBinaryCheck(), HostTokensCheck(site), IdentityCheck(site)};
}

}  // namespace qv::setup
