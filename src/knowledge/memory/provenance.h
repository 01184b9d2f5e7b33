#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"

// Where a remembered item came from, how widely it applies, whether anyone checked it, and the evidence
// behind it; and the checks that keep every repository, task and run that a write names within the
// writer's reach.
namespace qv::memory {

// The write itself is malformed. Its message reads "invalid write: " and the reason.
inline constexpr ErrorKind kErrInvalidWrite{"invalid write"};
inline constexpr ErrorKind kErrRelatedRepoMissing{"related repository does not exist"};
// Also for a repository whose existence could not be checked.
inline constexpr ErrorKind kErrRelatedRepoScope{
    "related repository is not in the caller's authorized repository scope"};

template <class... Args>
Error Invalidf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format("{}: {}", kErrInvalidWrite.Message(),
                           fmt::vformat(format, fmt::make_format_args(args...))))
      .WithKind(kErrInvalidWrite);
}

// The message of a refused write without its "invalid write: ", as the write routes answer it.
std::string WriteErrText(const Error& error);

// A change under which a remembered item must be checked again. Only Kind and RepoID are validated.
struct RevisionCondition {
  std::string Kind;  // "commit", "deployment", "file_hash", "lockfile", "pr_merged", "setting" or "symbol".
  std::optional<int64_t> RepoID;
  std::string Path;
  std::string Symbol;
  std::string Sha;
  std::string Value;
  std::string Note;

  static void Fields(auto& self, auto&& field) {
    field("kind", self.Kind);
    field("repo_id", self.RepoID, json::kOmitEmpty);
    field("path", self.Path, json::kOmitEmpty);
    field("symbol", self.Symbol, json::kOmitEmpty);
    field("sha", self.Sha, json::kOmitEmpty);
    field("value", self.Value, json::kOmitEmpty);
    field("note", self.Note, json::kOmitEmpty);
  }
};

// One piece of evidence that a writer names. RepoID 0 is the repository written to.
struct EvidenceRef {
  int64_t ID = 0;
  int64_t RepoID = 0;
  std::string Kind;
  std::string CommitSha;
  std::string BlobSha;
  std::string Path;
  std::optional<int64_t> LineStart;
  std::optional<int64_t> LineEnd;
  std::string Symbol;
  std::optional<int64_t> TaskID;
  std::optional<int64_t> RunID;
  std::string ObservedAt;
  json::Object Detail;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID, json::kOmitEmpty);
    field("repo_id", self.RepoID, json::kOmitEmpty);
    field("kind", self.Kind);
    field("commit_sha", self.CommitSha, json::kOmitEmpty);
    field("blob_sha", self.BlobSha, json::kOmitEmpty);
    field("path", self.Path, json::kOmitEmpty);
    field("line_start", self.LineStart, json::kOmitEmpty);
    field("line_end", self.LineEnd, json::kOmitEmpty);
    field("symbol", self.Symbol, json::kOmitEmpty);
    field("task_id", self.TaskID, json::kOmitEmpty);
    field("run_id", self.RunID, json::kOmitEmpty);
    field("observed_at", self.ObservedAt, json::kOmitEmpty);
    field("detail", self.Detail, json::kOmitEmpty);
  }
};

// The provenance as resolved and stored. Its keys stand at the top level of the records that carry it.
struct Provenance {
  std::string Admission;      // The store writes "established".
  std::string RevisionCheck;  // The store writes "not_checked".
  std::string Scope;
  std::optional<std::string> EntityKey;
  std::string SourceKind;
  std::string Verification;
  std::optional<Time> LastVerified;  // Never written.
  std::vector<RevisionCondition> RevisionConditions;

  static void Fields(auto& self, auto&& field) {
    field("admission", self.Admission, json::kOmitEmpty);
    field("revision_check", self.RevisionCheck, json::kOmitEmpty);
    field("scope", self.Scope, json::kOmitEmpty);
    field("entity_key", self.EntityKey, json::kOmitEmpty);
    field("source_kind", self.SourceKind, json::kOmitEmpty);
    field("verification", self.Verification, json::kOmitEmpty);
    field("revision_conditions", self.RevisionConditions, json::kOmitEmpty);
  }
};

// The provenance as a writer gives it, at the top level of a request body.
struct ProvenanceInput {
  std::string Scope;         // "global", "project", "repo" or "task"; "" is "repo".
  std::string EntityKey;     // Free; trimmed and kept.
  std::string SourceKind;    // "inferred", "observed", "operator_asserted" or "unknown"; "" is "unknown".
  std::string Verification;  // "refuted", "unknown", "unverifiable", "unverified" or "verified".
  std::string LastVerifiedAt;
  std::vector<RevisionCondition> RevisionConditions;

  static void Fields(auto& self, auto&& field) {
    field("scope", self.Scope);
    field("entity_key", self.EntityKey);
    field("source_kind", self.SourceKind);
    field("verification", self.Verification);
    field("last_verified_at", self.LastVerifiedAt);
    field("revision_conditions", self.RevisionConditions);
  }

  // Validated and normalised; a refusal is an invalid write. "verified" and "refuted" need evidence and a
  // time of the check.
  Result<Provenance> Resolve(std::span<const EvidenceRef> evidence) const;
};

// Whether the repository exists and is one of `allowed`.
Status CheckRelatedRepo(const Context& ctx, db::Execer& db, int64_t repo_id,
                        std::span<const int64_t> allowed);

// Whether the repository written to and every repository, task and run that the provenance and the evidence
// name lie within `allowed`.
Status ValidateReferenceScope(const Context& ctx, db::Execer& db, int64_t repo_id,
                              std::span<const int64_t> allowed, const Provenance& provenance,
                              std::span<const EvidenceRef> evidence);

}  // namespace qv::memory
