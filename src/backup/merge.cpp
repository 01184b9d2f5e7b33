/*
 * Merges a backup's secrets and settings into the host's files, with MachineSpecific deciding on
 * both paths what stays local. MergeVaultFile rebuilds the secrets file from an empty bundle:
 * backup records first, then the host's own machine-specific ones. MergeEnvFile instead writes
 * only the changes that EnvUpdates finds, and EnvMergeDetail turns the resulting names into text.
 */
#include "backup/merge.h"

#include <utility>

#include <fmt/format.h>

#include "backup/machine.h"
#include "base/json.h"
#include "base/text.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::backup {
namespace {

// A secrets file, with each record kept whole so that fields this code does not know survive.
struct Bundle {
  int64_t Version = 0;
  std::map<std::string, json::Value> Secrets;

  static void Fields(auto& self, auto&& field) {
    field("version", self.Version);
    field("secrets", self.Secrets);
  }
};

// A missing or blank file is an empty bundle of version 1, so a first restore needs no secrets
// file on the host. Other read errors and malformed JSON fail.
Result<Bundle> ReadBundle(std::string_view path) {
  Result<std::string> text = os::ReadFile(path);
  if (!text && text.Is(os::kErrNotExist)) return Bundle{.Version = 1};
  TRY(text);
  if (IsBlank(*text)) return Bundle{.Version = 1};
  Result<Bundle> bundle = json::Decode<Bundle>(*text);
  if (!bundle) return Errorf("{} is not a readable secrets bundle: {}", path, bundle.error());
  return bundle;
}

// Prefers the record's own name and falls back to the last part of the reference:
// "global/DATABASE_URL" gives "DATABASE_URL".
std::string SettingName(std::string_view ref, const json::Value& record) {
  if (const json::Value* name = record.Find("name");
      name != nullptr && name->IsString() && !name->String().empty()) {
    return name->String();
  }
  return std::string(CutLast(ref, "/").Found ? CutLast(ref, "/").After : ref);
}

bool IsEmptyRecord(const json::Value& record) {
  return record.IsNull() || (record.IsObject() && record.Members().empty());
}

}  // namespace

Result<VaultMerge> MergeVaultFile(const Context& ctx, std::string_view backup_file,
                                  std::string_view host_file, const vault::Keyring& backup_keys,
                                  const vault::Keyring& host_keys) {
  // Read before the lock is taken: a bad backup fails here, with the host's file untouched.
  const Bundle backup = TRY(ReadBundle(backup_file));
  VaultMerge merged;
  TRY(atomicfile::WithLock(ctx, host_file, [&]() -> Status {
    // Read under the lock, so that the host records carried over are those in the file when it is
    // replaced.
    const Bundle host = TRY(ReadBundle(host_file));
    Bundle result{.Version = backup.Version == 0 ? 1 : backup.Version};
    for (const auto& [ref, record] : backup.Secrets) {
      if (IsEmptyRecord(record) || !record.IsObject() || MachineSpecific(SettingName(ref, record))) continue;
      json::Value kept = record;
      // Without a host key the record is carried over as the backup sealed it, and is not tested
      // for readability.
      if (!host_keys.NotConfigured()) {
        const json::Value* sealed = record.Find("value_enc");
        const json::Value* version = record.Find("key_version");
        Result<std::string> plain =
            backup_keys.Open(ref, sealed != nullptr && sealed->IsString() ? sealed->String() : "",
                             version != nullptr && version->IsNumber() ? version->Int() : 0);
        if (!plain) {
          merged.Warnings.push_back(ref + " is unreadable with the backup's key and was skipped");
          continue;
        }
        // Opened and sealed under the same reference. A failure to seal ends the merge before the
        // write, whereas an unreadable record costs only itself.
        const vault::Sealed resealed = TRY(host_keys.Seal(ref, *plain));
        kept.Set("value_enc", resealed.Envelope);
        kept.Set("key_version", resealed.KeyVersion);
      }
      result.Secrets[ref] = std::move(kept);
      ++merged.Restored;
    }
    // Runs second so that the host's record wins under a shared reference. Host secrets that are
    // not machine-specific are not copied and so disappear.
    for (const auto& [ref, record] : host.Secrets) {
      if (!IsEmptyRecord(record) && MachineSpecific(SettingName(ref, record))) result.Secrets[ref] = record;
    }
    return atomicfile::WriteMode(host_file, json::EncodeIndented(result) + "\n", os::kPrivateFile);
  }));
  return merged;
}

envfile::Values EnvUpdates(const envfile::Values& host, const envfile::Values& backup) {
  envfile::Values updates;
  for (const auto& [name, value] : backup) {
    if (MachineSpecific(name)) continue;
    // Equal values are left out, so a merge that changes nothing does not touch the file.
    const auto found = host.find(name);
    if (found == host.end() || found->second != value) updates[name] = value;
  }
  return updates;
}

Result<std::vector<std::string>> MergeEnvFile(const Context& ctx, std::string_view host_file,
                                              const envfile::Values& backup) {
  const envfile::Values host = TRY(envfile::Parse(host_file));
  const envfile::Values updates = EnvUpdates(host, backup);
  std::vector<std::string> names;
  if (updates.empty()) return names;
  TRY(envfile::WriteContext(ctx, host_file, updates));
  for (const auto& [name, _] : updates) names.push_back(name);
  return names;
}

std::string EnvMergeDetail(const std::vector<std::string>& names) {
  constexpr size_t kNamesCap = 400;
  // With nothing updated there are no names to list after a colon.
  if (names.empty()) return "0 setting(s) updated";
  std::string list = Join(names, ", ");
  // The cap is in bytes and covers the names only; the count in front still gives the full total.
  if (list.size() > kNamesCap) list = CapBytes(list, kNamesCap) + "…";
  return fmt::format("{} setting(s) updated: {}", names.size(), list);
}

}  // namespace qv::backup
