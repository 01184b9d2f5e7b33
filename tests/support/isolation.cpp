#include "support/isolation.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/text.h"
#include "os/elevation.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/system.h"
#include "support/leftovers.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

constexpr std::string_view kTools =
    "awk base64 basename bash bwrap cat chmod chown cmp cp curl cut date dbus-daemon dd diff dirname echo "
    "env expr "
    "false find "
    "flock git git-receive-pack git-upload-pack grep gzip head id install jq kill ln ls mkdir mkfifo mktemp "
    "mv "
    "node "
    "nohup nproc npm od openssl printenv printf ps pwd python3 readlink realpath rg rm rmdir sed seq setpriv "
    "setsid sh "
    "sha256sum sleep sort stat tail tar tee test time timeout touch tr true uname uniq wc xargs yes Xvfb";

constexpr auto kKeptPrefixes = std::to_array<std::string_view>(
    {"QUORVANTELISK_TEST_", "PG_BIN_DIR=", "GTEST_", "ASAN_", "LSAN_", "TSAN_", "UBSAN_",
     "LLVM_PROFILE_FILE=", "NODE_EXTRA_CA_CERTS=", "SYSTEMROOT=", "SYSTEMDRIVE=", "WINDIR=", "COMSPEC=",
     "PATHEXT=", "WINE"});

void ClearEnvironment() {
  for (const std::string& entry : os::Environ()) {
    const auto keeps = [&](std::string_view prefix) { return StartsWithFold(entry, prefix); };
    if (std::ranges::none_of(kKeptPrefixes, keeps)) os::Unsetenv(Cut(entry, "=").Before);
  }
}

// A folder of links to the tools, since their own folders may hold agent programs as well.
std::string LinkTools(const TempDir& dir) {
  const std::string bin = dir.Mkdir("bin");
  const auto folders = SplitTrimmed(os::Getenv("PATH"), ":");
  for (const std::string_view tool : Fields(kTools)) {
    const auto found = std::ranges::find_if(folders, [&](const std::string& folder) {
      return path::IsAbs(folder) && os::IsRegularFile(path::Join(folder, tool));
    });
    if (found != folders.end()) Must(os::Symlink(path::Join(*found, tool), path::Join(bin, tool)));
  }
  return bin;
}

void Set(std::string_view name, std::string_view value) { Must(os::Setenv(name, value)); }

// The folder where the scripts keep what they build once, as they choose it, so that the tests find what
// they put there.
std::string BuildCache() {
  if (std::string dir = os::Getenv("QUORVANTELISK_CACHE_DIR"); !dir.empty()) return dir;
  if (os::IsElevated()) return "/var/cache/quorvantelisk";
  const std::string xdg = os::Getenv("XDG_CACHE_HOME");
  return path::Join(xdg.empty() ? path::Join(os::Getenv("HOME"), ".cache") : xdg, "quorvantelisk");
}

}  // namespace

Isolation::Isolation() : working_dir_(dir_.Mkdir("work")) {
  if (os::Getenv(kBuildCacheVariable).empty()) Set(kBuildCacheVariable, BuildCache());
  if (os::Getenv(kPortClaimsVariable).empty()) {
    Set(kPortClaimsVariable, path::Join(os::TempRoot(), "quorvantelisk-test-ports"));
  }
  const std::string tools = os::kWindows ? path::Join(os::Getenv("SystemRoot"), "System32") : LinkTools(dir_);
  ClearEnvironment();
  Set("PATH", tools);
  Set("HOME", dir_.Mkdir("home"));
  Set("QUORVANTELISK_ROOT", dir_.Mkdir("root"));
  Set("GIT_CONFIG_NOSYSTEM", "1");
  if (os::kWindows) {
    Set("USERPROFILE", dir_.Path("home"));
    Set("APPDATA", dir_.Mkdir("home/AppData/Roaming"));
    Set("LOCALAPPDATA", dir_.Mkdir("home/AppData/Local"));
    Set("TEMP", dir_.Mkdir("tmp"));
    Set("TMP", dir_.Path("tmp"));
  } else {
    Set("TMPDIR", dir_.Mkdir("tmp"));
    // Under root, a test's own PostgreSQL and an unprivileged worker run as another user, who has to reach
    // its folder; bubblewrap, which sandboxes that worker's agent, opens each folder on the way to one that
    // it mounts, so they must also be readable.
    Must(os::Chmod(dir_.Path(), 0755));
  }
  SweepAfterThisProcess(dir_.Path());
}

}  // namespace qv::test
