#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "gitops/ops.h"

namespace qv::gitops {

// Values that a checkout's own configuration file gives some keys, as one `git config --local` read them,
// so that the settings that the worker keeps there are each written only where they differ. Git names a
// key in lower case but for its subsection.
class LocalSettings {
 public:
  // Reads the keys that `keys`, an extended regular expression without its anchors, matches whole. A read
  // that fails finds nothing, as one of a file without them does.
  static LocalSettings Read(const Context& ctx, const Ops& ops, std::string_view checkout,
                            std::string_view keys);

  // Each value of `key`, in the file's order.
  std::span<const std::string> Values(std::string_view key) const;
  // The value that git takes, the last; "" for a key that is not set.
  std::string_view Value(std::string_view key) const;

 private:
  StringMap<std::vector<std::string>> values_;
};

}  // namespace qv::gitops
