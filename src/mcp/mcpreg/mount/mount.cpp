/*
 * Prepares what an agent program needs to start with the admitted tool servers: a config file,
 * arguments, variables or a private home, depending on the vendor. Prepare runs admission first
 * and gives the result to a Mounter, which is used once. The Mounter hands the servers over in the
 * vendor's own way, and this step may still refuse some of them. The prompt note, tools and events
 * are therefore taken from the admission afterwards. Files and folders made on the way get a
 * clean-up function in the mount's Scratch.
 */
#include "mcp/mcpreg/mount/mount.h"

#include <utility>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/mount/admission.h"
#include "mcp/mcpreg/mount/home.h"
#include "mcp/mcpreg/mount/render.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/catalog/models.h"

namespace qv::mcpreg {
namespace {

constexpr size_t kMaxPromptNote = 4000;

constexpr std::string_view kMountedIntro =
    "External tool servers are mounted for this run. Their tools are named mcp__<server>__<tool>; only the "
    "tools listed here are available, every other tool those servers expose has been removed. Use them for "
    "lookups the task actually needs.";
constexpr std::string_view kMissingIntro =
    "Attached tool servers that are missing from this run, or only partly available (do not try to reach "
    "them another way):";

std::string PromptNote(const Admission& admission) {
  std::vector<std::string> lines;
  if (!admission.Servers.empty()) lines.emplace_back(kMountedIntro);
  for (const Mounted& one : admission.Servers) {
    lines.push_back(fmt::format("- {}: {}", one.Server.Name, Join(one.Tools.Allowed, ", ")));
  }
  if (!admission.Missing.empty()) lines.emplace_back(kMissingIntro);
  for (const auto& [server, reason] : admission.Missing) {
    lines.push_back(fmt::format("- {}: {}", server, reason));
  }
  // The missing servers come last, so they are the first to go when the note is too long.
  return Cap(Join(lines, "\n"), kMaxPromptNote);
}

Event MountedEvent(const Request& request, const std::vector<Mounted>& mounted) {
  const auto entry = [](const Mounted& one) {
    return json::Object{{"server", one.Server.Name},
                        {"allowed", one.Tools.Allowed},
                        {"denied_count", one.Tools.Denied.size()}};
  };
  return {
      std::string(kEventServersMounted),
      {{"vendor", request.Vendor}, {"read_only", request.ReadOnly}, {"servers", Transform(mounted, entry)}}};
}

// Tasks of different repositories can have the same key. A run that shared its file would get the other's
// servers without their denied tools, or find the file gone, so a name that is taken gets a random part.
Result<os::File> CreateConfigFile(const std::string& dir, std::string_view task_key) {
  TRY(os::MkdirAll(dir));
  // Different keys can also give one stem, as a/b and a_b do, and the exclusive creation below
  // catches that as well.
  const std::string stem = task_key.empty() ? "run-" + crypto::RandomHex(6) : Underscored(task_key, ".-");
  Result<os::File> file = os::File::CreateNew(path::Join(dir, stem + ".mcp.json"), os::kPrivateFile);
  if (file.Is(os::kErrExist)) return os::CreateTemp(dir, stem + "-*.mcp.json");
  return file;
}

// Runs even when no server was admitted, so that the user's own servers never reach a run.
class Mounter {
 public:
  Mounter(const Request& request, Admission admission)
      : request_(request), admission_(std::move(admission)) {}

  Result<Mount> Run(const Context& ctx) && {
    // This has to precede the rest, because a refusal takes a server out of Servers and adds to
    // Missing, to the denied tools and to the events.
    TRY(HandOver(ctx).Wrap("mcp config"));
    // ToAntigravity has already made a home that leaves out HideHome, so this is for the other
    // vendors.
    if (!request_.HideHome.empty() && mount_.Home.empty()) TRY(MakeHome({}, {}).Wrap("private home"));
    mount_.PromptNote = PromptNote(admission_);
    mount_.Tools = std::move(admission_.Tools);
    mount_.Events = std::move(admission_.Events);
    if (!admission_.Servers.empty()) mount_.Events.push_back(MountedEvent(request_, admission_.Servers));
    return std::move(mount_);
  }

 private:
  Status HandOver(const Context& ctx) {
    if (request_.Vendor == catalog::kAnthropic) return ToClaude();
    if (request_.Vendor == catalog::kGoogle) return ToAntigravity();
    if (request_.Vendor == catalog::kOpenAI) {
      ToCodex(ctx);
    } else {
      // An unknown vendor loses its servers, but the run itself goes on.
      admission_.RefuseAll(kReasonCannotMount);
    }
    return {};
  }

  Status ToClaude() {
    ClaudeConfig config = RenderClaude(admission_.Servers);
    os::File file = TRY(CreateConfigFile(Or(request_.LogDir, os::TempRoot()), request_.TaskKey));
    mount_.ConfigPath = file.Path();
    // The clean-up holds its own copy of the path, since `file` ends with this function.
    mount_.Scratch.emplace_back([name = file.Path()] { os::Remove(name).Ignore(); });
    TRY(file.Write(config.File));
    TRY(file.Close());
    mount_.Disallowed = std::move(config.Disallowed);
    mount_.Env = std::move(config.Env);
    return {};
  }

  // Unlike the steps for the other vendors this one cannot fail: whatever goes wrong turns into
  // refused servers and events.
  void ToCodex(const Context& ctx) {
    const Result<std::vector<std::string>> hosts = request_.CodexHostServers
                                                       ? request_.CodexHostServers(ctx)
                                                       : Error("no way to list the host's codex servers");
    // RenderCodex needs the names of the host's own servers, so without that list no server is
    // mounted and no arguments are set.
    if (!hosts) return RefuseCodex(CodexUnlisted(hosts.error()));

    CodexConfig config = RenderCodex(admission_.Servers, *hosts);
    for (const auto& [server, reason] : config.Refused) {
      // Refuse also denies the server's tools and notes it in Missing, so the prompt and the audit
      // agree with what Codex gets.
      admission_.Refuse(server, {{"vendor", request_.Vendor}, {"reason", reason}});
    }
    mount_.ExtraArgs = std::move(config.Args);
    mount_.Env = std::move(config.Env);
  }

  void RefuseCodex(std::string_view reason) {
    // RefuseAll adds one event for each server. With no servers it would add none, so the reason
    // is recorded under an empty name.
    if (!admission_.Servers.empty()) return admission_.RefuseAll(reason);
    admission_.Events.push_back({std::string(kEventUnsupportedVendor),
                                 {{"server", ""}, {"vendor", request_.Vendor}, {"reason", reason}}});
  }

  Status ToAntigravity() {
    // All of the known config paths are hidden, and the first is written anew, even when there are
    // no servers to put in it.
    return MakeHome(ToStrings(kAntigravityConfigs),
                    {{std::string(kAntigravityConfigs[0]), RenderAntigravity(admission_.Servers)}});
  }

  Status MakeHome(std::vector<std::string> hide, const StringMap<std::string>& files) {
    AppendAll(hide, request_.HideHome);
    // The request's own home comes first, then that of the process. If both are empty, BuildHome
    // fails.
    mount_.Home = TRY(BuildHome(Or(request_.Home, os::HomeDir().value_or("")), hide, files));
    // Captures a copy, because mount_ is moved out at the end of Run.
    mount_.Scratch.emplace_back([home = mount_.Home] { os::RemoveAll(home).Ignore(); });
    return {};
  }

  const Request& request_;
  Admission admission_;
  Mount mount_;
};

}  // namespace

Result<Mount> Prepare(const Context& ctx, const Request& request) {
  // The Mounter keeps a reference to the request, which lasts for the whole of this statement.
  return Mounter(request, Admit(ctx, request)).Run(ctx);
}

}  // namespace qv::mcpreg
