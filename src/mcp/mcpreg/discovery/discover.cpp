/*
 * Connects to a registered server over HTTP or as a child process, lists its tools and turns them
 * into records fit for the database. Secrets are resolved first, then given to the transport as
 * headers or environment variables. Failures to connect or list pass through CleanErr, which names
 * the stage and redacts the text. The client lives only as long as one discovery, so the session
 * or child ends with it.
 */
#include "mcp/mcpreg/discovery/discover.h"

#include <memory>
#include <utility>

#include "base/stable_sort.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mcp/client/client.h"
#include "mcp/mcpreg/formats.h"
#include "vault/exposure.h"
#include "vault/redactor.h"

namespace qv::mcpreg {
namespace {

// Given to the HTTP client only; a child process is bounded by the context alone.
constexpr Duration kDiscoveryRequestLimit = 15s;

std::unique_ptr<mcp::Transport> OverHttp(const Context& ctx, const Secrets& secrets, const Server& server) {
  httpx::Client client(kDiscoveryRequestLimit);
  client.Redirects = DiscoveryRedirects(server.URL);
  httpx::Headers headers;
  for (const auto& [name, value] : secrets.Headers) headers.Set(name, value);
  return mcp::OpenHttp(ctx, std::move(client), server.URL, std::move(headers));
}

Result<std::unique_ptr<mcp::Transport>> OverStdio(const Context& ctx, const Secrets& secrets,
                                                  const Server& server) {
  // The child starts from a scrubbed environment and then receives the secrets of its own server,
  // so those of this process do not reach it.
  proc::Env env = vault::ScrubbedEnv();
  env.SetAll(secrets.Env);
  proc::Argv argv = {server.Command};
  AppendAll(argv, server.Args);
  return mcp::StartStdio(ctx, argv, std::move(env));
}

Result<mcp::Client> Connect(const Context& ctx, const Secrets& secrets, const Server& server) {
  // Whatever is not HTTP is started as a child, so the caller must have ruled out unknown
  // transports.
  auto transport =
      server.Transport == kHttp ? OverHttp(ctx, secrets, server) : TRY(OverStdio(ctx, secrets, server));
  return mcp::Client::Connect(ctx, std::move(transport), {.Name = "mcp-registry", .Version = "1"});
}

// The database cannot hold NUL, and a text that it had altered would look changed at every discovery.
std::string Storable(std::string_view text) {
  // The length is given because a view made from the plain literal would end at the NUL and be
  // empty. "x" followed by NUL becomes "x" followed by U+FFFD.
  return ReplaceAll(text, std::string_view("\0", 1), utf8::kReplacementText);
}

DiscoveredTool ToDiscovered(const mcp::Tool& tool) {
  return {.Name = Storable(tool.Name),
          .Description = Storable(tool.Description),
          .Annotations = json::Value(tool.Annotations).Members(),
          .SchemaSHA256 = SchemaHash(tool.InputSchema)};
}

}  // namespace

Result<std::vector<DiscoveredTool>> Discover(const Context& ctx, const Resolver& resolve,
                                             const Server& server) {
  const Secrets secrets = TRY(ResolveSecrets(ctx, resolve, server));
  return DiscoverWithSecrets(ctx, secrets, server);
}

Result<std::vector<DiscoveredTool>> DiscoverWithSecrets(const Context& ctx, const Secrets& secrets,
                                                        const Server& server) {
  if (!IsOneOf(server.Transport, {kHttp, kStdio})) {
    return Errorf("unknown transport {}", Quoted(server.Transport));
  }
  Result<mcp::Client> client = Connect(ctx, secrets, server);
  if (!client) return CleanErr("connect", client.error());
  Result<std::vector<mcp::Tool>> listed = client->ListTools();
  if (!listed) return CleanErr(mcp::kListTools, listed.error());

  std::erase_if(*listed, [](const mcp::Tool& tool) { return tool.Name.empty(); });
  std::vector<DiscoveredTool> tools = Transform(*listed, ToDiscovered);
  // Sorting makes the result independent of the server's order, except that tools of the same name
  // keep theirs.
  StableSort(tools, std::less<>(), &DiscoveredTool::Name);
  return tools;
}

Error CleanErr(std::string_view stage, const Error& error) {
  if (error.Is(kErrDeadlineExceeded)) return Errorf("{}: timed out", stage).WithKind(kErrDeadlineExceeded);
  // Redaction must come before the spaces are collapsed: a secret that contains a line break would
  // no longer match once the break had become a space.
  return Errorf("{}: {}", stage, CollapseSpace(vault::Redact(error.Message()).Text));
}

httpx::RedirectPolicy DiscoveryRedirects(std::string_view url) {
  // The scheme is taken from the first address and kept by value, since the view may be gone when
  // the policy runs. Each hop of a chain is judged against that first address.
  return [secure = StartsWithFold(url, "https:")](const httpx::Redirect& redirect) -> Result<bool> {
    TRY(httpx::SameHostRedirects(redirect));
    if (secure && !redirect.URL.starts_with("https:")) return Error("refusing redirect from https to http");
    return true;
  };
}

}  // namespace qv::mcpreg
