/*
 * Stands in for a pull-request host in tests, next to small helpers for hooks and commit signing.
 * The constructor registers the routes: API calls pass a token check and then read or extend one
 * locked list of pull requests, while git traffic over HTTP goes to `git http-backend` on a bare
 * origin. Tests change that list directly through Open, Merge and Close, and the next API answer
 * shows the change, since Describe renders the current state in the JSON shape of the chosen kind.
 */
#include "gitops/testing.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

constexpr std::string_view kOwner = "acme";
constexpr std::string_view kName = "app";

// Turns the output of a CGI program into its answer.
httpapi::Response FromCGI(std::string_view output) {
  // Output with no blank line after its headers, such as that of a program that failed at once,
  // starts from 500 instead of 200.
  const auto [head, body, found] = Cut(output, "\r\n\r\n");
  httpapi::Response response{.Status = found ? 200 : 500, .Body = std::string(body)};
  for (const std::string_view line : Lines(head)) {
    const auto [name, value, has_value] = Cut(line, ": ");
    if (name == "Status") {
      // A CGI status carries its reason along: "404 Not Found" gives 404, and a value without a
      // number gives 500.
      response.Status = static_cast<int>(ParseInt(value.substr(0, 3)).value_or(500));
    } else if (name == "Content-Type") {
      response.Headers.Set(name, value);
    }
  }
  return response;
}

json::Value Stamp(std::optional<Time> time) {
  return time ? json::Value(FormatRFC3339(*time)) : json::Value();
}

}  // namespace

gitops::Ops GitOps(std::string_view worktree_dir, logging::Logger log) {
  gitops::Ops ops;
  ops.WorktreeDir = worktree_dir;
  ops.BareRepoDir = path::Join(worktree_dir, ".bare");
  ops.GitUserName = "Test Agent";
  ops.GitUserEmail = "agent@example.test";
  ops.Log = std::move(log);
  return ops;
}

void InstallHook(const GitRepo& repo, std::string_view name, std::string_view script) {
  // Asking git for the folder serves a bare repository and a checkout alike. It must be absolute,
  // for a relative answer would be resolved against the test process's own folder.
  const std::string hooks = repo.Git({"rev-parse", "--path-format=absolute", "--git-path", "hooks"});
  Must(os::MkdirAll(hooks));
  // Git skips a hook that is not executable, hence the mode.
  Must(os::WriteFile(path::Join(hooks, name), fmt::format("#!/bin/sh\n{}\n", script), 0755));
}

std::string SigningConfig(std::string_view dir, std::string_view script) {
  const std::string program = path::Join(dir, "sign-commit");
  // Git accepts a signature only if a SIG_CREATED status line shows up on stderr; the newline
  // before it starts a fresh line even after output of `script`. A script that exits ends the
  // program before both printfs, so git gets no signature. The second printf needs `--` because
  // its format begins with dashes.
  Must(os::WriteFile(
      program,
      // The payload is read first, as a signer does: git writes it after the start, and a signer that ended
      // before that would fail the commit with a broken pipe.
      fmt::format("#!/bin/sh\ncat >/dev/null\n{}\n"
                  "printf '\\n[GNUPG:] SIG_CREATED D 1 8 00 0 X\\n' >&2\n"
                  "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nstub\\n-----END PGP SIGNATURE-----\\n'\n",
                  script),
      0755));
  const std::string config = path::Join(dir, "signing.gitconfig");
  // The quotes keep a `#` or `;` in the path from starting a comment in the configuration.
  Must(
      os::WriteFile(config, fmt::format("[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = \"{}\"\n", program)));
  return config;
}

// The handlers keep `this`, so the host must stay where it was built. `server_` is the last member
// and so is destroyed first, before the list and the origin that its handlers use.
GitHost::GitHost(Kind kind, HttpFake::Scheme scheme) : kind_(kind), scheme_(scheme), server_(scheme) {
  // The pattern names no method because git fetches and pushes with both GET and POST.
  server_.On(GitPath() + "/{rest...}", std::bind_front(&GitHost::ServeGit, this));
  OnAPI("POST " + PullsPath(), std::bind_front(&GitHost::Create, this));
  OnAPI("GET " + PullsPath(), [this](const httpapi::Request&) { return List(); });
  OnAPI("GET " + PullsPath() + "/{number}", std::bind_front(&GitHost::Show, this));
}

std::string GitHost::Provider() const {
  if (kind_ == kAzure) return std::string(gitops::kProviderAzure);
  return std::string(kind_ == kGitHub ? gitops::kProviderGitHub : gitops::kProviderGitea);
}

std::string GitHost::GitPath() const { return kind_ == kAzure ? "/org/acme/_git/app" : "/acme/app.git"; }

std::string GitHost::PullsPath() const {
  if (kind_ == kAzure) return "/org/acme/_apis/git/repositories/app/pullrequests";
  return kind_ == kGitHub ? "/repos/acme/app/pulls" : "/api/v1/repos/acme/app/pulls";
}

// Git works on a folder directly, so for kGitHub neither ServeGit nor its token check takes part.
std::string GitHost::CloneURL() const { return kind_ == kGitHub ? origin_.Path() : server_.URL(GitPath()); }

gitops::HostedRepo GitHost::Repo() const {
  return {std::string(kName), CloneURL(), std::string(kToken), Provider()};
}

gitops::PRRequest GitHost::Request() const {
  return {.DefaultBranch = "main",
          .GiteaURL = kind_ == kGitea ? server_.URL() : "",
          .GiteaOwner = std::string(kOwner),
          .GiteaRepo = std::string(kName),
          .GiteaToken = std::string(kToken),
          .Provider = Provider(),
          .CloneURL = CloneURL()};
}

json::Object GitHost::RepoColumns() const {
  return {{"name", kName},           {"provider", Provider()},
          {"clone_url", CloneURL()}, {"default_branch", "main"},
          {"gitea_owner", kOwner},   {"gitea_repo", kName},
          {"gitea_token", kToken},   {"gitea_url", Request().GiteaURL}};
}

void GitHost::Configure(gitops::Ops& ops) const {
  if (kind_ == kGitHub) ops.GithubAPI = server_.URL();
  if (scheme_ == HttpFake::kSelfSignedHttps) ops.GitSSLNoVerify = true;
}

// Unlike Create, this checks neither that the branch exists nor that it has no open pull request
// yet.
GitHost::PullRequest GitHost::Open(std::string_view head) {
  return Add({.Head = std::string(head), .Base = "main"});
}

void GitHost::Merge(int64_t number, std::string_view merge_sha, Time at) {
  // Numbers start at 1 and indexes at 0; `at` throws for a number that was not given out.
  pulls_.Lock()->at(number - 1).State = {std::string(gitops::kPRMerged), std::string(merge_sha), at, at};
}

void GitHost::Close(int64_t number, Time at) {
  // The whole state is replaced, so no merge commit or merge time remains from before.
  pulls_.Lock()->at(number - 1).State = {.State = std::string(gitops::kPRClosed), .ClosedAt = at};
}

void GitHost::RefusePullRequests(int status) {
  // Registered past OnAPI, so the refusal comes whatever token is sent. Listing and showing go on
  // as before.
  server_.On("POST " + PullsPath(), status, R"({"message":"refused"})");
}

void GitHost::RefusePushes(std::string_view reason) {
  // The reason travels in a file, so it needs no shell quoting. Git runs the hook inside the bare
  // repository, where the relative name finds it, and passes its stderr on to the pusher.
  origin_.Write("refusal", reason);
  InstallHook(origin_, "pre-receive", "cat refusal >&2; exit 1");
}

GitHost::PullRequest GitHost::Add(PullRequest pull) {
  const std::string_view pages = kind_ == kAzure    ? "/org/acme/_git/app/pullrequest"
                                 : kind_ == kGitHub ? "/acme/app/pull"
                                                    : "/acme/app/pulls";
  // The lock is held from counting to appending, so two requests at once cannot get the same
  // number. Nothing is ever erased: number 3 stays at index 2, which Merge, Close and Show rely
  // on.
  auto pulls = pulls_.Lock();
  pull.Number = std::ssize(*pulls) + 1;
  pull.URL = server_.URL(fmt::format("{}/{}", pages, pull.Number));
  return pulls->emplace_back(std::move(pull));
}

json::Object GitHost::Describe(const PullRequest& pull) const {
  const gitops::PRState& state = pull.State;
  const bool open = state.State == gitops::kPROpen;
  const bool merged = state.State == gitops::kPRMerged;
  if (kind_ == kAzure) {
    const std::string_view ending = merged ? "completed" : "abandoned";
    // This shape carries no page address, but `webUrl` followed by "/pullrequest/3" equals the URL
    // that Add gave number 3.
    return {{"pullRequestId", pull.Number},
            {"title", pull.Title},
            {"sourceRefName", "refs/heads/" + pull.Head},
            {"targetRefName", "refs/heads/" + pull.Base},
            {"status", open ? "active" : ending},
            {"closedDate", Stamp(state.ClosedAt)},
            {"lastMergeCommit", json::Object{{"commitId", state.MergeSHA}}},
            {"repository", json::Object{{"webUrl", server_.URL(GitPath())}}}};
  }
  // A merged pull request is "closed" here too; only `merged` and `merged_at` tell it from an
  // abandoned one.
  return {{"number", pull.Number},
          {"title", pull.Title},
          {"html_url", pull.URL},
          {"head", json::Object{{"ref", pull.Head}}},
          {"base", json::Object{{"ref", pull.Base}}},
          {"state", open ? "open" : "closed"},
          {"merged", merged},
          {"merged_at", Stamp(state.MergedAt)},
          {"closed_at", Stamp(state.ClosedAt)},
          {"merge_commit_sha", json::NullIfEmpty(state.MergeSHA)}};
}

void GitHost::OnAPI(std::string_view pattern, httpapi::Handler handler) {
  const std::string wanted = kind_ == kAzure
                                 ? httpx::BasicAuth("", kToken)
                                 : fmt::format("{} {}", kind_ == kGitHub ? "Bearer" : "token", kToken);
  server_.On(pattern,
             [wanted, handler = std::move(handler)](const httpapi::Request& request) -> httpapi::Reply {
               // Checked before the handler runs, so a request with wrong credentials changes
               // nothing.
               if (request.Header("Authorization") != wanted) {
                 return Answer(401, R"({"message":"bad credentials"})");
               }
               return handler(request);
             });
}

httpapi::Reply GitHost::Create(const httpapi::Request& request) {
  const json::Value body = TRY(httpapi::BindJSON(request));
  // Azure sends full ref names: "refs/heads/fix" becomes "fix". A name without the prefix becomes
  // empty and fails the branch check below.
  const auto branch = [&](std::string_view key, std::string_view azure_key) {
    return kind_ == kAzure ? std::string(CutPrefix(body[azure_key].String(), "refs/heads/").value_or(""))
                           : body[key].String();
  };
  PullRequest pull{.Head = branch("head", "sourceRefName"),
                   .Base = branch("base", "targetRefName"),
                   .Title = body["title"].String(),
                   .Body = body[kind_ == kAzure ? "description" : "body"].String()};
  for (const json::Value& item : body["workItemRefs"].Items()) pull.WorkItems.push_back(item["id"].String());

  // Both branches must already be in the origin, so a worker has to push before it asks for a pull
  // request.
  if (!origin_.HasRef("refs/heads/" + pull.Head) || !origin_.HasRef("refs/heads/" + pull.Base)) {
    return Answer(422, R"({"message":"no such branch"})");
  }
  // Only open ones count: once a pull request is merged or closed, its branch may have another.
  const auto duplicates = [&](const PullRequest& other) {
    return other.Head == pull.Head && other.State.State == gitops::kPROpen;
  };
  if (std::ranges::any_of(PullRequests(), duplicates)) {
    return Answer(kind_ == kGitHub ? 422 : 409, R"({"message":"a pull request already exists"})");
  }
  return httpapi::WriteJSON(201, Describe(Add(std::move(pull))));
}

// The request is not looked at, so filters or page numbers in a query have no effect.
httpapi::Reply GitHost::List() const {
  json::Array open;
  for (const PullRequest& pull : PullRequests()) {
    if (pull.State.State == gitops::kPROpen) open.emplace_back(Describe(pull));
  }
  if (kind_ == kAzure) return httpapi::WriteJSON(200, json::Object{{"value", open}});
  return httpapi::WriteJSON(200, open);
}

httpapi::Reply GitHost::Show(const httpapi::Request& request) const {
  // One snapshot serves both the bound check and the lookup. With two pull requests, 2 reads index
  // 1 and 3 is answered 404.
  const std::vector<PullRequest> pulls = PullRequests();
  const auto number = request.PathID("number");
  if (!number || *number > std::ssize(pulls)) return Answer(404, R"({"message":"not found"})");
  return httpapi::WriteJSON(200, Describe(pulls[*number - 1]));
}

httpapi::Reply GitHost::ServeGit(const httpapi::Request& request) const {
  const std::string wanted = httpx::BasicAuth(kind_ == kAzure ? "pat" : "token", kToken);
  if (scheme_ == HttpFake::kSelfSignedHttps && request.Header("Authorization") != wanted) {
    // Git commonly tries without credentials first, and this challenge makes it ask for them and
    // retry.
    return Answer(401, "", {{"WWW-Authenticate", R"(Basic realm="git")"}});
  }
  const std::string body = TRY(httpx::ReadUpTo(request.Body, SIZE_MAX));
  proc::Env env = proc::Env::Current();
  // The backend appends PATH_INFO to the project root, so "/acme/app.git/info/refs" reads
  // "/info/refs" under the origin. Without GIT_HTTP_EXPORT_ALL it would serve only repositories
  // marked for export, and without REMOTE_USER it would by default refuse pushes. The content
  // encoding lets it unpack bodies that git compressed.
  env.SetAll(proc::Env{{"GIT_PROJECT_ROOT", origin_.Path()},
                       {"GIT_HTTP_EXPORT_ALL", "1"},
                       {"REMOTE_USER", "worker"},
                       {"REQUEST_METHOD", request.Method},
                       {"PATH_INFO", "/" + request.PathValue("rest")},
                       {"QUERY_STRING", request.RawQuery},
                       {"CONTENT_TYPE", request.Header("Content-Type")},
                       {"HTTP_CONTENT_ENCODING", request.Header("Content-Encoding")},
                       {"GIT_PROTOCOL", request.Header("Git-Protocol")}});
  // The host's own git, which serves the origin: not one of the worker's, and in need of the CGI's variables.
  return FromCGI(proc::RunPartial(request.Ctx, {"git", "http-backend"}, {.Env = env, .Stdin = body}).Stdout);
}

}  // namespace qv::test
