/*
 * ServerImport reads the file from the repository's checkout and takes its entries one after
 * another. A file that cannot be read or decoded refuses the whole request, while a bad entry only
 * becomes a "skipped" outcome and the others go on. For each entry, the name and transport are
 * settled first, then the secrets are planned, the input validated, the secrets committed and the
 * server created, in that order.
 */
#include <string>
#include <utility>
#include <vector>

#include "api/mcp/handlers.h"
#include "api/mcp/import_secrets.h"
#include "api/mcp/wire.h"
#include "api/repo_lookup.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/policy/presets.h"
#include "mcp/mcpreg/store/store.h"
#include "os/fs.h"

// Registers the servers of a repository's .mcp.json, and moves the values that it spells out into the vault.
namespace qv::api::mcp {
namespace {

constexpr size_t kMaxName = 32;
constexpr size_t kMaxDetail = 200;

struct ImportBody {
  int64_t RepoID = 0;

  static void Fields(auto& self, auto&& field) { field("repo_id", self.RepoID); }
};

// A field that the file leaves out stays empty, and TransportOf relies on that to tell a command
// from a URL.
struct Entry {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  StringMap<std::string> Headers;
  StringMap<std::string> Env;

  static void Fields(auto& self, auto&& field) {
    field("type", self.Type);
    field("command", self.Command);
    field("args", self.Args);
    field("url", self.URL);
    field("headers", self.Headers);
    field("env", self.Env);
  }
};

struct ConfigFile {
  StringMap<Entry> Servers;

  static void Fields(auto& self, auto&& field) { field("mcpServers", self.Servers); }
};

// Status is "created" or "skipped". A created entry has an ID and a skipped one a Detail; the one
// that is not set is left out of the JSON.
struct Outcome {
  std::string Name;
  std::string Status;
  std::string Detail;
  int64_t ID = 0;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("status", self.Status);
    field("detail", self.Detail, json::kOmitEmpty);
    field("id", self.ID, json::kOmitEmpty);
  }
};

Result<ConfigFile> ReadConfigFile(const Context& ctx, db::Pool& pool, int64_t repo_id) {
  const Repo repo = TRY(RequireRepo(ctx, pool, repo_id));
  const std::string folder = TRY(RequireCheckout(repo));
  const std::string text =
      TRY(OrDetail(os::ReadFile(path::Join(folder, ".mcp.json")), 404, "the repository has no .mcp.json"));
  return OrDetail(json::Decode<ConfigFile>(text), 400, "the repository's .mcp.json is not valid JSON");
}

// Each run of other characters becomes one underscore and the outer ones are trimmed: "My Server!"
// turns into "my_server_" and then "my_server". Different keys can meet in one name, as
// "my-server" does here; once the first is registered, the next is skipped as taken.
std::string ImportName(std::string_view key) {
  static const Regex kForeign("[^a-z0-9_]+");
  return Cap(Trim(kForeign.ReplaceAllLiteral(ToLower(key), "_"), "_"), kMaxName);
}

Result<std::string_view> TransportOf(const Entry& entry) {
  const std::string type = ToLower(entry.Type);
  if (IsOneOf(type, {"http", "streamable-http", "streamable_http"})) return mcpreg::kHttp;
  if (!IsOneOf(type, {"", "stdio"})) return Errorf("transport {} is not supported", Cap(entry.Type, 20));
  // Reached with no type or with "stdio". An entry with only a URL is taken as HTTP all the same;
  // one that has both a command and a URL is stdio.
  return entry.Command.empty() && !entry.URL.empty() ? mcpreg::kHttp : mcpreg::kStdio;
}

// The name alone is not enough: an entry called context7 whose arguments do not mention
// context7-mcp gets the custom preset.
std::string_view PresetOf(std::string_view name, const Entry& entry) {
  const bool context7 = name == mcpreg::kPresetContext7 && Join(entry.Args, " ").contains("context7-mcp");
  return context7 ? mcpreg::kPresetContext7 : mcpreg::kPresetCustom;
}

// The new server's id, or why the entry is skipped.
Result<int64_t> CreateFromEntry(const Context& ctx, db::Pool& pool, const std::string& name,
                                const std::string& key, const Entry& entry) {
  const std::string_view transport = TRY(TransportOf(entry));
  const auto taken =
      pool.QueryOne<bool>(ctx, "SELECT EXISTS (SELECT FROM mcp_servers WHERE name = $1)", name);
  // A failed query counts as taken, so the entry is skipped when the answer is unknown. The check
  // comes before the secrets, so a taken name gets none stored.
  if (taken.value_or(true)) return Error(std::string(kNameTaken));

  const SecretPlan secrets = TRY(PlanSecrets(ctx, name, entry.Headers, entry.Env));
  // Headers and environment go in as the plan's references, not as the values that the file holds.
  mcpreg::Input input{.Name = name,
                      .DisplayName = key,
                      .Preset = std::string(PresetOf(name, entry)),
                      .Transport = std::string(transport),
                      .Command = entry.Command,
                      .Args = entry.Args,
                      .URL = entry.URL,
                      .Headers = secrets.HeaderRefs,
                      .Env = secrets.EnvRefs};
  if (const Status valid = input.Validate(); !valid) return Error(Shown(valid.error().Message(), kMaxDetail));
  // Comes after validation, so an entry that is refused there commits nothing, and before the
  // server that refers to these secrets is created.
  TRY(CommitSecrets(ctx, secrets));

  const Result<mcpreg::Server> server = mcpreg::CreateServer(ctx, pool, std::move(input));
  if (server) return server->ID;
  // Another request can take the name after the check above. The insert then fails, and the entry
  // gets the same message as if the check had caught it.
  return Error(IsNameTaken(server.error()) ? std::string(kNameTaken)
                                           : Shown(server.error().Message(), kMaxDetail));
}

Outcome ImportEntry(const Context& ctx, db::Pool& pool, const std::string& key, const Entry& entry) {
  const std::string name = ImportName(key);
  if (!mcpreg::IsServerName(name)) {
    // Reports the key from the file, shortened, because no usable name came out of it.
    return {Cap(key, kMaxName), "skipped", "the name does not make a usable server name"};
  }
  const Result<int64_t> id = CreateFromEntry(ctx, pool, name, key, entry);
  if (!id) return {name, "skipped", id.error().Message()};
  return {.Name = name, .Status = "created", .ID = *id};
}

}  // namespace

Reply ServerImport(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(deps.RequirePool());
  const ImportBody body = TRY(RequireBody<ImportBody>(request));
  // A body without repo_id leaves 0, which is refused here too.
  if (body.RepoID < 1) return DetailErr(400, "invalid id");
  const ConfigFile file = TRY(ReadConfigFile(request.Ctx, pool, body.RepoID));
  std::vector<Outcome> results;
  // Entries run one at a time, so each sees the servers created by those before it.
  for (const auto& [key, entry] : file.Servers) results.push_back(ImportEntry(request.Ctx, pool, key, entry));
  return WriteJSON(200, {{"repo_id", body.RepoID}, {"results", results}});
}

}  // namespace qv::api::mcp
