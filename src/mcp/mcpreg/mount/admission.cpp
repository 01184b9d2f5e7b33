/*
 * Decides which attached servers a run gets and which of their tools it may use. Admitter collects
 * the candidates for the request's vendor, fills in their secrets and live tools on parallel
 * threads, and then judges them one after another on the calling thread. Judging sends a server
 * through review if its tools differ from the approved ones, and ends by either leaving it out or
 * permitting it. The outcome gathers in one Admission, which the mounting code can still shrink
 * through Refuse when the agent program cannot take a server.
 */
#include "mcp/mcpreg/mount/admission.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/thread_group.h"
#include "mcp/mcpreg/discovery/cache.h"
#include "mcp/mcpreg/discovery/discover.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/review/compare.h"
#include "mcp/mcpreg/review/review.h"
#include "mcp/mcpreg/store/store.h"
#include "os/crash.h"
#include "vault/redactor.h"
#include "vault/safe_text.h"

namespace qv::mcpreg {
namespace {

constexpr Duration kDefaultBudget = 10s;
constexpr size_t kMaxReason = 300;
constexpr size_t kMaxRegistryError = 200;

// A server on its way into a run. Review changes the record for this run only.
struct Candidate {
  // Qualified because the member has the same name as its type.
  mcpreg::Server Server;
  std::vector<Tool> Tools;
  Result<Secrets> Values;
  // Not filled in when Values fails, so readers test Values first.
  Result<std::vector<DiscoveredTool>> Live;
  std::vector<HeldTool> Held;
};

Result<std::vector<RunServer>> AttachedServers(const Context& ctx, const Request& request) {
  // The mode outranks a list given with the request, and that list outranks the registry. Without
  // a pool or a positive repo id there is nothing to look up, which gives no servers and no error.
  if (request.Mode == kModeNone) return {};
  if (request.Servers) return *request.Servers;
  if (request.Pool == nullptr || request.RepoID <= 0) return {};
  return ServersForRun(ctx, *request.Pool, request.RepoID);
}

Result<std::vector<DiscoveredTool>> LiveTools(const Context& ctx, const Request& request,
                                              const Secrets& secrets, const Server& server) {
  if (request.Rediscover) return request.Rediscover(ctx, server);
  // A record without an update time bypasses the cache both ways: it is neither looked up nor
  // stored there.
  if (server.UpdatedAt == Time()) return DiscoverWithSecrets(ctx, secrets, server);
  if (auto cached = CachedTools(ctx.Now(), server)) return std::move(*cached);
  // A failed discovery returns here, so a failure is not cached.
  std::vector<DiscoveredTool> tools = TRY(DiscoverWithSecrets(ctx, secrets, server));
  CacheTools(tools, ctx.Now(), server);
  return tools;
}

void RediscoverAll(const Context& ctx, const Request& request, std::vector<Candidate>& candidates) {
  const CancelScope budget = ctx.WithTimeout(request.Budget > 0s ? request.Budget : kDefaultBudget);
  ThreadGroup threads;
  for (Candidate& candidate : candidates) {
    // Each thread fills in its own candidate and the vector does not grow meanwhile, so the
    // candidates need no lock.
    threads.Spawn([&] {
      const auto crash = os::CatchCrash([&] {
        candidate.Values = ResolveSecrets(budget, request.Resolve, candidate.Server);
        if (candidate.Values) {
          candidate.Live = LiveTools(budget, request, *candidate.Values, candidate.Server);
        }
      });
      // A crash becomes this server's error, and the other servers still get their turn.
      if (crash) candidate.Live = Errorf("discovery panicked: {}", crash->What);
    });
  }
}

bool NeedsReview(const Candidate& candidate) {
  if (!candidate.Values || !candidate.Live) return false;
  // HashOfDiscovered leaves descriptions out, so the last test is the one that catches a tool
  // whose wording alone has changed.
  return !candidate.Server.Approved() ||
         HashOfDiscovered(*candidate.Live) != candidate.Server.ApprovedToolsSHA256 ||
         !DescriptionChanges(candidate.Tools, *candidate.Live).empty();
}

class Admitter {
 public:
  Admitter(const Context& ctx, const Request& request) : ctx_(ctx), request_(request) {}

  Admission Run() && {
    std::vector<Candidate> candidates = Candidates();
    if (!candidates.empty()) RediscoverAll(ctx_, request_, candidates);
    for (Candidate& candidate : candidates) Judge(candidate);
    return std::move(admission_);
  }

 private:
  std::vector<Candidate> Candidates() {
    std::vector<Candidate> candidates;
    Result<std::vector<RunServer>> attached = AttachedServers(ctx_, request_);
    if (!attached) {
      // A registry that cannot be read leaves the run without servers but does not fail it. The
      // event has an empty server name. The prefix of 22 characters and an excerpt of 200 fit
      // within kMaxReason.
      ReportUnavailable(
          "", "registry unavailable: " + vault::Excerpt(attached.error().Message(), kMaxRegistryError));
      return candidates;
    }
    for (auto& [server, tools] : *attached) {
      if (server.ForVendor(request_.Vendor)) candidates.push_back({std::move(server), std::move(tools)});
    }
    return candidates;
  }

  void Judge(Candidate& candidate) {
    // Review comes first because it splits the tools into usable and held ones, and the classes
    // below take in both. If it fails, its error replaces the live list, and the server is then
    // left out as unreachable.
    if (NeedsReview(candidate)) {
      if (const Status reviewed = Review(candidate); !reviewed) candidate.Live = reviewed.error();
    }
    // The entry is made even if no tool follows, so the audit can still recognise the server by
    // its name.
    StringMap<ToolClass>& classes = admission_.Tools.Classes[candidate.Server.Name];
    for (const HeldTool& tool : candidate.Held) classes[tool.Name] = tool.Class;
    for (const Tool& tool : candidate.Tools) classes[tool.Name] = tool.Class;

    if (!candidate.Values) {
      const Error& error = candidate.Values.error();
      LeaveOut(candidate, "secret missing", error);
      ReportUnavailable(candidate.Server.Name, error.Message());
    } else if (!candidate.Live) {
      const Error& error = candidate.Live.error();
      LeaveOut(candidate, "unreachable", error);
      ReportUnavailable(candidate.Server.Name, CleanErr("discover", error).Message());
    } else {
      Permit(candidate);
    }
  }

  Status Review(Candidate& candidate) {
    Server& server = candidate.Server;
    Resolution resolution = Resolve(candidate.Tools, *candidate.Live, server);
    // A failure returns before the lines below change the candidate, so LeaveOut then denies the
    // tools it came with.
    if (request_.Pool != nullptr) TRY(ApplyDiscovery(ctx_, *request_.Pool, server.ID, *candidate.Live));
    server.ReviewStatus = ReviewStatus::kApproved;
    candidate.Tools = std::move(resolution.Usable);
    candidate.Held = std::move(resolution.Held);
    if (resolution.Review.Any()) {
      // This does not keep the server out: Permit can still mount it with its usable tools.
      admission_.Missing[server.Name] = "held for review";
      admission_.Events.push_back(
          {std::string(kEventServerHeld), {{"server", server.Name}, {"tools", resolution.Review.Names()}}});
    }
    return {};
  }

  void LeaveOut(const Candidate& candidate, std::string_view reason, const Error& error) {
    const Server& server = candidate.Server;
    if (request_.Pool != nullptr) {
      RecordDiscoveryError(ctx_, *request_.Pool, server.ID, CleanErr("discover", error).Message());
    }
    admission_.Missing[server.Name] = reason;
    admission_.Deny(server.Name, Transform(candidate.Tools, &Tool::Name));
  }

  void ReportUnavailable(std::string_view server, std::string_view reason) {
    admission_.Events.push_back(
        {std::string(kEventServerUnavailable), {{"server", server}, {"reason", Cap(reason, kMaxReason)}}});
  }

  void Permit(Candidate& candidate) {
    Permissions tools = request_.ReadOnly ? EffectiveReadOnly(candidate.Tools, candidate.Server)
                                          : Effective(candidate.Tools, request_.CreatedBy,
                                                      request_.WritableEnabled, candidate.Server);
    // Held tools are denied by name like those that policy turns down. They are added at the end,
    // hence the sort.
    AppendAll(tools.Denied, Transform(candidate.Held, &HeldTool::Name));
    std::ranges::sort(tools.Denied);
    admission_.Deny(candidate.Server.Name, tools.Denied);
    // A server with nothing allowed is not mounted, and its secrets are not registered either.
    if (tools.Allowed.empty()) return;

    const auto value = &StringMap<std::string>::value_type::second;
    // This has to come before the push below, which moves the values away.
    vault::Register(Transform(candidate.Values->Headers, value));
    vault::Register(Transform(candidate.Values->Env, value));
    admission_.Servers.push_back(
        {std::move(candidate.Server), std::move(tools), std::move(*candidate.Values)});
  }

  const Context& ctx_;
  const Request& request_;
  Admission admission_;
};

}  // namespace

void Admission::Deny(std::string_view server, const std::vector<std::string>& tools) {
  for (const std::string& tool : tools) Tools.Denied.insert(FullToolName(server, tool));
}

// `server` is a copy because RefuseAll passes a name that lives in the very entry erased here. It
// must name one of Servers. The allowed tools are denied before the entry goes, and a reason
// already in Missing, such as "held for review", is replaced.
void Admission::Refuse(std::string server, json::Object details) {
  const auto refused =
      std::ranges::find_if(Servers, [&](const Mounted& one) { return one.Server.Name == server; });
  Deny(server, refused->Tools.Allowed);
  Servers.erase(refused);
  Missing[server] = "not supported by this agent";
  details.Set("server", std::move(server));
  Events.push_back({std::string(kEventUnsupportedVendor), std::move(details)});
}

// Refuse erases the entry it is given, so the front is a new server each time and the loop ends.
void Admission::RefuseAll(std::string_view reason) {
  while (!Servers.empty()) Refuse(Servers.front().Server.Name, {{"reason", reason}});
}

Admission Admit(const Context& ctx, const Request& request) { return Admitter(ctx, request).Run(); }

}  // namespace qv::mcpreg
