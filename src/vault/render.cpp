#include "vault/render.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/config/config.h"
#include "platform/envfile/envfile.h"
#include "vault/audit.h"
#include "vault/service.h"

namespace qv::vault {
namespace {

constexpr std::string_view kExtension = ".env";

Error Refusal(std::string message) { return Error(std::move(message)).WithKind(kErrRenderRefused); }

// Reading the file back would strip them.
bool HasMatchingQuotes(std::string_view value) {
  return value.size() >= 2 && value.front() == value.back() &&
         (value.front() == '"' || value.front() == '\'');
}

// By name; a later scope replaces an earlier one.
struct Selection {
  StringMap<Secret> Values;
  StringMap<std::string> Skipped;
  std::vector<Unrenderable> Problems;

  void Add(Secret secret) {
    const std::string name = secret.Name;
    if (ContainsAnyChar(secret.Value, "\r\n")) {
      Skipped[name] = secret.Ref;
      Values.erase(name);
      return;
    }
    Skipped.erase(name);
    if (HasMatchingQuotes(secret.Value)) {
      Problems.push_back(
          {secret.Ref, "starts and ends with a matching quote, which would not survive parsing"});
    } else {
      Values[name] = std::move(secret);
    }
  }
};

Result<Selection> Select(const Context& ctx, const Service& service, bool include_global,
                         std::string_view environment) {
  std::vector<std::string> prefixes;
  if (include_global) prefixes.emplace_back("global/");
  if (!environment.empty()) prefixes.push_back(fmt::format("env:{}/", environment));
  if (prefixes.empty()) return Refusal("Nothing selected: pass an environment, or leave include_global on.");

  Selection selection;
  for (const std::string& prefix : prefixes) {
    const auto listed = TRY(service.ListComplete(ctx, prefix).Wrap("Cannot read the vault"));
    for (const Secret& entry : listed) {
      if (std::optional<Secret> secret = service.Get(ctx, entry.Ref).value_or(std::nullopt)) {
        selection.Add(std::move(*secret));
      } else {
        selection.Problems.push_back({entry.Ref, "cannot be decrypted with the loaded keys"});
      }
    }
  }
  if (!selection.Problems.empty()) return Error(kErrUnrenderable).WithDetail(selection.Problems);
  return selection;
}

bool WithinDirToCreate(std::string_view dir, std::string_view target) {
  const auto real_dir = os::Abs(os::ResolveExisting(dir));
  const auto real_target = os::Abs(os::ResolveExisting(target));
  return real_dir && real_target && path::IsWithin(*real_dir, *real_target);
}

Status WriteRenderedEnv(std::string_view path, const StringMap<Secret>& values) {
  std::string content = fmt::format(
      "# Rendered by Quorvantelisk from the vault. PLAINTEXT SECRETS — mode 0600.\n"
      "# Regenerate with POST /internal/vault/render; do not edit or commit.\n"
      "# {} value(s).\n",
      values.size());
  for (const auto& [name, secret] : values) content += envfile::FormatLine(name, secret.Value);
  return atomicfile::WriteMode(path, content, os::kPrivateFile);
}

}  // namespace

json::Value ToJSON(const Rendering& rendering) {
  json::Object answer{{"success", true},
                      {"path", rendering.Path},
                      {"count", rendering.Values.size()},
                      {"values", rendering.Values},
                      {"skipped", rendering.Skipped}};
  if (rendering.Values.empty()) {
    answer.Set("note", "no secrets matched — nothing written");
  } else {
    answer.Set("warning",
               "This file holds PLAINTEXT secrets, mode 0600. It is not backed up and is not read by "
               "Quorvantelisk — hand it to the target stack and delete it when done.");
  }
  return answer;
}

Result<Rendering> RenderEnv(const Context& ctx, db::Execer* db, const RenderRequest& request) {
  static const Regex kEnvironment("^[A-Za-z0-9][A-Za-z0-9_.-]{0,31}$");
  const std::string_view environment = Trim(request.Environment);
  if (!environment.empty() && !kEnvironment.Matches(environment)) {
    return Refusal("environment must be 1–32 characters of letters, digits, '.', '_' or '-'");
  }
  const auto service = Active();
  if (!service->Configured()) return Refusal("The vault has no encryption key — nothing to render.");
  const std::string dir = RenderDir();
  if (dir.empty()) {
    return Error("Cannot determine where to write: neither VAULT_FILE nor the .env path resolves.");
  }

  const Selection selection = TRY(Select(ctx, *service, request.IncludeGlobal, environment));
  Rendering rendering{.Skipped =
                          Transform(selection.Skipped, [](const auto& entry) { return entry.second; })};
  std::ranges::sort(rendering.Skipped);
  if (selection.Values.empty()) return rendering;

  rendering.Path = path::Join(dir, Or(environment, "global").append(kExtension));
  if (!WithinDirToCreate(dir, rendering.Path)) {
    return Refusal("refusing to write outside the render directory");
  }
  TRY(WriteRenderedEnv(rendering.Path, selection.Values).Wrap("Cannot write {}", rendering.Path));

  // The file exists now, so it belongs in the trail even if the client has gone.
  const CancelScope audit = ctx.Detached().WithTimeout(30s);
  for (const auto& [name, secret] : selection.Values) {
    rendering.Values.push_back({name, secret.Ref, secret.Fingerprint});
    AuditVault(audit, db, secret.Ref, "render", "operator",
               {{"environment", environment}, {"path", rendering.Path}});
  }
  return rendering;
}

std::string RenderDir() {
  const std::string neighbour = FirstNonEmpty(Active()->FilePath(), config::EnvFilePath());
  return neighbour.empty() ? neighbour : path::Join(path::Dir(neighbour), "rendered");
}

RenderedFiles ListRendered() {
  RenderedFiles listing{.Dir = RenderDir()};
  const auto entries = os::ReadDir(listing.Dir);
  if (!entries) return listing;
  for (const os::DirEntry& entry : *entries) {
    if (entry.IsDir() || !entry.Name.ends_with(kExtension)) continue;
    const std::string file = path::Join(listing.Dir, entry.Name);
    if (const auto info = os::Lstat(file)) {
      listing.Files.push_back({entry.Name, file, info->Size, FormatRFC3339(info->ModTime)});
    }
  }
  return listing;
}

}  // namespace qv::vault
