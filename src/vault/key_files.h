#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/config/config.h"
#include "vault/keyring.h"

// Where the key and the bundle live. Both belong in the user's shared folder; the working folder, the folder
// of .env and the state root are still searched, with a warning.
namespace qv::vault {

// The value of a setting, or "".
using Lookup = std::function<std::string(std::string_view key)>;

// Trims the path and puts the home folder in place of a leading "~".
std::string ExpandHome(std::string_view path);

// QUORVANTELISK_HOST_QUORVANTELISK, else ".quorvantelisk" in the home folder; empty when that is unknown.
std::string SharedDirPath(const Lookup& lookup = config::Get);

// Both are empty when no key is found.
struct KeyText {
  std::string Text;
  std::string Source;  // "VAULT_ENCRYPTION_KEY", or the path of the key file.
};
KeyText CurrentKeyText(const Lookup& lookup = config::Get);

Keyring KeyringFromEnv(const Lookup& lookup = config::Get);

// Where the key file is, or is to be created.
std::string DefaultKeyPath(const Lookup& lookup = config::Get);

// The same for the bundle; empty when there is no place for one.
std::string DefaultFilePath();

// Writes a fresh key unless the file exists, and says whether it did. Of several racing processes one does.
Result<bool> CreateKeyFile(std::string_view path);

// Replaces the file atomically, for its owner alone.
Status WriteKeyFile(std::string_view path, std::string_view key_text);

// The trimmed content; empty when the file cannot be read.
std::string ReadKeyFile(std::string_view path);

}  // namespace qv::vault
