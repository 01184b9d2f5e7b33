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

  // The same in a bare repository of the worker's own, a mirror, whose configuration is mostly as the last
  // task left it. What a reading found is kept with the files that git read, and serves the next reading of
  // the same keys there while each is the same file, unchanged. It is kept only where git found the mirror as
  // the files tell it, each file had settled before git started and none changed while git read it; git reads
  // again wherever that cannot be told, as where the files lead to another repository.
  static LocalSettings ReadKept(const Context& ctx, const Ops& ops, std::string_view mirror,
                                std::string_view keys);

  // Each value of `key`, in the file's order.
  std::span<const std::string> Values(std::string_view key) const;
  // The value that git takes, the last; "" for a key that is not set.
  std::string_view Value(std::string_view key) const;

  // Takes note of the worker's write of `value` as the only one of `key`, which `written` reports. A reading
  // kept in the mirror is let go: another process may have written the file right after the worker.
  void Wrote(std::string_view key, std::string value, const GitResult& written);

 private:
  StringMap<std::vector<std::string>> values_;
  // The mirror where what this holds is kept, if it is.
  std::string kept_in_;
};

}  // namespace qv::gitops
