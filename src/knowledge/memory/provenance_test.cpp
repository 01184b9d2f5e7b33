/*
 * Tests the two stages a write's provenance goes through. Resolve is checked without a database,
 * for defaults, normalising and the exact refusal texts. ValidateReferenceScope then runs against
 * real rows, to show that repositories, tasks and runs named by a write are followed to their
 * repository and compared with the allowed list.
 */
#include "knowledge/memory/provenance.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/database.h"
#include "support/matchers.h"

namespace qv::memory {
namespace {

using test::FailsAs;
using test::FailsWith;

// The exact JSON also shows that fields Resolve leaves empty, such as admission and entity_key,
// are omitted rather than written blank.
TEST(ResolveTest, FillsTheDefaults) {
  const Provenance resolved = test::Must(ProvenanceInput{}.Resolve({}));
  EXPECT_EQ(json::Encode(resolved),
            R"({"scope":"repo","source_kind":"unknown","verification":"unverified"})");
}

TEST(ResolveTest, NormalisesTheVocabularies) {
  const ProvenanceInput input{.Scope = "  Task ",
                              .EntityKey = "  billing ",
                              .SourceKind = "Observed",
                              .RevisionConditions = {{.Kind = " Commit ", .Path = " kept "}}};
  // Only the kind of a condition is normalised. Its path keeps the surrounding spaces, since they
  // could belong to the name.
  const Provenance resolved = test::Must(input.Resolve({}));
  EXPECT_EQ(resolved.Scope, "task");
  EXPECT_EQ(resolved.SourceKind, "observed");
  EXPECT_EQ(resolved.EntityKey, "billing");
  ASSERT_EQ(resolved.RevisionConditions.size(), 1U);
  EXPECT_EQ(resolved.RevisionConditions[0].Kind, "commit");
  EXPECT_EQ(resolved.RevisionConditions[0].Path, " kept ");
}

// Messages are compared in full, so rewording one or changing a vocabulary means changing the
// cases here. The index in revision_conditions[1] counts from zero and points at the second
// condition.
TEST(ResolveTest, RefusesWhatTheRulesForbid) {
  const std::vector<EvidenceRef> evidence = {{.Kind = "commit"}};
  const struct {
    ProvenanceInput Input;
    bool WithEvidence;
    std::string Message;
  } cases[] = {
      {{.Scope = "Repos"},
       false,
       "invalid write: scope \"Repos\" is not one of: global, project, repo, task"},
      {{.SourceKind = "gossip"},
       false,
       "invalid write: source_kind \"gossip\" is not one of: inferred, observed, operator_asserted, unknown"},
      {{.RevisionConditions = {{.Kind = "commit"}, {.Kind = "branch"}}},
       false,
       "invalid write: revision_conditions[1].kind \"branch\" is not one of: commit, deployment, file_hash, "
       "lockfile, pr_merged, setting, symbol"},
      {{.RevisionConditions = {{.Kind = ""}}},
       false,
       "invalid write: revision_conditions[0].kind \"\" is not one of: commit, deployment, file_hash, "
       "lockfile, "
       "pr_merged, setting, symbol"},
      {{.Verification = "verified"},
       false,
       "invalid write: verification=verified requires at least one evidence reference naming what was "
       "checked"},
      {{.Verification = "verified"},
       true,
       "invalid write: last_verified_at is required when verification=verified"},
      {{.LastVerifiedAt = "2025-03-01T10:00:00Z"},
       false,
       "invalid write: last_verified_at is only accepted with verification=verified, refuted or unverifiable "
       "(got "
       "\"unverified\")"},
  };
  for (const auto& c : cases) {
    // The vector is const, so both branches have the type span of const EvidenceRef, which the
    // conditional needs.
    const Result<Provenance> resolved =
        c.Input.Resolve(c.WithEvidence ? std::span(evidence) : std::span<const EvidenceRef>());
    EXPECT_THAT(resolved, FailsWith(c.Message));
    EXPECT_THAT(resolved, FailsAs(kErrInvalidWrite));
  }
  // Evidence and a suitable verification are supplied so that the time is the only fault: it has a
  // space for the "T" and no offset.
  EXPECT_THAT(
      (ProvenanceInput{.Verification = "refuted", .LastVerifiedAt = "2025-03-01 10:00"}.Resolve(evidence)),
      FailsWith(testing::StartsWith("invalid write: last_verified_at must be RFC3339: ")));
}

TEST(ResolveTest, AcceptsAVerificationWithItsTimeAndEvidence) {
  // "unverifiable" may carry a time without evidence, as nothing could be checked.
  EXPECT_OK((
      ProvenanceInput{.Verification = "unverifiable", .LastVerifiedAt = "2025-03-01T10:00:00Z"}.Resolve({})));
  const std::vector<EvidenceRef> evidence = {{.Kind = "file"}};
  // A time of spaces counts as not given, so the complaint is that it is required, not that it is
  // malformed.
  EXPECT_THAT((ProvenanceInput{.Verification = "verified", .LastVerifiedAt = "   "}.Resolve(evidence)),
              FailsWith("invalid write: last_verified_at is required when verification=verified"));
  const Provenance verified = test::Must(
      ProvenanceInput{.Verification = "verified", .LastVerifiedAt = "2025-03-01T10:00:00+02:00"}.Resolve(
          evidence));
  EXPECT_TRUE(verified.LastVerified.has_value());
  // The parsed time is held in LastVerified but is not among the written fields, so its key must
  // not show up in the JSON.
  EXPECT_EQ(json::Encode(verified).find("last_verified"), std::string::npos);
}

TEST(WriteErrTextTest, DropsThePrefixOfInvalidWrites) {
  EXPECT_EQ(WriteErrText(Invalidf("content is required")), "content is required");
  // An error without the prefix passes through unchanged.
  EXPECT_EQ(WriteErrText(Error("connection refused")), "connection refused");
}

class ReferenceScopeTest : public ::testing::Test {
 protected:
  // Takes vectors so that tests can pass brace lists, which a span parameter would not accept;
  // they live until the call returns.
  Status Validate(int64_t repo, std::vector<int64_t> allowed, const Provenance& provenance,
                  const std::vector<EvidenceRef>& evidence = {}) {
    return ValidateReferenceScope(ctx_, db_.Pool(), repo, allowed, provenance, evidence);
  }

  Context ctx_ = Context::Background();
  test::Database db_;
  // Declared after db_ because members are initialised in that order and both ids come from
  // inserts.
  int64_t own_ = db_.InsertRepo();
  int64_t other_ = db_.InsertRepo();
};

TEST_F(ReferenceScopeTest, RefusesRepositoriesOutsideTheScopeOrMissing) {
  EXPECT_OK(Validate(own_, {own_}, {}));
  // Even the repository written to must be in the allowed list; nothing is implied by its being
  // the target.
  EXPECT_THAT(Validate(own_, {}, {}), FailsWith(fmt::format("{}: {}", kErrRelatedRepoScope.Message(), own_)));
  EXPECT_THAT(Validate(own_, {own_}, {.RevisionConditions = {{.Kind = "commit", .RepoID = other_}}}),
              FailsAs(kErrRelatedRepoScope));
  // A repository that doesn't exist gets its own error kind, distinct from one that exists but
  // lies out of scope.
  EXPECT_THAT(Validate(own_, {own_}, {.RevisionConditions = {{.Kind = "commit", .RepoID = 999999}}}),
              FailsWith(fmt::format("{}: 999999", kErrRelatedRepoMissing.Message())));
  // RepoID 0 stands for own_ and is not looked up as a repository of its own.
  EXPECT_OK(Validate(own_, {own_}, {}, {{.RepoID = 0, .Kind = "commit"}}));
  EXPECT_THAT(Validate(own_, {own_}, {}, {{.RepoID = other_, .Kind = "commit"}}),
              FailsAs(kErrRelatedRepoScope));
}

TEST_F(ReferenceScopeTest, FollowsTasksAndRunsToTheirRepositories) {
  const int64_t own_task = db_.InsertTask({{"repo_id", own_}});
  const int64_t other_task = db_.InsertTask({{"repo_id", other_}});
  // Inserted without a repo_id, so there is no repository to compare with the allowed list and the
  // evidence is refused.
  const int64_t homeless = db_.InsertTask();
  const int64_t run = db_.Insert("task_runs", {{"task_id", own_task}});

  EXPECT_OK(Validate(own_, {own_}, {}, {{.Kind = "run", .TaskID = own_task, .RunID = run}}));
  EXPECT_THAT(Validate(own_, {own_}, {}, {{.Kind = "task", .TaskID = other_task}}),
              FailsAs(kErrRelatedRepoScope));
  EXPECT_THAT(Validate(own_, {own_}, {}, {{.Kind = "task", .TaskID = homeless}}),
              FailsWith("invalid write: evidence task has no repository"));
  EXPECT_THAT(Validate(own_, {own_}, {}, {{.Kind = "task", .TaskID = 999999}}),
              FailsWith("invalid write: evidence task does not exist or cannot be resolved"));
  // Both repositories are allowed here, so the scope check passes and the mismatch is what fails:
  // the run belongs to own_task, not other_task.
  EXPECT_THAT(Validate(own_, {own_, other_}, {}, {{.Kind = "run", .TaskID = other_task, .RunID = run}}),
              FailsWith("invalid write: evidence run does not belong to task"));
  // A run can be named without a task and must still resolve.
  EXPECT_THAT(Validate(own_, {own_}, {}, {{.Kind = "run", .RunID = 999999}}),
              FailsWith("invalid write: evidence run does not exist or cannot be resolved"));
}

}  // namespace
}  // namespace qv::memory
