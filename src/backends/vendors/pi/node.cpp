/*
 * Asks the node on the PATH for its version and compares major and minor with the least that Pi
 * needs. CheckNodeForPi joins the two steps and words the failure, for an old node as well as for
 * none.
 */
#include "backends/vendors/pi/node.h"

#include <cstdint>
#include <utility>

#include "base/regex.h"
#include "base/text.h"
#include "platform/proc/proc.h"

namespace qv::vendors {
namespace {

constexpr std::pair<int64_t, int64_t> kLeastNode{22, 19};

}  // namespace

std::string NodeVersion(const Context& ctx) {
  const auto node = proc::Run(ctx, {"node", "--version"});
  return node && node->ExitCode == 0 ? std::string(Trim(node->Stdout)) : std::string();
}

bool NodeMeetsPi(std::string_view version) {
  static const Regex kVersion(R"(v?(\d+)\.(\d+))");
  const auto match = kVersion.Find(version);
  return match &&
         std::pair(ParseInt((*match)[1]).value_or(0), ParseInt((*match)[2]).value_or(0)) >= kLeastNode;
}

Status CheckNodeForPi(const Context& ctx) {
  const std::string version = NodeVersion(ctx);
  if (NodeMeetsPi(version)) return {};
  const std::string found = version.empty() ? "found no node on the worker's PATH"
                                            : fmt::format("the node on the worker's PATH is {}", version);
  return Errorf("Pi needs Node.js {}.{} or newer, and {}", kLeastNode.first, kLeastNode.second, found);
}

}  // namespace qv::vendors
