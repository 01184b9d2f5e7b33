/*
 * Serves skills whose text stays with a remote service: only a catalogue is held for a library,
 * and a body is fetched when it is asked for. Sync has to succeed before Body can, because
 * Discover, Body and Catalog work from the stored catalogue and do not refresh it. Each skill
 * carries its catalogue slug as its name, which is how Body finds the entry again. A fetched body
 * passes through a scan before the caller gets it.
 */
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "skills/fetch/fetch.h"
#include "skills/fetch/provider_state.h"
#include "skills/format/frontmatter.h"
#include "skills/format/scalar.h"
#include "skills/providers/catalog.h"
#include "skills/providers/providers.h"

namespace qv::skills {
namespace {

// 1,048,576 bytes, the limit passed along with each body fetch.
constexpr size_t kMaxBodyBytes = size_t{1} << 20;

// The slug becomes the name. An entry named "SQL Helper" under the slug "sql-helper" and without a
// display name is shown as "SQL Helper"; if name and slug are equal, the display name stays empty.
Skill PromptOnlySkill(const SkillSource& source, const CatalogEntry& listed) {
  const IndexEntry& entry = listed.Entry;
  return {.Name = listed.Slug,
          .Description = entry.Description,
          .Version = entry.Version,
          .Vendors = entry.Compatibility,
          .Params = entry.Parameters,
          .License = entry.License,
          .DisplayName = Or(entry.DisplayName, entry.Name == listed.Slug ? "" : entry.Name),
          .Source = source.Name,
          .SourceID = source.ID,
          .PromptOnly = true,
          .Origin = OriginOf(entry)};
}

// The instructions in what the service sent, which is a whole SKILL.md or a bare body.
Result<std::string> ScannedBody(const SkillSource& source, const Skill& skill, const std::string& text) {
  const FrontmatterSplit split = SplitFrontmatter(text);
  const bool bare = split.Lines.empty();
  std::string document = text;
  // The scan takes a SKILL.md, so a bare body gets a header made from the listing. YAMLScalar
  // keeps a description with special characters from breaking that header.
  if (bare) {
    document = fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}", skill.Name,
                           YAMLScalar(skill.Description), text);
  }
  // The scan mode is the strict one for every library. The library's trust matters only for the
  // outcome: a block always refuses the body, a warning only if the source is untrusted.
  const ScanReport report = ScanSkill({{std::string(kSkillFile), std::move(document)}}, ScanMode::kUntrusted);
  if (report.Blocked() || (report.Warned() && source.Untrusted())) {
    return Errorf("the body of {} was refused: {}", Quoted(skill.Name), report.Summary());
  }
  // Neither the sent frontmatter nor the made-up header is returned. Text that is only whitespace
  // ends in the error below.
  const std::string_view body = Trim(bare ? text : split.Body);
  if (body.empty()) return Errorf("the body of {} is empty", Quoted(skill.Name));
  return std::string(body);
}

class RemoteProvider final : public SkillSourceProvider, public Cataloguer {
 public:
  std::string_view Kind() const override { return kKindRemote; }

  SourceCaps Capabilities() const override {
    return {.NeedsCredential = true, .Remote = true, .Catalog = true};
  }

  Status ValidateLocation(std::string_view location, const json::Raw&) const override {
    return ValidFetchURL(location);
  }

  Result<SourceSyncStatus> Sync(const Context& ctx, const SkillSource& source) override {
    TRY(SyncCatalog(ctx, source));
    return SourceSyncStatus{};
  }

  Result<std::string> Update(const Context&, const SkillSource&, std::string_view) override {
    return Error("a prompt-only library has no pin — every run reads the current body");
  }

  Result<std::vector<Skill>> Discover(const Context&, const SkillSource& source, Bodies) override {
    std::vector<Skill> skills;
    // An unreadable catalogue yields an empty list here, whereas Body reports it as an error.
    for (const CatalogEntry& listed : ReadCatalog(source).value_or(SkillIndex())) {
      // Without an address Body would have nothing to fetch. Catalog does not apply this filter.
      if (!IsBlank(listed.Entry.BodyURL)) skills.push_back(PromptOnlySkill(source, listed));
    }
    return skills;
  }

  Result<std::string> Body(const Context& ctx, const SkillSource& source, const Skill& skill) override {
    const Result<SkillIndex> index = ReadCatalog(source);
    if (!index) return Errorf("the catalogue of library {} has not been fetched", Quoted(source.Name));
    const CatalogEntry* listed = FindSlug(*index, skill.Name);
    if (listed == nullptr) {
      return Errorf("{} is no longer in library {}", Quoted(skill.Name), Quoted(source.Name));
    }
    const std::string text = TRY(FetchSourceURL(ctx, listed->Entry.BodyURL, kMaxBodyBytes, source));
    return ScannedBody(source, skill, text);
  }

  Status Remove(const Context&, const SkillSource& source) override { return RemoveWithin(source.Root()); }

  Result<SkillIndex> Catalog(const Context&, const SkillSource& source, std::string_view query) override {
    SkillIndex found = TRY(SearchCatalog(source, query));
    // No copy is installed that could lag behind, so the installed version is set to the listed
    // one.
    for (CatalogEntry& listed : found) listed.Installed = listed.Entry.Version;
    return found;
  }

  // Succeeds without doing anything. The status is unknown because no text has been seen yet;
  // scanning happens in Body.
  Result<ScanReport> Install(const Context&, const SkillSource&, std::string_view) override {
    return ScanReport{.Status = std::string(kScanUnknown)};
  }
};

}  // namespace

std::shared_ptr<SkillSourceProvider> NewRemoteProvider() { return std::make_shared<RemoteProvider>(); }

}  // namespace qv::skills
