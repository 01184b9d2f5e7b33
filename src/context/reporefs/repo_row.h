#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "context/reporefs/reporefs.h"

namespace qv::reporefs {

// What a query selects to be read as RepoRows; a WHERE clause may follow.
inline constexpr std::string_view kSelectRepos = R"(
    SELECT id, name, COALESCE(provider, ''), COALESCE(default_branch, 'main'), COALESCE(gitea_url, ''),
           COALESCE(active, TRUE)
    FROM repos)";

// A registered repository, as far as a task's context is concerned with it.
struct RepoRow {
  int64_t ID = 0;
  std::string Name;
  std::string Provider;
  std::string DefaultBranch;
  std::string GiteaURL;
  bool Active = false;

  // Empty when it is not on this host.
  std::string Path() const { return RepoPath(Provider, GiteaURL, Name); }
  Ref AsRef() const { return {ID, Name, Provider, DefaultBranch, Path()}; }
};

}  // namespace qv::reporefs
