#pragma once

#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::gitops {

// The commit that the output of "git ls-remote" gives for exactly `ref`, or "".
inline std::string RemoteTip(std::string_view listing, std::string_view ref) {
  for (const std::string_view line : Lines(listing)) {
    const auto fields = Fields(line);
    if (fields.size() == 2 && fields[1] == ref) return std::string(fields[0]);
  }
  return "";
}

// The commits that others pushed to task branches and that no task has built on. A rejected fast-forward
// still downloads such a commit, so that having its object proves nothing. Each is an empty file in the
// repository, which outlasts a restart and needs no lock.
class UnseenTips {
 public:
  explicit UnseenTips(std::string_view git_dir) : dir_(path::Join(git_dir, "unseen-tips")) {}

  Status Add(std::string_view commit) const {
    TRY(os::MkdirAll(dir_));
    return os::WriteFile(path::Join(dir_, commit), "");
  }
  bool Has(std::string_view commit) const { return os::IsFile(path::Join(dir_, commit)); }
  void Remove(std::string_view commit) const { os::Remove(path::Join(dir_, commit)).Ignore(); }

 private:
  std::string dir_;
};

}  // namespace qv::gitops
