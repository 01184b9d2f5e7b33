/*
 * Builds the report section on this machine's installation and puts it ahead of the setup scan's
 * own sections. ScanHost works out the root folder, the ports and the listening address once and
 * hands them to the checks, which share no state. Where a check needs a tool, Run turns that
 * tool's failure into an error, and a reading function judges answer and error alike without
 * running anything. Whether the root holds release.json decides if the advice is meant for a
 * source checkout or an installed copy.
 */
#include "admin/hostcheck/hostcheck.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/file.h"
#include "os/fs.h"
#include "os/line_reader.h"
#include "os/process.h"
#include "os/system.h"
#include "platform/config/config.h"
#include "platform/httpx/client.h"
#include "platform/proc/proc.h"
#include "setup/scan.h"
#include "skills/library/folders.h"

namespace qv::admin::hostcheck {
namespace {

using setup::CheckStatus;
using setup::SetupCheck;

// Bounds one program, not one check: outside Windows CheckFirewall runs two in turn and may take
// up to ten seconds.
constexpr Duration kRunLimit = 5s;
constexpr Duration kDialLimit = 2s;
constexpr Duration kHTTPLimit = 5s;
constexpr size_t kManifestLineLimit = size_t{1} << 20;
constexpr size_t kListedFiles = 5;
// Below 2^29 bytes (512 MiB) the disk check reports kMissing, below 2^31 bytes (2 GiB) it warns.
// Both comparisons are strict, so exactly 2 GiB is kOk.
constexpr uint64_t kDiskMissing = uint64_t{1} << 29;
constexpr uint64_t kDiskWarn = uint64_t{1} << 31;
// netsh looks the rule up by this text, so it has to equal the name under which the rule was
// registered.
constexpr std::string_view kFirewallRule = "Quorvantelisk dashboard (Tailscale)";
constexpr std::string_view kUnit = "quorvantelisk.service";

SetupCheck Check(std::string_view id, std::string_view title, CheckStatus status, std::string detail,
                 std::string fix = {}) {
  return {.ID = std::string(id),
          .Title = std::string(title),
          .Status = status,
          .Detail = std::move(detail),
          .Fix = std::move(fix)};
}

// The program's trimmed standard output; a start failure, a non-zero exit or the time limit is an error.
Result<std::string> Run(const Context& ctx, std::vector<std::string> argv) {
  const CancelScope limited = ctx.WithTimeout(kRunLimit);
  const proc::Output output = TRY(proc::Run(limited, proc::Argv(std::move(argv)), {.DiscardStderr = true}));
  // A tool that started and then failed is treated like one that is not there: a caller sees the
  // text of a successful run or an error.
  if (output.ExitCode != 0) return Errorf("exit status {}", output.ExitCode);
  return std::string(Trim(output.Stdout));
}

// Reads in pieces of 64 KiB, so the memory used does not grow with the file. A failure to open or
// to read is an error, which CheckProgramFiles lists as a missing file.
Result<std::string> FileSHA256(std::string_view path) {
  os::File file = TRY(os::File::Open(path));
  crypto::Hasher hasher;
  std::string buffer(size_t{64} << 10, '\0');
  while (true) {
    const size_t count = TRY(file.Read(buffer));
    if (count == 0) break;
    // A read may fill less than the buffer, whose tail then still holds bytes of an earlier read,
    // so the rest is cut off.
    hasher.Update(std::string_view(buffer).substr(0, count));
  }
  return hasher.HexDigest();
}

struct ReleaseFile {
  std::string Platform;
  std::string Version;
  static void Fields(auto& self, auto&& field) {
    field("platform", self.Platform);
    field("version", self.Version);
  }
};

struct TierVersion {
  std::string CITag;
  std::string GitSHA;
  static void Fields(auto& self, auto&& field) {
    field("ci_tag", self.CITag);
    field("git_sha", self.GitSHA);
  }
  // CITag "9-a" gives "9-a" whatever GitSHA holds; GitSHA "abc" alone gives "source abc".
  // CheckVersionSkew recognises a nameless tier by the text of an empty TierVersion, so the last
  // text can change without touching that comparison.
  std::string String() const {
    if (!CITag.empty()) return CITag;
    if (!GitSHA.empty()) return "source " + GitSHA;
    return "(unknown)";
  }
};

struct VersionAnswer {
  bool Skewed = false;
  TierVersion Worker;
  TierVersion Web;
  static void Fields(auto& self, auto&& field) {
    field("skewed", self.Skewed);
    field("worker", self.Worker);
    field("web", self.Web);
  }
};

// A manifest path, written with "/" or "\", under the root with this system's separator.
std::string ManifestPath(std::string_view root, std::string_view listed) {
  std::string native(listed);
  // Lets one manifest serve both systems: on Windows "bin/a" becomes "bin\a", elsewhere "bin\a"
  // becomes "bin/a".
  std::replace(native.begin(), native.end(), os::kWindows ? '/' : '\\', os::kWindows ? '\\' : '/');
  return path::Join(root, native);
}

SetupCheck CheckWindowsService(const Context& ctx) {
  return ReadScheduledTask(Run(ctx, {"schtasks", "/Query", "/TN", "Quorvantelisk", "/FO", "CSV", "/NH"}));
}

// Where `scripts/install --service` puts the unit: the user's own unit folder.
std::optional<std::string> UserUnitFile() {
  // XDG_CONFIG_HOME wins when it is not empty; otherwise HOME=/home/a leads to
  // /home/a/.config/systemd/user/quorvantelisk.service.
  const std::string config =
      FirstNonEmpty(os::Getenv("XDG_CONFIG_HOME"), path::Join(os::Getenv("HOME"), ".config"));
  std::string file = path::Join(config, "systemd", "user", kUnit);
  if (os::Stat(file)) return file;
  return std::nullopt;
}

// The file is looked up even when systemctl answers, since "not-found" beside an existing file
// calls for other advice than "not-found" alone.
SetupCheck CheckUserUnit(const Context& ctx) {
  return ReadUserUnit(
      Run(ctx, {"systemctl", "--user", "show", "-p", "LoadState,ActiveState", std::string(kUnit)}),
      UserUnitFile());
}

// A source checkout: its programs come from its build folder, and scripts/start runs them.
bool IsCheckout(std::string_view root) { return !os::Stat(path::Join(root, "release.json")); }

}  // namespace

SetupCheck CheckTailscale(const Context& ctx, std::string_view dashboard_host, int64_t web_port) {
  std::string program = "tailscale";
  // On Windows a program that is not on PATH is tried in its install folder. Elsewhere the bare
  // name is kept, Run fails, and the address below stays empty.
  if (!os::FindProgram(program) && os::kWindows) {
    program = path::Join(os::Getenv("ProgramFiles"), "Tailscale", "tailscale.exe");
  }
  const Result<std::string> out = Run(ctx, {program, "ip", "-4"});
  // The first line is taken as the address. A failed run and an empty answer both give an empty
  // one, so a single branch covers a program that is absent and one that is not connected.
  const std::string address = out ? std::string(Trim(Split(*out, "\n").front())) : std::string();
  if (address.empty()) {
    // A dashboard on loopback is not on the LAN either, as the firewall check beside this one says.
    return Check("tailscale", "Tailscale address", CheckStatus::kWarn,
                 fmt::format("no Tailscale address (not installed or not connected) — the dashboard is "
                             "reachable on this machine {}",
                             dashboard_host == "127.0.0.1" ? "only" : "and the LAN only"));
  }
  std::string detail = fmt::format("http://{}:{}", address, web_port);
  if (dashboard_host == "127.0.0.1") {
    return Check(
        "tailscale", "Tailscale address", CheckStatus::kWarn, std::move(detail),
        "the dashboard listens on 127.0.0.1 only — set LISTEN_HOST=0.0.0.0 to reach it over Tailscale");
  }
  return Check("tailscale", "Tailscale address", CheckStatus::kOk, std::move(detail));
}

SetupCheck CheckPathCommand(std::string_view root) {
  constexpr std::string_view kID = "path";
  constexpr std::string_view kTitle = "`quorvantelisk` on PATH";
  // Only an installed copy has the launcher, and no installer made a checkout.
  if (IsCheckout(root)) {
    return Check(
        kID, kTitle, CheckStatus::kOk,
        "not needed in a source checkout, whose programs `scripts/start` runs from build/release/bin");
  }
  const std::optional<std::string> found = os::FindProgram("quorvantelisk");
  if (!found) {
    return Check(kID, kTitle, CheckStatus::kWarn, "not found on PATH",
                 "re-run the installer (without --no-modify-path), or open a new terminal after installing");
  }
  // A link on PATH is followed first, so one in another folder that leads into `root` counts as
  // this install's. If it cannot be resolved, the path as found is compared.
  const std::string resolved = os::RealPath(*found).value_or(*found);
  if (path::IsWithin(root, resolved)) return Check(kID, kTitle, CheckStatus::kOk, *found);
  return Check(
      kID, kTitle, CheckStatus::kWarn,
      fmt::format("{} belongs to another installation ({})", *found, resolved),
      "the first `quorvantelisk` on PATH is not this install's — remove the other one or reorder PATH");
}

// For /opt/x/bin/program the candidate is /opt/x. The fallback is returned untested, so one
// without release.json is treated as a source checkout by the checks that call IsCheckout.
std::string ProgramRoot(std::string_view program, std::string_view fallback) {
  const std::string root = path::Dir(path::Dir(program));
  if (os::Stat(path::Join(root, "release.json"))) return root;
  return std::string(fallback);
}

SetupCheck ReadScheduledTask(const Result<std::string>& answer) {
  // A listing is a row of quoted fields whose last is the state. An answer without one, such as the empty
  // one that some schtasks builds give for a task that does not exist, names no task.
  if (!answer || answer->find("\",\"") == std::string::npos) {
    return Check("service", "Service", CheckStatus::kWarn,
                 "scheduled task Quorvantelisk is not registered (a -NoService install)");
  }
  // The split leaves a quote only before the first field and after the last, and the trim takes
  // the latter off: a row ending in ,"Ready" gives the state Ready.
  const auto fields = Split(*answer, "\",\"");
  const std::string state(Trim(fields.back(), "\"\r\n"));
  const bool running = ToLower(state) == "running";
  return Check("service", "Service", running ? CheckStatus::kOk : CheckStatus::kWarn,
               "scheduled task Quorvantelisk registered, " + state, running ? "" : "quorvantelisk start");
}

SetupCheck CheckPlatform(std::string_view root, std::string_view host) {
  const Result<std::string> text = os::ReadFile(path::Join(root, "release.json"));
  // The read error is carried over into the decoded type, so a file that cannot be read, one that
  // does not decode and one without a platform all take the branch below.
  const Result<ReleaseFile> release =
      text ? json::Decode<ReleaseFile>(*text) : Result<ReleaseFile>(text.error());
  if (!release || release->Platform.empty()) {
    return Check("platform", "Platform", CheckStatus::kWarn,
                 fmt::format("{}; no release.json — a source checkout, not a release install", host));
  }
  std::string detail = fmt::format("{}, build {} for {}", host, release->Version, release->Platform);
  if (release->Platform == host) return Check("platform", "Platform", CheckStatus::kOk, std::move(detail));
  const std::string system(os::kName);
  // Equal platforms have returned already. An amd64 build on an arm64 host of the same system runs
  // through emulation and is a warning; the reverse, or another system's build, is kMissing.
  if (host == system + "-arm64" && release->Platform == system + "-amd64") {
    return Check("platform", "Platform", CheckStatus::kWarn, std::move(detail),
                 fmt::format("this is the x64 build running under emulation — update once a {}-arm64 release "
                             "exists",
                             system));
  }
  return Check("platform", "Platform", CheckStatus::kMissing, std::move(detail),
               "reinstall with this platform's installer");
}

SetupCheck CheckProgramFiles(std::string_view root) {
  constexpr std::string_view kID = "files";
  constexpr std::string_view kTitle = "Program files (files.sha256)";
  Result<os::File> manifest = os::File::Open(path::Join(root, "files.sha256"));
  if (!manifest) {
    return Check(
        kID, kTitle, CheckStatus::kWarn,
        "no files.sha256 — integrity cannot be checked (a source checkout or a pre-checksum release)");
  }
  os::LineReader lines(*manifest, kManifestLineLimit);
  int64_t counted = 0;
  std::vector<std::string> differ;
  while (true) {
    const Result<std::optional<std::string_view>> next = lines.Next();
    if (!next) {
      if (next.Is(os::kErrLineTooLong)) continue;
      break;
    }
    if (!*next) break;
    const std::string_view line = **next;
    // The digest fills indexes 0 to 63, and index 64 must be a space. A line of another shape is
    // passed over, neither counted nor reported.
    if (line.size() <= 66 || line[64] != ' ') continue;
    std::string_view listed = line.substr(65);
    // After the first space the path may carry one more mark: "*bin/b" and " c" lose it, "bin/a"
    // stays as it is.
    if (listed.starts_with('*')) listed.remove_prefix(1);
    if (listed.starts_with(' ')) listed.remove_prefix(1);
    // Counted before the file is opened, so that the total includes missing files.
    ++counted;
    const Result<std::string> digest = FileSHA256(ManifestPath(root, listed));
    if (!digest) {
      differ.push_back(std::string(listed) + " (missing)");
    } else if (*digest != line.substr(0, 64)) {
      // The comparison is textual, so the manifest has to write its digests in the letter case
      // that HexDigest uses.
      differ.push_back(std::string(listed) + " (changed)");
    }
  }
  if (differ.empty()) return Check(kID, kTitle, CheckStatus::kOk, fmt::format("{} files intact", counted));
  std::string list;
  // Seven differences give the first five names and ", … 2 more"; five are named in full.
  if (differ.size() > kListedFiles) {
    list = Join(std::vector(differ.begin(), differ.begin() + kListedFiles), ", ") +
           fmt::format(", … {} more", differ.size() - kListedFiles);
  } else {
    list = Join(differ, ", ");
  }
  return Check(kID, kTitle, CheckStatus::kMissing,
               fmt::format("{} of {} files differ: {}", differ.size(), counted, list),
               "repair by re-running the installer");
}

SetupCheck ReadUserUnit(const Result<std::string>& answer, const std::optional<std::string>& unit_file) {
  // Both stay empty when systemd could not be asked, which leaves the decision to the branches on
  // the unit's file.
  std::string load;
  std::string active;
  if (answer) {
    for (const std::string_view line : Split(*answer, "\n")) {
      const std::string_view trimmed = Trim(line);
      // The offsets are the prefixes' lengths, 10 for "LoadState=" and 12 for "ActiveState=", and
      // have to change with them.
      if (trimmed.starts_with("LoadState=")) load = trimmed.substr(10);
      if (trimmed.starts_with("ActiveState=")) active = trimmed.substr(12);
    }
  }
  // What systemd knows wins over the file. A load state other than not-found counts as registered,
  // and the active state then decides between kOk and a warning.
  if (!load.empty() && load != "not-found") {
    const bool running = active == "active";
    return Check("service", "Service", running ? CheckStatus::kOk : CheckStatus::kWarn,
                 fmt::format("systemd user unit {} registered, {}", kUnit, active),
                 running ? "" : fmt::format("systemctl --user start {}", kUnit));
  }
  if (unit_file && answer) {
    return Check("service", "Service", CheckStatus::kWarn,
                 fmt::format("systemd user unit {} is in {}, but systemd has not read it", kUnit, *unit_file),
                 "systemctl --user daemon-reload");
  }
  // Reached only without an answer, because the branch above has taken the case with one. The file
  // shows the registration, while the running state stays unknown.
  if (unit_file) {
    return Check(
        "service", "Service", CheckStatus::kWarn,
        fmt::format("systemd user unit {} is registered in {}, but systemd could not say whether it runs",
                    kUnit, *unit_file),
        "run doctor in your own login session, where `systemctl --user` reaches your systemd");
  }
  return Check(
      "service", "Service", CheckStatus::kWarn,
      fmt::format("no systemd user unit {} — it is optional: it starts the system when you log in and "
                  "keeps it running",
                  kUnit),
      "scripts/install --service registers it for an installed copy");
}

SetupCheck CheckPort(const Context& ctx, std::string_view name, int64_t port, std::string_view root) {
  std::string id = "port-" + std::string(name);
  std::replace(id.begin(), id.end(), ' ', '-');
  const std::string title = fmt::format("Port {} ({})", port, name);
  const CancelScope limited = ctx.WithTimeout(kDialLimit);
  const Result<bool> accepts = httpx::AcceptsConnections(limited, fmt::format("127.0.0.1:{}", port));
  // An error means that the attempt could not be made, whereas a port on which nothing listens
  // gives false; hence the different advice.
  if (!accepts) {
    return Check(id, title, CheckStatus::kMissing,
                 fmt::format("127.0.0.1:{} could not be asked: {}", port, accepts.error().Message()),
                 "install the system's libcurl 4 (the package libcurl4 on Debian and Ubuntu)");
  }
  if (*accepts) return Check(id, title, CheckStatus::kOk, fmt::format("answering on 127.0.0.1:{}", port));
  // A name other than exactly "dashboard" selects the worker's log.
  const std::string_view log = name == "dashboard" ? "web" : "worker";
  return Check(id, title, CheckStatus::kMissing, fmt::format("nothing answers on 127.0.0.1:{}", port),
               IsCheckout(root) ? fmt::format("`scripts/start` starts it; its log is {}",
                                              path::Join(root, "logs", fmt::format("{}.log", log)))
                                : fmt::format("quorvantelisk start, then quorvantelisk logs {}", log));
}

SetupCheck CheckVersionSkew(const Context& ctx, int64_t web_port, std::string_view root) {
  constexpr std::string_view kID = "version";
  constexpr std::string_view kTitle = "Worker and dashboard on one build";
  const httpx::Client client(kHTTPLimit);
  const Result<httpx::Response> response =
      client.Do(ctx, httpx::Get(fmt::format("http://127.0.0.1:{}/api/version", web_port)));
  // Folds a failed request, a status other than 200 and a body that does not decode into one
  // Result, so that a single branch reports them, each with its own message.
  Result<VersionAnswer> answer = [&]() -> Result<VersionAnswer> {
    if (!response) return response.error();
    if (response->Status != 200) return Errorf("HTTP {}", response->Status);
    return response->JSON<VersionAnswer>();
  }();
  if (!answer) {
    return Check(kID, kTitle, CheckStatus::kWarn, "/api/version did not answer: " + answer.error().Message());
  }
  std::string detail = fmt::format("worker {}, dashboard {}", answer->Worker.String(), answer->Web.String());
  // The verdict comes before the test for nameless builds: skewed true with worker "9-a" and an
  // unnamed dashboard is kMissing, not the milder warning below.
  if (answer->Skewed) {
    return Check(
        kID, kTitle, CheckStatus::kMissing, std::move(detail),
        IsCheckout(root)
            ? "the tiers run different builds — stop `scripts/start` and start it again, which builds both"
            : "the tiers run different builds — quorvantelisk restart, or re-run the installer");
  }
  // A tier that does not say which build it runs cannot be compared with the other.
  if (answer->Worker.String() == TierVersion{}.String() || answer->Web.String() == TierVersion{}.String()) {
    return Check(kID, kTitle, CheckStatus::kWarn, std::move(detail),
                 IsCheckout(root) ? "a tier does not name its build, so the two cannot be compared; "
                                    "`scripts/start` runs both from this checkout"
                                  : "a tier does not name its build, so the two cannot be compared — "
                                    "quorvantelisk restart, or re-run the installer");
  }
  return Check(kID, kTitle, CheckStatus::kOk, std::move(detail));
}

SetupCheck CheckDisk(std::string_view root, const Result<uint64_t>& free) {
  if (!free)
    return Check("disk", "Free disk space", CheckStatus::kWarn, "could not read: " + free.error().Message());
  // A GB here is 2^30 bytes, the same base as the thresholds: 1536 MiB is shown as 1.5 GB.
  std::string detail =
      fmt::format("{:.1f} GB free under {}", static_cast<double>(*free) / static_cast<double>(1 << 30), root);
  // The smaller limit has to be tested first, since a value below 512 MiB is below 2 GiB as well.
  if (*free < kDiskMissing) {
    return Check("disk", "Free disk space", CheckStatus::kMissing, std::move(detail),
                 "free space — worktrees, logs and the installer's staging copy all live here");
  }
  if (*free < kDiskWarn) {
    return Check("disk", "Free disk space", CheckStatus::kWarn, std::move(detail),
                 "re-running the installer needs room for a second copy of the program files");
  }
  return Check("disk", "Free disk space", CheckStatus::kOk, std::move(detail));
}

SetupCheck CheckFirewall(const Context& ctx, std::string_view dashboard_host, int64_t web_port) {
  const std::string_view title = os::kWindows ? "Windows Firewall rule" : "Firewall rule";
  // Returns before a tool is run, so a loopback dashboard needs no readable firewall rules.
  if (dashboard_host == "127.0.0.1") {
    return Check("firewall", title, CheckStatus::kOk, "not needed — the dashboard listens on 127.0.0.1 only");
  }
  if (!os::kWindows) {
    // `iptables -S` is given no chain name, because with one it would leave out the rules of the
    // chains jumped to, such as ufw-user-input.
    return ReadFirewallRules(Run(ctx, {"nft", "list", "ruleset"}), Run(ctx, {"iptables", "-S"}), web_port);
  }
  const Result<std::string> shown =
      Run(ctx, {"netsh", "advfirewall", "firewall", "show", "rule", fmt::format("name={}", kFirewallRule)});
  // netsh exits with an error when no rule has the name, so Run's error stands for "not found"; a
  // run that fails for another reason reads the same.
  if (!shown) {
    return Check("firewall", title, CheckStatus::kWarn,
                 fmt::format("rule {} not found — Tailscale peers may be blocked", Quoted(kFirewallRule)),
                 "re-run the installer and accept the UAC prompt");
  }
  return Check("firewall", title, CheckStatus::kOk, fmt::format("rule {} present", Quoted(kFirewallRule)));
}

setup::SetupSection ScanHost(const Context& ctx) {
  const std::string program = os::Executable().value_or("");
  const std::string root = ProgramRoot(program, config::RootDir());
  const auto settings = config::Current();
  // A port of 0 stands for one that was not set.
  const int64_t web_port = settings->WebPort == 0 ? 3200 : settings->WebPort;
  const std::string dashboard_host = FirstNonEmpty(config::ListenHost("WEB_HOST"), "127.0.0.1");
  const std::string host = fmt::format("{}-{}", os::kName, os::MachineArch());

  setup::SetupSection section{.ID = "host", .Title = "This installation"};
  // The checks run one after the other, so their time limits add up, and the order of these calls
  // is the order in the report.
  section.Checks.push_back(CheckPlatform(root, host));
  section.Checks.push_back(CheckProgramFiles(root));
  section.Checks.push_back(CheckPathCommand(root));
  section.Checks.push_back(os::kWindows ? CheckWindowsService(ctx) : CheckUserUnit(ctx));
  section.Checks.push_back(CheckPort(ctx, "dashboard", web_port, root));
  section.Checks.push_back(CheckPort(ctx, "worker API", settings->WorkerPort, root));
  section.Checks.push_back(CheckVersionSkew(ctx, web_port, root));
  section.Checks.push_back(CheckDisk(root, os::FreeSpace(root)));
  section.Checks.push_back(CheckFirewall(ctx, dashboard_host, web_port));
  section.Checks.push_back(CheckTailscale(ctx, dashboard_host, web_port));
  return section;
}

// Does nothing when presets are already set or the program's path is unknown, since the shipped
// folder is found from that path. Has to run before the scan that counts the skills.
void OfferShippedPresets(std::string_view program) {
  if (!os::Getenv("PRESET_SKILLS_DIR").empty() || !skills::PresetSkillsDir().empty() || program.empty())
    return;
  const std::string bin = path::Dir(program);
  // An installed copy keeps its programs in runtime/bin, a checkout in build/<preset>/bin.
  for (const std::string& above : {path::Dir(bin), path::Dir(path::Dir(path::Dir(bin)))}) {
    // For /src/build/release/bin/program the folders tried lie under /src/build/release and then
    // /src; for runtime/bin/program the first lies under runtime. The first that exists wins.
    if (std::string shipped = path::Join(above, "share", "skills", skills::kPresetsFolder);
        os::IsDir(shipped)) {
      os::Setenv("PRESET_SKILLS_DIR", shipped).Ignore();
      return;
    }
  }
}

setup::SetupReport FullScan(const Context& ctx, qv::db::Pool* pool) {
  setup::SetupReport report = setup::SetupScan(ctx, pool);
  // The host checks run after the setup scan although their section is shown first.
  report.Sections.insert(report.Sections.begin(), ScanHost(ctx));
  return report;
}

}  // namespace qv::admin::hostcheck
