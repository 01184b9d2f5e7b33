/*
 * Describes a repository's checkout by asking git and its index by one aggregate query over the
 * stored chunks. ProbeCheckout turns a git failure into a status with a detail. ProbeIndex is
 * ReadIndex followed by IndexOf, which does the same for a failed query; callers that read ahead
 * keep the Result and pass it to IndexOf later.
 */
#include "context/taskscope/identity.h"

#include <optional>

#include "base/text.h"
#include "base/time.h"
#include "gitops/git.h"

namespace qv::taskscope {
namespace {

constexpr Duration kGitTimeout = 5s;

// The optional fields are NULL when the repository has no chunks, since max and string_agg over no
// rows give NULL.
struct CorpusSummary {
  int64_t Chunks = 0;
  int64_t Embedded = 0;
  std::optional<Time> UpdatedAt;
  std::optional<std::string> Revision;
};

gitops::GitResult Git(const Context& ctx, const std::string& dir, gitops::Args args) {
  // -C has to stand before the subcommand, hence the insertion at the front.
  args.insert(args.begin(), {"-C", gitops::Verbatim(dir)});
  const CancelScope limited = ctx.WithTimeout(kGitTimeout);
  return gitops::RunGit(limited, args);
}

}  // namespace

Checkout ProbeCheckout(const Context& ctx, const logging::Logger& log, int64_t repo_id,
                       const std::string& dir) {
  if (dir.empty()) {
    return {.Status = std::string(kCheckoutAbsent),
            .Detail = "not checked out on this host — its indexed knowledge is still searchable"};
  }
  // The commit, then the branch's short name, which is "HEAD" when there is none.
  const gitops::GitResult head = Git(ctx, dir, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"});
  if (!head.OK()) {
    const std::string detail = Or(head.Complaint(), "git could not read this checkout");
    log.Debug("task scope: checkout identity unavailable", {{"repo", repo_id}, {"err", detail}});
    return {.Status = std::string(kCheckoutUnknown), .Path = dir, .Detail = detail};
  }
  const std::string answer = head.Answer();
  // For a checkout on main the answer is the commit, a newline and "main". A detached one answers
  // "HEAD" in the second place, which becomes an empty branch.
  const auto [commit, branch, found] = Cut(answer, "\n");
  return {.Status = std::string(kCheckoutOK),
          .Path = dir,
          .Branch = Trim(branch) == "HEAD" ? "" : std::string(Trim(branch)),
          .Commit = std::string(Trim(commit))};
}

Index ProbeIndex(const Context& ctx, db::Execer& db, const logging::Logger& log, int64_t repo_id) {
  return IndexOf(ReadIndex(ctx, db, repo_id), log, repo_id);
}

Result<Index> ReadIndex(const Context& ctx, db::Execer& db, int64_t repo_id) {
  // An aggregate without GROUP BY yields one row even when nothing matches, so a repository
  // without chunks is "unindexed" and not an error. The digest covers the distinct hashes in
  // sorted order: three chunks with the hashes b, a, b give md5('a,b'), whatever the order of the
  // rows. count(embedding) leaves out chunks whose embedding is NULL.
  const CorpusSummary corpus = TRY(db.QueryOne<CorpusSummary>(ctx, R"(
      SELECT count(*), count(embedding), max(updated_at),
             md5(string_agg(DISTINCT COALESCE(file_sha::text, ''), ',' ORDER BY COALESCE(file_sha::text, '')))
      FROM corpus_search_chunks WHERE repo_id = $1)",
                                                              repo_id));
  return Index{.Status = std::string(corpus.Chunks > 0 ? kIndexed : kUnindexed),
               .Revision = corpus.Revision.value_or(""),
               .Chunks = corpus.Chunks,
               .Embedded = corpus.Embedded,
               .UpdatedAt = corpus.UpdatedAt ? FormatRFC3339(*corpus.UpdatedAt) : ""};
}

Index IndexOf(const Result<Index>& read, const logging::Logger& log, int64_t repo_id) {
  if (read) return *read;
  // Logged here and not in ReadIndex, so a failure read ahead is reported when it is used.
  log.Debug("task scope: index identity unavailable", {{"repo", repo_id}, {"err", read.error()}});
  return {.Status = std::string(kIndexUnavailable), .Detail = read.error().Message()};
}

}  // namespace qv::taskscope
