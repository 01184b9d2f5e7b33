/*
 * Opens a pull request at GitHub, Gitea or Azure DevOps and lists the open ones. ResolvePRTarget
 * turns a request into an address and headers, and both posting and listing work from that target.
 * Azure's listed entries are given GitHub's field names, so that readers of the list need one
 * shape only. OpenPullRequest logs a failure and returns "", whereas ListOpenPRs returns an error.
 * When a host refuses a possible duplicate, the listing is searched and the URL of the branch's
 * open pull request is returned instead.
 */
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "gitops/ops.h"
#include "platform/endpoints.h"
#include "platform/httpx/client.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::gitops {
namespace {

constexpr Duration kCreateTimeout = 30s;
constexpr Duration kListTimeout = 8s;
constexpr size_t kAzureTitleLimit = 400;
constexpr size_t kAzureDescriptionLimit = 4000;
// How Azure DevOps answers a bad token, with its sign-in page.
constexpr int kStatusNonAuthoritative = 203;

std::string GitHubAPIBase(const Ops& ops, std::string_view remote_url) {
  const auto parsed = url::Parse(remote_url);
  const std::string host = parsed ? ToLower(parsed->Hostname()) : "";
  if (host.empty() || IsHostUnder(host, endpoints::kGitHubHost)) return ops.GithubAPI;
  return fmt::format("https://{}/api/v3", host);
}

json::Object CreationPayload(const PRTarget& target, const PRRequest& request) {
  // Secrets are replaced before the texts are capped. The other way round, a secret cut in two at
  // the limit might no longer be recognised, and its first part would be sent.
  const std::string title = vault::Outbound(request.Title);
  const std::string body = vault::Outbound(request.Body);
  if (target.Provider != kProviderAzure) {
    return {{"title", title}, {"body", body}, {"head", request.BranchName}, {"base", request.DefaultBranch}};
  }
  json::Object payload{{"title", Cap(title, kAzureTitleLimit)},
                       {"description", Cap(body, kAzureDescriptionLimit)},
                       {"sourceRefName", AzureRef(request.BranchName)},
                       {"targetRefName", AzureRef(request.DefaultBranch)}};
  // Without work items the key is never created, which PostPullRequest relies on to tell whether a
  // retry makes sense.
  for (const std::string& id : request.WorkItemIDs) {
    payload.Mutable("workItemRefs").Append(json::Object{{"id", id}});
  }
  return payload;
}

Result<httpx::Stream> PostPullRequest(const Context& ctx, const Ops& ops, const PRTarget& target,
                                      const PRRequest& request) {
  const httpx::Client client = httpx::For(kCreateTimeout, ops.GitSSLNoVerify);
  json::Object payload = CreationPayload(target, request);
  const auto post = [&] {
    return client.Open(ctx, httpx::PostJSON(target.PullsURL, payload, target.Headers));
  };
  // Erase runs only after a 400; it tells whether there were links and removes them in one step.
  // `post` holds the payload by reference, so the second call sends it without them. In all other
  // cases the first answer stands, and a second refusal is not retried.
  if (auto answer = post(); !answer || answer->Status != 400 || !payload.Erase("workItemRefs")) return answer;

  ops.Log.Warn("PR creation rejected with work-item links; retrying without them",
               {{"provider", target.Label}, {"work_items", Join(request.WorkItemIDs, ",")}});
  return post();
}

url::Values OpenPRsQuery(std::string_view provider) {
  if (provider == kProviderAzure) return {{"searchCriteria.status", "active"}, {"$top", "50"}};
  return {{"state", "open"}, {provider == kProviderGitHub ? "per_page" : "limit", "50"}};
}

// How the hosts refuse a second pull request for a branch. GitHub's status has other meanings too.
bool MayBeDuplicate(int status) { return status == 409 || status == 422; }

// A fork can have a branch of the same name.
bool IsFor(const json::Object& pull, const PRRequest& request) {
  // ListOpenPRs does not rewrite the base of an Azure entry, so it is compared as a full ref name.
  const bool same_base = pull["base"]["ref"].String() == request.DefaultBranch ||
                         pull["targetRefName"].String() == AzureRef(request.DefaultBranch);
  // Azure marks a fork with "forkSource". Its entries have no repository ids under "head" and
  // "base", so there the comparison finds two missing values, which are equal.
  const bool from_fork = pull.Has("forkSource") || pull["head"]["repo"]["id"] != pull["base"]["repo"]["id"];
  return pull["head"]["ref"].String() == request.BranchName && same_base && !from_fork;
}

std::string FindOpenPullRequest(const Context& ctx, const Ops& ops, const PRTarget& target,
                                const PRRequest& request) {
  // A failed listing counts as an empty one; the caller then reports the host's refusal.
  for (const json::Object& pull : ops.ListOpenPRs(ctx, target).value_or(std::vector<json::Object>())) {
    if (IsFor(pull, request)) return pull["html_url"].String();
  }
  return "";
}

// Azure wraps its list in an object, where the other hosts answer with a bare array.
struct AzureList {
  std::vector<json::Object> Value;

  static void Fields(auto& self, auto&& field) { field("value", self.Value); }
};

}  // namespace

PRTarget Ops::ResolvePRTarget(std::string_view token, const PRRequest& request) const {
  const OwnerRepo from_url = ParseOwnerRepo(request.CloneURL);
  // The request's own owner and repository beat those in the URL. The provider can also be told
  // from GiteaURL, but owner and name are read from the clone URL alone.
  PRTarget target{.Provider = DetectProvider(request.RemoteURL(), request.Provider),
                  .Owner = Or(request.GiteaOwner, from_url.Owner),
                  .Repo = Or(request.GiteaRepo, from_url.Repo)};
  bool addressed = false;
  if (target.Provider == kProviderAzure) {
    target.Label = "Azure DevOps";
    target.Azure = ResolveAzureTarget(request.CloneURL,
                                      {request.GiteaURL, request.GiteaOwner, request.GiteaRepo}, AzureURL);
    target.PullsURL = target.Azure.APIURL("pullrequests");
    target.Headers = {{"Authorization", AzureAuthHeader(token)}, {"Accept", "application/json"}};
    addressed = target.Azure.Valid();
  } else if (target.Provider == kProviderGitHub) {
    target.Label = "GitHub";
    target.PullsURL = fmt::format("{}/repos/{}/{}/pulls", GitHubAPIBase(*this, request.RemoteURL()),
                                  target.Owner, target.Repo);
    target.Headers = {{"Authorization", httpx::Bearer(token)},
                      {"Accept", "application/vnd.github+json"},
                      {"X-GitHub-Api-Version", "2022-11-28"}};
    addressed = !target.Owner.empty() && !target.Repo.empty();
  } else {
    // The request's base URL goes before the global one. The global owner is the last resort, for
    // a request that names just a repository: with "us" and "b" the path ends in
    // "/repos/us/b/pulls".
    const std::string base = Or(request.GiteaURL, GiteaURL);
    target.Label = "Gitea";
    target.Owner = Or(target.Owner, GiteaOwner);
    target.PullsURL = fmt::format("{}/api/v1/repos/{}/{}/pulls", base, target.Owner, target.Repo);
    target.Headers.Set("Authorization", fmt::format("token {}", token));
    addressed = !base.empty() && !target.Owner.empty() && !target.Repo.empty();
  }
  // An incomplete target is still returned, because callers need its label for their messages.
  target.MissingConfig = token.empty() || !addressed;
  return target;
}

std::string Ops::OpenPullRequest(const Context& ctx, std::string_view token, const PRRequest& request) const {
  const PRTarget target = ResolvePRTarget(token, request);
  // The log entry carries the provider's name, and the returned "" is all that the caller sees of
  // a failure.
  const auto fail = [log = Log.With({{"provider", target.Label}})](std::string_view what,
                                                                   logging::Attrs why) {
    log.Error(what, why);
    return std::string();
  };
  const bool on_azure = target.Provider == kProviderAzure;
  if (on_azure && !target.Azure.Valid()) {
    return fail(
        "PR creation failed",
        {{"err", "could not resolve organization/project/repository from the clone URL or repo settings"}});
  }

  Result<httpx::Stream> answer = PostPullRequest(ctx, *this, target, request);
  if (!answer) return fail("PR creation error", {{"err", answer.error()}});
  // The status alone proves no duplicate. Only an open pull request found in the listing turns the
  // refusal into a success; otherwise it falls through to the failure below.
  if (MayBeDuplicate(answer->Status)) {
    if (std::string open = FindOpenPullRequest(ctx, *this, target, request); !open.empty()) {
      Log.Info("PR already open", {{"url", open}});
      return open;
    }
  }
  // 203 is a 2xx status, so it has to be named here. Otherwise the sign-in page would reach the
  // JSON decoder and be reported as a decoding error.
  if (!answer->OK() || answer->Status == kStatusNonAuthoritative) {
    return fail("PR creation failed", {{"status", answer->Status}});
  }
  const auto pull = httpx::DecodeJSON<json::Object>(*answer);
  if (!pull) return fail("PR creation error", {{"err", pull.error()}});

  const std::string web_url = on_azure ? AzurePRWebURL(*pull, target.Azure) : (*pull)["html_url"].String();
  // The answer was readable JSON but yields no link, as with {"message":"odd"}. Its body is logged
  // to show why, after redaction.
  if (web_url.empty()) {
    return fail("PR creation failed",
                {{"status", answer->Status}, {"body", vault::Redact(json::Encode(*pull)).Text}});
  }
  Log.Info("PR created", {{"url", web_url}});
  return web_url;
}

Result<std::vector<json::Object>> Ops::ListOpenPRs(const Context& ctx, const PRTarget& target) const {
  // Azure's address already has a query with the API version, so the parameters join it with "&";
  // the other addresses have none and need "?".
  const std::string address =
      target.PullsURL + (target.PullsURL.contains('?') ? '&' : '?') + OpenPRsQuery(target.Provider).Encode();
  const httpx::Client client = httpx::For(kListTimeout, GitSSLNoVerify);
  httpx::Stream answer = TRY(client.Open(ctx, httpx::Get(address, target.Headers)));
  if (answer.Status >= 400) return Errorf("status {}", answer.Status);
  if (target.Provider != kProviderAzure) return httpx::DecodeJSON<std::vector<json::Object>>(answer);

  std::vector<json::Object> pulls = TRY(httpx::DecodeJSON<AzureList>(answer)).Value;
  // Adds the names that IsFor and FindOpenPullRequest read. The prefix is cut because
  // "refs/heads/agent/ab-1" would not equal the plain BranchName "agent/ab-1".
  for (json::Object& pull : pulls) {
    pull.Set("head", json::Object{{"ref", TrimPrefix(pull["sourceRefName"].String(), "refs/heads/")}});
    pull.Set("number", pull["pullRequestId"]);
    pull.Set("html_url", AzurePRWebURL(pull, target.Azure));
  }
  return pulls;
}

}  // namespace qv::gitops
