#include <array>

#include <fmt/format.h>

#include "os/fs.h"
#include "os/process.h"
#include "os/system.h"
#include "platform/proc/proc.h"

namespace qv::proc {
namespace {

// Git for Windows brings sh and bash, but by default leaves them off PATH.
constexpr std::array<std::string_view, 4> kGitFolders = {
    R"(C:\Program Files\Git\bin)",
    R"(C:\Program Files\Git\usr\bin)",
    R"(C:\Program Files (x86)\Git\bin)",
    R"(C:\Program Files (x86)\Git\usr\bin)",
};

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (auto path = os::FindProgram(name)) return path;
  if constexpr (os::kWindows) {
    for (const std::string_view folder : kGitFolders) {
      if (std::string path = fmt::format("{}\\{}.exe", folder, name); os::IsFile(path)) return path;
    }
  }
  return std::nullopt;
}

bool IsNotFound(const Error& error) { return error.Is(os::kErrExecutableNotFound); }

}  // namespace qv::proc
