#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/json.h"
#include "gitops/ops.h"
#include "support/git_repo.h"
#include "support/http_fake.h"

namespace qv::test {

// Git operations under `worktree_dir` whose agent is "Test Agent <agent@example.test>", without a lock.
gitops::Ops GitOps(std::string_view worktree_dir, logging::Logger log = {});

// Installs a shell script as a hook of a bare repository or of an ordinary checkout. The worker's own git
// runs no hook: this is for the remote side of a push, and for what an agent might leave behind.
void InstallHook(const GitRepo& repo, std::string_view name, std::string_view script);

// Writes into `dir` a configuration of the operator's own, for GIT_CONFIG_GLOBAL, under which git signs every
// commit that it makes, also each one of a rebase, with a program that runs `script` first. A script that
// fails refuses the commit, with "error: gpg failed to sign the data". Gives the file's path.
std::string SigningConfig(std::string_view dir, std::string_view script);

// A hosting service on loopback with one repository, "acme/app": real git behind a fake of the pull-request
// API. The API wants kToken, and so does git over HTTPS. It needs git, so it is for a UnixTest.
//
//   GitHost host;
//   const int64_t repo = db.InsertRepo(host.RepoColumns());
//   ...
//   EXPECT_EQ(host.PullRequests().at(0).Head, "agent/ab-1");
//   host.Merge(1, host.Origin().Rev("main"), ctx.Now());
class GitHost {
 public:
  // GitHub's API has a fixed address, so kGitHub works only with an Ops that was given to Configure, and its
  // clone URL is a folder. The other two also serve a worker in another process.
  enum Kind { kGitea, kGitHub, kAzure };

  static constexpr std::string_view kToken = "host-token-5f2a9c71";

  struct PullRequest {
    int64_t Number = 0;  // From 1.
    std::string URL;
    std::string Head;
    std::string Base;
    std::string Title;
    std::string Body;
    std::vector<std::string> WorkItems;
    gitops::PRState State{.State = std::string(gitops::kPROpen)};
  };

  explicit GitHost(Kind kind = kGitea, HttpFake::Scheme scheme = HttpFake::kHttp);

  // The bare repository, which starts with one commit on "main".
  const GitRepo& Origin() const { return origin_; }
  // For the requests as they were sent, and for answers of a test's own, which take precedence.
  HttpFake& Server() { return server_; }

  std::string Provider() const;
  std::string CloneURL() const;
  // The repository as the operations take it, and as a row of `repos`.
  gitops::HostedRepo Repo() const;
  gitops::PRRequest Request() const;
  json::Object RepoColumns() const;
  // Points `ops` at this host's API and makes it accept the certificate.
  void Configure(gitops::Ops& ops) const;

  std::vector<PullRequest> PullRequests() const { return pulls_.Copy(); }
  // What people do on the host. Merge only records the outcome and moves no branch.
  PullRequest Open(std::string_view head);
  void Merge(int64_t number, std::string_view merge_sha, Time at);
  void Close(int64_t number, Time at);

  // Refusals from now on. Unasked, the host refuses a second open pull request for one branch.
  void RefusePullRequests(int status);
  void RefusePushes(std::string_view reason);

 private:
  std::string GitPath() const;
  std::string PullsPath() const;
  json::Object Describe(const PullRequest& pull) const;
  PullRequest Add(PullRequest pull);
  void OnAPI(std::string_view pattern, httpapi::Handler handler);
  httpapi::Reply Create(const httpapi::Request& request);
  httpapi::Reply List() const;
  httpapi::Reply Show(const httpapi::Request& request) const;
  httpapi::Reply ServeGit(const httpapi::Request& request) const;

  const Kind kind_;
  const HttpFake::Scheme scheme_;
  const GitRepo origin_ = GitRepo::CreateRemote();
  Guarded<std::vector<PullRequest>> pulls_;
  HttpFake server_;
};

}  // namespace qv::test
