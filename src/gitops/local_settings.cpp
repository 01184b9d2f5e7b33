#include "gitops/local_settings.h"

#include <fmt/core.h>

#include "base/text.h"
#include "gitops/git.h"

namespace qv::gitops {

LocalSettings LocalSettings::Read(const Context& ctx, const Ops& ops, std::string_view checkout,
                                  std::string_view keys) {
  const GitResult read =
      ops.RunAt(ctx, checkout, {"config", "--local", "-z", "--get-regexp", fmt::format("^({})$", keys)});
  LocalSettings settings;
  if (!read.OK()) return settings;
  for (const std::string& entry : SplitNul(read.Stdout)) {
    const auto [key, value, found] = Cut(entry, "\n");
    settings.values_[std::string(key)].emplace_back(value);
  }
  return settings;
}

std::span<const std::string> LocalSettings::Values(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return {};
  return found->second;
}

std::string_view LocalSettings::Value(std::string_view key) const {
  const std::span<const std::string> values = Values(key);
  return values.empty() ? std::string_view() : std::string_view(values.back());
}

}  // namespace qv::gitops
