/*
 * Finds the vault's key and bundle on disk, and creates, replaces and reads the key file.
 * SearchPaths lists the candidates in order for both; a key file counts only if it has text, a
 * bundle as soon as it exists. Key text in VAULT_ENCRYPTION_KEY goes before any file. When a
 * candidate other than the first is used, NoteFallback warns once per path, remembering the paths
 * in the process-wide state.
 */
#include "vault/key_files.h"

#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/error.h"
#include "os/file.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/logging/logger.h"
#include "vault/state.h"

namespace qv::vault {
namespace {

constexpr std::string_view kKeyFileName = "vault.key";
constexpr std::string_view kBundleName = "vault.json.enc";

std::string SharedDirOverride(const Lookup& lookup) {
  return ExpandHome(lookup("QUORVANTELISK_HOST_QUORVANTELISK"));
}

// An unknown .env path stays empty, which SearchPaths skips.
std::string EnvFileDir() {
  const std::string env_file = config::EnvFilePath();
  return env_file.empty() ? env_file : path::Dir(env_file);
}

// Where the file `name` is looked for, the proper place first. `setting` may name the file itself.
std::vector<std::string> SearchPaths(std::string_view name, std::string_view setting, const Lookup& lookup) {
  // An explicit setting is the only candidate, so a missing file there does not lead to another
  // place being used.
  if (std::string chosen = ExpandHome(lookup(setting)); !chosen.empty()) return {std::move(chosen)};

  std::vector<std::string> paths;
  if (const std::string shared = SharedDirPath(lookup); !shared.empty()) {
    paths.push_back(path::Join(shared, name));
  }
  // Choosing the shared folder closes the search: a key left in an old place is no longer found.
  if (!SharedDirOverride(lookup).empty()) return paths;

  // These folders often coincide, for instance when the program runs in its root; the repeats are
  // dropped. Each remaining folder is tried directly and then through its "config" subfolder.
  for (const std::string& dir :
       Unique<std::string>({os::Getwd().value_or(""), EnvFileDir(), config::RootDir()})) {
    if (!dir.empty()) AppendAll(paths, {path::Join(dir, name), path::Join(dir, "config", name)});
  }
  return paths;
}

std::vector<std::string> DefaultKeyCandidates(const Lookup& lookup) {
  return SearchPaths(kKeyFileName, "VAULT_KEY_FILE", lookup);
}

void NoteFallback(const std::string& found, const std::vector<std::string>& candidates) {
  // Needs at least one candidate, which holds because `found` is one of them. The insertion both
  // tests and records the path under the lock, so two threads cannot both warn about it.
  if (found == candidates.front() || !ProcessState().WarnedPaths.Lock()->insert(found).second) return;
  logging::Default().Warn(
      "vault: using a file outside the shared folder — this location is read for compatibility only",
      {{"path", found}});
}

}  // namespace

std::string ExpandHome(std::string_view path) {
  path = Trim(path);
  // Only the "~" itself is replaced: "~/other" and "~keys/k" both end up below the current user's
  // home. If the home is unknown, the path keeps its "~".
  const std::string home = path.starts_with('~') ? os::HomeDir().value_or("") : "";
  return home.empty() ? std::string(path) : path::Join(home, path.substr(1));
}

std::string SharedDirPath(const Lookup& lookup) {
  if (std::string chosen = SharedDirOverride(lookup); !chosen.empty()) return chosen;
  const std::string home = os::HomeDir().value_or("");
  return home.empty() ? home : path::Join(home, ".quorvantelisk");
}

KeyText CurrentKeyText(const Lookup& lookup) {
  constexpr std::string_view kSetting = "VAULT_ENCRYPTION_KEY";
  // A blank setting counts as unset, and the search goes on to the files.
  if (std::string text = Trim(lookup(kSetting)); !text.empty()) {
    return {std::move(text), std::string(kSetting)};
  }

  const std::vector<std::string> candidates = DefaultKeyCandidates(lookup);
  for (const std::string& candidate : candidates) {
    std::string text = ReadKeyFile(candidate);
    if (text.empty()) continue;
    NoteFallback(candidate, candidates);
    return {std::move(text), candidate};
  }
  return {};
}

Keyring KeyringFromEnv(const Lookup& lookup) {
  // A version that is missing or not a number becomes 0, which NewKeyring raises to 1. Commas
  // separate the retired keys, so none can contain one.
  return NewKeyring(CurrentKeyText(lookup).Text, ParseInt(Trim(lookup("VAULT_KEY_VERSION"))).value_or(0),
                    SplitTrimmed(lookup("VAULT_ENCRYPTION_KEY_OLD"), ","));
}

std::string DefaultKeyPath(const Lookup& lookup) {
  if (std::string chosen = ExpandHome(lookup("VAULT_KEY_FILE")); !chosen.empty()) return chosen;
  // A key file in use is preferred, even in an old place; the shared folder is the answer only
  // when no candidate holds a key.
  for (const std::string& candidate : DefaultKeyCandidates(lookup)) {
    if (!ReadKeyFile(candidate).empty()) return candidate;
  }
  return path::Join(SharedDirPath(lookup), kKeyFileName);
}

std::string DefaultFilePath() {
  const std::vector<std::string> candidates = SearchPaths(kBundleName, "VAULT_FILE", config::Get);
  for (const std::string& candidate : candidates) {
    if (!os::Exists(candidate)) continue;
    NoteFallback(candidate, candidates);
    return candidate;
  }
  // A single candidate, such as the one from VAULT_FILE, is the place for a new bundle too.
  // Otherwise a new one goes to the shared folder or beside .env, never to the working folder as
  // such.
  if (candidates.size() == 1) return candidates.front();
  const std::string dir = FirstNonEmpty(SharedDirPath(), EnvFileDir());
  return dir.empty() ? dir : path::Join(dir, kBundleName);
}

Result<bool> CreateKeyFile(std::string_view path) {
  const std::string content = GenerateKey() + "\n";
  TRY(os::MkdirAll(path::Dir(path), os::kPrivateDir));
  // Creation fails if the file exists, so checking and claiming the path are one step. The loser
  // of a race gets false and leaves the winner's key alone.
  Result<os::File> file = os::File::CreateNew(path, os::kPrivateFile);
  if (file.Is(os::kErrExist)) return false;
  if (!file) return file.error();

  // Synced, or a power cut could keep the secrets sealed next and lose their key.
  Status written = file->Write(content);
  if (written) written = file->Sync();
  const Status closed = file->Close();
  if (written && closed) return true;
  // A partial file left here would make the next call return false and pass for a key. A failed
  // removal is ignored so that the first cause is reported.
  os::Remove(path).Ignore();
  return written ? closed.error() : written.error();
}

Status WriteKeyFile(std::string_view path, std::string_view key_text) {
  return atomicfile::WriteMode(path, std::string(Trim(key_text)) + "\n", os::kPrivateFile);
}

std::string ReadKeyFile(std::string_view path) { return Trim(os::ReadFile(path).value_or("")); }

}  // namespace qv::vault
