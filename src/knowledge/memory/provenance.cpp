/*
 * Turns the provenance a writer gives into the form that is stored. Vocabulary words are trimmed,
 * lower-cased and looked up in fixed sets, blanks take defaults, and then the rules that tie
 * verification, time and evidence together are applied. The first fault ends the work with an
 * invalid-write error, whose prefix WriteErrText can take off again.
 */
#include "knowledge/memory/provenance.h"

#include <algorithm>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"

namespace qv::memory {
namespace {

// Entries must be lower case, because values are lower-cased before the lookup.
const StringSet kScopes = {"global", "project", "repo", "task"};
const StringSet kSourceKinds = {"inferred", "observed", "operator_asserted", "unknown"};
const StringSet kVerifications = {"refuted", "unknown", "unverifiable", "unverified", "verified"};
const StringSet kConditionKinds = {"commit",    "deployment", "file_hash", "lockfile",
                                   "pr_merged", "setting",    "symbol"};

Error VocabError(std::string_view field, std::string_view value, const StringSet& vocabulary) {
  return Invalidf("{} {} is not one of: {}", field, Quoted(value), Join(vocabulary, ", "));
}

// The normalised member, "" for a blank value.
Result<std::string> Member(std::string_view field, std::string_view value, const StringSet& vocabulary) {
  std::string normal = TrimLower(value);
  // The error quotes the value as the writer typed it, not the normalised form.
  if (!normal.empty() && !vocabulary.contains(normal)) return VocabError(field, value, vocabulary);
  return normal;
}

// Lets a blank input keep the default already in the target.
void SetIfGiven(std::string& target, std::string value) {
  if (!value.empty()) target = std::move(value);
}

}  // namespace

std::string WriteErrText(const Error& error) {
  return std::string(TrimPrefix(error.Message(), fmt::format("{}: ", kErrInvalidWrite.Message())));
}

Result<Provenance> ProvenanceInput::Resolve(std::span<const EvidenceRef> evidence) const {
  Provenance resolved{.Scope = "repo", .SourceKind = "unknown", .Verification = "unverified"};
  SetIfGiven(resolved.Scope, TRY(Member("scope", Scope, kScopes)));
  SetIfGiven(resolved.SourceKind, TRY(Member("source_kind", SourceKind, kSourceKinds)));
  SetIfGiven(resolved.Verification, TRY(Member("verification", Verification, kVerifications)));
  if (const std::string_view key = Trim(EntityKey); !key.empty()) resolved.EntityKey = std::string(key);

  for (size_t i = 0; i < RevisionConditions.size(); ++i) {
    RevisionCondition condition = RevisionConditions[i];
    condition.Kind = TrimLower(condition.Kind);
    // Unlike the fields above, a kind has no default, so a blank one is refused too.
    if (!kConditionKinds.contains(condition.Kind)) {
      return VocabError(fmt::format("revision_conditions[{}].kind", i), RevisionConditions[i].Kind,
                        kConditionKinds);
    }
    resolved.RevisionConditions.push_back(std::move(condition));
  }

  const std::string& verification = resolved.Verification;
  if (const std::string_view when = Trim(LastVerifiedAt); !when.empty()) {
    // Tests the resolved value: a time given without any verification meets the default
    // "unverified" and is refused.
    if (!IsOneOf(verification, {"verified", "refuted", "unverifiable"})) {
      return Invalidf(
          "last_verified_at is only accepted with verification=verified, refuted or unverifiable (got {})",
          Quoted(verification));
    }
    const Result<Time> parsed = ParseRFC3339(when);
    if (!parsed) return Invalidf("last_verified_at must be RFC3339: {}", parsed.error().Message());
    resolved.LastVerified = *parsed;
  }
  // Evidence is checked before the time, so a bare "verified" is told about evidence first.
  // "unverifiable" needs neither.
  if (IsOneOf(verification, {"verified", "refuted"})) {
    if (evidence.empty()) {
      return Invalidf("verification={} requires at least one evidence reference naming what was checked",
                      verification);
    }
    if (!resolved.LastVerified)
      return Invalidf("last_verified_at is required when verification={}", verification);
  }
  return resolved;
}

}  // namespace qv::memory
