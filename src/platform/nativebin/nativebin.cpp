#include "platform/nativebin/nativebin.h"

#include <utility>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/proc/proc.h"

namespace qv::nativebin {
namespace {

constexpr size_t kQuotedStderr = 300;

bool Disabled(std::string_view name) {
  const std::string setting = os::Getenv("QUORVANTELISK_NATIVE_DISABLE");
  if (IsOneOf(TrimLower(setting), {"1", "true", "all", "yes"})) return true;
  return Contains(SplitTrimmed(setting, ","), name);
}

Result<std::string> ProgramDir() {
  if (std::string dir = os::Getenv("QUORVANTELISK_NATIVE_BIN_DIR"); !dir.empty()) return dir;
  const std::string self = TRY(os::Executable());
  return path::Dir(os::RealPath(self).value_or(self));
}

}  // namespace

std::optional<std::string> Path(std::string_view name) {
  if (Disabled(name)) return std::nullopt;
  const Result<std::string> dir = ProgramDir();
  if (!dir) return std::nullopt;
  auto program = os::Abs(path::Join(*dir, std::string(name).append(os::kExeSuffix))).Optional();
  if (!program || !os::IsRegularFile(*program)) return std::nullopt;
  return program;
}

Result<std::string> Run(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                        std::string input) {
  proc::Argv argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string name = path::Base(program);
  proc::Output output = TRY(proc::Run(ctx, argv, {.Stdin = std::move(input)}).Wrap("{}", name));
  if (output.ExitCode != 0) {
    return Errorf("{} exited {}: {}", name, output.ExitCode, Cap(Trim(output.Stderr), kQuotedStderr));
  }
  return std::move(output.Stdout);
}

}  // namespace qv::nativebin
