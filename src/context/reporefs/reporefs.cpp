/*
 * Turns "@name" mentions in a task's texts into registered repositories and finds their folders on
 * this host. Resolve collects the mentions, looks them all up in one query, puts the rows back
 * into the order of mention, applies the grant of a peer and cuts to the cap last.
 */
#include "context/reporefs/reporefs.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "context/reporefs/repo_row.h"
#include "gitops/names.h"
#include "gitops/provider.h"
#include "os/fs.h"
#include "platform/config/config.h"

namespace qv::reporefs {
namespace {

constexpr size_t kMaxMentions = 32;
constexpr size_t kMaxRefs = 4;

// By lower-case name; empty-handed after a failure, which is logged.
std::optional<StringMap<RepoRow>> LookUp(const Context& ctx, db::Execer& db, const logging::Logger& log,
                                         const std::vector<std::string>& names) {
  // Both sides are lower-cased, so "@API" finds "api". If two active names differ only in case,
  // the order by id lets the higher id overwrite the other in the map below.
  const auto rows =
      db.QueryRows(ctx, fmt::format("{} WHERE active AND LOWER(name) = ANY($1) ORDER BY id", kSelectRepos),
                   Transform(names, [](const std::string& name) { return ToLower(name); }));
  const auto repos = db::ReadAll<RepoRow>(rows);
  if (!repos) {
    log.Warn(rows ? "repo refs: scan failed" : "repo refs: lookup failed", {{"err", repos.error()}});
    // Differs from an empty map, which would make Resolve report all mentions as unresolved.
    return std::nullopt;
  }
  StringMap<RepoRow> by_name;
  for (const RepoRow& repo : *repos) by_name[ToLower(repo.Name)] = repo;
  return by_name;
}

// Fails closed: a grant that cannot be read lets nothing through.
std::vector<Ref> FilterByPeerScope(const Context& ctx, db::Execer& db, const logging::Logger& log,
                                   std::string_view created_by, std::vector<Ref> refs) {
  // "a2a:p" gives the slug "p". A creator without the colon, such as "a2a", is no peer and passes
  // unfiltered.
  const auto slug = CutPrefix(created_by, "a2a:");
  if (!slug || refs.empty()) return refs;

  // An unknown slug yields no rows, hence no grant, and all references are dropped.
  const auto granted = db.Query<int64_t>(ctx, R"(
      SELECT id FROM repos
      WHERE id IN (SELECT unnest(allowed_repo_ids) FROM a2a_peers WHERE slug = $1) AND id = ANY($2))",
                                         *slug, Transform(refs, &Ref::ID));
  if (!granted) {
    log.Warn("repo refs: peer scope unreadable — dropping cross-repo refs",
             {{"peer", *slug}, {"err", granted.error()}});
    return {};
  }
  std::erase_if(refs, [&](const Ref& ref) {
    if (Contains(*granted, ref.ID)) return false;
    log.Info("repo refs: dropped out-of-scope repo for peer", {{"peer", *slug}, {"repo", ref.Name}});
    return true;
  });
  return refs;
}

}  // namespace

std::vector<std::string> Result::Names() const { return Transform(Refs, &Ref::Name); }

// Can be shorter than Names(), so the two must not be paired by index.
std::vector<std::string> Result::Paths() const {
  std::vector<std::string> paths = Transform(Refs, &Ref::Path);
  std::erase(paths, "");
  return paths;
}

// The "@" must open the text or follow a character outside the excluded set, which rules out
// "me@host" and "a/@b". Names already seen are remembered across all texts.
std::vector<std::string> Mentions(std::span<const std::string> texts) {
  static const Regex kMention(R"((^|[^\w@/.-])@([A-Za-z0-9][A-Za-z0-9._-]*))");
  std::vector<std::string> names;
  StringSet seen;
  const auto fills_the_list = [&](const RegexMatch& match) {
    // Drops the punctuation of a sentence: "@web-app." gives "web-app". The name cannot become
    // empty, as it starts with a letter or digit.
    const std::string_view name = TrimRight(match[2], "._-");
    if (seen.insert(ToLower(name)).second) names.emplace_back(name);
    return names.size() == kMaxMentions;
  };
  for (const std::string& text : texts) {
    if (kMention.FindIf(text, fills_the_list)) break;
  }
  return names;
}

Result Resolve(const Context& ctx, db::Execer* db, const logging::Logger& log, int64_t own_repo_id,
               std::string_view created_by, std::span<const std::string> texts) {
  const std::vector<std::string> mentions = Mentions(texts);
  if (db == nullptr || mentions.empty()) return {};
  const auto repos = LookUp(ctx, *db, log, mentions);
  if (!repos) return {};

  Result result;
  for (const std::string& mention : mentions) {
    const RepoRow* repo = FindOrNull(*repos, ToLower(mention));
    if (repo == nullptr) {
      result.Unresolved.push_back(mention);
    } else if (repo->ID != own_repo_id) {
      result.Refs.push_back(repo->AsRef());
    }
  }
  // Has to come before the cap. With six references and a grant for the sixth alone, cutting to 4
  // first would leave the peer nothing.
  result.Refs = FilterByPeerScope(ctx, *db, log, created_by, std::move(result.Refs));
  if (result.Refs.size() > kMaxRefs) {
    result.Truncated = static_cast<int64_t>(result.Refs.size() - kMaxRefs);
    result.Refs.resize(kMaxRefs);
  }
  return result;
}

std::string RepoFolder(std::string_view provider, std::string_view gitea_url, std::string_view name) {
  if (gitops::IsLocalProvider(provider)) return gitops::ResolveLocalRoot(gitea_url).value_or("");
  // The name becomes a path component, so one like ".." must be refused before the join.
  if (!gitops::CheckRepoName(name)) return {};
  return path::Join(config::Current()->WorktreeRoot(), name);
}

std::string RepoPath(std::string_view provider, std::string_view gitea_url, std::string_view name) {
  const std::string folder = RepoFolder(provider, gitea_url, name);
  return os::IsDir(folder) ? folder : "";
}

}  // namespace qv::reporefs
