/*
 * Serves a folder on the host as a skill library by walking it afresh at each discovery. With
 * nothing to fetch or pin, Sync just checks that the folder is there, Update always fails and
 * Remove does nothing.
 */
#include "skills/library/dir_provider.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "os/fs.h"
#include "skills/library/discovery.h"
#include "skills/library/folders.h"

namespace qv::skills {
namespace {

class DirProvider final : public SkillSourceProvider {
 public:
  std::string_view Kind() const override { return kKindDir; }
  SourceCaps Capabilities() const override { return {.StoreOnDisk = true}; }

  Status ValidateLocation(std::string_view location, const json::Raw&) const override {
    // Blanks around the path are tolerated, so " /srv/skills" passes. "C:skills" does not, being
    // relative to the drive's current folder.
    if (!IsAbsPath(Trim(location))) return Error("a folder library needs an absolute path");
    return {};
  }

  Result<SourceSyncStatus> Sync(const Context&, const SkillSource& source) override {
    if (!os::IsDir(source.Root())) {
      return Errorf("folder {} is not readable on the worker host", source.Location);
    }
    return SourceSyncStatus{};
  }

  Result<std::string> Update(const Context&, const SkillSource&, std::string_view) override {
    return Error("a folder library has no pin to move");
  }

  Result<std::vector<Skill>> Discover(const Context&, const SkillSource& source, Bodies bodies) override {
    return WalkSkillRoot(source.Root(), bodies, source);
  }

  // Succeeds without deleting, because the files belong to whoever keeps the folder and not to the
  // library.
  Status Remove(const Context&, const SkillSource&) override { return {}; }
};

}  // namespace

std::shared_ptr<SkillSourceProvider> NewDirProvider() { return std::make_shared<DirProvider>(); }

}  // namespace qv::skills
