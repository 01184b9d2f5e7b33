/*
 * Decides whether a missing agent program should be installed, and runs at most one install of it
 * at a time per Installer. Ensure goes from cheap checks to costly ones: is the program there, may
 * it be installed, has it failed before, and then the wait for its turn. The turn orders threads
 * within the process, while a lock file orders processes. An Attempt then carries out the install
 * and reports it to the log and to the caller's callback, and a failure's reason is kept in
 * `failures_` for later calls.
 */
#include "backends/cliinstall/cliinstall.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "backends/cliinstall/methods.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/endpoints.h"
#include "platform/filelock/filelock.h"

namespace qv::cliinstall {
namespace {

constexpr size_t kMaxEventErrorChars = 2000;

struct InstallSpec {
  std::string_view Binary;
  std::string_view Label;
  std::string_view NpmPackage;  // Empty for Antigravity, which has a release service.
  int64_t ApproxMB;
  std::string config::Settings::* Pin;
};

constexpr InstallSpec kSpecs[] = {
    {"claude", "Claude Code", "@anthropic-ai/claude-code", 316, &config::Settings::ClaudeCodeVersion},
    {"codex", "Codex", "@openai/codex", 259, &config::Settings::CodexVersion},
    {"agy", "Antigravity", "", 196, &config::Settings::AgyVersion},
    {"pi", "Pi", "@earendil-works/pi-coding-agent", 120, &config::Settings::PiVersion},
};

std::string PinnedVersion(const InstallSpec& spec) {
  const auto settings = config::Current();
  return std::string(Trim((*settings).*spec.Pin));
}

// What to install for a missing program; null, with the reason logged, when that is not the worker's to do.
const InstallSpec* SpecFor(const vendors::Backend& backend) {
  const std::string bin = backend.ConfiguredBin();
  // The configured value must equal a bare program name in the table. A full path to the same
  // program, such as "/opt/codex", finds no row and counts as an override.
  const InstallSpec* spec = std::ranges::find(kSpecs, bin, &InstallSpec::Binary);
  if (spec == std::end(kSpecs)) {
    // The backend's own program name without a row in the table is not an override, so there is
    // nothing to warn about.
    if (bin == backend.CLIBin()) return nullptr;
    Log().Warn(
        "CLI is a deployment override and is not on PATH — not auto-installing",
        {{"label", backend.Label()}, {"bin", bin}, {"setting", Or(backend.BinSetting(), "the CLI path")}});
    return nullptr;
  }
  if (!IsEnabled()) {
    Log().Warn("CLI is missing and auto-install is disabled (AGENT_CLI_AUTO_INSTALL / AGENT_CLI_DIR)",
               {{"label", spec->Label}, {"bin", bin}});
    return nullptr;
  }
  return spec;
}

// The lock goes with the open file, so the caller must keep the returned File for as long as it
// needs the lock. The directory is made first because the lock file lies in it.
Result<os::File> CrossProcessLock(const Context& ctx, std::string_view binary) {
  TRY(os::MkdirAll(InstallDir()));
  const std::string name = path::Join(InstallDir(), fmt::format(".{}.lock", binary));
  os::File file = TRY(os::File::Open(name, os::Access::kReadWrite, os::Creation::kOpenOrCreate, 0666));
  TRY(filelock::ExclusiveContext(ctx, file));
  return file;
}

// One try at installing a program, and what the log and the caller are told of it.
struct Attempt {
  const Context& Ctx;
  const vendors::Backend& Backend;
  const InstallSpec& Spec;
  const EventFunc& OnEvent;
  // Computed from Spec, which must therefore stay declared above it. It is read once, so the
  // announcement and the install name the same version even if the settings change in between.
  std::string Version = PinnedVersion(Spec);

  void Send(std::string_view kind, json::Object payload) const {
    payload.Merge({{"vendor", Backend.Vendor()}, {"binary", Spec.Binary}});
    if (OnEvent) OnEvent(Ctx, kind, payload);
  }

  void Announce() const {
    const std::string version = Or(Version, "channel-current");
    Log().Info("CLI not present — installing", {{"label", Spec.Label},
                                                {"binary", Spec.Binary},
                                                {"version", version},
                                                {"approx_mb", Spec.ApproxMB},
                                                {"dir", InstallDir()}});
    Send("agent_cli_installing", {{"version", version}, {"approx_mb", Spec.ApproxMB}, {"dir", InstallDir()}});
  }

  Status Install(std::string_view agy_releases) const {
    // Held until this method returns, which covers the whole install. Failing to get the lock is
    // only logged, and the install goes ahead without it.
    const Result<os::File> lock = CrossProcessLock(Ctx, Spec.Binary);
    if (!lock) {
      Log().Debug("cross-process install lock unavailable", {{"binary", Spec.Binary}, {"err", lock.error()}});
    }
    // Another process may have finished the same install while this one waited for the lock.
    if (Backend.IsAvailable()) return {};
    if (Spec.NpmPackage.empty()) return InstallAgy(Ctx, agy_releases, Version);
    return InstallNpm(Ctx, Spec.NpmPackage, Version);
  }

  void ReportInstalled() const {
    const std::string program = Backend.ResolveBin();
    Log().Info("CLI installed", {{"label", Spec.Label}, {"path", program}});
    Send("agent_cli_installed", {{"path", program}});
  }

  // Returns the reason. An install that went well has failed if its program is still not found.
  std::string ReportFailed(const Status& installed) const {
    std::string reason;
    if (installed) {
      reason = fmt::format(
          "{} installed into {} but is still not on the worker's PATH — add that directory to PATH.",
          Spec.Binary, BinDir());
      Log().Error(reason);
    } else {
      // The fallback keeps the reason from being empty. Ensure depends on that, as it reads an
      // empty text from `failures_` as no earlier failure.
      reason = FirstNonBlank(installed.error().Message(), "install error");
      Log().Error("CLI install failed", {{"label", Spec.Label}, {"reason", reason}});
    }
    Send("agent_cli_install_failed", {{"error", Cap(reason, kMaxEventErrorChars)}});
    return reason;
  }
};

}  // namespace

std::string InstallDir() { return std::string(Trim(config::Current()->AgentCLIDir)); }

std::string BinDir() { return path::Join(InstallDir(), "bin"); }

bool IsEnabled() { return config::Current()->AgentCLIAutoInstall && !InstallDir().empty(); }

bool Installer::Ensure(const Context& ctx, const vendors::Backend& backend, const EventFunc& on_event) {
  if (backend.IsAvailable()) return true;
  const InstallSpec* spec = SpecFor(backend);
  if (spec == nullptr) return false;
  if (const std::string reason = FindOr(*failures_.Lock(), spec->Binary); !reason.empty()) {
    Log().Warn("CLI install already failed this process, not retrying",
               {{"label", spec->Label}, {"reason", reason}});
    return false;
  }

  // Turns are kept by program, so different programs need not wait for each other. A wait cut
  // short by the context is not recorded as a failure, and a later call may try again.
  const Result<Hold> turn = installing_.Lock(ctx, spec->Binary);
  if (!turn) {
    Log().Info("CLI install wait abandoned", {{"label", spec->Label}, {"err", turn.error()}});
    return false;
  }
  // Whoever had the turn before may have installed the program or recorded a failure, so both are
  // looked at again.
  if (backend.IsAvailable()) return true;
  if (failures_.Lock()->contains(spec->Binary)) return false;

  const Attempt attempt{.Ctx = ctx, .Backend = backend, .Spec = *spec, .OnEvent = on_event};
  attempt.Announce();
  const Status installed = attempt.Install(agy_releases_);
  if (installed && backend.IsAvailable()) {
    attempt.ReportInstalled();
    return true;
  }
  // Only an install that returned an error counts as interrupted. One that went well but left no
  // program to be found is recorded below, even if the context has ended by then.
  if (!installed && ctx.Done()) {
    Log().Warn("CLI install interrupted by the caller",
               {{"label", spec->Label}, {"binary", spec->Binary}, {"err", installed.error()}});
    return false;
  }
  std::string reason = attempt.ReportFailed(installed);
  // Recorded while the turn is still held, so the next caller in line finds it in its second
  // check.
  failures_.Lock()->emplace(spec->Binary, std::move(reason));
  return false;
}

bool EnsureCLI(const Context& ctx, const vendors::Backend& backend, const EventFunc& on_event) {
  // A local static is built once, by the first call, even when threads race to it. Sharing it is
  // what makes the turns and the remembered failures hold for the whole process.
  static Installer installer{std::string(endpoints::kAntigravityReleases)};
  return installer.Ensure(ctx, backend, on_event);
}

}  // namespace qv::cliinstall
