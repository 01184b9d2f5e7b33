/*
 * Finds the Pi program in the folders that installers use, and works out which hardening flags a
 * given Pi accepts. For the flags it runs the program with --help, keeps the text in a cache
 * shared by the whole process, and drops those that the text does not list. A text that does not
 * look like help leaves the full list standing, so a failed probe restricts Pi more, not less.
 */
#include "backends/vendors/pi/install.h"

#include <utility>

#include <fmt/format.h>

#include "backends/vendors/backend.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/sync.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::vendors {
namespace {

constexpr std::string_view kHardeningFlags[] = {
    "--no-approve",          "--offline",   "--no-extensions", "--no-mcp",
    "--no-prompt-templates", "--no-themes", "--no-skills",
};

constexpr Duration kHelpLifetime = 600s;
constexpr Duration kHelpTimeout = 15s;

// The order is the order of search, and the first hit wins: a Pi under .volta is taken before one
// under .bun.
std::vector<std::string> UsualFolders() {
  std::vector<std::string> folders;
  if (const auto home = os::HomeDir()) {
    for (const std::string_view prefix : {".local", ".pi/agent", ".npm-global", ".volta", ".bun"}) {
      folders.push_back(path::Join(*home, prefix, "bin"));
    }
  }
  if (const std::string prefix = Trim(os::Getenv("NPM_CONFIG_PREFIX")); !prefix.empty()) {
    folders.push_back(os::kWindows ? prefix : path::Join(prefix, "bin"));
  }
  if (!os::kWindows) {
    AppendAll(folders, {"/opt/homebrew/bin", "/usr/local/bin"});
  } else if (const std::string app_data = Trim(os::Getenv("APPDATA")); !app_data.empty()) {
    folders.push_back(path::Join(app_data, "npm"));
  }
  return folders;
}

// A folder named pi does not count. Outside Windows one execute bit of the three is enough.
bool IsRunnable(const std::string& file) {
  const auto info = os::Stat(file);
  return info && !info->IsDir() && (os::kWindows || (info->Perm & 0111) != 0);
}

std::string RunHelp(const Context& ctx, const std::string& program) {
  proc::Env env = AgentEnv();
  env.Set("PI_OFFLINE", "1");
  // Colour codes could stand right before a flag, where ListsFlag would no longer recognise it.
  env.Set("NO_COLOR", "1");
  const auto limited = ctx.WithTimeout(kHelpTimeout);
  const proc::PartialOutput output = proc::RunPartial(limited, {program, "--help"}, {.Env = std::move(env)});
  return Join({output.Stdout, output.Stderr}, "\n");
}

class HelpCache {
 public:
  // Empty when the context ends first. Callers at the same time wait for one probe.
  std::string Get(const Context& ctx, const std::string& program) {
    // Held through the probe, so probes of different programs wait for each other too.
    const Result<Hold> turn = mutex_.Lock(ctx);
    if (!turn) return {};
    if (const Entry* entry = FindOrNull(entries_, program);
        entry && ctx.Since(entry->Taken) < kHelpLifetime) {
      return entry->Help;
    }
    std::string help = RunHelp(ctx, program);
    // Half a help text would make later runs go without some of the flags.
    if (ctx.Done()) return {};
    // The text of a program that failed is kept as well, so it is not started again for every run.
    entries_[program] = {help, ctx.Steady()};
    return help;
  }

 private:
  struct Entry {
    std::string Help;
    Instant Taken;
  };

  Mutex mutex_;
  StringMap<Entry> entries_;
};

// The flag must stand alone: "[--offline]" lists --offline, but "--no-mcp-x" does not list
// --no-mcp.
bool ListsFlag(std::string_view help, std::string_view flag) {
  return Regex(fmt::format(R"((^|[\s,\[(]){}($|[\s,=\])<]))", Regex::QuoteMeta(flag))).Matches(help);
}

}  // namespace

std::string FindPiInUsualPlaces() {
  const auto names = os::kWindows ? std::vector{"pi.cmd", "pi.exe", "pi"} : std::vector{"pi"};
  for (const std::string& folder : UsualFolders()) {
    for (const char* name : names) {
      if (std::string file = path::Join(folder, name); IsRunnable(file)) return file;
    }
  }
  return {};
}

std::vector<std::string> PiHardeningFlags(const Context& ctx, const std::string& program) {
  static HelpCache cache;
  return PiSupportedFlags(program.empty() ? std::string() : cache.Get(ctx, program));
}

std::vector<std::string> PiSupportedFlags(std::string_view help) {
  std::vector<std::string> flags = ToStrings(kHardeningFlags);
  // An error message or an empty text lacks --mode. Without this check it would strip all seven
  // flags.
  const bool is_help_text = ListsFlag(help, "--mode");
  if (is_help_text) std::erase_if(flags, [&](const std::string& flag) { return !ListsFlag(help, flag); });
  return flags;
}

}  // namespace qv::vendors
