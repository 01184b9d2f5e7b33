/*
 * Takes a proposed skill through parsing, lookup, scan and the overwrite rule, and then writes it
 * to disk and registers it in the database. ValidateSkillDraft does all the refusing and writes
 * nothing, so it can also serve as a dry run. SaveSkillDraft starts with it and touches the disk
 * only after it has passed. The first failing step ends the path with its message.
 */
#include "skills/authoring/save_draft.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "base/text.h"
#include "skills/bundle/files.h"
#include "skills/format/name.h"
#include "skills/library/source.h"
#include "skills/lookup/find.h"
#include "skills/lookup/local.h"
#include "skills/registry/registration.h"
#include "skills/scan/scan.h"
#include "vault/redactor.h"

namespace qv::skills {
namespace {

constexpr size_t kMaxDraftBytes = 256 << 10;

Result<Skill> ParseProposal(const SkillProposal& proposal) {
  const std::string name = TrimLower(proposal.Name);
  if (!IsValidSkillName(name)) return Errorf("invalid skill name {}", Quoted(name));
  if (proposal.Content.size() > kMaxDraftBytes) return Error("the draft is larger than 256 KB");
  // Refused instead of redacted, and the message does not repeat the value that was found.
  if (!vault::FindMatches(proposal.Content).empty()) {
    return Error("the draft contains a value from the secrets store");
  }
  Skill draft = ParseSkill(proposal.Content, name);
  // The proposal's name wins over one in the draft's front matter, so the name that was validated
  // is the one looked up and saved.
  draft.Name = name;
  if (IsBlank(draft.Body)) return Error("the draft has no instructions");
  return draft;
}

Status CheckReplaceable(const Skill& existing, std::string_view expected_sha256) {
  // Tested before the hash, since even the right fingerprint does not make a library's skill
  // writable.
  if (existing.Source != kLocalLibrary) {
    return Errorf("{} comes from the {} library and is read-only — propose a new name", Quoted(existing.Name),
                  Quoted(existing.Source));
  }
  const std::string current = Fingerprint(existing);
  // An omitted hash fails here as well, so overwriting takes the fingerprint of the version that
  // exists now; an edit made since the reading changes it.
  if (Trim(expected_sha256) == current) return {};
  return Errorf(
      "{} already exists (sha256 {}) — read it with skill_read and pass that sha256 to overwrite it",
      Quoted(existing.Name), current);
}

}  // namespace

Result<ValidDraft> ValidateSkillDraft(const Context& ctx, db::Execer* db, const SkillProposal& proposal) {
  Skill draft = TRY(ParseProposal(proposal));
  const std::optional<Skill> existing = FindSkill(ctx, LoadSkillSources(ctx, db), draft.Name);
  const ScanReport scan = ScanDraft(existing ? &*existing : nullptr, draft);
  // The scan's verdict goes before the overwrite rule, so a blocked draft is not answered with the
  // hash that would let it through.
  if (scan.Blocked()) return Errorf("the draft was refused — {}", scan.Summary());
  if (existing) TRY(CheckReplaceable(*existing, proposal.ExpectedSHA256));
  return ValidDraft{std::move(draft), existing.has_value()};
}

Result<std::string> SaveSkillDraft(const Context& ctx, db::Execer* db, const logging::Logger& log,
                                   const SkillProposal& proposal) {
  const ValidDraft valid = TRY(ValidateSkillDraft(ctx, db, proposal));
  const std::string file = TRY(SaveSkill(valid.Draft));
  // Read back from disk, so the row describes what was actually written. If registering fails, the
  // file stays and the error names it.
  if (const std::optional<Skill> saved = LoadSkill(valid.Draft.Name)) {
    TRY(UpsertSkillRow(ctx, db, log, *saved).Wrap("written to {} but not registered", file));
  }
  return fmt::format(
      "Skill /{} {} ({}). It is listed on the Skills page. Here, `GET /internal/skills` lists it.",
      valid.Draft.Name, valid.Replaces ? "updated" : "created", file);
}

ScanReport ScanDraft(const Skill* existing, const Skill& draft) {
  FileSet files;
  // Files of a library's skill are left out, because the draft would not be saved into that
  // folder.
  if (existing != nullptr && existing->Source == kLocalLibrary) {
    FolderContent content = SkillFiles(*existing);
    if (!content.Err) files = std::move(content.Files);
  }
  // Replaces the old SKILL.md in the set, so the scan judges the new text together with the files
  // that stay beside it.
  files.insert_or_assign(std::string(kSkillFile), draft.Render());
  return ScanSkill(files, ScanMode::kOrdinary);
}

}  // namespace qv::skills
