/*
 * Finds out whether a pull request is open, closed or merged, and whether its merge was reverted
 * later. PRStatus takes the number from the web URL, asks the host's REST API and hands the answer
 * to ParsePRStatus, which decodes it in the provider's shape and lets the matching StateOf map it.
 * FindRevert asks no REST API but searches the git log of a bare mirror. An unknown state is an
 * error, not a guess.
 */
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/collections.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "gitops/ops.h"
#include "platform/httpx/client.h"

namespace qv::gitops {
namespace {

constexpr Duration kStatusTimeout = 15s;
constexpr size_t kMaxStatusBytes = 4 << 20;

struct AzureCommit {
  std::string ID;

  static void Fields(auto& self, auto&& field) { field("commitId", self.ID); }
};

struct AzurePull {
  std::string Status;
  std::string ClosedDate;
  AzureCommit LastMergeCommit;

  static void Fields(auto& self, auto&& field) {
    field("status", self.Status);
    field("closedDate", self.ClosedDate);
    field("lastMergeCommit", self.LastMergeCommit);
  }
};

// As GitHub and Gitea both have it.
struct Pull {
  std::string State;
  bool Merged = false;
  std::string MergedAt;
  std::string ClosedAt;
  std::string MergeSHA;

  static void Fields(auto& self, auto&& field) {
    field("state", self.State);
    field("merged", self.Merged);
    field("merged_at", self.MergedAt);
    field("closed_at", self.ClosedAt);
    field("merge_commit_sha", self.MergeSHA);
  }
};

std::optional<Time> ReportedTime(std::string_view text) {
  // The first day of the calendar is how a host says "never".
  if (Trim(text).starts_with("0001-01-01")) return std::nullopt;
  // Unreadable text gives no time instead of an error, so a bad date cannot hide the state:
  // "merged_at":"lately" still counts as merged.
  return ParseRFC3339(Trim(text)).Optional();
}

Result<PRState> StateOf(const AzurePull& pull) {
  const std::string status = ToLower(pull.Status);
  const std::optional<Time> closed = ReportedTime(pull.ClosedDate);
  // A missing status counts as open, so the answer "{}" does too.
  if (IsOneOf(status, {"", "active", "notset"})) return PRState{.State = std::string(kPROpen)};
  if (status == "abandoned") return PRState{.State = std::string(kPRClosed), .ClosedAt = closed};
  // The one closing date serves as both merge time and closing time.
  if (status == "completed") return PRState{std::string(kPRMerged), pull.LastMergeCommit.ID, closed, closed};
  return Errorf("azure: unknown pull request status {}", Quoted(pull.Status));
}

Result<PRState> StateOf(const Pull& pull) {
  const std::optional<Time> closed = ReportedTime(pull.ClosedAt);
  // Merged is tested before the state, since a merged pull request is also "closed" at these
  // hosts. Either sign of a merge is enough.
  if (pull.Merged || !pull.MergedAt.empty()) {
    return PRState{std::string(kPRMerged), pull.MergeSHA, ReportedTime(pull.MergedAt), closed};
  }
  if (EqualFold(pull.State, kPRClosed)) return PRState{.State = std::string(kPRClosed), .ClosedAt = closed};
  if (EqualFold(pull.State, kPROpen)) return PRState{.State = std::string(kPROpen)};
  return Errorf("unknown pull request state {}", Quoted(pull.State));
}

// The number belongs to the path, ahead of the query: "pullrequests?api-version=7.1" and 5 give
// "pullrequests/5?api-version=7.1".
std::string PullURL(const PRTarget& target, std::string_view number) {
  const auto [collection, query, has_query] = Cut(target.PullsURL, "?");
  return fmt::format("{}/{}{}{}", collection, number, has_query ? "?" : "", query);
}

}  // namespace

std::string PRNumberFromURL(std::string_view pr_url) {
  // The digits must be followed by "/", "?", "#" or the end, so "h/pull/42abc" gives no number
  // instead of 42.
  static const Regex kNumber(R"((?i)/(?:pull|pulls|pullrequest)/(\d+)(?:[/?#]|$))");
  const auto match = kNumber.Find(pr_url);
  return match ? match->Str(1) : "";
}

Result<PRState> ParsePRStatus(std::string_view provider, std::string_view answer) {
  if (provider == kProviderAzure) return StateOf(TRY(json::Decode<AzurePull>(answer)));
  return StateOf(TRY(json::Decode<Pull>(answer)));
}

Result<PRState> Ops::PRStatus(const Context& ctx, const PRRequest& request, std::string_view pr_url) const {
  if (IsLocalProvider(request.Provider)) return kErrPRQueryUnsupported;
  const std::string number = PRNumberFromURL(pr_url);
  if (number.empty()) return Errorf("no pull request number in {}", Quoted(pr_url));

  const std::string provider = DetectProvider(request.RemoteURL(), request.Provider);
  // The token is looked up for the detected provider, as the request may name none.
  const PRTarget target = ResolvePRTarget(ResolveToken(provider, request.GiteaToken), request);
  if (target.MissingConfig) return Errorf("{}: pull request API not configured", target.Label);

  const httpx::Client client = httpx::For(kStatusTimeout, GitSSLNoVerify);
  httpx::Stream answer = TRY(client.Open(ctx, httpx::Get(PullURL(target, number), target.Headers)));
  if (answer.Status >= 400) {
    return Errorf("{}: HTTP {} reading pull request {}", target.Label, answer.Status, number);
  }
  return ParsePRStatus(target.Provider, TRY(httpx::ReadUpTo(answer, kMaxStatusBytes)));
}

Result<std::string> Ops::FindRevert(const Context& ctx, const HostedRepo& repo, std::string_view branch,
                                    std::string_view merge_sha, std::optional<Time> since) const {
  if (IsLocalProvider(repo.Provider) || merge_sha.empty()) return kErrPRQueryUnsupported;
  // The branch is a bare argument of git log, where a name with a leading "-" would be read as an
  // option.
  TRY(RefuseOptionLike("branch", branch).Wrap("git log"));
  const std::string mirror = TRY(EnsureBareRepo(ctx, repo));

  // "-F" makes git match the sentence as plain text. Git lists newer commits first, so the first
  // line is the newest revert. No match is a success with "", while an unknown branch makes git
  // fail and gives an error.
  Args args{"log", branch, "--format=%H", "-F",
            Verbatim(fmt::format("--grep=This reverts commit {}", merge_sha))};
  if (since) args.push_back(Verbatim("--since=" + FormatRFC3339(*since)));
  const GitResult reverts = RunAt(ctx, mirror, args);
  if (!reverts.OK()) return Errorf("git log: {}", reverts.Complaint());
  return FirstLine(reverts.Answer());
}

}  // namespace qv::gitops
