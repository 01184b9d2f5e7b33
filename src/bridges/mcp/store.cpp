// The settings that `vault secure` moved out of a .env file, read back through the admin program.

#include <chrono>
#include <string>

#include "base/path.h"
#include "base/text.h"
#include "bridges/mcp/settings.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/proc/proc.h"

namespace qv::bridges::mcp {

using namespace std::chrono_literals;

StoreLookup AdminStore(const Lookup& env, std::string_view program) {
  const std::string name = "quorvantelisk-admin" + std::string(os::kExeSuffix);
  std::string admin = name;
  if (!program.empty()) {
    if (std::string beside = path::Join(path::Dir(program), name); os::IsFile(beside)) admin = beside;
  }
  const std::string root = env("QUORVANTELISK_ROOT");
  const std::string root_file = env("QUORVANTELISK_ENV_FILE");
  return [admin, root, root_file](std::string_view env_file, std::string_view key) -> std::string {
    const std::string file = os::Abs(env_file).value_or(std::string(env_file));
    // The state folder is the file's own, unless the environment names the pair.
    const std::string state = !root.empty() && env_file == root_file ? root : path::Dir(file);
    proc::Env child = proc::Env::Current();
    child.Set("QUORVANTELISK_ROOT", state);
    child.Set("QUORVANTELISK_ENV_FILE", file);
    const CancelScope limited = Context::Background().WithTimeout(15s);
    const auto output = proc::Run(limited, {admin, "vault", "get", "global/" + std::string(key), "--reveal"},
                                  {.WorkDir = state, .Env = std::move(child), .DiscardStderr = true});
    if (!output || output->ExitCode != 0) return {};
    return std::string(Trim(output->Stdout));
  };
}

}  // namespace qv::bridges::mcp
